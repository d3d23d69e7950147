// A scan read from an NTFS volume's file table instead of walked: the table
// is read whole, its names are grouped by the directory they lie in, and
// the tree is built from the root down as a walk would record it, with the
// walk's rules for what is left out (excludes, depth, links, metadata).
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "cachetag.h"
#include "collate.h"
#include "mftscan.h"
#include "reparse.h"
#include "volume.h"
#include "walk_internal.h"

namespace {

struct mft_tree {
    qv_walk_ctx *ctx;
    const qv_mft *m;
    qv_vec<uint32_t> first;  // the children of record r: order[first[r] .. first[r + 1])
    qv_vec<uint32_t> order;  // name indexes grouped by directory
    qv_vec<uint8_t> seen;    // directories recorded (one is never recorded twice)
    qv_vec<char> path;       // for excludes: the host's root, then the names
    uint64_t skipped;
};

struct frame {
    qv_entry *dir;
    uint32_t rec;
    int32_t depth;
};

// Each directory's names in the order its index keeps them, which is the
// order a listing gives and so the walk's: equal sizes then stand in the
// documents as they stand in a walk's. Names are sorted by their first
// units, then in full where those tie; names with no UTF-8 form go last.
bool order_groups(mft_tree *t)
{
    const qv_mft &m = *t->m;
    struct keyed {
        qv_ntfs_collate_key key;
        uint32_t name;
    };
    auto before = [&m](const keyed &x, const keyed &y) {
        const qv_mft_name &a = m.names[x.name], &b = m.names[y.name];
        bool a_bad = a.len == QV_MFT_NAME_INVALID, b_bad = b.len == QV_MFT_NAME_INVALID;
        if (a_bad || b_bad)
            return !a_bad && b_bad;
        if (!(x.key == y.key))
            return x.key < y.key;
        return qv_ntfs_collate(m.upcase.items, m.text.items + a.text, a.len, m.text.items + b.text, b.len) < 0;
    };
    qv_vec<keyed> group;
    for (size_t r = 0; r < m.files.len; r++) {
        uint32_t from = t->first[r], n = t->first[r + 1] - from;
        if (n < 2)
            continue;
        if (!group.resize(n))
            return false;
        for (uint32_t k = 0; k < n; k++) {
            const qv_mft_name &nm = m.names[t->order[from + k]];
            qv_ntfs_collate_key key{0, 0};
            if (nm.len != QV_MFT_NAME_INVALID)
                key = qv_ntfs_key(m.upcase.items, m.text.items + nm.text, nm.len);
            group[k] = {key, t->order[from + k]};
        }
        std::sort(group.begin(), group.end(), before);
        for (uint32_t k = 0; k < n; k++)
            t->order[from + k] = group[k].name;
    }
    return true;
}

// Whether name n lies in the directory it names as the volume stands: the
// directory's sequence number is the one it was named by, and the record
// named is in use.
bool standing(const qv_mft &m, const qv_mft_name &n)
{
    return n.len != QV_MFT_NAME_DEAD && n.parent < m.files.len && n.parent_seq == m.files[n.parent].seq &&
           m.files[n.rec].state == QV_NTFS_OK;
}

// Groups the standing names by directory.
bool group_names(mft_tree *t)
{
    const qv_mft &m = *t->m;
    size_t files = m.files.len;
    if (!t->first.resize(files + 1) || !t->order.resize(m.names.len) || !t->seen.resize(files))
        return false;
    memset(t->first.items, 0, (files + 1) * sizeof(uint32_t));
    memset(t->seen.items, 0, files);
    for (const qv_mft_name &n : m.names)
        if (standing(m, n))
            t->first[n.parent + 1]++;
    for (size_t r = 0; r < files; r++)
        t->first[r + 1] += t->first[r];
    // Filled from each group's end down, in the order read: first[r + 1]
    // then holds the start of r's group, and is moved to first[r].
    uint32_t total = t->first[files];
    for (size_t i = m.names.len; i-- > 0;) {
        const qv_mft_name &n = m.names[i];
        if (standing(m, n))
            t->order[--t->first[n.parent + 1]] = (uint32_t)i;
    }
    for (size_t r = 0; r < files; r++)
        t->first[r] = t->first[r + 1];
    t->first[files] = total;
    return order_groups(t);
}

// Whether grouped name i is an entry of directory d: not metadata, and not
// d itself.
bool live_child(const mft_tree *t, uint32_t d, uint32_t i)
{
    uint32_t rec = t->m->names[i].rec;
    return rec >= QV_NTFS_FIRST_USER && rec != d;
}

bool same_ascii_case(const char *a, const char *b, size_t n)
{
    for (size_t i = 0; i < n; i++) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z')
            x = (char)(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z')
            y = (char)(y - 'A' + 'a');
        if (x != y)
            return false;
    }
    return true;
}

// Whether directory d holds a signed CACHEDIR.TAG, as the walk tells a
// cache directory.
bool is_cache(const mft_tree *t, uint32_t d)
{
    for (uint32_t k = t->first[d]; k < t->first[d + 1]; k++) {
        const qv_mft_name &n = t->m->names[t->order[k]];
        if (live_child(t, d, t->order[k]) && (t->m->files[n.rec].flags & QV_MFT_CACHE_TAG) &&
            n.len == strlen(QV_CACHEDIR_TAG) && memcmp(t->m->text.items + n.text, QV_CACHEDIR_TAG, n.len) == 0)
            return true;
    }
    return false;
}

bool is_link(const qv_mft_file &f)
{
    if (f.flags & QV_MFT_LINK_FILE)
        return true;
    uint32_t attrs = f.attrs | ((f.flags & QV_MFT_DIR) ? QV_ATTR_DIRECTORY : 0);
    return qv_reparse_action(attrs, (f.flags & QV_MFT_HAS_TAG) ? f.tag : 0, 0) == QV_CHILD_SKIP;
}

// The record of the directory below the root named by below ("a/b"), or
// UINT32_MAX. Names are matched as they are, else as Windows matches them
// (ASCII letters in either case).
uint32_t find_below(const mft_tree *t, const char *below)
{
    uint32_t d = QV_NTFS_ROOT;
    while (*below) {
        const char *end = strchr(below, '/');
        // A link on the way (a junction, a symbolic link) is not entered:
        // its target is the walk's to reach.
        size_t len = end ? (size_t)(end - below) : strlen(below);
        uint32_t hit = UINT32_MAX;
        for (int pass = 0; len && pass < 2 && hit == UINT32_MAX; pass++) {
            for (uint32_t k = t->first[d]; k < t->first[d + 1] && hit == UINT32_MAX; k++) {
                const qv_mft_name &n = t->m->names[t->order[k]];
                const char *text = t->m->text.items + n.text;
                if (!live_child(t, d, t->order[k]) || !(t->m->files[n.rec].flags & QV_MFT_DIR) || n.len != len ||
                    is_link(t->m->files[n.rec]))
                    continue;
                if (pass == 0 ? memcmp(text, below, len) == 0 : same_ascii_case(text, below, len))
                    hit = n.rec;
            }
        }
        if (len && hit == UINT32_MAX)
            return UINT32_MAX;
        if (len)
            d = hit;
        below += len + (end != nullptr);
    }
    return d;
}


// Whether the child's path (dir's path below the root, then name) matches
// an exclude pattern, spelled as the walk spells it for the patterns.
bool excluded(mft_tree *t, const qv_entry *dir, const char *name, size_t len)
{
    const qv_walk_ctx *ctx = t->ctx;
    size_t need = strlen(ctx->opts->path) + 2 + len;
    for (const qv_entry *e = dir; e->parent; e = e->parent)
        need += qv_tree_name_len(e) + 1;
    if (!t->path.reserve(need + 1))
        return false;
    char *end = t->path.items + need, *at = end;
    *at = '\0';
    at -= len;
    memcpy(at, name, len);
    for (const qv_entry *e = dir; e->parent; e = e->parent) {
        *--at = '/';
        size_t n = qv_tree_name_len(e);
        at -= n;
        memcpy(at, qv_tree_get_name(e), n);
    }
    size_t root_len = strlen(ctx->opts->path);
    bool sep = root_len > 0 && (ctx->opts->path[root_len - 1] == '/' || ctx->opts->path[root_len - 1] == QV_PATH_SEP);
    if (!sep)
        *--at = '/';
    at -= root_len;
    memcpy(at, ctx->opts->path, root_len);
    for (char *p = at; *p; p++)
        if (*p == QV_PATH_SEP)
            *p = '/';
    return matches_exclude(ctx, at);
}

void keep_time(const mft_tree *t, qv_entry *e, const qv_mft_file &f)
{
    if (t->ctx->result->extended)
        qv_tree_meta(e)->mtime = f.mtime;
}

// Records name i below dir; a directory is stacked to be listed.
void record(mft_tree *t, const frame &at, uint32_t i, qv_vec<frame> *stack, listed_counts *n)
{
    qv_walk_ctx *ctx = t->ctx;
    const qv_mft_name &nm = t->m->names[i];
    const qv_mft_file &f = t->m->files[nm.rec];
    bool dir = (f.flags & QV_MFT_DIR) != 0;
    if (is_link(f))
        return;  // not followed, as the walk leaves links out
    const char *name = t->m->text.items + nm.text;
    if (nm.len == QV_MFT_NAME_INVALID || (dir && t->seen[nm.rec])) {
        n->skipped++;  // no UTF-8 form, or a directory named twice
        return;
    }
    if (ctx->opts->asked.exclude_count > 0 && excluded(t, at.dir, name, nm.len))
        return;
    qv_entry *e = qv_tree_new_entry(qv_scan_result_first_arena(ctx->result), name, nm.len, ctx->result->extended);
    if (!e || (dir && !stack->push({e, nm.rec, at.depth + 1}))) {
        n->skipped++;
        return;
    }
    keep_time(t, e, f);
    e->is_dir = dir ? 1 : 0;
    e->depth = (uint8_t)(at.depth + 1);
    qv_tree_add_child(at.dir, e);
    if (dir) {
        t->seen[nm.rec] = 1;
        n->dirs++;
        return;
    }
    bool on_disk = ctx->opts->asked.size_kind == DISK_SIZE_ON_DISK;
    e->size = on_disk ? f.on_disk : f.size;
    e->other_size = on_disk ? f.size : f.on_disk;
    n->files++;
    n->bytes = qv_sat_add(n->bytes, e->size);
    if ((f.flags & QV_MFT_LINKED) && ctx->opts->asked.hard_links_once &&
        !ctx->own.links.push({e, {t->m->vol.serial, nm.rec}}))
        note_problem(ctx, at.dir, QV_PROBLEM_UNREADABLE, QV_ERR_NOMEM);
}

void build(mft_tree *t, qv_entry *root, uint32_t root_rec)
{
    qv_walk_ctx *ctx = t->ctx;
    int32_t max_depth = ctx->opts->asked.max_depth;
    qv_vec<frame> stack;
    t->seen[root_rec] = 1;
    if (!stack.push({root, root_rec, 0})) {
        note_problem(ctx, root, QV_PROBLEM_UNREADABLE, QV_ERR_NOMEM);
        return;
    }
    while (!stack.empty() && !cancelled(ctx)) {
        frame at = stack.pop();
        if (max_depth > 0 && at.depth >= max_depth)
            continue;
        if (ctx->opts->asked.exclude_caches && is_cache(t, at.rec)) {
            note_problem(ctx, at.dir, QV_PROBLEM_CACHE, 0);
            continue;
        }
        listed_counts n{};
        for (uint32_t k = t->first[at.rec]; k < t->first[at.rec + 1]; k++)
            if (live_child(t, at.rec, t->order[k]))
                record(t, at, t->order[k], &stack, &n);
        add_count(ctx->problems.skipped_entries, n.skipped);
        ctx->progress.files.fetch_add(n.files, std::memory_order_relaxed);
        ctx->progress.dirs.fetch_add(n.dirs, std::memory_order_relaxed);
        uint64_t b = ctx->progress.bytes.load(std::memory_order_relaxed);
        ctx->progress.bytes.store(qv_sat_add(b, n.bytes), std::memory_order_relaxed);
    }
}

// Records in use that no directory of the volume holds, counted where the
// whole volume is scanned: a name whose directory is gone or not one, a
// cycle of directories, a directory that names itself. $Extend's files are
// metadata, reached and left out.
uint64_t unreached(mft_tree *t)
{
    const qv_mft &m = *t->m;
    qv_vec<uint8_t> reach;
    qv_vec<uint32_t> todo;
    if (!reach.resize(m.files.len))
        return 0;
    memset(reach.items, 0, reach.len);
    uint32_t tops[2] = {QV_NTFS_ROOT, QV_NTFS_EXTEND};
    for (uint32_t top : tops)
        if (top < m.files.len && !reach[top] && todo.push(top))
            reach[top] = 1;
    while (!todo.empty()) {
        uint32_t d = todo.pop();
        for (uint32_t k = t->first[d]; k < t->first[d + 1]; k++) {
            uint32_t i = t->order[k];
            uint32_t r = m.names[i].rec;
            if (reach[r])
                continue;
            reach[r] = 1;
            if ((m.files[r].flags & QV_MFT_DIR) && !todo.push(r))
                return 0;
        }
    }
    uint64_t lost = 0;
    for (const qv_mft_name &n : m.names) {
        if (n.len == QV_MFT_NAME_DEAD || n.rec < QV_NTFS_FIRST_USER || reach[n.rec] ||
            m.files[n.rec].state != QV_NTFS_OK)
            continue;
        reach[n.rec] = 1;
        lost++;
    }
    return lost;
}

// root_error for a table that could not be read.
int32_t read_error(int rc, int err)
{
    switch (rc) {
    case QV_MFT_IO: return err;
    case QV_MFT_NOT_NTFS: return QV_ERR_NOT_NTFS;
    case QV_MFT_NOMEM: return QV_ERR_NOMEM;
    default: return QV_ERR_CORRUPT;
    }
}

// The volume to read and the directory on it, and whether the root is the
// volume itself (an image or a device); false where the walk lists the
// root instead. Before the walk, the choice left to the library touches
// no storage but the volume's on Windows: a root whose storage hangs is
// the walk's to give up on. After a walk that found no directory there,
// a file or device may hold a volume.
bool choose_volume(const qv_options *o, bool after_walk, char **device, char **below, bool *image)
{
    *device = *below = nullptr;
    *image = false;
    int source = o->asked.source;
    if (source == DISK_SOURCE_WALK || (source == DISK_SOURCE_AUTO && (o->asked.follow_links || o->asked.hand_off)))
        return false;
    if (after_walk && (source != DISK_SOURCE_AUTO || !qv_volume_is_image(o->abs_path)))
        return false;
    if (!after_walk && (source == DISK_SOURCE_AUTO || !qv_volume_is_image(o->abs_path)) &&
        qv_volume_of(o->abs_path, device, below))
        return true;
    if (!after_walk && source == DISK_SOURCE_AUTO)
        return false;
    *image = true;
    *device = strdup(o->abs_path);
    *below = strdup("");
    return true;
}

}  // namespace

