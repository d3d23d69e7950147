// Fuzz target: the NTFS file-table reader (src/ntfs), a record alone or a
// whole volume image.
//
// Input: byte 0 picks what the rest is.
//  - bit 0 clear: one file record, cut or padded with zeros to 1024 bytes
//    (4096 with bit 1 set), parsed in a heap block of exactly that size. A
//    record read OK holds its names, runs, data and attribute list inside the
//    block, a free one is left as it was. Its runs, decoded against a volume
//    of UINT64_MAX >> (byte 0 >> 2) clusters, lie on the volume, one after
//    another from their first vcn, and so do those of an attribute list
//    outside the record; a list inside it never names the record itself,
//    nor one record twice. Runs and list are copied to blocks of their own
//    size first, so that reading past them is caught.
//  - bit 0 set: a volume image served from memory (a read past its end
//    fails), read by qv_mft_read with alternate streams counted when bit 1 is
//    set. Whatever it returns is one of its outcomes; a table read OK names
//    only records it holds in use, keeps every name's text in its text as
//    UTF-8 that is a file name, marks linked the records of two names or
//    more, and is read the same a second time. When record 0 holds all of
//    the table's runs, every record is read again here through those runs
//    and the table must hold what it holds. With bit 2 set, a third read
//    with the cancel flag raised must end cancelled.
#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "mft.h"
#include "record.h"

