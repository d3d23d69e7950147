/*
 * Turns one finished library scan into a compact piece of a rank's part. disk_visit calls take for
 * each entry, which appends the entry's fields and name to the piece. take also keeps a stack of
 * open directories and rebuilds each directory's path. With that path, directories this rank
 * handed off are matched to the hand-off numbers recorded when they were offered. part_add_up
 * later sums a piece from the bottom up, and part_path rebuilds an entry's path from its parent
 * links.
 */
#include "part.h"

#include <utility>

namespace {

struct reader {
    part *p;
    piece *pc;
    std::vector<uint32_t> open;     // the directories being told
    std::vector<size_t> path_lens;  // their paths' lengths in path
    std::string path;
    bool too_large = false;
};

int take(void *ctx, const disk_entry *e)
{
    auto *r = static_cast<reader *>(ctx);
    // A null entry ends the innermost directory's listing. Its index is popped, and path is cut
    // back to the enclosing directory's length, or to empty after the root.
    if (!e) {
        r->open.pop_back();
        r->path_lens.pop_back();
        r->path.resize(r->path_lens.empty() ? 0 : r->path_lens.back());
        return 0;
    }
    // Name offsets are 32-bit, so a piece whose names would pass UINT32_MAX sets too_large, which
    // makes part_read drop the whole piece.
    if (r->pc->names.size() + e->name_len > UINT32_MAX) {
        r->too_large = true;
        return 1;  // its names past what an entry can point at
    }
    part_entry pe;
    pe.is_dir = e->is_dir != 0;
    pe.state = (uint8_t)e->state;
    pe.error = e->error;
    // A directory starts at 0 size and 0 files; part_add_up, or totals coming back for a
    // handed-off directory, fill it later. A file counts 1 and its scan size.
    pe.size = pe.is_dir ? 0 : e->size;
    pe.files = pe.is_dir ? 0 : 1;
    pe.apparent = e->apparent_size;
    pe.disk = e->disk_size;
    pe.dev = e->dev;
    pe.ino = e->ino;
    pe.nlink = e->nlink;
    // The parent is the innermost open directory. The root has none and gets 0, and its depth is 0
    // because the stack is empty.
    pe.parent = r->open.empty() ? 0 : r->open.back();
    pe.depth = (int32_t)r->open.size();
    pe.name_at = (uint32_t)r->pc->names.size();
    pe.name_len = e->name_len;
    std::string_view name(e->name, e->name_len);
    r->pc->names.append(name);
    auto index = (uint32_t)r->pc->entries.size();
    r->pc->entries.push_back(pe);
    if (!pe.is_dir)
        return 0;
    // Only directories extend path. The piece's root takes the work item's path, and each
    // directory below it joins its name to its parent's path.
    if (r->open.empty())
        r->path.assign(r->pc->from.path);
    else
        join_name(r->path, name);
    // A handed-off directory is matched by its path. The spot records this piece, the last in
    // pieces, and this entry. The path is erased so it matches once, and pending counts totals
    // still to come back.
    if (pe.state == DISK_ENTRY_HANDED_OFF) {
        auto at = r->p->handed_paths.find(r->path);
        if (at != r->p->handed_paths.end()) {
            r->p->handed[(size_t)at->second] = {(int32_t)(r->p->pieces.size() - 1), index};
            r->p->handed_paths.erase(at);
            r->pc->pending++;
        }
    }
    r->open.push_back(index);
    r->path_lens.push_back(r->path.size());
    return 0;
}

void add_problems(disk_problems &to, const disk_problems &from)
{
    to.unreadable_dirs += from.unreadable_dirs;
    to.skipped_entries += from.skipped_entries;
    to.loop_dirs += from.loop_dirs;
    to.pseudo_fs_dirs += from.pseudo_fs_dirs;
    to.stalled_dirs += from.stalled_dirs;
}

}  // namespace

bool part_read(part &p, int id, const work_item &item)
{
    // The piece is placed first so that take finds it as pieces.back(). A failed visit, an empty
    // scan or too many name bytes removes it and returns false.
    p.pieces.emplace_back();
    piece &pc = p.pieces.back();
    pc.from = item;
    reader r{&p, &pc, {}, {}, {}, false};
    if (disk_visit(id, take, &r) != 0 || pc.entries.empty() || r.too_large) {
        p.pieces.pop_back();
        return false;
    }
    disk_problems got{};
    got.struct_size = sizeof got;
    disk_scan_problems(id, &got);
    add_problems(p.problems, got);
    if (got.root_error != 0) {
        pc.entries[0].state = DISK_ENTRY_UNREADABLE;
        pc.entries[0].error = got.root_error;
        if (item.giver >= 0)
            p.failed_roots++;  // below the job's root: an unreadable directory, as one host counts it
        else
            p.problems.root_error = got.root_error;
    }
    return true;
}

std::string part_path(const piece &pc, uint32_t i)
{
    std::vector<uint32_t> up;
    // Parent links are followed up to index 0. Names are then joined from the top down, e.g. entry
    // 5 under 2 under the root gives from.path/name(2)/name(5).
    for (uint32_t at = i; at != 0; at = pc.entries[at].parent)
        up.push_back(at);
    std::string path = pc.from.path;
    for (size_t k = up.size(); k-- > 0;)
        join_name(path, pc.name(pc.entries[up[k]]));
    return path;
}

void part_add_up(piece &pc)
{
    // Entries follow their directory: from the last back, each is whole
    // when it is added to its directory.
    for (size_t i = pc.entries.size(); i-- > 1;) {
        // The loop stops above index 1, so the root is never added to itself. A directory adds 1
        // for itself plus the directories below it. Handed-off entries already hold the totals
        // that came back.
        const part_entry &e = pc.entries[i];
        part_entry &up = pc.entries[e.parent];
        // As the library adds up: sums stop at 2^64-1.
        up.size = sat_add(up.size, e.size);
        up.files = sat_add(up.files, e.files);
        up.dirs = sat_add(up.dirs, e.is_dir ? sat_add(1, e.dirs) : 0);
    }
    pc.settled = true;
}
