// The text report of a finished scan: totals, largest directories, largest
// files and extensions, within 80 columns.
#pragma once

#include <string>

#include "settings.h"
#include "quorvel_disk.h"

struct style {
    bool color = false;
    bool unicode = false;
    const char *bold() const { return color ? "\033[1m" : ""; }
    const char *dim() const { return color ? "\033[2m" : ""; }
    const char *cyan() const { return color ? "\033[36m" : ""; }
    const char *green() const { return color ? "\033[32m" : ""; }
    const char *reset() const { return color ? "\033[0m" : ""; }
};

// Prints the report of scan id (SCAN_DONE) on stdout; EXIT_OK, or
// EXIT_SCAN_FAILED when the library gave no tree.
int print_report(const options &o, int id, const style &st);

// The documents a report is made of, from the library or put together
// otherwise (a scan walked by many MPI ranks): the result (read down to
// --levels), the largest files and the extensions; null top or exts print
// none.
struct report_docs {
    const char *tree = nullptr;
    const char *top = nullptr;
    const char *exts = nullptr;
    int size_kind = DISK_SIZE_ON_DISK;
    int source = DISK_SOURCE_WALK;  // what the scan read: the totals line says so
};
// The report of those documents, without what only a scan can tell
// (--extended's times and owners).
int print_report_docs(const options &o, const report_docs &d, const style &st);

// What the sizes of a scan are, for its totals line: "on disk" or
// "apparent size" (DISK_SIZE_ON_DISK, DISK_SIZE_APPARENT).
const char *size_kind_name(int size_kind);

// What a finished scan left out, in one phrase for a warning line:
// "2 directories unreadable, 1 directory stalled (storage did not answer),
// 1 entry left out, 1 directory loop and 3 pseudo file systems not entered",
// naming only the counts that are not 0; short enough that the usual cases
// fit 80 columns with "qvdisk: warning: ". Empty when nothing was left out.
std::string problems_phrase(const disk_problems &p);
// That phrase as one "qvdisk: warning:" line on stderr, when there is one.
void warn_left_out(const disk_problems &p);

// Why the root could not be opened, from the code the library reports
// (disk_problems.root_error): "not a directory", "the storage did not
// answer", ...; source: the one the scan used (disk_scan_get_options), as
// an NTFS file table read fails in its own ways.
std::string root_error_text(int code, int source = DISK_SOURCE_WALK);
// How scan id was read once it ended: DISK_SOURCE_WALK or DISK_SOURCE_NTFS.
int scan_source(int id);
