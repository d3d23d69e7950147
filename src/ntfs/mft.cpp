// The file table read through its own runs, a large piece at a time, each
// record checked and folded into the table by its number.
#include "mft.h"

#include "collate.h"
#include "heads.h"
#include "readahead.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace {

// Bytes read at once: large enough that a disk reads at full speed, small
// enough that a cancel is seen soon and the pieces read ahead stay in the
// processor's cache.
constexpr size_t CHUNK = 512u << 10;
// Record numbers are kept in 32 bits: no volume holds that many files.
constexpr uint64_t MAX_RECORDS = 0xFFFFFFFFull;

constexpr uint8_t NAMED = 0x80;  // a name of the record was seen (while linking names)

// Pieces of the table's own data: far more than any volume's table is cut
// into, few enough that finding the run of an offset stays cheap while the
// table is being mapped.
constexpr size_t MAX_TABLE_RUNS = 1u << 16;

struct mft_reader {
    const qv_byte_source *src;
    const qv_ntfs_volume *vol;
    qv_vec<qv_ntfs_run> runs;  // the table's own data, by vcn once mapped
    bool mapped;               // runs sorted by vcn, one after another
    int *err;
};

// The run that holds vcn, or null.
const qv_ntfs_run *run_of(const mft_reader *r, uint64_t vcn)
{
    if (r->mapped) {
        const qv_ntfs_run *end = r->runs.end();
        const qv_ntfs_run *after = std::upper_bound(r->runs.begin(), end, vcn,
                                                    [](uint64_t v, const qv_ntfs_run &x) { return v < x.vcn; });
        return after != r->runs.begin() && vcn - after[-1].vcn < after[-1].len ? after - 1 : nullptr;
    }
    const qv_ntfs_run *run = nullptr;
    for (const qv_ntfs_run &x : r->runs)
        if (vcn >= x.vcn && vcn - x.vcn < x.len)
            run = &x;
    return run;
}

// Reads len bytes at pos of the table's data through its runs.
int read_stream(mft_reader *r, uint64_t pos, uint8_t *buf, size_t len)
{
    uint64_t cs = r->vol->cluster_size;
    while (len > 0) {
        uint64_t vcn = pos / cs;
        const qv_ntfs_run *run = run_of(r, vcn);
        if (!run || run->lcn == QV_NTFS_SPARSE)
            return QV_MFT_CORRUPT;
        uint64_t in_run = (run->vcn + run->len) * cs - pos;
        size_t n = (size_t)std::min<uint64_t>(len, in_run);
        uint64_t off = run->lcn * cs + (pos - run->vcn * cs);
        if (int e = r->src->read(r->src->ctx, off, buf, n)) {
            *r->err = e;
            return QV_MFT_IO;
        }
        pos += n, buf += n, len -= n;
    }
    return QV_MFT_OK;
}

// Whether the record's own number, where its header keeps one, is n.
bool numbered(const uint8_t *rec, uint64_t n)
{
    return qv_le16(rec + 4) < 0x30 || qv_le32(rec + 0x2C) == (uint32_t)n;
}

// An attribute list too long for its record, read from its clusters; no
// list runs past 256 KiB (an attribute list's own limit).
int read_outside_list(mft_reader *r, const qv_ntfs_record &zero, qv_vec<uint8_t> *out)
{
    const uint64_t cs = r->vol->cluster_size;
    qv_vec<qv_ntfs_run> runs;
    if (zero.list_size > (256u << 10) || !qv_ntfs_decode_runs(zero.list, zero.list_len, 0, r->vol->clusters, &runs))
        return QV_MFT_CORRUPT;
    if (!out->resize((size_t)zero.list_size))
        return QV_MFT_NOMEM;
    size_t done = 0;
    for (const qv_ntfs_run &run : runs) {
        if (done == out->len)
            break;
        if (run.lcn == QV_NTFS_SPARSE)
            return QV_MFT_CORRUPT;
        size_t n = (size_t)std::min<uint64_t>(out->len - done, run.len * cs);
        if (int e = r->src->read(r->src->ctx, run.lcn * cs, out->items + done, n)) {
            *r->err = e;
            return QV_MFT_IO;
        }
        done += n;
    }
    return done == out->len ? QV_MFT_OK : QV_MFT_CORRUPT;
}

