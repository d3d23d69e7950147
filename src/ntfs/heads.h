// Files told apart by their first bytes: a cache directory's tag, and the
// symbolic links ntfs-3g writes as system files whose data begins
// "IntxLNK\1" (Windows sees a small file; Linux a link, which a walk leaves
// out unless it follows links).
#pragma once

#include <cstddef>
#include <cstdint>

#include "record.h"

#define QV_HEAD_CACHE_TAG 1
#define QV_HEAD_LINK 2
// Bytes read from the start of a file to judge it.
#define QV_HEAD_BYTES 64

// Which judgements the file of record r needs (QV_HEAD_* bits; 0: none).
int qv_head_wanted(const qv_ntfs_record &r);
// The judgements of wanted that its first n bytes pass.
int qv_head_judge(const uint8_t *head, size_t n, int wanted);