bool qv_mft_scan(qv_walk_ctx *ctx, qv_entry *root, bool after_walk)
{
    const qv_options *o = ctx->opts;
    bool asked = o->asked.source == DISK_SOURCE_NTFS;
    char *device, *below;
    bool image;
    if ((after_walk && cancelled(ctx)) || !choose_volume(o, after_walk, &device, &below, &image))
        return false;
    int32_t walk_error = ctx->problems.root_error.exchange(0);
    int err = 0;
    qv_volume *v = device && below ? qv_volume_open(device, &err) : nullptr;
    if (!v && !(device && below))
        err = QV_ERR_NOMEM;
    qv_mft m{};
    int rc = QV_MFT_IO;
    if (v) {
        qv_byte_source src = qv_volume_source(v);
        qv_mft_read_options ro{o->asked.ntfs_streams != 0, ctx->cancel, nullptr};
        rc = qv_mft_read(&src, &ro, &m, &err);
        qv_volume_close(v);
    }
    free(device);
    // Where the walk could list it, a root the table does not serve is left
    // to the walk: a volume the process may not open or read, a file that
    // holds no NTFS volume (whose boot sector could not be read or is
    // another's). A damaged image keeps its own error.
    bool recognised = m.vol.cluster_size != 0;
    if (rc != QV_MFT_OK && rc != QV_MFT_CANCELLED && !asked && (!image || !recognised)) {
        qv_mft_release(&m);
        free(below);
        ctx->problems.root_error.store(walk_error);
        return false;
    }
    mft_tree t{ctx, &m, {}, {}, {}, {}, 0};
    uint32_t top = UINT32_MAX;
    if (rc == QV_MFT_OK && !group_names(&t))
        rc = QV_MFT_NOMEM;
    // A live volume whose root directory reads damaged (a torn read) is
    // left to the walk too.
    bool no_root = rc == QV_MFT_OK && ((top = find_below(&t, below)) == UINT32_MAX ||
                                       m.files[top].state != QV_NTFS_OK || !(m.files[top].flags & QV_MFT_DIR));
    if (no_root && !asked && (!image || top == UINT32_MAX)) {
        qv_mft_release(&m);
        free(below);
        ctx->problems.root_error.store(walk_error);
        return false;
    }
    if (rc == QV_MFT_CANCELLED) {
        // nothing to record: the scan ends cancelled
    } else if (rc != QV_MFT_OK) {
        ctx->problems.root_error.store(read_error(rc, err));
    } else if (top == UINT32_MAX) {
        ctx->problems.root_error.store(QV_ERR_NOT_FOUND);
    } else if (m.files[top].state != QV_NTFS_OK || !(m.files[top].flags & QV_MFT_DIR)) {
        ctx->problems.root_error.store(QV_ERR_CORRUPT);  // a volume without its root directory
    } else {
        keep_time(&t, root, m.files[top]);
        if (!root_excluded(ctx))
            build(&t, root, top);
        uint64_t lost = m.bad_records + (top == QV_NTFS_ROOT ? unreached(&t) : 0);
        add_count(ctx->problems.skipped_entries, lost);
        if (ctx->opts->asked.hard_links_once && !cancelled(ctx))
            count_links_once(ctx, root);
    }
    free(below);
    qv_mft_release(&m);
    return true;
}
