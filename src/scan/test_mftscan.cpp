// Scans read from an NTFS file table, on volumes built record by record in
// memory: what is recorded and left out, the options, and hostile tables
// that must give problems, never a crash, a loop or a made-up entry.
#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <map>
#include <string>

#include "fixture.h"
#include "ntfs_image.h"
#include "quorvel_disk.h"

using namespace qvtest;

namespace {

// The root errors, as each system spells them.
#ifdef _WIN32
constexpr int NOT_NTFS = 1005, CORRUPT = 1392, CUT_SHORT = 38, NOT_A_DIR = 267;
#else
constexpr int NOT_NTFS = EINVAL, CORRUPT = EUCLEAN, CUT_SHORT = EIO, NOT_A_DIR = ENOTDIR;
#endif

constexpr uint64_t FT_2021 = 132539328000000000ull;  // 2021-01-01 00:00:00 UTC as a FILETIME
constexpr int64_t UNIX_2021 = 1609459200;

NtfsRecord file(uint32_t n, uint32_t parent, const std::u16string &name, uint64_t size)
{
    NtfsRecord r{n};
    r.names = {{parent, name}};
    r.size = size;
    if (size > 600) {  // past what a record holds: clusters of its own
        r.resident = false;
        r.allocated = (size + NtfsImage::CLUSTER - 1) / NtfsImage::CLUSTER * NtfsImage::CLUSTER;
    }
    return r;
}

NtfsRecord dir(uint32_t n, uint32_t parent, const std::u16string &name)
{
    NtfsRecord r{n};
    r.dir = true;
    r.names = {{parent, name}};
    return r;
}

// A volume with one of everything the reader tells apart.
NtfsImage sample_volume()
{
    NtfsImage img;
    NtfsRecord meta = file(3, 5, u"$Volume", 0);
    img.put(meta);
    img.put(dir(11, 5, u"$Extend"));
    img.put(file(24, 11, u"$Quota", 0));
    img.put(dir(16, 5, u"docs"));
    img.put(file(17, 16, u"a.txt", 100));
    img.put(file(18, 5, u"big.bin", 10000));
    NtfsRecord sparse = file(19, 16, u"sparse.img", 1ull << 30);
    sparse.sparse = true;
    sparse.compressed = 8192;
    img.put(sparse);
    NtfsRecord linked = file(20, 5, u"linked", 5000);
    linked.names.push_back({16, u"linked"});
    img.put(linked);
    NtfsRecord dos = file(21, 5, u"Long File Name.txt", 7000);
    dos.names.push_back({5, u"LONGFI~1.TXT", 2});
    img.put(dos);
    NtfsRecord gone = file(22, 5, u"gone.txt", 10);
    gone.in_use = false;
    img.put(gone);
    NtfsRecord link = file(23, 5, u"link", 0);
    link.attrs = 0x400, link.reparse_tag = 0xA000000C;  // a symbolic link
    img.put(link);
    NtfsRecord junction = dir(25, 16, u"junction");
    junction.attrs = 0x400, junction.reparse_tag = 0xA0000003;
    img.put(junction);
    NtfsRecord interix = file(32, 5, u"ntfs-3g link", 20);  // ln -s on an ntfs-3g mount
    interix.attrs = 0x4, interix.content = std::string("IntxLNK\x01t\0a\0r\0", 14);
    img.put(interix);
    NtfsRecord device = file(33, 5, u"device", 24);  // a character device, a file to the walk
    device.attrs = 0x4, device.content = std::string("IntxCHR\0", 8);
    img.put(device);
    NtfsRecord cloud = file(26, 5, u"cloud.dat", 4096);
    cloud.attrs = 0x400, cloud.reparse_tag = 0x9000001A;  // a cloud file: its data is the file's
    img.put(cloud);
    NtfsRecord streams = file(27, 16, u"streams", 10);
    streams.streams = {{u"extra", 50}};
    img.put(streams);
    img.put(dir(28, 16, u"deep"));
    img.put(file(29, 28, u"f", 4096));
    NtfsRecord names = file(30, 5, u"\u00e9t\u00e9 \u6f22\u5b57 \U0001F600", 1);
    names.names[0].space = 0;  // a POSIX name, ntfs-3g's own
    img.put(names);
    return img;
}

struct Scan {
    int id = -1;
    TempDir tmp;
    std::string path;
    explicit Scan(const NtfsImage &img, std::function<void(disk_scan_options &)> set = {})
    {
        path = tmp / "volume.img";
        EXPECT_TRUE(img.write(path));
        disk_scan_options o{};
        o.struct_size = sizeof o;
        o.source = DISK_SOURCE_NTFS;
        o.size_kind = DISK_SIZE_APPARENT;
        o.hard_links_once = 1;
        if (set)
            set(o);
        id = disk_scan_ex(path.c_str(), &o);
        EXPECT_GE(id, 0);
        EXPECT_EQ(wait_scan(id), SCAN_DONE);
    }
    ~Scan() { disk_free(id); }
    std::map<std::string, uint64_t> entries() const
    {
        std::map<std::string, uint64_t> m;
        if (const qv_scan_result *r = qv_scanner_get_result(id))
            for (const FlatEntry &e : flatten(r))
                m[e.path + (e.is_dir ? "/" : "")] = e.size;
        return m;
    }
    disk_problems problems() const
    {
        disk_problems p{};
        p.struct_size = sizeof p;
        disk_scan_problems(id, &p);
        return p;
    }
};

}  // namespace