// Pieces of the table's data held by extension records of record 0 (a
// table fragmented into more runs than its record holds), read through
// the runs known so far.
int map_extensions(mft_reader *r, const qv_ntfs_record &zero, uint8_t *buf)
{
    qv_vec<uint64_t> refs;
    qv_vec<uint8_t> outside;
    const uint8_t *list = zero.list;
    uint32_t len = zero.list_len;
    if (zero.non_resident_list) {
        int rc = read_outside_list(r, zero, &outside);
        if (rc != QV_MFT_OK)
            return rc;
        list = outside.items;
        len = (uint32_t)outside.len;
    }
    if (!qv_ntfs_list_data_records(list, len, 0, &refs))
        return QV_MFT_CORRUPT;
    uint32_t rs = r->vol->record_size;
    qv_ntfs_record *rec = static_cast<qv_ntfs_record *>(malloc(sizeof *rec));
    if (!rec)
        return QV_MFT_NOMEM;
    int rc = QV_MFT_OK;
    for (uint64_t ref : refs) {
        uint64_t n = qv_ntfs_ref_record(ref);
        rc = read_stream(r, n * rs, buf, rs);
        if (rc != QV_MFT_OK)
            break;
        if (qv_ntfs_parse_record(buf, rs, rec) != QV_NTFS_OK || !numbered(buf, n) || rec->seq != qv_ntfs_ref_seq(ref) ||
            qv_ntfs_ref_record(rec->base) != 0 || !rec->runs ||
            !qv_ntfs_decode_runs(rec->runs, rec->runs_len, rec->runs_vcn, r->vol->clusters, &r->runs) ||
            r->runs.len > MAX_TABLE_RUNS) {
            rc = QV_MFT_CORRUPT;
            break;
        }
    }
    free(rec);
    return rc;
}

// The table's runs, checked to follow one another from vcn 0, and the
// number of records they hold.
int map_table(mft_reader *r, uint64_t *records)
{
    const qv_ntfs_volume &v = *r->vol;
    uint8_t *buf = static_cast<uint8_t *>(malloc(v.record_size));
    qv_ntfs_record *zero = static_cast<qv_ntfs_record *>(malloc(sizeof *zero));
    int rc = buf && zero ? QV_MFT_OK : QV_MFT_NOMEM;
    if (rc == QV_MFT_OK && v.mft_lcn > UINT64_MAX / v.cluster_size)
        rc = QV_MFT_CORRUPT;
    if (rc == QV_MFT_OK) {
        if (int e = r->src->read(r->src->ctx, v.mft_lcn * v.cluster_size, buf, v.record_size)) {
            *r->err = e;
            rc = QV_MFT_IO;
        }
    }
    if (rc == QV_MFT_OK && (qv_ntfs_parse_record(buf, v.record_size, zero) != QV_NTFS_OK || !numbered(buf, 0) ||
                            zero->base != 0 || !zero->has_data || !zero->runs || zero->runs_vcn != 0 ||
                            !qv_ntfs_decode_runs(zero->runs, zero->runs_len, 0, v.clusters, &r->runs)))
        rc = QV_MFT_CORRUPT;
    uint64_t size = rc == QV_MFT_OK ? zero->size : 0;
    if (rc == QV_MFT_OK && zero->list)
        rc = map_extensions(r, *zero, buf);
    free(zero);
    free(buf);
    if (rc != QV_MFT_OK)
        return rc;
    std::sort(r->runs.begin(), r->runs.end(), [](const qv_ntfs_run &a, const qv_ntfs_run &b) { return a.vcn < b.vcn; });
    uint64_t next = 0;
    for (const qv_ntfs_run &x : r->runs) {
        if (x.vcn != next || x.lcn == QV_NTFS_SPARSE)
            return QV_MFT_CORRUPT;
        next = x.vcn + x.len;
    }
    r->mapped = true;
    uint64_t mapped = next <= UINT64_MAX / v.cluster_size ? next * v.cluster_size : UINT64_MAX;
    *records = std::min(std::min(size, mapped) / v.record_size, MAX_RECORDS);
    return QV_MFT_OK;
}

// A name's UTF-8 kept in the table's text; false when memory runs out.
bool keep_name(qv_mft *m, uint32_t rec, const qv_ntfs_name &n)
{
    size_t at = m->text.len;
    if (at > UINT32_MAX - 3 * 256 || m->names.len >= UINT32_MAX || !m->text.reserve(at + 3u * n.len))
        return false;
    int len = qv_utf16le_to_utf8(n.units, n.len, m->text.items + at);
    const char *t = m->text.items + at;
    bool bad = len <= 0 || memchr(t, '/', (size_t)len) || memchr(t, '\0', (size_t)len) ||
               (len == 1 && t[0] == '.') || (len == 2 && t[0] == '.' && t[1] == '.');
    uint64_t parent = qv_ntfs_ref_record(n.parent);
    qv_mft_name nm{rec, parent <= MAX_RECORDS ? (uint32_t)parent : UINT32_MAX, (uint32_t)at,
                   bad ? (uint16_t)QV_MFT_NAME_INVALID : (uint16_t)len, qv_ntfs_ref_seq(n.parent)};
    if (!bad)
        m->text.len += (size_t)len;
    return m->names.push(nm);
}

