#include "collate.h"

namespace {

// UTF-8 read back as UTF-16 units, one at a time.
struct units {
    const unsigned char *p, *end;
    uint16_t low = 0;  // the second unit of a pair, still to come

    bool next(uint32_t *u)
    {
        if (low) {
            *u = low;
            low = 0;
            return true;
        }
        if (p == end)
            return false;
        uint32_t c = *p++;
        if (c >= 0x80) {
            int more = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : 1;
            c &= more == 3 ? 0x07 : more == 2 ? 0x0F : 0x1F;
            for (; more > 0 && p < end; more--)
                c = c << 6 | (*p++ & 0x3F);
        }
        if (c >= 0x10000) {
            c -= 0x10000;
            low = (uint16_t)(0xDC00 | (c & 0x3FF));
            c = 0xD800 | (c >> 10);
        }
        *u = c;
        return true;
    }
};

int compare(const uint16_t *upcase, const char *a, size_t an, const char *b, size_t bn)
{
    units x{reinterpret_cast<const unsigned char *>(a), reinterpret_cast<const unsigned char *>(a) + an};
    units y{reinterpret_cast<const unsigned char *>(b), reinterpret_cast<const unsigned char *>(b) + bn};
    for (;;) {
        uint32_t u, v;
        bool has_u = x.next(&u), has_v = y.next(&v);
        if (!has_u || !has_v)
            return has_u - has_v;
        if (upcase) {
            u = upcase[u];
            v = upcase[v];
        }
        if (u != v)
            return u < v ? -1 : 1;
    }
}

}  // namespace

void qv_ntfs_ascii_upcase(uint16_t *table)
{
    for (uint32_t i = 0; i < QV_NTFS_UPCASE_UNITS; i++)
        table[i] = (uint16_t)(i >= 'a' && i <= 'z' ? i - 'a' + 'A' : i);
}

int qv_ntfs_collate(const uint16_t *upcase, const char *a, size_t an, const char *b, size_t bn)
{
    int c = compare(upcase, a, an, b, bn);
    return c ? c : compare(nullptr, a, an, b, bn);
}

// A unit that upcases to 0 reads as the end of a shorter name: the key
// then ties, and the names are compared in full.
qv_ntfs_collate_key qv_ntfs_key(const uint16_t *upcase, const char *s, size_t n)
{
    units x{reinterpret_cast<const unsigned char *>(s), reinterpret_cast<const unsigned char *>(s) + n};
    uint64_t part[2] = {0, 0};
    for (int i = 0; i < 8; i++) {
        uint32_t u = 0;
        if (x.next(&u))
            u = upcase[u];
        part[i / 4] |= (uint64_t)u << (48 - 16 * (i % 4));
    }
    return {part[0], part[1]};
}