// What a walk of the mounted volume records: no metadata, $Extend, DOS
// alias, deleted record or link (reparse point or ntfs-3g's own); a hard
// link's size once; a cloud file, a device and names of every script as
// they are.
TEST(MftScan, RecordsWhatTheMountedVolumeShows)
{
    Scan s(sample_volume());
    std::map<std::string, uint64_t> want = {
        {"docs/", 0},
        {"docs/a.txt", 100},
        {"docs/sparse.img", 1ull << 30},
        {"docs/linked", 5000},  // sorts before "linked": keeps the size
        {"docs/streams", 10},
        {"docs/deep/", 0},
        {"docs/deep/f", 4096},
        {"big.bin", 10000},
        {"linked", 0},
        {"Long File Name.txt", 7000},
        {"cloud.dat", 4096},
        {"device", 24},
        {"\xc3\xa9t\xc3\xa9 \xe6\xbc\xa2\xe5\xad\x97 \xf0\x9f\x98\x80", 1},
    };
    EXPECT_EQ(s.entries(), want);
    disk_problems p = s.problems();
    EXPECT_EQ(p.root_error, 0);
    EXPECT_EQ(p.skipped_entries, 0u);
    disk_scan_options used{};
    used.struct_size = sizeof used;
    ASSERT_EQ(disk_scan_get_options(s.id, &used), 0);
    EXPECT_EQ(used.source, DISK_SOURCE_NTFS);
}

// Sizes on disk: the clusters of non-resident data, the compressed size of
// sparse data, nothing for data held in the record.
TEST(MftScan, SizesOnDisk)
{
    Scan s(sample_volume(), [](disk_scan_options &o) { o.size_kind = DISK_SIZE_ON_DISK; });
    std::map<std::string, uint64_t> got = s.entries();
    EXPECT_EQ(got["docs/a.txt"], 512u);  // in the record: 512-byte blocks, as ntfs-3g tells it
    EXPECT_EQ(got["docs/sparse.img"], 8192u);
    EXPECT_EQ(got["big.bin"], 12288u);
    EXPECT_EQ(got["docs/linked"], 8192u);
    EXPECT_EQ(got["linked"], 0u);
}