// What an extension record adds to its base record, applied once every
// base record is read.
struct extension {
    uint64_t base;
    size_t first_name, end_name;
    uint8_t has_data;
    uint64_t size, on_disk, stream_size, stream_on_disk;
};

// A file to be judged by its first bytes, which lie in a cluster: read
// once the table is.
struct head_check {
    uint64_t rec, lcn;
    int wanted;
};

void keep_judgement(qv_mft *m, uint64_t n, int got)
{
    if (got & QV_HEAD_CACHE_TAG)
        m->files[n].flags |= QV_MFT_CACHE_TAG;
    if (got & QV_HEAD_LINK)
        m->files[n].flags |= QV_MFT_LINK_FILE;
}

// Judges a file by the first bytes held in its record, or notes the
// cluster that holds them.
bool check_head(qv_mft *m, uint64_t n, const qv_ntfs_record &r, qv_vec<head_check> *checks)
{
    int wanted = qv_head_wanted(r);
    if (!wanted)
        return true;
    if (r.data) {
        keep_judgement(m, n, qv_head_judge(r.data, r.data_len, wanted));
        return true;
    }
    qv_vec<qv_ntfs_run> runs;
    if (r.runs && r.runs_vcn == 0 && qv_ntfs_decode_runs(r.runs, r.runs_len, 0, m->vol.clusters, &runs) &&
        runs.len > 0 && runs[0].lcn != QV_NTFS_SPARSE)
        return checks->push({n, runs[0].lcn, wanted});
    return true;
}

bool cancelled(const qv_mft_read_options *o)
{
    return o->cancel && o->cancel->load(std::memory_order_relaxed) != 0;
}

void read_heads(const mft_reader *r, qv_mft *m, const qv_vec<head_check> &checks, const qv_mft_read_options *o)
{
    for (const head_check &c : checks) {
        if (cancelled(o))
            return;
        uint8_t head[QV_HEAD_BYTES];
        size_t n = (size_t)std::min<uint64_t>(sizeof head, m->files[c.rec].size);
        if (r->src->read(r->src->ctx, c.lcn * r->vol->cluster_size, head, n) == 0)
            keep_judgement(m, c.rec, qv_head_judge(head, n, c.wanted));
    }
}

bool take_record(qv_mft *m, uint64_t records, uint64_t n, const qv_ntfs_record &r, qv_vec<extension> *exts)
{
    if (r.base != 0) {
        uint64_t b = qv_ntfs_ref_record(r.base);
        if (b >= records) {
            m->bad_records++;
            return true;
        }
        extension e{r.base, m->names.len, 0, r.has_data, r.size, r.on_disk, r.stream_size, r.stream_on_disk};
        for (uint32_t i = 0; i < r.name_count; i++)
            if (!keep_name(m, (uint32_t)b, r.names[i]))
                return false;
        e.end_name = m->names.len;
        return exts->push(e);
    }
    qv_mft_file &f = m->files[n];
    f.state = QV_NTFS_OK;
    f.seq = r.seq;
    f.attrs = r.attrs;
    f.tag = r.tag;
    int64_t t = r.has_std ? qv_ntfs_unix_time(r.mtime) : 0;
    f.mtime = t <= 0 ? 0u : t >= (int64_t)UINT32_MAX ? UINT32_MAX : (uint32_t)t;
    f.flags = (uint8_t)((r.is_dir ? QV_MFT_DIR : 0) | (r.has_tag ? QV_MFT_HAS_TAG : 0) |
                        (r.has_data ? QV_MFT_HAS_DATA : 0));
    f.size = r.size;
    f.on_disk = r.on_disk;
    for (uint32_t i = 0; i < r.name_count; i++)
        if (!keep_name(m, (uint32_t)n, r.names[i]))
            return false;
    // Streams are added at the end, with those of extension records.
    return !(r.stream_size || r.stream_on_disk) ||
           exts->push({((uint64_t)r.seq << 48) | n, m->names.len, m->names.len, 0, 0, 0, r.stream_size,
                       r.stream_on_disk});
}

