// One rank's share of a scan walked by many (qvdisk --mpi): the pieces of
// the tree it walked, each the subtree of a directory it was given, less
// the directories it handed on. A finished library scan of a piece is read
// into it and freed at once, so that a rank holds its share in its own
// compact form, however many pieces it walks.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "quorvel_disk.h"

// A directory to walk: the job's root, or one taken from a walk.
struct work_item {
    std::string path;  // as the documents write it
    int depth = 0;     // below the job's root
    std::vector<disk_dir_id> chain;  // the identities above it
    disk_dir_id id{0, 0};  // its own, as the walk that handed it found it
    int giver = -1;     // the rank whose piece holds it as an entry; -1: the job's root
    int64_t ref = -1;   // its number among the giver's hand-offs
};

struct part_entry {
    uint64_t size = 0;   // what the documents count; a directory's total once settled
    uint64_t files = 0;  // 1 for a file
    uint64_t dirs = 0;
    uint64_t apparent = 0, disk = 0;  // a file's own sizes
    uint64_t dev = 0, ino = 0;
    uint32_t nlink = 0;   // names of it met: the scan's, then the whole job's
    uint32_t parent = 0;  // its directory's index in the piece (the root: 0)
    uint32_t name_at = 0, name_len = 0;
    int32_t error = 0;
    int32_t depth = 0;    // below the piece's root
    uint8_t is_dir = 0, state = 0;
};

struct piece {
    work_item from;
    std::vector<part_entry> entries;  // [0] the root; a directory's entries after it
    std::string names;
    int pending = 0;  // handed-on directories whose totals have not come back
    bool settled = false;
    std::string_view name(const part_entry &e) const { return {names.data() + e.name_at, e.name_len}; }
};

// Where a directory handed on is held: the piece and the entry.
struct hand_spot {
    int32_t piece = -1;
    uint32_t entry = 0;
};

struct part {
    std::vector<piece> pieces;
    std::vector<hand_spot> handed;  // by hand-off number
    std::unordered_map<std::string, int64_t> handed_paths;  // until the piece holding it is read
    disk_problems problems{};  // summed over the pieces' scans
    uint64_t failed_roots = 0;  // pieces whose root could not be opened (counted unreadable)
};

// Joins a name below a directory's path as the documents do: no "/"
// doubled after a root that ends in one.
inline void join_name(std::string &path, std::string_view name)
{
    if (path.empty() || path.back() != '/')
        path += '/';
    path += name;
}

// a + b, stopping at 2^64-1 as the library's sums do.
inline uint64_t sat_add(uint64_t a, uint64_t b)
{
    return a + b < a ? UINT64_MAX : a + b;
}

// Reads the finished scan id of item into a new piece of p (frees nothing).
// False when the library told nothing.
bool part_read(part &p, int id, const work_item &item);

// A piece's path of entry i, as the documents write it.
std::string part_path(const piece &pc, uint32_t i);

// Adds up the piece's totals from its files and the directories handed on
// (which must all have come back).
void part_add_up(piece &pc);
