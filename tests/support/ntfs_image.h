// A small NTFS volume built in memory for tests of the file table reader:
// a boot sector, and a file table whose records are written one by one
// with their fixups, as a volume holds them. Only what the reader looks at
// is there (no bitmap, no indexes, no file data), so that a test can set
// any record to any state, hostile ones included, and write the image.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace qvtest {

struct NtfsName {
    uint32_t parent;       // record number of the directory
    std::u16string name;
    uint8_t space = 1;     // 0 POSIX, 1 Win32, 2 DOS, 3 both
    uint16_t parent_seq = 0;  // 0: the parent's own (1 for every record built here)
};

struct NtfsRecord {
    uint32_t number;
    bool dir = false;
    std::vector<NtfsName> names;
    bool has_data = true;         // files: an unnamed $DATA
    bool resident = true;
    uint64_t size = 0;            // the data's length
    std::string content;          // resident data: its bytes (zeros past them)
    uint64_t allocated = 0;       // non-resident: clusters' bytes
    uint64_t compressed = 0;      // non-zero: compressed (sparse when sparse is set) size on disk
    bool sparse = false;
    uint32_t attrs = 0;           // file attributes ($STANDARD_INFORMATION)
    uint32_t reparse_tag = 0;     // non-zero: a $REPARSE_POINT with it
    uint64_t mtime = 0;           // FILETIME
    std::vector<std::pair<std::u16string, uint64_t>> streams;  // named $DATA, resident
    uint16_t seq = 1;
    uint64_t base = 0;            // an extension record of this base reference
    bool in_use = true;
};

class NtfsImage {
public:
    static constexpr uint32_t CLUSTER = 4096, RECORD = 1024, MFT_LCN = 4;
    uint32_t records;
    uint64_t clusters;
    std::vector<uint8_t> bytes;

    explicit NtfsImage(uint32_t records = 64, uint64_t clusters = 4096) : records(records), clusters(clusters)
    {
        bytes.assign((size_t)(MFT_LCN * CLUSTER + (uint64_t)records * RECORD), 0);
        uint8_t *b = bytes.data();
        b[0] = 0xEB, b[1] = 0x52, b[2] = 0x90;
        memcpy(b + 3, "NTFS    ", 8);
        put16(b + 0x0B, 512);
        b[0x0D] = CLUSTER / 512;
        put64(b + 0x28, clusters * (CLUSTER / 512));
        put64(b + 0x30, MFT_LCN);
        put64(b + 0x38, 2);
        b[0x40] = (uint8_t)(int8_t)-10;  // 2^10-byte records
        b[0x44] = 1;
        put64(b + 0x48, 0x1234ABCDull);
        b[510] = 0x55, b[511] = 0xAA;
        NtfsRecord mft{0};
        mft.names = {{5, u"$MFT"}};
        mft.resident = false;
        mft.size = mft.allocated = (uint64_t)records * RECORD;
        put(mft);
        NtfsRecord root{5};
        root.dir = true;
        root.names = {{5, u"."}};
        put(root);
    }

    uint8_t *record(uint32_t n) { return bytes.data() + MFT_LCN * CLUSTER + (size_t)n * RECORD; }

    void put(const NtfsRecord &r)
    {
        uint8_t rec[RECORD] = {};
        memcpy(rec, "FILE", 4);
        put16(rec + 4, 0x30);
        put16(rec + 6, RECORD / 512 + 1);
        put16(rec + 0x10, r.seq);
        put16(rec + 0x12, (uint16_t)r.names.size());
        put16(rec + 0x14, 0x38);
        put16(rec + 0x16, (uint16_t)((r.in_use ? 1 : 0) | (r.dir ? 2 : 0)));
        put32(rec + 0x1C, RECORD);
        put64(rec + 0x20, r.base);
        put32(rec + 0x2C, r.number);
        size_t at = 0x38;
        if (!r.base) {
            uint8_t si[0x48] = {};
            put64(si + 0x08, r.mtime);
            put32(si + 0x20, r.attrs);
            at = resident(rec, at, 0x10, {}, si, sizeof si);
        }
        for (const NtfsName &n : r.names) {
            std::vector<uint8_t> v(0x42 + 2 * n.name.size());
            put64(v.data(), ((uint64_t)(n.parent_seq ? n.parent_seq : 1) << 48) | n.parent);
            v[0x40] = (uint8_t)n.name.size();
            v[0x41] = n.space;
            for (size_t i = 0; i < n.name.size(); i++)
                put16(v.data() + 0x42 + 2 * i, n.name[i]);
            at = resident(rec, at, 0x30, {}, v.data(), v.size());
        }
        if (r.has_data && !r.dir && r.resident) {
            std::vector<uint8_t> v((size_t)r.size);
            size_t n = r.content.size() < v.size() ? r.content.size() : v.size();
            if (n)
                memcpy(v.data(), r.content.data(), n);
            at = resident(rec, at, 0x80, {}, v.data(), v.size());
        } else if (r.has_data && !r.dir) {
            at = nonresident(rec, at, r);
        }
        for (const auto &s : r.streams)
            at = resident(rec, at, 0x80, s.first, nullptr, (size_t)s.second);
        if (r.reparse_tag) {
            uint8_t v[8] = {};
            put32(v, r.reparse_tag);
            at = resident(rec, at, 0xC0, {}, v, sizeof v);
        }
        put32(rec + at, 0xFFFFFFFF);
        put32(rec + 0x18, (uint32_t)(at + 8));
        memcpy(record(r.number), rec, RECORD);
        seal(r.number);
    }