void apply_extensions(qv_mft *m, const qv_vec<extension> &exts, bool streams)
{
    for (const extension &e : exts) {
        qv_mft_file &f = m->files[qv_ntfs_ref_record(e.base)];
        if (f.state != QV_NTFS_OK || f.seq != qv_ntfs_ref_seq(e.base)) {
            for (size_t i = e.first_name; i < e.end_name; i++)
                m->names[i].len = QV_MFT_NAME_DEAD;
            m->bad_records++;
            continue;
        }
        if (e.has_data && !(f.flags & QV_MFT_HAS_DATA)) {
            f.flags |= QV_MFT_HAS_DATA;
            f.size = e.size;
            f.on_disk = e.on_disk;
        }
        if (streams && !(f.flags & QV_MFT_DIR)) {
            f.size += e.stream_size;
            f.on_disk += e.stream_on_disk;
        }
    }
    // A file under more than one name: hard links.
    for (qv_mft_name &nm : m->names) {
        if (nm.len == QV_MFT_NAME_DEAD)
            continue;
        qv_mft_file &f = m->files[nm.rec];
        f.flags |= (f.flags & NAMED) ? QV_MFT_LINKED : NAMED;
    }
    for (qv_mft_file &f : m->files)
        f.flags &= (uint8_t)~NAMED;
}

int read_piece(void *ctx, uint64_t index, uint8_t *buf, size_t len)
{
    return read_stream(static_cast<mft_reader *>(ctx), index * CHUNK, buf, len);
}

// Checks and folds in the records of one piece; false when memory runs out.
// The table grows with the records read, never by what record 0 claims: a
// few bytes that claim billions of records take no memory for them.
bool take_piece(mft_reader *r, uint8_t *buf, uint64_t first, size_t count, uint64_t records, qv_ntfs_record *rec,
                qv_mft *m, qv_vec<extension> *exts, qv_vec<head_check> *heads)
{
    uint32_t rs = r->vol->record_size;
    if (!m->files.resize((size_t)(first + count)))
        return false;
    memset(m->files.items + first, 0, count * sizeof(qv_mft_file));
    for (size_t i = 0; i < count; i++) {
        uint8_t *at = buf + i * rs;
        int state = qv_ntfs_parse_record(at, rs, rec);
        if (state == QV_NTFS_OK && !numbered(at, first + i))
            state = QV_NTFS_BAD;
        if (state == QV_NTFS_BAD) {
            m->files[first + i].state = QV_NTFS_BAD;
            m->bad_records++;
        } else if (state == QV_NTFS_OK &&
                   !(take_record(m, records, first + i, *rec, exts) &&
                     (rec->base || check_head(m, first + i, *rec, heads)))) {
            return false;
        }
    }
    return true;
}

// The table read ahead on a thread of its own while this one checks what
// was read: the scan then takes about as long as the reading alone.
int read_records(mft_reader *r, uint64_t records, const qv_mft_read_options *o, qv_mft *m)
{
    uint32_t rs = r->vol->record_size;
    uint64_t per_piece = CHUNK / rs, pieces = (records + per_piece - 1) / per_piece;
    size_t last = (size_t)((records - (pieces - 1) * per_piece) * rs);
    qv_ntfs_record *rec = static_cast<qv_ntfs_record *>(malloc(sizeof *rec));
    qv_readahead *ra = rec ? qv_readahead_start(read_piece, r, pieces, CHUNK, last) : nullptr;
    qv_vec<extension> exts;
    qv_vec<head_check> heads;
    int rc = ra ? QV_MFT_OK : QV_MFT_NOMEM;
    for (uint64_t first = 0; rc == QV_MFT_OK && first < records; first += per_piece) {
        size_t len = 0;
        int read_rc = 0;
        uint8_t *buf = qv_readahead_next(ra, &len, &read_rc);
        if (!buf)
            rc = read_rc ? read_rc : QV_MFT_CORRUPT;
        else if (cancelled(o))
            rc = QV_MFT_CANCELLED;
        else if (!take_piece(r, buf, first, len / rs, records, rec, m, &exts, &heads))
            rc = QV_MFT_NOMEM;
        if (o->records_read)
            o->records_read->store(first + len / rs, std::memory_order_relaxed);
    }
    qv_readahead_end(ra);
    free(rec);
    if (rc == QV_MFT_OK) {
        apply_extensions(m, exts, o->count_streams);
        read_heads(r, m, heads, o);
    }
    return rc;
}

