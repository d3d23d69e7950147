// Boot sector, file records and run lists, checked as they are read.
#include "record.h"

#include <cstring>

namespace {

// Attribute types read here.
constexpr uint32_t AT_STANDARD_INFORMATION = 0x10;
constexpr uint32_t AT_ATTRIBUTE_LIST = 0x20;
constexpr uint32_t AT_FILE_NAME = 0x30;
constexpr uint32_t AT_DATA = 0x80;
constexpr uint32_t AT_REPARSE_POINT = 0xC0;
constexpr uint32_t AT_END = 0xFFFFFFFF;

// Record header flags.
constexpr uint16_t MFT_IN_USE = 0x01;
// Set in the header flags for a directory's record.
constexpr uint16_t MFT_DIRECTORY = 0x02;

// Attribute flags: compressed (any compression method) or sparse data is
// allocated in part; its compressed size tells what it takes.
constexpr uint16_t ATTR_COMPRESSED_MASK = 0x00FF;
// Either flag makes the first piece carry a compressed size at 0x40, read as on_disk.
constexpr uint16_t ATTR_SPARSE = 0x8000;

// Records and fixups come in strides of 512 bytes, whatever the sector size.
constexpr uint32_t STRIDE = 512;

bool power_of_two(uint64_t v)
{
    // Zero is not a power of two here.
    return v && !(v & (v - 1));
}

// A size given in clusters, or as 2^-v bytes when negative.
uint64_t clusters_or_shift(int8_t v, uint32_t cluster)
{
    if (v > 0)
        return (uint64_t)v * cluster;
    // Example: -10 gives 1 << 10 = 1024 bytes; zero or a shift past 31 gives 0, which callers
    // reject as not a power of two.
    if (v < -31 || v == 0)
        return 0;
    return 1ull << -v;
}

bool apply_fixups(uint8_t *rec, uint32_t size)
{
    uint16_t ofs = qv_le16(rec + 4), count = qv_le16(rec + 6);
    // Count holds the sequence number plus one entry per stride: a 1024-byte record needs 3. The
    // array must start past the 0x28-byte header, be even-aligned and lie inside the record.
    if (count != size / STRIDE + 1 || ofs < 0x28 || (ofs & 1) || (uint32_t)ofs + 2u * count > size)
        return false;
    const uint8_t *usa = rec + ofs;
    for (uint32_t i = 1; i < count; i++) {
        // The last two bytes of stride i must hold the sequence number and are replaced by entry i
        // of the array.
        uint8_t *tail = rec + i * STRIDE - 2;
        if (memcmp(tail, usa, 2) != 0)
            return false;  // a torn write, or not this record's sectors
        memcpy(tail, usa + 2 * i, 2);
    }
    return true;
}

struct attr_view {
    const uint8_t *a;
    uint32_t len;
    uint32_t type;
    bool resident;
    uint16_t flags;
    uint8_t name_len;  // UTF-16 units
};

// The resident value of an attribute, checked to lie inside it.
bool resident_value(const attr_view &v, const uint8_t **val, uint32_t *len)
{
    if (!v.resident || v.len < 0x18)
        return false;
    // Value length at 0x10 and offset at 0x14 of a resident header.
    uint32_t vlen = qv_le32(v.a + 0x10);
    uint16_t vofs = qv_le16(v.a + 0x14);
    // Comparing against v.len - vofs rather than adding avoids overflow.
    if (vofs > v.len || vlen > v.len - vofs)
        return false;
    *val = v.a + vofs;
    *len = vlen;
    return true;
}

bool read_name(const attr_view &v, qv_ntfs_record *out)
{
    const uint8_t *val;
    uint32_t len;
    // 0x42 is the fixed part of a file name value: parent reference at 0, name length in units at
    // 0x40, namespace at 0x41.
    if (!resident_value(v, &val, &len) || len < 0x42)
        return false;
    uint8_t units = val[0x40], space = val[0x41];
    if (len < 0x42u + 2u * units || space > QV_NTFS_NS_BOTH)
        return false;
    if (space == QV_NTFS_NS_DOS)
        return true;  // the 8.3 alias of a name read elsewhere
    // A record with more names than QV_NTFS_MAX_NAMES fails as a whole.
    if (out->name_count == QV_NTFS_MAX_NAMES)
        return false;
    out->names[out->name_count++] = {qv_le64(val), val + 0x42, units};
    return true;
}

bool read_standard(const attr_view &v, qv_ntfs_record *out)
{
    const uint8_t *val;
    uint32_t len;
    // Mtime lies at 0x08 and attributes at 0x20, so 0x24 bytes cover both.
    if (!resident_value(v, &val, &len) || len < 0x24)
        return false;
    out->mtime = qv_le64(val + 0x08);
    out->attrs = qv_le32(val + 0x20);
    out->has_std = 1;
    return true;
}

bool read_data(const attr_view &v, qv_ntfs_record *out)
{
    uint64_t size, on_disk;
    bool first = true;
    if (v.resident) {
        const uint8_t *val;
        uint32_t len;
        if (!resident_value(v, &val, &len))
            return false;
        // Held inside the record: no cluster of its own, counted in blocks
        // of 512 bytes as ntfs-3g reports it (and du with it).
        size = len;
        // Example: 1 byte takes 512, 513 take 1024, an empty value takes 0.
        on_disk = (len + 511u) / 512u * 512u;
        if (v.name_len == 0) {
            out->data = val;
            out->data_len = len;
        }
    } else {
        // Starting vcn at 0x10, run offset at 0x20, allocated size at 0x28, data size at 0x30.
        if (v.len < 0x40)
            return false;
        uint64_t vcn = qv_le64(v.a + 0x10);
        uint16_t runs = qv_le16(v.a + 0x20);
        bool packed = (v.flags & (ATTR_COMPRESSED_MASK | ATTR_SPARSE)) != 0;
        // Only the piece starting at vcn 0 carries valid sizes.
        first = vcn == 0;
        if (first && packed && v.len < 0x48)
            return false;
        if (runs > v.len)
            return false;
        // Each unnamed piece overwrites the runs kept before; runs_vcn tells which piece they
        // belong to.
        if (v.name_len == 0) {
            out->runs = v.a + runs;
            out->runs_len = v.len - runs;
            out->runs_vcn = vcn;
        }
        size = qv_le64(v.a + 0x30);
        on_disk = first && packed ? qv_le64(v.a + 0x40) : qv_le64(v.a + 0x28);
    }
    if (!first)
        return true;  // a later piece: the sizes are the first piece's
    if (v.name_len == 0) {
        // Two first pieces of the unnamed stream make the record bad.
        if (out->has_data)
            return false;  // two unnamed streams
        out->has_data = 1;
        out->size = size;
        out->on_disk = on_disk;
    } else {
        // Named streams are summed, so a file with several streams reports their total.
        out->stream_size += size;
        out->stream_on_disk += on_disk;
    }
    return true;
}

bool read_attribute(const attr_view &v, qv_ntfs_record *out)
{
    switch (v.type) {
    case AT_STANDARD_INFORMATION: return read_standard(v, out);
    case AT_FILE_NAME: return read_name(v, out);
    case AT_DATA: return read_data(v, out);
    case AT_REPARSE_POINT: {
        const uint8_t *val;
        uint32_t len;
        // A non-resident or shorter value leaves has_tag 0.
        if (v.resident && resident_value(v, &val, &len) && len >= 4) {
            out->tag = qv_le32(val);
            out->has_tag = 1;
        }
        return true;  // a tag not read is taken as a link, the safe side
    }
    case AT_ATTRIBUTE_LIST: {
        if (v.resident)
            return resident_value(v, &out->list, &out->list_len);
        // 0xFFFF when the header is too short, so the check below fails.
        uint16_t runs = v.len >= 0x40 ? qv_le16(v.a + 0x20) : 0xFFFF;
        // A non-resident list must be a single piece starting at vcn 0.
        if (runs > v.len || qv_le64(v.a + 0x10) != 0)
            return false;
        out->non_resident_list = 1;
        out->list = v.a + runs;
        out->list_len = v.len - runs;
        // The list's full length in bytes, from the data size field; list_len is the run list's
        // length.
        out->list_size = qv_le64(v.a + 0x30);
        return true;
    }
    default: return true;
    }
}

bool read_attributes(const uint8_t *rec, uint32_t used, uint32_t at, qv_ntfs_record *out)
{
    // Four bytes are enough to see the end marker; anything else needs the full 0x18-byte header.
    while (at + 4 <= used) {
        const uint8_t *a = rec + at;
        uint32_t type = qv_le32(a);
        if (type == AT_END)
            return true;
        if (at + 0x18 > used)
            return false;
        uint32_t len = qv_le32(a + 4);
        // An attribute's length is a multiple of 8, at least its header, and inside the used part.
        if (len < 0x18 || (len & 7) || len > used - at)
            return false;
        // Byte 8 is zero for resident values; byte 9 is the name length, 0x0C the flags.
        attr_view v{a, len, type, a[8] == 0, qv_le16(a + 0x0C), a[9]};
        uint16_t name_ofs = qv_le16(a + 0x0A);
        // The name must lie inside the attribute; its text is never read here.
        if (v.name_len && (uint32_t)name_ofs + 2u * v.name_len > len)
            return false;
        if (!read_attribute(v, out))
            return false;
        at += len;
    }
    return false;  // no end marker
}

}  // namespace

