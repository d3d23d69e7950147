/*
 * Writes a finished scan as a flat table: write_table gathers the host name, the root as given,
 * the current time and the scan's options as JSON into a table_scan, then opens a sink by the
 * file's extension with table_open and feeds the scan's entries into it with scan_feed. The sink
 * is opened before any entry is fed, and a failure at either step prints one message on standard
 * error and returns EXIT_SCAN_FAILED.
 */
#include "tablerun.h"

#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

#include "quorvel_disk.h"
#include "saved.h"
#include "scanfeed.h"
#include "settings.h"
#include "table.h"
#include "termtext.h"

namespace {

// Empty when the system cannot give the name.
std::string host_name()
{
#ifdef _WIN32
    char name[MAX_COMPUTERNAME_LENGTH + 1];
    // n goes in as the buffer's capacity and comes back as the length written, without the
    // terminator.
    DWORD n = sizeof name;
    return GetComputerNameA(name, &n) ? std::string(name, n) : std::string();
#else
    char name[256] = {0};
    // The zeroed buffer and the byte held back keep the last byte a terminator, even when the name
    // is cut short.
    return gethostname(name, sizeof name - 1) == 0 ? std::string(name) : std::string();
#endif
}

// What the scan counted and how it walked, as the scans table keeps it.
std::string options_json(int id)
{
    disk_scan_options o{};
    o.struct_size = sizeof o;
    // An unknown id gives an empty object, so the scans row still has options text.
    if (disk_scan_get_options(id, &o) != 0)
        return "{}";
    std::string j = "{\"size_kind\":";
    j += o.size_kind == DISK_SIZE_APPARENT ? "\"apparent\"" : "\"disk\"";
    j += ",\"hard_links_once\":" + std::string(o.hard_links_once ? "true" : "false");
    j += ",\"one_file_system\":" + std::string(o.one_file_system ? "true" : "false");
    j += ",\"exclude_caches\":" + std::string(o.exclude_caches ? "true" : "false");
    j += ",\"follow_links\":" + std::string(o.follow_links ? "true" : "false");
    // A depth of zero or less is recorded as 0.
    j += ",\"max_depth\":" + std::to_string(o.max_depth > 0 ? o.max_depth : 0);
    j += ",\"excludes\":[";
    for (int i = 0; i < o.exclude_count; i++)
        j += (i ? "," : "") + sv_quote_bytes(o.excludes[i]);
    return j + "]}";
}

}  // namespace

int write_table(const char *file, int id, const char *root)
{
    table_scan scan;
    scan.host = host_name();
    scan.root = root;
    scan.time = (int64_t)time(nullptr);
    scan.options = options_json(id);
    std::string why;
    std::unique_ptr<doc_sink> sink = table_open(file, scan, &why);
    if (sink && scan_feed(id, *sink, &why))
        return EXIT_OK;
    fprintf(stderr, "qvdisk: cannot write the table to '%s': %s\n", term_safe(file).c_str(), why.c_str());
    return EXIT_SCAN_FAILED;
}