namespace {

// The reader sizes its table from record 0's $DATA length before it reads
// any record, so a few bytes can claim billions of records; and every
// extension record of the table's own data adds up to record_size / 2 runs
// that each later read looks through. Inputs past these bounds are left out
// to keep each run of the target small and quick.
const uint64_t MAX_TABLE_BYTES = 4u << 20;
const size_t MAX_TABLE_PIECES = 4;
const uint64_t LIST_ENTRY_MIN = 0x1A;  // bytes of the shortest attribute list entry

bool inside(const uint8_t *p, size_t n, const uint8_t *block, size_t size)
{
    return p >= block && p <= block + size && n <= (size_t)(block + size - p);
}

// Bytes copied to a heap block of exactly their size.
std::unique_ptr<uint8_t[]> exact_copy(const uint8_t *p, size_t n)
{
    std::unique_ptr<uint8_t[]> c(new uint8_t[n]);
    if (n)
        memcpy(c.get(), p, n);
    return c;
}

void check_runs(const uint8_t *p, uint32_t n, uint64_t vcn, uint64_t clusters)
{
    std::unique_ptr<uint8_t[]> bytes = exact_copy(p, n);
    qv_vec<qv_ntfs_run> runs;
    // Runs are appended: what the array held stays (the table's own runs
    // are gathered from several records).
    FUZZ_CHECK(runs.push({1, 2, 3}));
    bool ok = qv_ntfs_decode_runs(bytes.get(), n, vcn, clusters, &runs);
    FUZZ_CHECK(runs.len >= 1 && runs[0].vcn == 1 && runs[0].lcn == 2 && runs[0].len == 3);
    if (!ok)
        return;
    for (size_t i = 1; i < runs.len; i++) {
        const qv_ntfs_run &r = runs[i];
        FUZZ_CHECK(r.vcn == vcn && r.len >= 1 && r.len <= UINT64_MAX - vcn);
        FUZZ_CHECK(r.lcn == QV_NTFS_SPARSE || (r.lcn < clusters && r.len <= clusters - r.lcn));
        vcn += r.len;
    }
}

void check_list(const uint8_t *p, uint32_t n, uint64_t base)
{
    std::unique_ptr<uint8_t[]> bytes = exact_copy(p, n);
    qv_vec<uint64_t> refs;
    if (!qv_ntfs_list_data_records(bytes.get(), n, base, &refs))
        return;
    for (size_t i = 0; i < refs.len; i++) {
        FUZZ_CHECK(qv_ntfs_ref_record(refs[i]) != base);
        for (size_t j = 0; j < i; j++)
            FUZZ_CHECK(refs[i] != refs[j]);
    }
}

void fuzz_record(uint8_t mode, const uint8_t *data, size_t size)
{
    uint32_t rs = (mode & 2) ? 4096 : 1024;
    std::unique_ptr<uint8_t[]> rec(new uint8_t[rs]);
    memset(rec.get(), 0, rs);
    memcpy(rec.get(), data, size < rs ? size : rs);
    std::unique_ptr<uint8_t[]> before = exact_copy(rec.get(), rs);
    static qv_ntfs_record r;
    int state = qv_ntfs_parse_record(rec.get(), rs, &r);
    FUZZ_CHECK(state == QV_NTFS_FREE || state == QV_NTFS_OK || state == QV_NTFS_BAD);
    if (state == QV_NTFS_FREE)
        FUZZ_CHECK(memcmp(rec.get(), before.get(), rs) == 0);
    if (state != QV_NTFS_OK)
        return;
    FUZZ_CHECK(r.name_count <= QV_NTFS_MAX_NAMES);
    for (uint32_t i = 0; i < r.name_count; i++)
        FUZZ_CHECK(inside(r.names[i].units, 2u * r.names[i].len, rec.get(), rs));
    if (r.runs) {
        FUZZ_CHECK(inside(r.runs, r.runs_len, rec.get(), rs));
        check_runs(r.runs, r.runs_len, r.runs_vcn, UINT64_MAX >> (mode >> 2));
    } else {
        FUZZ_CHECK(r.runs_len == 0);
    }
    if (r.data)
        FUZZ_CHECK(inside(r.data, r.data_len, rec.get(), rs));
    if (r.list) {
        FUZZ_CHECK(inside(r.list, r.list_len, rec.get(), rs));
        // A list outside the record is held as its runs.
        if (r.non_resident_list)
            check_runs(r.list, r.list_len, 0, UINT64_MAX >> (mode >> 2));
        else
            check_list(r.list, r.list_len, qv_le32(rec.get() + 0x2C));
    }
}

struct image {
    const uint8_t *p;
    size_t n;
};

int read_image(void *ctx, uint64_t off, void *buf, size_t len)
{
    const image *im = static_cast<const image *>(ctx);
    if (off > im->n || len > im->n - off)
        return EIO;
    if (len)
        memcpy(buf, im->p + off, len);
    return 0;
}

// Reads the record of size rs at p, to its own block; false past the image.
bool record_at(const image &im, uint64_t off, uint32_t rs, std::unique_ptr<uint8_t[]> *out)
{
    if (off > im.n || rs > im.n - off)
        return false;
    *out = exact_copy(im.p + off, rs);
    return true;
}

// Whether the reader's table of this image stays within the bounds above.
bool table_small(const image &im)
{
    qv_ntfs_volume v;
    if (!qv_ntfs_read_boot(im.p, im.n, &v) || v.mft_lcn > im.n / v.cluster_size)
        return true;
    std::unique_ptr<uint8_t[]> rec;
    if (!record_at(im, v.mft_lcn * v.cluster_size, v.record_size, &rec))
        return true;
    static qv_ntfs_record zero;
    if (qv_ntfs_parse_record(rec.get(), v.record_size, &zero) != QV_NTFS_OK)
        return true;
    if (zero.size > MAX_TABLE_BYTES)
        return false;
    // A list outside the record: as many entries as its length holds.
    if (zero.non_resident_list)
        return zero.list_size / LIST_ENTRY_MIN <= MAX_TABLE_PIECES;
    qv_vec<uint64_t> refs;
    return !zero.list || (qv_ntfs_list_data_records(zero.list, zero.list_len, 0, &refs) &&
                          refs.len <= MAX_TABLE_PIECES);
}

// Strict UTF-8 (no overlong forms, no surrogates) back to UTF-16 units.
bool utf8_to_utf16(const char *s, size_t n, std::vector<uint16_t> *out)
{
    const uint8_t *p = reinterpret_cast<const uint8_t *>(s), *end = p + n;
    while (p < end) {
        uint32_t c = *p++;
        int more = c < 0x80 ? 0 : c >= 0xC2 && c < 0xE0 ? 1 : c >= 0xE0 && c < 0xF0 ? 2 : c >= 0xF0 && c < 0xF5 ? 3 : -1;
        if (more < 0 || end - p < more)
            return false;
        if (more)
            c &= 0x3F >> more;
        for (int k = 0; k < more; k++) {
            if ((*p & 0xC0) != 0x80)
                return false;
            c = c << 6 | (*p++ & 0x3F);
        }
        if ((more == 2 && c < 0x800) || (more == 3 && (c < 0x10000 || c > 0x10FFFF)) || (c >= 0xD800 && c <= 0xDFFF))
            return false;
        if (c >= 0x10000) {
            out->push_back((uint16_t)(0xD800 + ((c - 0x10000) >> 10)));
            out->push_back((uint16_t)(0xDC00 + ((c - 0x10000) & 0x3FF)));
        } else {
            out->push_back((uint16_t)c);
        }
    }
    return true;
}

bool lone_surrogate(const uint8_t *units, uint32_t n)
{
    for (uint32_t i = 0; i < n; i++) {
        uint16_t c = qv_le16(units + 2 * i);
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < n && qv_le16(units + 2 * i + 2) >= 0xDC00 &&
            qv_le16(units + 2 * i + 2) <= 0xDFFF)
            i++;
        else if (c >= 0xD800 && c <= 0xDFFF)
            return true;
    }
    return false;
}

