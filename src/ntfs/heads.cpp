/*
 * Decides from a parsed record which first-byte checks its file needs, then runs those checks on
 * bytes the caller read. A cache-tag check needs a data file, not a directory, named as
 * QV_CACHEDIR_TAG and at least QV_CACHEDIR_HEAD bytes long. A link check needs a system-attributed
 * file at least as long as the eight-byte magic.
 */
#include "heads.h"

#include <cstring>

#include "cachetag.h"

namespace {

constexpr uint32_t ATTR_SYSTEM = 0x4;
const char INTERIX_LINK[8] = {'I', 'n', 't', 'x', 'L', 'N', 'K', 1};

bool named(const qv_ntfs_record &r, const char *ascii)
{
    size_t len = strlen(ascii);
    for (uint32_t i = 0; i < r.name_count; i++) {
        const qv_ntfs_name &n = r.names[i];
        bool same = n.len == len;
        for (uint32_t k = 0; same && k < n.len; k++)
            same = qv_le16(n.units + 2 * k) == (uint8_t)ascii[k];
        if (same)
            return true;
    }
    return false;
}

}  // namespace

int qv_head_wanted(const qv_ntfs_record &r)
{
    if (!r.has_data || r.is_dir)
        return 0;
    int want = 0;
    if (r.size >= QV_CACHEDIR_HEAD && named(r, QV_CACHEDIR_TAG))
        want |= QV_HEAD_CACHE_TAG;
    // A non-resident file passes on size alone; the caller reads its first cluster later.
    if (r.size >= sizeof INTERIX_LINK && (r.attrs & ATTR_SYSTEM))
        want |= QV_HEAD_LINK;
    return want;
}

int qv_head_judge(const uint8_t *head, size_t n, int wanted)
{
    int got = 0;
    if ((wanted & QV_HEAD_CACHE_TAG) && n >= QV_CACHEDIR_HEAD &&
        qv_cachedir_signed(reinterpret_cast<const char *>(head), QV_CACHEDIR_HEAD))
        got |= QV_HEAD_CACHE_TAG;
    if ((wanted & QV_HEAD_LINK) && n >= sizeof INTERIX_LINK && memcmp(head, INTERIX_LINK, sizeof INTERIX_LINK) == 0)
        got |= QV_HEAD_LINK;
    return got;
}
