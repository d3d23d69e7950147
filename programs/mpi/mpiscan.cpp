/*
 * Runs one rank's part of an MPI scan and returns the job's exit status. In order, it makes the
 * table directory if asked, walks this rank's share, and checks that the job's root opened. It
 * then settles hard links and totals with the other ranks, sums the problems, reports how the work
 * was shared and gathers the documents on rank 0. Each rank writes its own table part, and rank 0
 * prints. The broadcasts, reductions, gathers and exchanges must be reached in the same order on
 * every rank. So each early return follows a value every rank shares, and all ranks leave
 * together.
 */
#include "mpiscan.h"

#include <mpi.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include <sys/stat.h>

#include "answers.h"
#include "format.h"
#include "settle.h"
#include "table.h"
#include "termtext.h"
#include "walkshare.h"

namespace {

// --table DIR: made by rank 0 before the walk, so that a directory that
// cannot be made stops the job before it walks. Every rank's answer.
bool make_table_dir(MPI_Comm comm, int rank, const char *dir)
{
    // ok starts at 1 on every rank, so only rank 0's check decides. The broadcast hands rank 0's
    // answer to all ranks, so they return the same value and stop together.
    int ok = 1;
    if (rank == 0) {
        struct stat st;
        // An existing path counts as made only when stat shows a directory. When the name exists
        // but is not one, the message gives ENOTDIR rather than EEXIST.
        if (mkdir(dir, 0777) != 0 && !(errno == EEXIST && stat(dir, &st) == 0 && S_ISDIR(st.st_mode))) {
            fprintf(stderr, "qvdisk: cannot make the table's directory '%s': %s\n", term_safe(dir).c_str(),
                    strerror(errno == EEXIST ? ENOTDIR : errno));
            ok = 0;
        }
    }
    MPI_Bcast(&ok, 1, MPI_INT, 0, comm);
    return ok != 0;
}

// The entry's name is pointed at, not copied, and is not terminated; name_len carries its length.
// The result is good only while the viewed name's storage lives.
disk_entry entry_of(const part_entry &e, std::string_view name)
{
    disk_entry d{};
    d.struct_size = sizeof d;
    d.name = name.data();
    d.name_len = (unsigned)name.size();
    d.is_dir = e.is_dir;
    d.state = e.state;
    d.error = e.error;
    d.nlink = e.nlink;
    d.size = e.size;
    d.files = e.files;
    d.dirs = e.dirs;
    d.apparent_size = e.apparent;
    d.disk_size = e.disk;
    d.dev = e.dev;
    d.ino = e.ino;
    return d;
}

// This rank's pieces as rows of DIR/part-RANK.csv.
bool write_part_table(const part &p, const char *dir, int rank, const char *root)
{
    char name[32];
    // The rank is padded to five digits, e.g. rank 7 gives "/part-00007.csv", so the file names
    // sort by rank below 100000.
    snprintf(name, sizeof name, "/part-%05d.csv", rank);
    std::string file = std::string(dir) + name;
    table_scan scan;
    scan.root = root;
    scan.time = (int64_t)time(nullptr);
    scan.pieces = true;
    std::string why;
    std::unique_ptr<doc_sink> sink = table_open(file, scan, &why);
    bool ok = sink != nullptr;
    for (const piece &pc : p.pieces) {
        if (!ok)
            break;
        // Entry 0 is the piece's root. It is written as a root row under the piece's whole path,
        // with its depth below the job's root.
        const part_entry &top = pc.entries[0];
        disk_entry te = entry_of(top, pc.from.path);
        doc_root r;
        r.path = pc.from.path;
        r.size = top.size, r.files = top.files, r.dirs = top.dirs;
        r.entry = &te;
        r.depth = (uint64_t)pc.from.depth;
        ok = sink->root(r);
        // open is a stack of entered directories, starting with the root at index 0. Entries
        // follow their directory, so before entering e the stack is popped, with one leave each,
        // until e's parent is on top. Example: root 0, dir a=1, file a/x=2, file y=3 (parent 0).
        // At 3 the stack [0,1] loses 1 with one leave.
        std::vector<uint32_t> open{0};
        for (uint32_t i = 1; ok && i < pc.entries.size(); i++) {
            const part_entry &e = pc.entries[i];
            while (ok && open.back() != e.parent) {
                open.pop_back();
                ok = sink->leave();
            }
            disk_entry de = entry_of(e, pc.name(e));
            doc_node n;
            n.name = pc.name(e);
            n.size = e.size, n.files = e.files, n.dirs = e.dirs, n.is_dir = e.is_dir;
            n.entry = &de;
            ok = ok && sink->enter(n);
            if (e.is_dir)
                open.push_back(i);
        }
        // Every directory still open, root included, is left here, so each piece's enters and
        // leaves balance before the next root row.
        while (ok && !open.empty()) {
            open.pop_back();
            ok = sink->leave();
        }
    }
    if (ok)
        ok = sink->end();
    // The sink's refusal is asked only when table_open left no reason in why.
    if (!ok && why.empty())
        why = sink->refusal();
    if (!ok)
        fprintf(stderr, "qvdisk: rank %d: cannot write the table to '%s': %s\n", rank, term_safe(file).c_str(),
                why.c_str());
    return ok;
}

disk_problems sum_problems(MPI_Comm comm, const part &p)
{
    // Five counters go in one array so that one reduction sums them all. Pieces whose root failed
    // below the job's root are counted as unreadable directories.
    unsigned long long mine[5] = {p.problems.unreadable_dirs + p.failed_roots, p.problems.skipped_entries,
                                  p.problems.loop_dirs, p.problems.pseudo_fs_dirs, p.problems.stalled_dirs};
    unsigned long long all[5];
    MPI_Allreduce(mine, all, 5, MPI_UNSIGNED_LONG_LONG, MPI_SUM, comm);
    disk_problems d{};
    d.struct_size = sizeof d;
    d.unreadable_dirs = all[0], d.skipped_entries = all[1], d.loop_dirs = all[2];
    d.pseudo_fs_dirs = all[3], d.stalled_dirs = all[4];
    return d;
}

// How the work was shared, on stderr: directories listed by each rank.
void tell_shares(MPI_Comm comm, int rank, int size, const share_stats &s)
{
    // Idle time travels as whole milliseconds, e.g. 1.2345 s becomes 1234. Every rank must join
    // the gather, even though only rank 0 prints and a one-rank job prints nothing.
    unsigned long long mine[4] = {s.dirs_listed, s.given, s.pieces, (unsigned long long)(s.idle_seconds * 1000)};
    std::vector<unsigned long long> all(4 * (size_t)size);
    MPI_Gather(mine, 4, MPI_UNSIGNED_LONG_LONG, all.data(), 4, MPI_UNSIGNED_LONG_LONG, 0, comm);
    if (rank != 0 || size == 1)
        return;
    std::string listed, idle;
    unsigned long long moved = 0, walks = 0;
    for (int r = 0; r < size; r++) {
        const unsigned long long *at = &all[4 * (size_t)r];
        // listed and idle show each rank's value in rank order, separated by " / ". moved and
        // walks are totals over the job.
        listed += (r ? " / " : "") + grouped(at[0]);
        moved += at[1];
        walks += at[2];
        char t[32];
        snprintf(t, sizeof t, "%s%.1f", r ? " / " : "", (double)at[3] / 1000.0);
        idle += t;
    }
    fprintf(stderr, "qvdisk: %d ranks listed %s directories in %s walks, idle %s s; %s handed between ranks\n",
            size, listed.c_str(), grouped(walks).c_str(), idle.c_str(), grouped(moved).c_str());
}

int write_answers(const options &o, const disk_scan_options &so, const job_answers &a, const style &st)
{
    if (!o.json) {
        report_docs d;
        d.tree = a.tree.c_str();
        d.top = a.top.c_str();
        d.exts = a.ext.c_str();
        d.size_kind = so.size_kind;
        return print_report_docs(o, d, st);
    }
    // With --json, "tree" and "top" pick their documents, and any other name picks the extensions
    // document.
    const std::string &doc = !strcmp(o.json, "tree") ? a.tree : !strcmp(o.json, "top") ? a.top : a.ext;
    fputs(doc.c_str(), stdout);
    fputc('\n', stdout);
    return EXIT_OK;
}

int run_rank(MPI_Comm comm, const options &o, const disk_scan_options &so, const style &st)
{
    int rank = 0, size = 1;
    MPI_Comm_rank(comm, &rank);
    MPI_Comm_size(comm, &size);
    if (o.table_file && !make_table_dir(comm, rank, o.table_file))
        return EXIT_SCAN_FAILED;
    part p;
    share_stats stats;
    share_walk(comm, o.path, so, &p, &stats);
    // Only rank 0 starts a piece at the job's root, so only its root_error can be set.
    // Broadcasting it makes every rank leave with EXIT_USAGE together.
    int root_error = p.problems.root_error;
    MPI_Bcast(&root_error, 1, MPI_INT, 0, comm);
    if (root_error != 0) {
        if (rank == 0)
            fprintf(stderr, "qvdisk: cannot scan '%s': %s\n", term_safe(o.path).c_str(),
                    root_error_text(root_error).c_str());
        return EXIT_USAGE;
    }
    // Links are settled first: each name that does not keep the size is set to 0 before
    // part_add_up sums the sizes.
    if (so.hard_links_once)
        settle_links(comm, p, so.size_kind);
    if (!settle_totals(comm, p)) {
        if (rank == 0)
            fprintf(stderr, "qvdisk: the ranks' parts of the tree do not add up\n");
        return EXIT_SCAN_FAILED;
    }
    disk_problems problems = sum_problems(comm, p);
    tell_shares(comm, rank, size, stats);
    // The document asked for down to --levels (0: whole); the report reads
    // as many as it shows.
    bool tree_doc = o.json && !strcmp(o.json, "tree");
    // The tree document takes o.levels as given, with 0 meaning whole. The report turns a
    // non-positive value into 1, so --levels 0 reads one level and --levels 3 reads three.
    int levels = tree_doc ? o.levels : o.levels > 0 ? o.levels : 1;
    job_answers a;
    gather_answers(comm, p, levels, o.top, stats.seconds * 1000.0, &a);
    int rc = EXIT_OK;
    // Each rank writes its own part file. A failed write raises only that rank's rc, which the
    // final reduction spreads to all.
    if (o.table_file && !write_part_table(p, o.table_file, rank, o.path))
        rc = EXIT_SCAN_FAILED;
    if (rank == 0) {
        if (int out = write_answers(o, so, a, st); out != EXIT_OK)
            rc = out;
        // A failed flush of stdout also counts as a scan failure.
        if (fflush(stdout) != 0)
            rc = EXIT_SCAN_FAILED;
        warn_left_out(problems);
    }
    int worst = rc;
    // The largest status over all ranks becomes every rank's return value.
    MPI_Allreduce(&rc, &worst, 1, MPI_INT, MPI_MAX, comm);
    return worst;
}

}  // namespace

int run_mpi(const options &o, const disk_scan_options &so, const style &st)
{
    MPI_Init(nullptr, nullptr);
    int rc = run_rank(MPI_COMM_WORLD, o, so, st);
    MPI_Finalize();
    return rc;
}
