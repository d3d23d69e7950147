#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "collate.h"

namespace {

int collate(const std::vector<uint16_t> &upcase, const std::string &a, const std::string &b)
{
    return qv_ntfs_collate(upcase.data(), a.data(), a.size(), b.data(), b.size());
}

TEST(NtfsCollate, OrdersAsTheIndex)
{
    std::vector<uint16_t> upcase(QV_NTFS_UPCASE_UNITS);
    qv_ntfs_ascii_upcase(upcase.data());
    upcase[0xE9] = 0xC9;  // é as É, as the volume's own table has it
    // Each before the next.
    const char *order[] = {
        "a", "A.txt", "a.txt", "AB", "aB", "ab", "B",
        "\xC3\x89t\xC3\xA9",   // Été (É upcased stays)
        "\xC3\xA9t\xC3\xA9",   // été: upcases to Été, then é after É
        "\xE6\x97\xA5",        // U+65E5
        "\xF0\x9F\x98\x80",    // U+1F600: a surrogate pair, D83D before U+FF21
        "\xEF\xBC\xA1",        // U+FF21
    };
    for (size_t i = 0; i + 1 < sizeof order / sizeof *order; i++) {
        std::string a = order[i], b = order[i + 1];
        EXPECT_LT(collate(upcase, a, b), 0) << a << " before " << b;
        EXPECT_GT(collate(upcase, b, a), 0) << b << " after " << a;
    }
}

// Keys decide only where they differ, and then as the full comparison
// does, whatever the table upcases to: names sharing their first units,
// one a prefix of another, units that upcase to 0 (a damaged table).
TEST(NtfsCollate, KeysAgreeWithTheFullComparison)
{
    std::vector<uint16_t> upcase(QV_NTFS_UPCASE_UNITS);
    qv_ntfs_ascii_upcase(upcase.data());
    upcase['z'] = 0;
    upcase['Z'] = 0;
    const char *names[] = {"", "a", "A", "az", "aZ", "aza", "azb", "file0001.txt", "FILE0001.txt", "file0002.txt",
                           "file000", "file0001", "file00011", "z", "zz", "zzz", "zza", "\xC3\xA9", "\xE6\x97\xA5x",
                           "\xF0\x9F\x98\x80", "abcdefgh", "abcdefghi", "abcdefgz", "abcdefg"};
    int decided = 0;
    for (const char *x : names) {
        for (const char *y : names) {
            std::string a = x, b = y;
            qv_ntfs_collate_key ka = qv_ntfs_key(upcase.data(), a.data(), a.size());
            qv_ntfs_collate_key kb = qv_ntfs_key(upcase.data(), b.data(), b.size());
            int full = collate(upcase, a, b);
            if (ka == kb)
                continue;
            decided++;
            EXPECT_EQ(ka < kb, full < 0) << "'" << a << "' against '" << b << "'";
        }
    }
    EXPECT_GT(decided, 0);
}

}  // namespace