bool qv_ntfs_read_boot(const uint8_t *b, size_t n, qv_ntfs_volume *out)
{
    if (n < 512 || memcmp(b + 3, "NTFS    ", 8) != 0 || b[510] != 0x55 || b[511] != 0xAA)
        return false;
    qv_ntfs_volume v{};
    v.sector_size = qv_le16(b + 0x0B);
    uint8_t spc = b[0x0D];
    // Sectors per cluster up to 0x80 are a count; above 0xC0 a shift, so 0xF4 gives 1 << 12;
    // values in between give 0 and fail.
    uint64_t sectors = spc <= 0x80 ? spc : spc > 0xC0 ? 1ull << (256 - spc) : 0;
    if (!power_of_two(v.sector_size) || v.sector_size < 256 || v.sector_size > 4096 || !power_of_two(sectors) ||
        sectors > 4096)
        return false;
    uint64_t cluster = v.sector_size * sectors;
    // Clusters of more than 2 MiB are rejected.
    if (cluster > (2u << 20))
        return false;
    v.cluster_size = (uint32_t)cluster;
    // Byte 0x40 gives clusters per record, or a shift when negative: 0xF6 is -10, so 1024 bytes.
    uint64_t rec = clusters_or_shift((int8_t)b[0x40], v.cluster_size);
    if (!power_of_two(rec) || rec < 1024 || rec > 65536)
        return false;
    v.record_size = (uint32_t)rec;
    // Total sectors at 0x28 become whole clusters; any sectors past the last full cluster are
    // dropped.
    v.clusters = qv_le64(b + 0x28) / sectors;
    v.mft_lcn = qv_le64(b + 0x30);
    v.serial = qv_le64(b + 0x48);
    // The volume's byte size must fit 64 bits and the table must start inside it.
    if (v.clusters == 0 || v.mft_lcn >= v.clusters || v.clusters > UINT64_MAX / v.cluster_size)
        return false;
    *out = v;
    return true;
}

