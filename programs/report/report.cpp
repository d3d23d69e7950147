/*
 * Prints a finished scan's text report. print_report gathers the library's documents (tree,
 * largest files, extensions) and the size kind and source the scan really used into report_docs,
 * then print_report_docs parses them and prints the totals, nested largest-directory rows, largest
 * files and extensions within WIDTH columns. The --extended part follows only when that report
 * succeeded. The functions after it turn a scan's problem counts into one warning phrase and a
 * root error code into words, with their own texts for a scan that read the NTFS file table.
 */
#include "report.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "age.h"
#include "extreport.h"
#include "format.h"
#include "termtext.h"
#include "jsonread.h"

#ifdef _WIN32
#include <windows.h>
#endif

namespace {

// WIDTH is the whole line's columns, BAR the cells of each share bar, MAX_CHILDREN the directory
// rows shown under any one directory.
const int WIDTH = 80;
const int BAR = 16;
const size_t MAX_CHILDREN = 10;

std::string bar(const style &st, double share, int width)
{
    // Rounds to the nearest cell: a share of 0.33 over 16 cells gives 5.28 + 0.5, so 5 full cells;
    // the clamp keeps a share above 1 from drawing past width.
    int full = (int)(share * width + 0.5);
    if (full > width)
        full = width;
    std::string out = st.green();
    for (int i = 0; i < width; i++) {
        // The colour turns to dim once, at the first empty cell, so full cells are green, empty
        // ones dim, and a single reset closes the bar.
        if (i == full)
            out += st.dim();
        out += i < full ? (st.unicode ? "\u2588" : "#") : (st.unicode ? "\u2591" : ".");
    }
    return out + st.reset();
}

double share_of(uint64_t part, uint64_t whole)
{
    // A whole of zero, as for an empty directory, gives a share of 0 instead of a division by
    // zero.
    return whole ? (double)part / (double)whole : 0.0;
}

void print_dir_rows(const style &st, const jr_node &dir, int level, int levels)
{
    // Directories only, largest first (the document is ordered by size).
    size_t shown = 0;
    for (const jr_node &c : dir.children) {
        if (!c.is_dir)
            continue;
        // Only directories are counted, so files skipped above cost no row; the eleventh directory
        // ends the loop.
        if (shown++ == MAX_CHILDREN)
            break;
        std::string indent((size_t)level * 2, ' ');
        char pct[16];
        snprintf(pct, sizeof pct, "%5.1f%%", 100.0 * share_of(c.size, dir.size));
        // The columns left for the name once the margin, size, percentage, bar, their gaps and the
        // indent are taken: 80 - 2 - 10 - 2 - 6 - 2 - 16 - 2 = 40 at level 0, two fewer per level.
        size_t room = WIDTH - 2 - 10 - 2 - 6 - 2 - BAR - 2 - indent.size();
        printf("  %s%s%s  %s  %s  %s%s\n", st.cyan(), pad_left(human(c.size), 10).c_str(), st.reset(), pct,
               bar(st, share_of(c.size, dir.size), BAR).c_str(), indent.c_str(),
               fit_right(term_safe(c.name) + "/", room).c_str());
        // Levels count from 0, so levels = 2 prints each directory's child directories and their
        // children, no deeper.
        if (level + 1 < levels)
            print_dir_rows(st, c, level + 1, levels);
    }
}

std::string counted(unsigned long long n, const char *one, const char *many)
{
    return grouped(n) + " " + (n == 1 ? one : many);
}

}  // namespace

