// The on-disk forms of NTFS this library reads: the boot sector, the file
// records of the master file table (MFT) with their update sequence
// (fixup) arrays and attributes, and the run lists of non-resident data.
// Everything is read from bytes the caller holds, checked before use: a
// record that fails a check is reported bad, never half trusted.
#pragma once

#include <cstddef>
#include <cstdint>

#include "vec.h"

// Little-endian reads at any alignment.
inline uint16_t qv_le16(const uint8_t *p)
{
    return (uint16_t)(p[0] | p[1] << 8);
}
inline uint32_t qv_le32(const uint8_t *p)
{
    return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}
inline uint64_t qv_le64(const uint8_t *p)
{
    return (uint64_t)qv_le32(p) | (uint64_t)qv_le32(p + 4) << 32;
}

// What the boot sector says of the volume.
struct qv_ntfs_volume {
    uint32_t sector_size;   // bytes
    uint32_t cluster_size;  // bytes
    uint32_t record_size;   // bytes of one file record
    uint64_t clusters;      // on the volume
    uint64_t mft_lcn;       // the first cluster of the MFT
    uint64_t serial;        // volume serial number
};

// Reads the boot sector (at least 512 bytes); false when it is not NTFS's
// or holds sizes no NTFS volume has.
bool qv_ntfs_read_boot(const uint8_t *b, size_t n, qv_ntfs_volume *out);

// A file reference: the record number in the low 48 bits, the record's
// sequence number (its reuse count) above.
inline uint64_t qv_ntfs_ref_record(uint64_t ref)
{
    return ref & 0xFFFFFFFFFFFFull;
}
inline uint16_t qv_ntfs_ref_seq(uint64_t ref)
{
    return (uint16_t)(ref >> 48);
}

// Record numbers with a fixed role.
#define QV_NTFS_ROOT 5u         // the root directory
#define QV_NTFS_UPCASE 10u      // $UpCase, the volume's table of upcased UTF-16 units
#define QV_NTFS_EXTEND 11u      // $Extend, the later metadata files' directory
#define QV_NTFS_FIRST_USER 16u  // records below are metadata

// Name spaces of a $FILE_NAME: the DOS 8.3 alias alone is an extra name of
// a file that has its own, never a link of its own.
#define QV_NTFS_NS_POSIX 0
#define QV_NTFS_NS_WIN32 1
#define QV_NTFS_NS_DOS 2
#define QV_NTFS_NS_BOTH 3

// One $FILE_NAME of a record other than a DOS alias: a name in a directory.
struct qv_ntfs_name {
    uint64_t parent;       // reference of the directory it lies in
    const uint8_t *units;  // UTF-16LE, len units, inside the record
    uint8_t len;
};

// Most names one record can hold: a 1 KiB record holds about a dozen, and
// records up to 64 KiB do not hold more than this.
#define QV_NTFS_MAX_NAMES 256

// A run of clusters of non-resident data: len clusters from vcn, at lcn on
// the volume, or not on it (sparse) when lcn is QV_NTFS_SPARSE.
struct qv_ntfs_run {
    uint64_t vcn, lcn, len;
};
#define QV_NTFS_SPARSE UINT64_MAX

// What a record holds that a scan needs, as read from its attributes.
struct qv_ntfs_record {
    uint64_t base;      // reference of the base record, 0 for a base record
    uint16_t seq;       // its sequence number
    uint8_t is_dir;     // it holds a directory's index
    uint8_t has_std;    // attrs and mtime were read
    uint32_t attrs;     // file attributes ($STANDARD_INFORMATION)
    uint64_t mtime;     // its modification time, a FILETIME
    uint8_t has_data;   // the unnamed $DATA's first piece is here: sizes read
    uint8_t has_tag;
    uint32_t tag;       // reparse tag ($REPARSE_POINT)
    uint64_t size;      // the unnamed $DATA's length
    uint64_t on_disk;   // the space it takes: allocated, or compressed for sparse and compressed data
    uint64_t stream_size, stream_on_disk;  // named $DATA (alternate streams) summed
    // The unnamed $DATA's mapping pairs in this record, when non-resident
    // (the MFT's own data is found through them): runs_len bytes from
    // runs_vcn on.
    const uint8_t *runs;
    uint32_t runs_len;
    uint64_t runs_vcn;
    // The unnamed $DATA's bytes where they are held in the record.
    const uint8_t *data;
    uint32_t data_len;
    // A resident $ATTRIBUTE_LIST, list_len bytes; or, when the list lies
    // outside the record (non_resident_list), its mapping pairs, list_len
    // bytes, and its length, list_size.
    const uint8_t *list;
    uint32_t list_len;
    uint8_t non_resident_list;
    uint64_t list_size;
    uint32_t name_count;
    qv_ntfs_name names[QV_NTFS_MAX_NAMES];
};

#define QV_NTFS_FREE 0  // not in use (deleted, or never written)
#define QV_NTFS_OK 1
#define QV_NTFS_BAD 2   // fails a check: its fixups, its header or an attribute

// Checks the record of size bytes at rec, applies its fixups in place and
// reads it into *out. QV_NTFS_FREE records are left as they are.
int qv_ntfs_parse_record(uint8_t *rec, uint32_t size, qv_ntfs_record *out);

// Decodes mapping pairs (n bytes at p) starting at vcn into runs appended to
// *out, the clusters checked against the volume's. False when they are
// malformed, or point past the volume, or memory runs out.
bool qv_ntfs_decode_runs(const uint8_t *p, size_t n, uint64_t vcn, uint64_t clusters,
                         qv_vec<qv_ntfs_run> *out);

// The references of the records that hold pieces of the unnamed $DATA,
// other than base itself, from a resident attribute list.
bool qv_ntfs_list_data_records(const uint8_t *list, uint32_t len, uint64_t base_record,
                               qv_vec<uint64_t> *out);

// A FILETIME (100 ns since 1601) in whole seconds since 1970.
inline int64_t qv_ntfs_unix_time(uint64_t ft)
{
    return (int64_t)(ft / 10000000u) - 11644473600LL;
}
