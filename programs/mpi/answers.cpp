/*
 * Builds the job's three answers on rank 0 from the pieces every rank holds: the tree down to
 * levels, the largest files, and the totals by extension. In each stage every rank encodes its
 * rows with wire_out, gather() brings each rank's bytes to rank 0 in rank order, and rank 0
 * decodes them with wire_in and merges them into JSON shaped as the library writes it. The gathers
 * are collective, so every rank must call gather_answers and reach the three gathers in the same
 * order. Only rank 0's job_answers is filled.
 */
#include "answers.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <unordered_map>
#include <utility>
#include <vector>

#include "saved.h"
#include "settle.h"
#include "wire.h"

namespace {

// Calls fn(entry index, its path, the length of its directory's path in
// it) for every entry of the piece in order, paths made as it goes: a piece
// of any depth costs its names once.
template <class Fn> void each_path(const piece &pc, Fn fn)
{
    // A stack of the directories whose entries may still come. Entries must arrive parent before
    // child, depth first, so an entry's parent is always on this stack.
    std::vector<std::pair<uint32_t, size_t>> open;  // directories and their paths' lengths
    std::string path = pc.from.path;
    // The piece's root gets 0 as its directory's path length, so its parent's path is empty.
    fn(0u, path, (size_t)0);
    open.push_back({0u, path.size()});
    for (uint32_t i = 1; i < pc.entries.size(); i++) {
        const part_entry &e = pc.entries[i];
        // Directories that are not e's parent are finished and popped. For root r, directory d
        // (parent 0) and file f (parent 1), f finds d on top; a later entry whose parent is 0 pops
        // d.
        while (open.back().first != e.parent)
            open.pop_back();
        size_t up = open.back().second;
        path.resize(up);
        join_name(path, pc.name(e));
        fn(i, path, up);
        if (e.is_dir)
            open.push_back({i, path.size()});
    }
}

// Rank 0 gets what each rank sends.
std::vector<std::string> gather(MPI_Comm comm, const std::string &mine)
{
    int rank = 0, size = 1;
    MPI_Comm_rank(comm, &rank);
    MPI_Comm_size(comm, &size);
    check_counts(comm, mine.size());
    // Every rank first tells rank 0 its byte count, so rank 0 can lay the pieces end to end:
    // counts 3, 5 and 2 give offsets 0, 3 and 8, for 10 bytes in all.
    int n = (int)mine.size();
    std::vector<int> counts((size_t)size), at((size_t)size);
    MPI_Gather(&n, 1, MPI_INT, counts.data(), 1, MPI_INT, 0, comm);
    int total = 0;
    for (int r = 0; rank == 0 && r < size; r++) {
        check_counts(comm, (uint64_t)total + (uint64_t)counts[(size_t)r]);
        at[(size_t)r] = total;
        total += counts[(size_t)r];
    }
    // Ranks other than 0 receive nothing and return an empty vector.
    std::string all(rank == 0 ? (size_t)total : 0, '\0');
    MPI_Gatherv(mine.data(), n, MPI_BYTE, all.data(), counts.data(), at.data(), MPI_BYTE, 0, comm);
    std::vector<std::string> out;
    if (rank == 0)
        for (int r = 0; r < size; r++)
            out.push_back(all.substr((size_t)at[(size_t)r], (size_t)counts[(size_t)r]));
    return out;
}

// --- the result document ---------------------------------------------------

// Each entry down to levels (the job's root from the piece that has it,
// any other from the piece that holds it as an entry): its parent's path,
// name, depth, kind and totals.
std::string tree_rows(const part &p, int levels)
{
    wire_out w;
    for (const piece &pc : p.pieces) {
        each_path(pc, [&](uint32_t i, const std::string &path, size_t up) {
            const part_entry &e = pc.entries[i];
            int depth = pc.from.depth + e.depth;
            // A piece whose from.giver is 0 or more has its root written by the piece that holds
            // it as an entry, so it is skipped here to avoid a second row. When levels is 0 or
            // less, nothing is cut.
            if ((i == 0 && pc.from.giver >= 0) || (levels > 0 && depth > levels))
                return;
            // A row is: the parent's path, the name (for a job root, its full path), the depth in
            // the whole job, the kind, then size, files and dirs.
            w.text(std::string_view(path).substr(0, up));
            w.text(i == 0 ? std::string_view(path) : pc.name(e));
            w.put<int32_t>(depth);
            w.put<uint8_t>(e.is_dir);
            w.put<uint64_t>(e.size);
            w.put<uint64_t>(e.files);
            w.put<uint64_t>(e.dirs);
        });
    }
    return std::move(w.bytes);
}

// A row of the tree as rank 0 rebuilds it. kids holds indexes into the node vector.
struct node {
    std::string name;
    uint64_t size = 0, files = 0, dirs = 0;
    bool is_dir = false;
    int depth = 0;
    std::vector<uint32_t> kids;
};

std::string write_tree(std::vector<node> &nodes, uint32_t root, int levels, double scan_time_ms)
{
    // Largest first, ties by name in byte order: sizes 5 "b", 5 "a" and 9 are written as 9, "a",
    // "b".
    auto order = [&](uint32_t a, uint32_t b) {
        return nodes[a].size != nodes[b].size ? nodes[a].size > nodes[b].size : nodes[a].name < nodes[b].name;
    };
    const node &r = nodes[root];
    char time[32];
    snprintf(time, sizeof time, "%.1f", scan_time_ms);
    std::string out = "{\"path\":" + sv_quote_bytes(r.name) + ",\"total_size\":" + std::to_string(r.size) +
                      ",\"total_files\":" + std::to_string(r.files) + ",\"total_dirs\":" + std::to_string(r.dirs) +
                      ",\"scan_time_ms\":" + time;
    // Each open directory and how far its entries are written.
    std::vector<std::pair<uint32_t, size_t>> open{{root, 0}};
    // Each directory's entries are sorted just before they are written, which is why nodes is
    // taken by non-const reference.
    std::sort(nodes[root].kids.begin(), nodes[root].kids.end(), order);
    while (!open.empty()) {
        auto &[dir, next] = open.back();
        const std::vector<uint32_t> &kids = nodes[dir].kids;
        // A directory at the depth limit is closed without its entries, as the library cuts a tree
        // at levels.
        bool cut = levels > 0 && nodes[dir].depth >= levels;
        if (cut || next == kids.size()) {
            out += !cut && !kids.empty() ? "]}" : "}";
            open.pop_back();
            continue;
        }
        out += next == 0 ? ",\"children\":[" : ",";
        node &k = nodes[kids[next++]];
        out += "{\"name\":" + sv_quote_bytes(k.name) + ",\"size\":" + std::to_string(k.size) +
               ",\"files\":" + std::to_string(k.files) + ",\"is_dir\":" + (k.is_dir ? "true" : "false");
        if (!k.is_dir) {
            out += "}";
            continue;
        }
        std::sort(k.kids.begin(), k.kids.end(), order);
        // The index is read before push_back, which may move the stack that dir and next refer to.
        open.push_back({kids[next - 1], 0});
    }
    return out;
}

std::string build_tree(const std::vector<std::string> &from, int levels, double scan_time_ms)
{
    std::vector<node> nodes;
    std::vector<std::string> parents;
    std::unordered_map<std::string, uint32_t> dirs;  // a directory's path: its node
    uint32_t root = UINT32_MAX;
    for (const std::string &bytes : from) {
        wire_in r(bytes);
        while (r.more()) {
            std::string parent(r.text());
            node n;
            n.name = std::string(r.text());
            n.depth = r.get<int32_t>();
            n.is_dir = r.get<uint8_t>() != 0;
            n.size = r.get<uint64_t>();
            n.files = r.get<uint64_t>();
            n.dirs = r.get<uint64_t>();
            auto index = (uint32_t)nodes.size();
            // The row at depth 0 is the job's root; if there are several, the last one read wins.
            if (n.depth == 0)
                root = index;
            if (n.is_dir) {
                // Keys must match the paths each_path built, so that a child's parent text finds
                // its directory. If two rows give the same path, emplace keeps the first.
                std::string path = n.depth == 0 ? n.name : parent;
                if (n.depth > 0)
                    join_name(path, n.name);
                dirs.emplace(std::move(path), index);
            }
            nodes.push_back(std::move(n));
            parents.push_back(std::move(parent));
        }
    }
    if (root == UINT32_MAX)
        return "{\"error\":\"no result\"}";
    for (uint32_t i = 0; i < nodes.size(); i++) {
        if (nodes[i].depth == 0)
            continue;
        auto up = dirs.find(parents[i]);
        // A row whose parent directory was never sent (for example, one cut by levels) is left out
        // of the tree.
        if (up != dirs.end())
            nodes[up->second].kids.push_back(i);
    }
    return write_tree(nodes, root, levels, scan_time_ms);
}

// --- the largest files -------------------------------------------------------

using ranked = std::pair<uint64_t, std::string>;  // size, path

bool before(const ranked &a, const ranked &b)
{
    return a.first != b.first ? a.first > b.first : a.second < b.second;
}

// The n first of the files in that order, as a heap kept while they come:
// only a file that can still be among them has its path made.
std::vector<ranked> top_files(const part &p, size_t n)
{
    std::vector<ranked> best;
    if (n == 0)
        return best;
    for (const piece &pc : p.pieces)
        each_path(pc, [&](uint32_t i, const std::string &path, size_t) {
            const part_entry &e = pc.entries[i];
            if (e.is_dir)
                return;
            // The heap's front is the worst file kept, because the heap is ordered by before. A
            // file strictly smaller than it is dropped before its path is built; an equal size
            // still needs the path to break the tie.
            if (best.size() == n && e.size < best.front().first)
                return;
            ranked f{e.size, path};
            if (best.size() == n) {
                if (!before(f, best.front()))
                    return;
                std::pop_heap(best.begin(), best.end(), before);
                best.pop_back();
            }
            best.push_back(std::move(f));
            std::push_heap(best.begin(), best.end(), before);
        });
    return best;
}

std::string top_json(std::vector<ranked> files, size_t n)
{
    // Each rank sent at most n files, so the union holds the job's n best; sorting and cutting to
    // n gives them.
    std::sort(files.begin(), files.end(), before);
    if (files.size() > n)
        files.resize(n);
    std::string out = "[";
    for (const ranked &f : files) {
        // As the library writes them: cut to 4095 bytes.
        std::string_view path(f.second);
        out += (out.size() > 1 ? "," : "") + std::string("{\"path\":") + sv_quote_bytes(path.substr(0, 4095)) +
               ",\"size\":" + std::to_string(f.first) + "}";
    }
    return out + "]";
}

// --- extensions ----------------------------------------------------------------

using ext_totals = std::map<std::string, std::pair<uint64_t, uint64_t>>;  // size, count

void add_exts(const part &p, ext_totals &to)
{
    for (const piece &pc : p.pieces)
        for (const part_entry &e : pc.entries) {
            if (e.is_dir)
                continue;
            std::string_view name = pc.name(e);
            // The extension runs from the last dot and keeps the dot: "a.tar.gz" gives ".gz". A
            // name with no dot, or whose only dot is its first byte (".profile"), is not counted.
            size_t dot = name.rfind('.');
            if (dot == std::string_view::npos || dot == 0)
                continue;
            auto &t = to[std::string(name.substr(dot))];
            t.first = sat_add(t.first, e.size);
            t.second++;
        }
}

std::string ext_json(const ext_totals &all)
{
    std::vector<const ext_totals::value_type *> rows;
    for (const auto &x : all)
        rows.push_back(&x);
    // Stable, so extensions with equal totals keep the map's byte order of their text.
    std::stable_sort(rows.begin(), rows.end(), [](auto *a, auto *b) { return a->second.first > b->second.first; });
    std::string out = "[";
    for (const auto *x : rows)
        out += (out.size() > 1 ? "," : "") + std::string("{\"ext\":") + sv_quote_bytes(x->first) +
               ",\"total_size\":" + std::to_string(x->second.first) + ",\"count\":" + std::to_string(x->second.second) +
               "}";
    return out + "]";
}

}  // namespace

