// Directories handed to the host (disk_scan_options.hand_off): left out of
// the walk, and walked again by the host as scans of their own, they add up
// to the scan of the whole.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include <sys/stat.h>

#include "fixture.h"
#include "quorvel_disk.h"

using namespace qvtest;
using json = nlohmann::json;

namespace {

struct Taken {
    std::string path;
    int depth;
    std::vector<disk_dir_id> chain;
    disk_dir_id id;
};

// Takes every directory offered at depth take_depth (0: at any depth; -1:
// none); notes every offer.
struct Host {
    int take_depth = 1;
    std::mutex m;
    std::vector<Taken> taken;
    std::vector<std::string> offered;
    static int offer(void *ctx, const disk_hand_off *d)
    {
        auto *h = static_cast<Host *>(ctx);
        std::lock_guard<std::mutex> hold(h->m);
        EXPECT_EQ(strlen(d->path), d->path_len);
        h->offered.emplace_back(d->path, d->path_len);
        if (h->take_depth < 0 || (h->take_depth > 0 && d->depth != h->take_depth))
            return 0;
        h->taken.push_back({d->path, d->depth, {d->chain, d->chain + d->chain_len}, d->id});
        return 1;
    }
};

struct Done {
    json tree;
    disk_problems problems{};
    std::string problems_doc;
    std::vector<int> states;  // of the root's children, in the document's order
};

Done scan(const std::string &path, const disk_scan_options &o)
{
    Done d;
    int id = disk_scan_ex(path.c_str(), &o);
    EXPECT_GE(id, 0) << path;
    EXPECT_EQ(wait_scan(id), SCAN_DONE) << path;
    d.tree = json::parse(disk_scan_result(id));
    d.problems.struct_size = sizeof d.problems;
    disk_scan_problems(id, &d.problems);
    d.problems_doc = disk_get_problems(id);
    struct at {
        int depth = 0;
        std::vector<int> *states;
    } walked{0, &d.states};
    disk_visit(
        id,
        [](void *ctx, const disk_entry *e) {
            auto *a = static_cast<at *>(ctx);
            if (!e) {
                a->depth--;
                return 0;
            }
            if (a->depth == 1)
                a->states->push_back(e->state);
            if (e->is_dir)
                a->depth++;
            return 0;
        },
        &walked);
    disk_free(id);
    return d;
}

disk_scan_options base()
{
    disk_scan_options o{};
    o.struct_size = sizeof o;
    return o;
}

[[maybe_unused]] disk_dir_id id_of(const std::string &path)
{
    struct stat st;
    EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
    return {(unsigned long long)st.st_dev, (unsigned long long)st.st_ino};
}

}  // namespace