int qv_ntfs_parse_record(uint8_t *rec, uint32_t size, qv_ntfs_record *out)
{
    // Every output field is cleared first, so a free or bad record leaves nothing from the record
    // parsed before it.
    out->base = 0;
    out->is_dir = out->has_std = out->has_data = out->has_tag = out->non_resident_list = 0;
    out->attrs = out->tag = 0;
    out->mtime = out->size = out->on_disk = out->stream_size = out->stream_on_disk = 0;
    out->runs = out->list = out->data = nullptr;
    out->runs_len = out->list_len = out->data_len = 0;
    out->runs_vcn = out->list_size = 0;
    out->name_count = 0;
    if (size < 1024 || size % STRIDE)
        return QV_NTFS_BAD;
    if (memcmp(rec, "FILE", 4) != 0) {
        // Never written (zeros) is free; anything else ("BAAD", garbage) is bad.
        static const uint8_t zero[4] = {};
        return memcmp(rec, zero, 4) == 0 ? QV_NTFS_FREE : QV_NTFS_BAD;
    }
    uint16_t flags = qv_le16(rec + 0x16);
    // A record not in use is free before any fixup check, so its contents are never examined.
    if (!(flags & MFT_IN_USE))
        return QV_NTFS_FREE;
    if (!apply_fixups(rec, size))
        return QV_NTFS_BAD;
    uint16_t first = qv_le16(rec + 0x14);
    uint32_t used = qv_le32(rec + 0x18);
    uint32_t usa_end = qv_le16(rec + 4) + 2u * qv_le16(rec + 6);
    // Attributes start past the fixup array, before the used end, at a multiple of 8.
    if (used > size || first < usa_end || first >= used || (first & 7))
        return QV_NTFS_BAD;
    out->seq = qv_le16(rec + 0x10);
    out->is_dir = (flags & MFT_DIRECTORY) ? 1 : 0;
    // Zero for a base record; otherwise the reference of the base record this one extends.
    out->base = qv_le64(rec + 0x20);
    return read_attributes(rec, used, first, out) ? QV_NTFS_OK : QV_NTFS_BAD;
}