// A name as the table must hold it: its UTF-8 when it can be a file name,
// none (an invalid name) when not.
bool expected_text(const uint8_t *units, uint32_t n, std::string *text)
{
    if (lone_surrogate(units, n))
        return false;
    std::unique_ptr<char[]> buf(new char[3u * n + 1]);
    int len = qv_utf16le_to_utf8(units, n, buf.get());
    FUZZ_CHECK(len >= 0 && (uint32_t)len <= 3u * n);
    text->assign(buf.get(), (size_t)len);
    return !text->empty() && text->find('/') == std::string::npos && text->find('\0') == std::string::npos &&
           *text != "." && *text != "..";
}

void check_table(const qv_mft &m)
{
    FUZZ_CHECK(m.files.len > QV_NTFS_ROOT);
    std::vector<uint32_t> names_of(m.files.len, 0);
    uint64_t end_of_text = 0;
    for (const qv_mft_name &nm : m.names) {
        FUZZ_CHECK(nm.rec < m.files.len);
        if (nm.len == QV_MFT_NAME_DEAD)
            continue;
        names_of[nm.rec]++;
        FUZZ_CHECK(m.files[nm.rec].state == QV_NTFS_OK);
        if (nm.len == QV_MFT_NAME_INVALID)
            continue;
        // Texts of names in use follow one another, none shared.
        FUZZ_CHECK(nm.len > 0 && nm.text >= end_of_text && nm.text <= m.text.len && nm.len <= m.text.len - nm.text);
        end_of_text = (uint64_t)nm.text + nm.len;
        std::string t(m.text.items + nm.text, nm.len);
        std::vector<uint16_t> units;
        FUZZ_CHECK(utf8_to_utf16(t.data(), t.size(), &units) && units.size() <= 255);
        FUZZ_CHECK(t.find('/') == std::string::npos && t.find('\0') == std::string::npos && t != "." && t != "..");
    }
    uint64_t bad = 0;
    for (size_t i = 0; i < m.files.len; i++) {
        const qv_mft_file &f = m.files[i];
        FUZZ_CHECK(f.state == QV_NTFS_FREE || f.state == QV_NTFS_OK || f.state == QV_NTFS_BAD);
        FUZZ_CHECK(((f.flags & QV_MFT_LINKED) != 0) == (names_of[i] >= 2));
        if (f.state != QV_NTFS_OK)
            FUZZ_CHECK(f.flags == 0 && f.size == 0 && f.on_disk == 0);
        bad += f.state == QV_NTFS_BAD;
    }
    FUZZ_CHECK(m.bad_records >= bad);
}