int print_report(const options &o, int id, const style &st)
{
    report_docs d;
    d.tree = disk_scan_result(id);
    if (o.top > 0)
        d.top = disk_get_top(id, o.top);
    if (o.exts > 0)
        d.exts = disk_get_extensions(id);
    disk_scan_options used{};
    used.struct_size = sizeof used;
    // When the scan's options cannot be read, the size kind comes from --apparent-size and the
    // source is taken to be a walk.
    bool known = disk_scan_get_options(id, &used) == 0;
    d.size_kind = known ? used.size_kind : o.apparent_size ? DISK_SIZE_APPARENT : DISK_SIZE_ON_DISK;
    d.source = known ? used.source : DISK_SOURCE_WALK;
    int64_t now = (int64_t)time(nullptr);
    int rc = print_report_docs(o, d, st);
    // The extended part's cutoff is the --older-than time, or else a year (365 days of 86400
    // seconds) before now.
    if (rc == EXIT_OK && o.extended)
        print_extended(o, id, st, now, o.older_than ? o.older_at : now - 365 * 86400);
    return rc;
}

int print_report_docs(const options &o, const report_docs &d, const style &st)
{
    jr_node root;
    const char *doc = d.tree;
    // One level at least: a root of no name is titled by how many PATHs it holds.
    if (!jr_read_tree(doc, o.levels > 0 ? o.levels : 1, &root)) {
        // A null document gives the message with nothing after it; otherwise the document's text
        // follows a colon.
        fprintf(stderr, "qvdisk: the library gave no scan result%s%s\n", doc ? ": " : "", doc ? doc : "");
        return EXIT_SCAN_FAILED;
    }
    std::vector<jr_node> top, exts;
    // A list that cannot be read leaves its section as "(none)" rather than failing the whole
    // report.
    if (o.top > 0 && !jr_read_list(d.top, &top))
        top.clear();
    if (o.exts > 0 && !jr_read_list(d.exts, &exts))
        exts.clear();

    // Several PATHs scanned as one: a root of no name, each PATH below it.
    std::string title = !root.name.empty() ? term_safe(root.name)
                        : grouped(root.children.size()) + (root.children.size() == 1 ? " root" : " roots");
    printf("%s%s%s\n", st.bold(), fit_left(title, WIDTH).c_str(), st.reset());
    printf("  total  %s%s%s %s (%s bytes)\n", st.cyan(), human(root.size).c_str(), st.reset(),
           size_kind_name(d.size_kind), grouped(root.size).c_str());
    printf("  files  %s   directories  %s   %s in %.1f s\n", grouped(root.files).c_str(),
           grouped(root.dirs).c_str(), d.source == DISK_SOURCE_NTFS ? "read from the NTFS file table" : "scanned",
           root.scan_time_ms / 1000.0);
    if (o.older_than || o.newer_than)
        printf("  only files modified%s%s%s%s\n", o.newer_than ? " since " : "",
               o.newer_than ? local_date(o.newer_at).c_str() : "", o.older_than ? (o.newer_than ? " and before " : " before ") : "",
               o.older_than ? local_date(o.older_at).c_str() : "");

    if (o.levels > 0) {
        printf("\n%sLargest directories%s\n", st.bold(), st.reset());
        bool any = false;
        // The section says "(none)" when the root holds no directory at all, not only when
        // print_dir_rows would print nothing.
        for (const jr_node &c : root.children)
            any = any || c.is_dir;
        if (any)
            print_dir_rows(st, root, 0, o.levels);
        else
            printf("  (none)\n");
    }
    if (o.top > 0) {
        printf("\n%sLargest files%s\n", st.bold(), st.reset());
        if (top.empty())
            printf("  (none)\n");
        for (const jr_node &f : top)
            printf("  %s%s%s  %s\n", st.cyan(), pad_left(human(f.size), 10).c_str(), st.reset(),
                   fit_left(term_safe(f.name), WIDTH - 14).c_str());
    }
    if (o.exts > 0) {
        printf("\n%sExtensions%s\n", st.bold(), st.reset());
        if (exts.empty())
            printf("  (none)\n");
        // At most o.exts extensions are printed, each share taken of the root's total; the rest
        // are only counted on the dim line below.
        for (size_t i = 0; i < exts.size() && i < (size_t)o.exts; i++) {
            const jr_node &e = exts[i];
            printf("  %s %s%s%s  %12s %-5s  %5.1f%%\n", pad_right(fit_right(term_safe(e.name), 12), 12).c_str(),
                   st.cyan(), pad_left(human(e.size), 10).c_str(), st.reset(), grouped(e.files).c_str(),
                   e.files == 1 ? "file" : "files", 100.0 * share_of(e.size, root.size));
        }
        if (exts.size() > (size_t)o.exts)
            printf("  %s... and %zu more%s\n", st.dim(), exts.size() - (size_t)o.exts, st.reset());
    }
    return EXIT_OK;
}

