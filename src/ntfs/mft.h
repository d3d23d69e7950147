// A whole NTFS volume's file table read in one pass: every record in use,
// its names with the directories they lie in, sizes and times, in a compact
// table indexed by record number. The bytes come from a source (an image
// file, a block device, a Windows volume, memory in tests), read in large
// sequential pieces in the table's own order.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "record.h"
#include "vec.h"

// Where a volume's bytes come from.
struct qv_byte_source {
    void *ctx;
    // Reads len bytes at offset off into buf: 0, or the system's error code
    // (a read past the end included).
    int (*read)(void *ctx, uint64_t off, void *buf, size_t len);
};

// One record of the table, as the scan needs it.
struct qv_mft_file {
    uint64_t size;     // the unnamed data's length (and alternate streams', when asked)
    uint64_t on_disk;  // the clusters it takes, in bytes
    uint32_t mtime;    // seconds since 1970, clamped as entries keep times
    uint32_t attrs;    // file attributes
    uint32_t tag;      // reparse tag, where has_tag
    uint16_t seq;      // sequence number
    uint8_t state;     // QV_NTFS_FREE, QV_NTFS_OK or QV_NTFS_BAD
    uint8_t flags;     // QV_MFT_*
};
#define QV_MFT_DIR 1       // a directory
#define QV_MFT_HAS_TAG 2   // tag was read
#define QV_MFT_HAS_DATA 4  // sizes were read
#define QV_MFT_LINKED 8    // more than one name
#define QV_MFT_CACHE_TAG 16  // a CACHEDIR.TAG that signs its directory a cache
#define QV_MFT_LINK_FILE 32  // a symbolic link kept as a system file (ntfs-3g's)

// A name: record rec lies in directory parent (whose sequence number the
// reference gave) under len bytes of UTF-8 at text.
struct qv_mft_name {
    uint32_t rec;
    uint32_t parent;
    uint32_t text;
    uint16_t len;
    uint16_t parent_seq;
};
// len values of names not to be recorded: one with no UTF-8 form (a lone
// surrogate) or that no path can hold ("/", NUL, "." or ".."), which the
// scan counts as left out; and a name of an extension record whose base
// record is gone (left out in silence: the file it named is not there).
#define QV_MFT_NAME_INVALID 0xFFFFu
#define QV_MFT_NAME_DEAD 0xFFFEu

struct qv_mft {
    qv_ntfs_volume vol;
    qv_vec<qv_mft_file> files;  // by record number
    qv_vec<qv_mft_name> names;  // in the order read
    qv_vec<char> text;          // the names' UTF-8
    uint64_t bad_records;       // in use, failing a check: never trusted
    // The volume's upcasing of UTF-16 units, which orders its directories
    // (collate.h); ASCII's where its own could not be read.
    qv_vec<uint16_t> upcase;
};

// Outcomes of qv_mft_read.
#define QV_MFT_OK 0
#define QV_MFT_IO 1          // the source failed; its code in *err
#define QV_MFT_NOT_NTFS 2    // no NTFS boot sector
#define QV_MFT_CORRUPT 3     // the table's own record or its runs fail their checks
#define QV_MFT_NOMEM 4
#define QV_MFT_CANCELLED 5

struct qv_mft_read_options {
    bool count_streams;  // alternate data streams count in a file's sizes
    const std::atomic<int32_t> *cancel;  // may be null
    std::atomic<uint64_t> *records_read; // progress, may be null
};

int qv_mft_read(const qv_byte_source *src, const qv_mft_read_options *opts, qv_mft *out, int *err);
void qv_mft_release(qv_mft *m);

// UTF-16LE units to UTF-8 (at most 3 bytes a unit) into out: its length, or
// -1 for a lone surrogate.
int qv_utf16le_to_utf8(const uint8_t *units, uint32_t n, char *out);
