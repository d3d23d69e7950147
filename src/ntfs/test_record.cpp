/*
 * Table-driven tests of the record library's decoders: mapping pairs decoded into runs from VCN
 * 100 on a volume of 1000 clusters, UTF-16LE names turned into UTF-8, and boot sectors read or
 * refused. Each case runs on its own copy of its bytes, so one case's changes cannot leak into the
 * next. The boot tests start from a test image that reads as a good sector, then change one field
 * at a time to reach each rule.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "mft.h"
#include "ntfs_image.h"
#include "record.h"

namespace {

struct RunsCase {
    const char *what;
    std::vector<uint8_t> bytes;
    bool ok;
    std::vector<qv_ntfs_run> runs;  // when ok
};

// With 1000 clusters a run must end at cluster 1000 or before: 984 + 16 = 1000 passes, while 985 +
// 16 = 1001 is refused.
const uint64_t CLUSTERS = 1000;
// The first run's vcn is this; each next run's vcn is the one before plus its length, as in 100 +
// 16 = 116.
const uint64_t FIRST_VCN = 100;
const uint64_t SPARSE = QV_NTFS_SPARSE;

TEST(NtfsRuns, DecodesMappingPairs)
{
    // Worked first case: header 0x21 gives one length byte and two lcn bytes, so the length is
    // 0x10 = 16 and the lcn 0x0234 = 564, and 0x00 ends the list. Lcn bytes are signed deltas from
    // the last non-sparse lcn: 0xF0 is -16, so 512 - 16 = 496, and 0xEF is -17, so 16 - 17 falls
    // before cluster 0.
    const RunsCase cases[] = {
        {"one run", {0x21, 0x10, 0x34, 0x02, 0x00}, true, {{100, 0x234, 0x10}}},
        {"no pairs", {0x00}, true, {}},
        {"nothing at all", {}, true, {}},
        {"the bytes end right after a pair", {0x11, 0x04, 0x10}, true, {{100, 16, 4}}},
        {"a second run before the first", {0x21, 0x10, 0x00, 0x02, 0x11, 0x08, 0xF0, 0x00}, true,
         {{100, 512, 16}, {116, 496, 8}}},
        {"a sparse run between two, the next lcn from the one before it",
         {0x11, 0x04, 0x10, 0x01, 0x06, 0x11, 0x02, 0x04, 0x00}, true, {{100, 16, 4}, {104, SPARSE, 6}, {110, 20, 2}}},
        {"an lcn of 8 bytes",
         {0x81, 0x02, 0x10, 0, 0, 0, 0, 0, 0, 0, 0x00}, true, {{100, 16, 2}}},
        {"a run that ends at the volume's end", {0x21, 0x10, 0xD8, 0x03, 0x00}, true, {{100, 984, 16}}},
        {"a run past the volume's end", {0x21, 0x10, 0xD9, 0x03, 0x00}, false, {}},
        {"a run longer than the volume", {0x02, 0xE9, 0x03, 0x00}, false, {}},
        {"an lcn before the volume's start", {0x11, 0x04, 0x10, 0x11, 0x04, 0xEF, 0x00}, false, {}},
        {"a length of zero", {0x11, 0x00, 0x05, 0x00}, false, {}},
        {"a length of 9 bytes", {0x19, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0x05, 0x00}, false, {}},
        {"an lcn of 9 bytes", {0x91, 0x01, 5, 0, 0, 0, 0, 0, 0, 0, 0, 0x00}, false, {}},
        {"a pair cut short", {0x21, 0x10, 0x34}, false, {}},
        {"a header alone", {0x11}, false, {}},
        {"a good run, then a pair cut short", {0x11, 0x04, 0x10, 0x11, 0x04}, false, {}},
    };
    for (const RunsCase &c : cases) {
        qv_vec<qv_ntfs_run> out;
        // A copy of exactly their size: a read past them is caught under ASan.
        std::vector<uint8_t> bytes(c.bytes);
        // An empty case passes a null pointer with a count of 0, which must decode as no pairs.
        bool ok = qv_ntfs_decode_runs(bytes.empty() ? nullptr : bytes.data(), bytes.size(), FIRST_VCN, CLUSTERS, &out);
        EXPECT_EQ(ok, c.ok) << c.what;
        // Runs are compared only when both sides agree the decode succeeded; a disagreement is
        // already reported above.
        if (!ok || !c.ok)
            continue;
        // ASSERT ends the whole test here, so the loop below never indexes c.runs past its end.
        ASSERT_EQ(out.len, c.runs.size()) << c.what;
        for (size_t i = 0; i < out.len; i++) {
            EXPECT_EQ(out[i].vcn, c.runs[i].vcn) << c.what << " run " << i;
            EXPECT_EQ(out[i].lcn, c.runs[i].lcn) << c.what << " run " << i;
            EXPECT_EQ(out[i].len, c.runs[i].len) << c.what << " run " << i;
        }
    }
}

struct Utf16Case {
    const char *what;
    std::vector<uint16_t> units;
    int len;  // -1: refused
    std::string utf8;
};

TEST(NtfsNames, Utf16ToUtf8)
{
    // Lengths traced: 0x7F takes 1 byte, 0x80 and 0x7FF take 2, 0x800 and 0xFFFF take 3, so
    // 1+2+2+3+3 = 11; a surrogate pair takes 4, so 'x', the pair and 'y' give 6. Any unpaired or
    // reversed surrogate makes the whole conversion refuse.
    const Utf16Case cases[] = {
        {"ASCII", {'a', 'B', '.', '1'}, 4, "aB.1"},
        {"no units", {}, 0, ""},
        {"the ends of each length", {0x7F, 0x80, 0x7FF, 0x800, 0xFFFF}, 11,
         "\x7F\xC2\x80\xDF\xBF\xE0\xA0\x80\xEF\xBF\xBF"},
        {"BMP", {0xE9, 0x2603, 0x65E5}, 8, "\xC3\xA9\xE2\x98\x83\xE6\x97\xA5"},
        {"a surrogate pair", {'x', 0xD83D, 0xDE00, 'y'}, 6, "x\xF0\x9F\x98\x80y"},
        {"the last code point", {0xDBFF, 0xDFFF}, 4, "\xF4\x8F\xBF\xBF"},
        {"a high surrogate last", {'a', 0xD83D}, -1, ""},
        {"a high surrogate before a plain unit", {0xD83D, 'a'}, -1, ""},
        {"two high surrogates", {0xD83D, 0xD83D, 0xDE00}, -1, ""},
        {"a low surrogate alone", {'a', 0xDE00, 'b'}, -1, ""},
        {"a pair the wrong way round", {0xDE00, 0xD83D}, -1, ""},
    };
    for (const Utf16Case &c : cases) {
        // The units are laid out low byte first, as UTF-16LE names lie in a record.
        std::vector<uint8_t> le;
        for (uint16_t u : c.units)
            le.push_back((uint8_t)u), le.push_back((uint8_t)(u >> 8));
        // At most 3 bytes a unit; one more to see that nothing is written past the length.
        std::string out(3 * c.units.size() + 1, '\x5A');
        int len = qv_utf16le_to_utf8(le.data(), (uint32_t)c.units.size(), out.data());
        EXPECT_EQ(len, c.len) << c.what;
        // Contents and the trailing sentinel are checked only for accepted conversions of the
        // expected length.
        if (len >= 0 && len == c.len) {
            EXPECT_EQ(out.substr(0, (size_t)len), c.utf8) << c.what;
            EXPECT_EQ(out.back(), '\x5A') << c.what;
        }
    }
}

TEST(NtfsBoot, ReadsAGoodBootSector)
{
    qvtest::NtfsImage img(16, 4096);
    qv_ntfs_volume v{};
    ASSERT_TRUE(qv_ntfs_read_boot(img.bytes.data(), 512, &v));
    EXPECT_EQ(v.sector_size, 512u);
    EXPECT_EQ(v.cluster_size, 4096u);
    EXPECT_EQ(v.record_size, 1024u);
    EXPECT_EQ(v.clusters, 4096u);
    EXPECT_EQ(v.mft_lcn, 4u);
    EXPECT_EQ(v.serial, 0x1234ABCDull);

    // Records given in clusters.
    uint8_t *b = img.bytes.data();
    // A positive byte at 0x40 counts clusters per record, so 1 gives one 4096-byte cluster.
    b[0x40] = 1;
    ASSERT_TRUE(qv_ntfs_read_boot(b, 512, &v));
    EXPECT_EQ(v.record_size, 4096u);
    // Sectors per cluster past 0x80 give a power of two: 2^12 sectors of
    // 512 bytes, the largest cluster there is; the count of sectors is
    // divided into clusters.
    b[0x40] = (uint8_t)(int8_t)-10;
    b[0x0D] = 0xF4;
    ASSERT_TRUE(qv_ntfs_read_boot(b, 512, &v));
    EXPECT_EQ(v.cluster_size, 2u << 20);
    EXPECT_EQ(v.record_size, 1024u);
    // The image's 4096 clusters of 8 sectors are 32768 sectors, which in clusters of 4096 sectors
    // make 8.
    EXPECT_EQ(v.clusters, 4096u * 8 / 4096);
}

TEST(NtfsBoot, RefusesWhatNoNtfsVolumeHolds)
{
    using qvtest::NtfsImage;
    // Each case changes one field of a good sector; n is the byte count passed, so the short case
    // gives only 511 bytes.
    const struct {
        const char *what;
        std::function<void(uint8_t *)> change;
        size_t n;
    } cases[] = {
        {"a short sector", [](uint8_t *) {}, 511},
        {"another file system's name", [](uint8_t *b) { memcpy(b + 3, "MSDOS5.0", 8); }, 512},
        {"no 55 AA at the end", [](uint8_t *b) { b[511] = 0; }, 512},
        {"0 sectors per cluster", [](uint8_t *b) { b[0x0D] = 0; }, 512},
        {"3 sectors per cluster", [](uint8_t *b) { b[0x0D] = 3; }, 512},
        {"2^13 sectors per cluster (4 MiB clusters)", [](uint8_t *b) { b[0x0D] = 0xF3; }, 512},
        {"2^127 sectors per cluster", [](uint8_t *b) { b[0x0D] = 0x81; }, 512},
        {"sectors of 384 bytes", [](uint8_t *b) { NtfsImage::put16(b + 0x0B, 384); }, 512},
        {"sectors of 8 KiB", [](uint8_t *b) { NtfsImage::put16(b + 0x0B, 8192); }, 512},
        {"records of 3 clusters", [](uint8_t *b) { b[0x40] = 3; }, 512},
        {"records of 512 bytes", [](uint8_t *b) { b[0x40] = (uint8_t)(int8_t)-9; }, 512},
        {"records of 128 KiB", [](uint8_t *b) { b[0x40] = (uint8_t)(int8_t)-17; }, 512},
        {"records of 0 bytes", [](uint8_t *b) { b[0x40] = 0; }, 512},
        {"no clusters", [](uint8_t *b) { NtfsImage::put64(b + 0x28, 7); }, 512},
        {"the table past the volume", [](uint8_t *b) { NtfsImage::put64(b + 0x30, 4096); }, 512},
        // Clusters past 2^64 bytes: their offsets could not be worked out.
        {"a volume of 2^73 bytes", [](uint8_t *b) { NtfsImage::put64(b + 0x28, UINT64_MAX); }, 512},
    };
    // Worked cases: 7 sectors are under one 8-sector cluster, so there is no cluster at all; an
    // MFT at cluster 4096 lies past clusters 0 to 4095; 0xF3 is -13, giving 2^13 × 512 = 4 MiB
    // clusters.
    for (const auto &c : cases) {
        // A fresh image for each case, so each change is tested alone.
        qvtest::NtfsImage img(16, 4096);
        c.change(img.bytes.data());
        qv_ntfs_volume v{};
        EXPECT_FALSE(qv_ntfs_read_boot(img.bytes.data(), c.n, &v)) << c.what;
    }
}

}  // namespace