void gather_answers(MPI_Comm comm, const part &p, int levels, int top, double scan_time_ms, job_answers *out)
{
    int rank = 0;
    MPI_Comm_rank(comm, &rank);
    std::vector<std::string> rows = gather(comm, tree_rows(p, levels));
    if (rank == 0)
        out->tree = build_tree(rows, levels, scan_time_ms);
    // Frees the tree rows before the next stage.
    rows.clear();

    // A top of 0 or less makes every rank send nothing, so the answer is "[]".
    size_t n = top > 0 ? (size_t)top : 0;
    wire_out w;
    for (const ranked &f : top_files(p, n)) {
        w.put<uint64_t>(f.first);
        w.text(f.second);
    }
    std::vector<ranked> files;
    for (const std::string &bytes : gather(comm, w.bytes)) {
        wire_in r(bytes);
        while (r.more()) {
            uint64_t size = r.get<uint64_t>();
            files.push_back({size, std::string(r.text())});
        }
    }
    if (rank == 0)
        out->top = top_json(std::move(files), n);

    ext_totals mine;
    add_exts(p, mine);
    wire_out x;
    for (const auto &[ext, t] : mine) {
        x.text(ext);
        x.put<uint64_t>(t.first);
        x.put<uint64_t>(t.second);
    }
    ext_totals all;
    for (const std::string &bytes : gather(comm, x.bytes)) {
        wire_in r(bytes);
        while (r.more()) {
            std::string ext(r.text());
            auto &t = all[ext];
            // Rank 0 adds each rank's totals for the same extension: sizes with sat_add, counts
            // with plain addition.
            t.first = sat_add(t.first, r.get<uint64_t>());
            t.second += r.get<uint64_t>();
        }
    }
    if (rank == 0)
        out->ext = ext_json(all);
}