void check_same(const qv_mft &a, const qv_mft &b)
{
    FUZZ_CHECK(a.vol.cluster_size == b.vol.cluster_size && a.vol.record_size == b.vol.record_size &&
               a.vol.clusters == b.vol.clusters && a.vol.mft_lcn == b.vol.mft_lcn && a.vol.serial == b.vol.serial);
    FUZZ_CHECK(a.files.len == b.files.len && a.names.len == b.names.len && a.text.len == b.text.len);
    FUZZ_CHECK(memcmp(a.files.items, b.files.items, a.files.len * sizeof(qv_mft_file)) == 0);
    FUZZ_CHECK(a.names.len == 0 || memcmp(a.names.items, b.names.items, a.names.len * sizeof(qv_mft_name)) == 0);
    FUZZ_CHECK(a.text.len == 0 || memcmp(a.text.items, b.text.items, a.text.len) == 0);
    FUZZ_CHECK(a.bad_records == b.bad_records);
    FUZZ_CHECK(a.upcase.len == b.upcase.len &&
               (a.upcase.len == 0 || memcmp(a.upcase.items, b.upcase.items, a.upcase.len * sizeof(uint16_t)) == 0));
}

// Record n's bytes through the table's runs (sorted, from vcn 0 on);
// offsets are worked out in 128 bits, so one past the end of the byte
// range is never taken for one inside it.
bool read_mapped(const image &im, const std::vector<qv_ntfs_run> &runs, uint64_t cs, uint64_t pos, uint8_t *buf,
                 size_t len)
{
    while (len > 0) {
        uint64_t vcn = pos / cs;
        const qv_ntfs_run *run = nullptr;
        for (const qv_ntfs_run &r : runs)
            if (vcn >= r.vcn && vcn - r.vcn < r.len)
                run = &r;
        if (!run)
            return false;
        unsigned __int128 left = (unsigned __int128)(run->vcn + run->len - vcn) * cs - pos % cs;
        size_t n = left < len ? (size_t)left : len;
        unsigned __int128 off = (unsigned __int128)run->lcn * cs + (pos - run->vcn * cs);
        if (off > im.n || n > im.n - (size_t)off)
            return false;
        memcpy(buf, im.p + (size_t)off, n);
        pos += n, buf += n, len -= n;
    }
    return true;
}