// The volume's $UpCase, its data in clusters of its own: false where it
// cannot be read whole.
bool read_upcase(mft_reader *r, qv_mft *m)
{
    const uint64_t cs = r->vol->cluster_size, want = QV_NTFS_UPCASE_UNITS * 2;
    uint32_t rs = r->vol->record_size;
    uint8_t *buf = static_cast<uint8_t *>(malloc(rs));
    qv_ntfs_record *rec = static_cast<qv_ntfs_record *>(malloc(sizeof *rec));
    qv_vec<qv_ntfs_run> runs;
    bool ok = buf && rec && read_stream(r, (uint64_t)QV_NTFS_UPCASE * rs, buf, rs) == QV_MFT_OK &&
              qv_ntfs_parse_record(buf, rs, rec) == QV_NTFS_OK && rec->base == 0 && rec->size == want && rec->runs &&
              rec->runs_vcn == 0 && qv_ntfs_decode_runs(rec->runs, rec->runs_len, 0, r->vol->clusters, &runs);
    free(rec);
    free(buf);
    uint8_t *bytes = reinterpret_cast<uint8_t *>(m->upcase.items);
    uint64_t done = 0;
    for (size_t i = 0; ok && i < runs.len && done < want; i++) {
        uint64_t n = std::min(want - done, runs[i].len * cs);
        ok = runs[i].lcn != QV_NTFS_SPARSE &&
             r->src->read(r->src->ctx, runs[i].lcn * cs, bytes + done, (size_t)n) == 0;
        done += n;
    }
    if (!ok || done != want)
        return false;
    for (uint32_t i = 0; i < QV_NTFS_UPCASE_UNITS; i++)
        m->upcase[i] = qv_le16(bytes + 2 * i);
    return true;
}

}  // namespace

int qv_utf16le_to_utf8(const uint8_t *units, uint32_t n, char *out)
{
    char *o = out;
    for (uint32_t i = 0; i < n; i++) {
        uint32_t c = qv_le16(units + 2 * i);
        if (c >= 0xD800 && c <= 0xDFFF) {
            uint32_t lo = i + 1 < n ? qv_le16(units + 2 * (i + 1)) : 0;
            if (c > 0xDBFF || lo < 0xDC00 || lo > 0xDFFF)
                return -1;
            c = 0x10000 + ((c - 0xD800) << 10) + (lo - 0xDC00);
            i++;
        }
        if (c < 0x80) {
            *o++ = (char)c;
        } else if (c < 0x800) {
            *o++ = (char)(0xC0 | c >> 6);
            *o++ = (char)(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            *o++ = (char)(0xE0 | c >> 12);
            *o++ = (char)(0x80 | ((c >> 6) & 0x3F));
            *o++ = (char)(0x80 | (c & 0x3F));
        } else {
            *o++ = (char)(0xF0 | c >> 18);
            *o++ = (char)(0x80 | ((c >> 12) & 0x3F));
            *o++ = (char)(0x80 | ((c >> 6) & 0x3F));
            *o++ = (char)(0x80 | (c & 0x3F));
        }
    }
    return (int)(o - out);
}

int qv_mft_read(const qv_byte_source *src, const qv_mft_read_options *opts, qv_mft *out, int *err)
{
    *err = 0;
    uint8_t boot[512];
    if (int e = src->read(src->ctx, 0, boot, sizeof boot)) {
        *err = e;
        return QV_MFT_IO;
    }
    if (!qv_ntfs_read_boot(boot, sizeof boot, &out->vol))
        return QV_MFT_NOT_NTFS;
    mft_reader r{src, &out->vol, {}, false, err};
    uint64_t records = 0;
    int rc = map_table(&r, &records);
    if (rc != QV_MFT_OK)
        return rc;
    if (records <= QV_NTFS_ROOT)
        return QV_MFT_CORRUPT;
    out->files.reset();
    out->names.reset();
    out->text.reset();
    // Room for the first million records, a few words of name each, so
    // that the arrays seldom move as they grow: address space that pages
    // only as it is written, and no more than that whatever record 0
    // claims.
    size_t early = (size_t)std::min<uint64_t>(records, 1u << 20);
    if (!out->files.reserve(early) || !out->names.reserve(early) || !out->text.reserve(early * 32))
        return QV_MFT_NOMEM;
    out->bad_records = 0;
    rc = read_records(&r, records, opts, out);
    if (rc == QV_MFT_OK && !out->upcase.resize(QV_NTFS_UPCASE_UNITS))
        rc = QV_MFT_NOMEM;
    if (rc == QV_MFT_OK && !read_upcase(&r, out))
        qv_ntfs_ascii_upcase(out->upcase.items);
    return rc;
}

void qv_mft_release(qv_mft *m)
{
    m->upcase.reset();
    m->files.reset();
    m->names.reset();
    m->text.reset();
}