bool qv_ntfs_decode_runs(const uint8_t *p, size_t n, uint64_t vcn, uint64_t clusters, qv_vec<qv_ntfs_run> *out)
{
    int64_t lcn = 0;
    size_t i = 0;
    // A zero header byte ends the list; running out of bytes ends it too, without error.
    while (i < n && p[i] != 0) {
        unsigned len_bytes = p[i] & 0x0F, ofs_bytes = p[i] >> 4;
        // Low nibble: bytes of length; high nibble: bytes of the signed offset from the previous
        // run's cluster.
        if (len_bytes == 0 || len_bytes > 8 || ofs_bytes > 8 || n - i - 1 < len_bytes + ofs_bytes)
            return false;
        i++;
        uint64_t len = 0;
        for (unsigned k = 0; k < len_bytes; k++)
            len |= (uint64_t)p[i + k] << (8 * k);
        i += len_bytes;
        // Zero-length runs, runs longer than the volume and vcn overflow all fail.
        if (len == 0 || len > clusters || vcn > UINT64_MAX - len)
            return false;
        qv_ntfs_run r{vcn, QV_NTFS_SPARSE, len};
        // No offset bytes means a sparse run, which does not move the running lcn.
        if (ofs_bytes) {
            uint64_t delta = 0;
            for (unsigned k = 0; k < ofs_bytes; k++)
                delta |= (uint64_t)p[i + k] << (8 * k);
            // Example: a single offset byte 0xFF becomes -1, one cluster before the previous run.
            if (ofs_bytes < 8 && (delta >> (8 * ofs_bytes - 1)) & 1)
                delta |= ~0ull << (8 * ofs_bytes);  // sign-extended
            i += ofs_bytes;
            lcn = (int64_t)((uint64_t)lcn + delta);
            // Each run must lie wholly inside the volume.
            if (lcn < 0 || (uint64_t)lcn >= clusters || len > clusters - (uint64_t)lcn)
                return false;
            r.lcn = (uint64_t)lcn;
        }
        if (!out->push(r))
            return false;
        vcn += len;
    }
    return true;
}

bool qv_ntfs_list_data_records(const uint8_t *list, uint32_t len, uint64_t base_record, qv_vec<uint64_t> *out)
{
    uint32_t at = 0;
    // A tail shorter than one entry header is ignored.
    while (at + 0x1A <= len) {
        const uint8_t *e = list + at;
        uint16_t elen = qv_le16(e + 4);
        if (elen < 0x1A || elen > len - at)
            return false;
        uint64_t ref = qv_le64(e + 0x10);
        // Unnamed data entries (name length byte zero) held in records other than the base record;
        // the type is at 0, the entry length at 4, the reference at 0x10.
        if (qv_le32(e) == AT_DATA && e[6] == 0 && qv_ntfs_ref_record(ref) != base_record) {
            bool seen = false;
            // Duplicates compare whole references, sequence number included, by a linear search of
            // those kept.
            for (uint64_t r : *out)
                seen = seen || r == ref;
            if (!seen && !out->push(ref))
                return false;
        }
        at += elen;
    }
    return true;
}