const char *size_kind_name(int size_kind)
{
    return size_kind == DISK_SIZE_ON_DISK ? "on disk" : "apparent size";
}

std::string problems_phrase(const disk_problems &p)
{
    std::string out;
    // Joins the parts with ", ", none before the first.
    auto add = [&out](const std::string &part) { out += (out.empty() ? "" : ", ") + part; };
    if (p.unreadable_dirs)
        add(counted(p.unreadable_dirs, "directory", "directories") + " unreadable");
    if (p.stalled_dirs)
        add(counted(p.stalled_dirs, "directory", "directories") + " stalled (storage did not answer)");
    if (p.skipped_entries)
        add(counted(p.skipped_entries, "entry", "entries") + " left out");
    // Loops and pseudo file systems share one "not entered" ending, joined by " and " when both
    // are there.
    std::string not_entered;
    if (p.loop_dirs)
        not_entered = counted(p.loop_dirs, "directory loop", "directory loops");
    if (p.pseudo_fs_dirs)
        not_entered += (not_entered.empty() ? "" : " and ") +
                       counted(p.pseudo_fs_dirs, "pseudo file system", "pseudo file systems");
    if (!not_entered.empty())
        add(not_entered + " not entered");
    return out;
}

void warn_left_out(const disk_problems &p)
{
    std::string left_out = problems_phrase(p);
    if (!left_out.empty())
        fprintf(stderr, "qvdisk: warning: %s\n", left_out.c_str());
}

int scan_source(int id)
{
    disk_scan_options used{};
    used.struct_size = sizeof used;
    // Any failure to read the scan's options counts as a walk.
    return disk_scan_get_options(id, &used) == 0 && used.source == DISK_SOURCE_NTFS ? DISK_SOURCE_NTFS
                                                                                     : DISK_SOURCE_WALK;
}

std::string root_error_text(int code, int source)
{
#ifdef _WIN32
    // NTFS-specific meanings are checked before the general switch, since these codes mean
    // something else when a file table is read.
    if (source == DISK_SOURCE_NTFS && code == ERROR_UNRECOGNIZED_VOLUME)
        return "not an NTFS volume";
    if (source == DISK_SOURCE_NTFS && code == ERROR_FILE_CORRUPT)
        return "the volume's file table is damaged";
    switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND: return "no such file or directory";
    case ERROR_DIRECTORY: return "not a directory";
    case ERROR_ACCESS_DENIED: return "permission denied";
    case ERROR_TIMEOUT: return "the storage did not answer";
    default: return "error " + std::to_string(code);
    }
#else
    // On other systems an NTFS read reports a volume that is not NTFS as EINVAL; codes not named
    // here fall through to strerror.
    if (source == DISK_SOURCE_NTFS && code == EINVAL)
        return "not an NTFS volume";
#ifdef EUCLEAN
    if (source == DISK_SOURCE_NTFS && code == EUCLEAN)
        return "the volume's file table is damaged";
#endif
    if (source == DISK_SOURCE_NTFS && code == EISDIR)
        return "a directory, where the NTFS file table is read from an image or device";
    return code == ENOTDIR ? "not a directory" : code == ETIMEDOUT ? "the storage did not answer" : strerror(code);
#endif
}