    // Writes the update sequence: each 512-byte stride's last two bytes
    // saved in the array and replaced by the sequence number.
    void seal(uint32_t n)
    {
        uint8_t *rec = record(n);
        put16(rec + 0x30, 0x0007);
        for (uint32_t i = 1; i <= RECORD / 512; i++) {
            memcpy(rec + 0x30 + 2 * i, rec + i * 512 - 2, 2);
            memcpy(rec + i * 512 - 2, rec + 0x30, 2);
        }
    }
    // Undoes seal, to change a sealed record's bytes.
    void unseal(uint32_t n)
    {
        uint8_t *rec = record(n);
        for (uint32_t i = 1; i <= RECORD / 512; i++)
            memcpy(rec + i * 512 - 2, rec + 0x30 + 2 * i, 2);
    }

    bool write(const std::string &path) const
    {
        FILE *f = fopen(path.c_str(), "wb");
        if (!f)
            return false;
        bool ok = fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
        return fclose(f) == 0 && ok;
    }

    static void put16(uint8_t *p, uint16_t v) { p[0] = (uint8_t)v, p[1] = (uint8_t)(v >> 8); }
    static void put32(uint8_t *p, uint32_t v) { put16(p, (uint16_t)v), put16(p + 2, (uint16_t)(v >> 16)); }
    static void put64(uint8_t *p, uint64_t v) { put32(p, (uint32_t)v), put32(p + 4, (uint32_t)(v >> 32)); }

private:
    static size_t attr_name(uint8_t *a, size_t ofs, const std::u16string &name)
    {
        a[9] = (uint8_t)name.size();
        put16(a + 0x0A, (uint16_t)ofs);
        for (size_t i = 0; i < name.size(); i++)
            put16(a + ofs + 2 * i, name[i]);
        return (ofs + 2 * name.size() + 7) & ~(size_t)7;
    }

    size_t resident(uint8_t *rec, size_t at, uint32_t type, const std::u16string &name, const uint8_t *v, size_t n)
    {
        uint8_t *a = rec + at;
        size_t vofs = attr_name(a, 0x18, name);
        size_t len = (vofs + n + 7) & ~(size_t)7;
        put32(a, type);
        put32(a + 4, (uint32_t)len);
        put32(a + 0x10, (uint32_t)n);
        put16(a + 0x14, (uint16_t)vofs);
        if (v)
            memcpy(a + vofs, v, n);
        return at + len;
    }

    size_t nonresident(uint8_t *rec, size_t at, const NtfsRecord &r)
    {
        uint8_t *a = rec + at;
        bool packed = r.compressed || r.sparse;
        size_t runs = packed ? 0x48 : 0x40;
        put32(a, 0x80);
        a[8] = 1;
        put16(a + 0x0C, (uint16_t)((r.sparse ? 0x8000 : 0) | (r.compressed && !r.sparse ? 1 : 0)));
        uint64_t vcns = (r.allocated + CLUSTER - 1) / CLUSTER;
        put64(a + 0x18, vcns ? vcns - 1 : 0);
        put16(a + 0x20, (uint16_t)runs);
        put64(a + 0x28, r.allocated);
        put64(a + 0x30, r.size);
        put64(a + 0x38, r.size);
        if (packed)
            put64(a + 0x40, r.compressed);
        // One run: the table's own at MFT_LCN, any other's past it.
        uint8_t *p = a + runs;
        if (vcns) {
            uint32_t lcn = r.number == 0 ? MFT_LCN : 1024;
            p[0] = 0x44;
            put32(p + 1, (uint32_t)vcns);
            put32(p + 5, lcn);
            p += 9;
        }
        *p++ = 0;
        size_t len = ((size_t)(p - a) + 7) & ~(size_t)7;
        put32(a + 4, (uint32_t)len);
        return at + len;
    }
};

}  // namespace qvtest