TEST(MftScan, OptionsKeepTheirMeaning)
{
    {
        SCOPED_TRACE("excludes match paths as the walk spells them");
        const char *patterns[] = {"*.txt", "deep"};
        Scan s(sample_volume(), [&](disk_scan_options &o) { o.excludes = patterns, o.exclude_count = 2; });
        std::map<std::string, uint64_t> got = s.entries();
        EXPECT_EQ(got.count("docs/a.txt") + got.count("Long File Name.txt") + got.count("docs/deep/"), 0u);
        EXPECT_EQ(got.count("docs/streams"), 1u);
    }
    {
        SCOPED_TRACE("max_depth: directories at it are recorded, not entered");
        Scan s(sample_volume(), [](disk_scan_options &o) { o.max_depth = 2; });
        std::map<std::string, uint64_t> got = s.entries();
        EXPECT_EQ(got.count("docs/deep/"), 1u);
        EXPECT_EQ(got.count("docs/deep/f"), 0u);
    }
    {
        SCOPED_TRACE("every name counts in full when hard links are not counted once");
        Scan s(sample_volume(), [](disk_scan_options &o) { o.hard_links_once = 0; });
        EXPECT_EQ(s.entries()["linked"], 5000u);
    }
    {
        SCOPED_TRACE("a directory with a signed CACHEDIR.TAG is not entered");
        NtfsImage img = sample_volume();
        img.put(dir(40, 5, u"cache"));
        img.put(dir(41, 5, u"unsigned"));
        for (uint32_t parent : {40u, 41u}) {
            NtfsRecord tag = file(parent + 2, parent, u"CACHEDIR.TAG", 60);
            tag.content = parent == 40 ? "Signature: 8a477f597d28d172789f06886806bc55 # a cache" : "Signature: none";
            img.put(tag);
        }
        Scan s(img, [](disk_scan_options &o) { o.exclude_caches = 1; });
        std::map<std::string, uint64_t> got = s.entries();
        EXPECT_EQ(got.count("cache/"), 1u);
        EXPECT_EQ(got.count("cache/CACHEDIR.TAG"), 0u);
        EXPECT_EQ(got.count("unsigned/CACHEDIR.TAG"), 1u);
    }
    {
        SCOPED_TRACE("alternate streams when asked");
        Scan s(sample_volume(), [](disk_scan_options &o) { o.ntfs_streams = 1; });
        EXPECT_EQ(s.entries()["docs/streams"], 60u);
    }
}

TEST(MftScan, ExtendedKeepsTimes)
{
    NtfsImage img = sample_volume();
    NtfsRecord dated = file(31, 28, u"dated", 3);
    dated.mtime = FT_2021;
    img.put(dated);
    Scan s(img, [](disk_scan_options &o) { o.extended = 1; });
    std::map<std::string, int64_t> times;
    disk_visit(
        s.id,
        [](void *ctx, const disk_entry *e) {
            if (e && (e->fields & DISK_FIELD_MTIME))  // null: the end of a directory
                (*static_cast<std::map<std::string, int64_t> *>(ctx))[std::string(e->name, e->name_len)] = e->mtime;
            return 0;
        },
        &times);
    EXPECT_EQ(times["dated"], UNIX_2021);
    EXPECT_EQ(times["deep"], UNIX_2021);  // the newest below it
}

