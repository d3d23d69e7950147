// The order of names in an NTFS directory's index, which is the order a
// listing of it gives: UTF-16 units compared after upcasing them with the
// volume's own table, then as they are where that finds no difference.
#pragma once

#include <cstddef>
#include <cstdint>

#define QV_NTFS_UPCASE_UNITS 65536

// Fills table (QV_NTFS_UPCASE_UNITS entries) with the upcasing of ASCII
// letters alone: for a volume whose own table cannot be read.
void qv_ntfs_ascii_upcase(uint16_t *table);
// <0, 0 or >0 as UTF-8 name a (an bytes) comes before, with or after b in
// the index, upcase the volume's table. Names are well-formed UTF-8.
int qv_ntfs_collate(const uint16_t *upcase, const char *a, size_t an, const char *b, size_t bn);
// The first units of a name, upcased, as a key that orders names as
// qv_ntfs_collate does wherever two keys differ; names whose keys are equal
// are compared in full.
struct qv_ntfs_collate_key {
    uint64_t high, low;  // units 0-3 and 4-7, 16 bits each, the first highest
};
qv_ntfs_collate_key qv_ntfs_key(const uint16_t *upcase, const char *s, size_t n);
inline bool operator<(const qv_ntfs_collate_key &a, const qv_ntfs_collate_key &b)
{
    return a.high != b.high ? a.high < b.high : a.low < b.low;
}
inline bool operator==(const qv_ntfs_collate_key &a, const qv_ntfs_collate_key &b)
{
    return a.high == b.high && a.low == b.low;
}