// Every record read again through the runs record 0 holds, when it holds
// them all: the table must hold each record's state and its names, in the
// order of the records.
void check_against_records(const image &im, const qv_mft &m, bool streams)
{
    const qv_ntfs_volume &v = m.vol;
    std::unique_ptr<uint8_t[]> buf;
    FUZZ_CHECK(record_at(im, v.mft_lcn * v.cluster_size, v.record_size, &buf));
    static qv_ntfs_record r;
    FUZZ_CHECK(qv_ntfs_parse_record(buf.get(), v.record_size, &r) == QV_NTFS_OK && r.has_data && r.runs);
    if (r.list)
        return;  // more runs in other records
    qv_vec<qv_ntfs_run> decoded;
    FUZZ_CHECK(qv_ntfs_decode_runs(r.runs, r.runs_len, 0, v.clusters, &decoded));
    std::vector<qv_ntfs_run> runs(decoded.begin(), decoded.end());
    uint64_t mapped = 0;
    for (const qv_ntfs_run &x : runs) {
        FUZZ_CHECK(x.lcn != QV_NTFS_SPARSE);
        mapped += x.len;
    }
    // As many records as both the $DATA length and its runs hold.
    unsigned __int128 bytes = (unsigned __int128)mapped * v.cluster_size;
    if (bytes > r.size)
        bytes = r.size;
    FUZZ_CHECK(m.files.len == (uint64_t)(bytes / v.record_size));

    size_t next_name = 0;
    std::string text;
    for (uint64_t n = 0; n < m.files.len; n++) {
        FUZZ_CHECK(read_mapped(im, runs, v.cluster_size, n * v.record_size, buf.get(), v.record_size));
        int state = qv_ntfs_parse_record(buf.get(), v.record_size, &r);
        // A record that keeps its own number must be at that number.
        if (state == QV_NTFS_OK && qv_le16(buf.get() + 4) >= 0x30 && qv_le32(buf.get() + 0x2C) != (uint32_t)n)
            state = QV_NTFS_BAD;
        const qv_mft_file &f = m.files[n];
        uint64_t owner = n;
        if (state != QV_NTFS_OK || r.base == 0)
            FUZZ_CHECK(f.state == state);
        if (state != QV_NTFS_OK)
            continue;
        if (r.base == 0) {
            FUZZ_CHECK(f.seq == r.seq && ((f.flags & QV_MFT_DIR) != 0) == (r.is_dir != 0));
            FUZZ_CHECK(f.attrs == r.attrs && f.tag == r.tag && ((f.flags & QV_MFT_HAS_TAG) != 0) == (r.has_tag != 0));
            // Alternate streams, when counted, are added to the sizes.
            if (r.has_data)
                FUZZ_CHECK((f.flags & QV_MFT_HAS_DATA) && (streams || (f.size == r.size && f.on_disk == r.on_disk)));
        } else {
            owner = qv_ntfs_ref_record(r.base);
            if (owner >= m.files.len)
                continue;  // of no record in the table: its names are not kept
        }
        for (uint32_t i = 0; i < r.name_count; i++, next_name++) {
            FUZZ_CHECK(next_name < m.names.len);
            const qv_mft_name &nm = m.names[next_name];
            const qv_ntfs_name &want = r.names[i];
            uint64_t parent = qv_ntfs_ref_record(want.parent);
            FUZZ_CHECK(nm.rec == owner && nm.parent_seq == qv_ntfs_ref_seq(want.parent));
            FUZZ_CHECK(nm.parent == (parent <= UINT32_MAX ? parent : UINT32_MAX));
            if (nm.len == QV_MFT_NAME_DEAD) {
                FUZZ_CHECK(r.base != 0);
                continue;
            }
            if (expected_text(want.units, want.len, &text))
                FUZZ_CHECK(nm.len == text.size() && memcmp(m.text.items + nm.text, text.data(), text.size()) == 0);
            else
                FUZZ_CHECK(nm.len == QV_MFT_NAME_INVALID);
        }
    }
    FUZZ_CHECK(next_name == m.names.len);
}

void fuzz_image(uint8_t mode, const uint8_t *data, size_t size)
{
    image im{data, size};
    if (!table_small(im))
        return;
    qv_byte_source src{&im, read_image};
    std::atomic<uint64_t> progress{0};
    qv_mft_read_options o{(mode & 2) != 0, nullptr, &progress};
    qv_mft m;
    int err = -1;
    int rc = qv_mft_read(&src, &o, &m, &err);
    FUZZ_CHECK(rc == QV_MFT_OK || rc == QV_MFT_IO || rc == QV_MFT_NOT_NTFS || rc == QV_MFT_CORRUPT);
    FUZZ_CHECK((rc == QV_MFT_IO) == (err != 0) && (err == 0 || err == EIO));
    if (rc != QV_MFT_OK)
        return;
    FUZZ_CHECK(progress.load() == m.files.len);
    check_table(m);
    check_against_records(im, m, o.count_streams);

    qv_mft again;
    FUZZ_CHECK(qv_mft_read(&src, &o, &again, &err) == QV_MFT_OK);
    check_same(m, again);

    if (mode & 4) {
        std::atomic<int32_t> cancel{1};
        qv_mft_read_options stop{(mode & 2) != 0, &cancel, nullptr};
        qv_mft none;
        FUZZ_CHECK(qv_mft_read(&src, &stop, &none, &err) == QV_MFT_CANCELLED);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    if (data[0] & 1)
        fuzz_image(data[0], data + 1, size - 1);
    else
        fuzz_record(data[0], data + 1, size - 1);
    return 0;
}