// Hostile and damaged tables: each record that fails a check, and each
// name no directory of the volume holds, is counted and left out; the rest
// of the volume is read as it is.
TEST(MftScan, DamagedRecordsAreCountedNeverTrusted)
{
    struct Case {
        const char *what;
        std::function<void(NtfsImage &)> damage;
        uint64_t skipped;
        const char *gone;  // an entry not recorded, or null
    } cases[] = {
        {"a torn write (a stride's last bytes not the update sequence)",
         [](NtfsImage &img) { img.record(17)[511] ^= 0x55; }, 1, "docs/a.txt"},
        {"an attribute longer than the record",
         [](NtfsImage &img) {
             img.unseal(18);
             NtfsImage::put32(img.record(18) + 0x38 + 4, 0x2000);
             img.seal(18);
         },
         1, "big.bin"},
        {"an attribute of length 0",
         [](NtfsImage &img) {
             img.unseal(18);
             NtfsImage::put32(img.record(18) + 0x38 + 4, 0);
             img.seal(18);
         },
         1, "big.bin"},
        {"a record that says it is another", [](NtfsImage &img) {
             img.unseal(18);
             NtfsImage::put32(img.record(18) + 0x2C, 40);
             img.seal(18);
         },
         1, "big.bin"},
        {"a directory that is its own parent", [](NtfsImage &img) { img.put(dir(40, 40, u"self")); }, 1, nullptr},
        {"two directories each the other's parent",
         [](NtfsImage &img) {
             img.put(dir(40, 41, u"a"));
             img.put(dir(41, 40, u"b"));
             img.put(file(42, 41, u"inside", 5));
         },
         3, nullptr},
        {"a name in a file, not a directory", [](NtfsImage &img) { img.put(file(40, 18, u"under", 5)); }, 1, nullptr},
        {"a name in a directory since deleted and reused",
         [](NtfsImage &img) {
             NtfsRecord r = file(40, 16, u"stale", 5);
             r.names[0].parent_seq = 9;
             img.put(r);
         },
         1, "docs/stale"},
        {"a directory with two names",
         [](NtfsImage &img) {
             NtfsRecord r = dir(40, 5, u"twice");
             r.names.push_back({16, u"again"});
             img.put(r);
         },
         1, nullptr},
        {"a name with a lone surrogate", [](NtfsImage &img) { img.put(file(40, 5, u"bad\xd800", 5)); }, 1, nullptr},
        {"a name holding a slash", [](NtfsImage &img) { img.put(file(40, 5, u"a/b", 5)); }, 1, nullptr},
        {"a name of ..", [](NtfsImage &img) { img.put(file(40, 5, u"..", 5)); }, 1, nullptr},
        {"garbage in place of a record", [](NtfsImage &img) { memset(img.record(18), 0xA5, NtfsImage::RECORD); },
         1, "big.bin"},
        {"an extension record whose base is gone",
         [](NtfsImage &img) {
             NtfsRecord ext = file(40, 5, u"ghost", 5);
             ext.base = (1ull << 48) | 45;
             img.put(ext);
         },
         1, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        NtfsImage img = sample_volume();
        c.damage(img);
        Scan s(img);
        disk_problems p = s.problems();
        EXPECT_EQ(p.root_error, 0);
        EXPECT_EQ(p.skipped_entries, c.skipped);
        std::map<std::string, uint64_t> got = s.entries();
        EXPECT_EQ(got.count("docs/deep/f"), 1u);
        if (c.gone)
            EXPECT_EQ(got.count(c.gone), 0u);
        for (const auto &e : got)
            EXPECT_EQ(e.first.find("self"), std::string::npos);
    }
}

// Where the table itself cannot be read there is no tree: the root's error
// says why.
TEST(MftScan, UnreadableTablesFailTheRoot)
{
    struct Case {
        const char *what;
        std::function<void(NtfsImage &)> damage;
        int error;
    } cases[] = {
        {"no NTFS boot sector", [](NtfsImage &img) { memset(img.bytes.data(), 0, 512); }, NOT_NTFS},
        {"the table's own record torn", [](NtfsImage &img) { img.record(0)[511] ^= 1; }, CORRUPT},
        {"the table's runs past the volume",
         [](NtfsImage &img) {
             img.clusters = 8;
             NtfsImage::put64(img.bytes.data() + 0x28, 8 * 8);
         },
         CORRUPT},
        {"an image cut short", [](NtfsImage &img) { img.bytes.resize(img.bytes.size() - 4096); }, CUT_SHORT},
        // 2^31 records claimed by a few bytes: memory follows what is read,
        // so the claim runs out of image, not of memory.
        {"a table that claims billions of records",
         [](NtfsImage &img) {
             img.clusters = 1ull << 30;
             NtfsImage::put64(img.bytes.data() + 0x28, img.clusters * (NtfsImage::CLUSTER / 512));
             NtfsRecord mft{0};
             mft.names = {{5, u"$MFT"}};
             mft.resident = false;
             mft.size = mft.allocated = 1ull << 41;
             img.put(mft);
         },
         CUT_SHORT},
        {"no root directory", [](NtfsImage &img) { memset(img.record(5), 0, NtfsImage::RECORD); }, CORRUPT},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        NtfsImage img = sample_volume();
        c.damage(img);
        Scan s(img);
        disk_problems p = s.problems();
        EXPECT_EQ(p.root_error, c.error);
        EXPECT_EQ(s.entries().size(), 0u);
    }
}

// Left to the library, an NTFS image is read through its table and a
// directory walked; an image of something else is a file the walk cannot
// list, as before.
TEST(MftScan, AutoChoosesByWhatThePathHolds)
{
    Scan img(sample_volume(), [](disk_scan_options &o) { o.source = DISK_SOURCE_AUTO; });
    EXPECT_EQ(img.entries().count("big.bin"), 1u);
    NtfsImage other = sample_volume();
    memset(other.bytes.data(), 0, 512);
    Scan plain(other, [](disk_scan_options &o) { o.source = DISK_SOURCE_AUTO; });
    EXPECT_EQ(plain.problems().root_error, NOT_A_DIR);
    Scan walked(sample_volume(), [](disk_scan_options &o) { o.source = DISK_SOURCE_WALK; });
    EXPECT_EQ(walked.problems().root_error, NOT_A_DIR);
    struct {
        int id;
        int source;
    } want[] = {{img.id, DISK_SOURCE_NTFS}, {plain.id, DISK_SOURCE_WALK}, {walked.id, DISK_SOURCE_WALK}};
    for (auto w : want) {
        disk_scan_options used{};
        used.struct_size = sizeof used;
        ASSERT_EQ(disk_scan_get_options(w.id, &used), 0);
        EXPECT_EQ(used.source, w.source);
    }
}