TEST(HandOff, TakenDirectoriesAddUpToTheWhole)
{
    TempDir t;
    mkdirp(t / "a/b");
    mkdirp(t / "c");
    wfile(t / "a/x", 100);
    wfile(t / "a/b/y", 200);
    wfile(t / "c/z", 300);
    wfile(t / "f", 5);
    mkdirp(t / "e");
    Done whole = scan(t.path, base());

    Host host;
    disk_scan_options o = base();
    o.hand_off = Host::offer;
    o.hand_off_ctx = &host;
    o.offers = 1000;
    Done part = scan(t.path, o);
    // Of a, c and e, the walk keeps one to go on with and offers the others;
    // they stay, empty and marked, and count in no problem.
    ASSERT_EQ(host.taken.size(), 2u);
    EXPECT_EQ(part.problems.unreadable_dirs + part.problems.loop_dirs, 0u);
    EXPECT_EQ(part.problems_doc, "[]");
    EXPECT_EQ(std::count(part.states.begin(), part.states.end(), DISK_ENTRY_HANDED_OFF), 2);

    uint64_t size = part.tree["total_size"], files = part.tree["total_files"], dirs = part.tree["total_dirs"];
    for (const Taken &k : host.taken) {
        EXPECT_EQ(k.path.rfind(t.path + "/", 0), 0u) << k.path;
        EXPECT_EQ(k.depth, 1);
        ASSERT_EQ(k.chain.size(), 1u);  // the root, above each
#ifndef _WIN32
        EXPECT_EQ(k.chain[0].dev, id_of(t.path).dev);
        EXPECT_EQ(k.chain[0].ino, id_of(t.path).ino);
#endif
        Done below = scan(k.path, base());
        size += below.tree["total_size"].get<uint64_t>();
        files += below.tree["total_files"].get<uint64_t>();
        dirs += below.tree["total_dirs"].get<uint64_t>();
    }
    EXPECT_EQ(size, whole.tree["total_size"]);
    EXPECT_EQ(files, whole.tree["total_files"]);
    EXPECT_EQ(dirs, whole.tree["total_dirs"]);

    // Nothing beyond max_depth is offered: it is not listed either.
    Host any;
    any.take_depth = 0;
    o.hand_off_ctx = &any;
    o.max_depth = 1;
    Done cut = scan(t.path, o);
    EXPECT_TRUE(any.offered.empty());
    EXPECT_EQ(cut.tree["total_size"], 5);

    // A directory declined is walked, and nothing more is offered (a
    // chain of single directories offers none: the root, then a, b).
    Host none;
    none.take_depth = -1;
    o.hand_off_ctx = &none;
    o.max_depth = 0;
    Done declined = scan(t.path, o);
    EXPECT_EQ(none.offered.size(), 1u);
    declined.tree.erase("scan_time_ms");
    whole.tree.erase("scan_time_ms");
    EXPECT_EQ(declined.tree, whole.tree);

    // A directory put in the place of one handed over is not walked
    // (where the walk reads identities whole: Linux).
#ifndef _WIN32
    const Taken &a = host.taken[0];
    disk_scan_options as_handed = base();
    as_handed.root_dev = a.id.dev;
    as_handed.root_ino = a.id.ino;
    Done as_it_was = scan(a.path, as_handed);
    EXPECT_EQ(as_it_was.problems.root_error, 0);
    EXPECT_EQ(as_it_was.tree["total_size"], scan(a.path, base()).tree["total_size"]);
    ASSERT_EQ(rename(a.path.c_str(), (t.path + "/moved").c_str()), 0);
    mkdirp(a.path);
    wfile(a.path + "/other", 50);
    Done swapped = scan(a.path, as_handed);
    EXPECT_NE(swapped.problems.root_error, 0);
    EXPECT_EQ(swapped.tree["total_size"], 0);
#endif

    // Offers with no one to take them change nothing (and end).
    disk_scan_options untaken = base();
    untaken.offers = 5;
    Done plain = scan(t.path, untaken);
    plain.tree.erase("scan_time_ms");
    Done again = scan(t.path, base());
    again.tree.erase("scan_time_ms");
    EXPECT_EQ(plain.tree, again.tree);

    o.ancestor_count = -1;
    EXPECT_EQ(disk_scan_ex(t.path.c_str(), &o), -1);
    o.ancestor_count = 1;
    o.ancestors = nullptr;
    EXPECT_EQ(disk_scan_ex(t.path.c_str(), &o), -1);
}

// A link below a taken directory that leads back above it is a loop in the
// host's scan of it, as in the scan of the whole, when the chain is passed
// on; without it the host's scan would walk the whole tree again.
TEST(HandOff, TheChainKeepsLoopsAboveTheTakenRoot)
{
#ifdef _WIN32
    GTEST_SKIP() << "links are Linux's here";
#endif
    TempDir t;
    for (std::string d : {"a", "b"}) {  // one of them is offered
        mkdirp(t / d);
        wfile(t / (d + "/x"), 100);
        ASSERT_TRUE(symlink_to("../", t / (d + "/up")));
    }
    wfile(t / "f", 7);
    disk_scan_options o = base();
    o.follow_links = 1;
    Done whole = scan(t.path, o);
    EXPECT_EQ(whole.problems.loop_dirs, 2u);

    Host host;
    o.hand_off = Host::offer;
    o.hand_off_ctx = &host;
    o.offers = 1000;
    scan(t.path, o);
    ASSERT_EQ(host.taken.size(), 1u);
    const Taken &a = host.taken[0];

    disk_scan_options below = base();
    below.follow_links = 1;
    below.ancestors = a.chain.data();
    below.ancestor_count = (int)a.chain.size();
    Done kept = scan(a.path, below);
    EXPECT_EQ(kept.problems.loop_dirs, 1u);
    EXPECT_EQ(kept.tree["total_size"], 100);

    below.ancestor_count = 0;
    Done lost = scan(a.path, below);
    EXPECT_GT(lost.tree["total_size"].get<uint64_t>(), 100u);  // the root again, through "up"
}
