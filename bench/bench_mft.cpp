// NTFS file table benchmark: a scan read from an image's file table, timed
// beside the floor it cannot beat (the table's bytes read once, in the same
// pieces, nothing parsed) and beside a walk of the same files on a local
// file system, all warm and in this one process, runs interleaved.
//
//   bench_mft IMAGE [DIR] [--runs N]
//
// DIR: the same files on another file system (cp -a from the mounted
// image), walked as disk_scan walks it.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "host_options.h"
#include "quorvel_disk.h"
#include "record.h"
#include "scanner.h"
#include "volume.h"

namespace {

double now_ms()
{
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// The table's bytes read once through its runs, in the reader's 512 KiB
// pieces; the bytes read, or 0 when the image is not NTFS.
uint64_t read_table(const char *image)
{
    int err = 0;
    qv_volume *v = qv_volume_open(image, &err);
    if (!v)
        return 0;
    qv_byte_source src = qv_volume_source(v);
    uint8_t boot[512];
    qv_ntfs_volume vol;
    std::vector<uint8_t> rec;
    qv_ntfs_record *zero = new qv_ntfs_record;
    qv_vec<qv_ntfs_run> runs;
    uint64_t total = 0;
    if (src.read(src.ctx, 0, boot, sizeof boot) == 0 && qv_ntfs_read_boot(boot, sizeof boot, &vol)) {
        rec.resize(vol.record_size);
        if (src.read(src.ctx, vol.mft_lcn * vol.cluster_size, rec.data(), rec.size()) == 0 &&
            qv_ntfs_parse_record(rec.data(), vol.record_size, zero) == QV_NTFS_OK && zero->runs &&
            qv_ntfs_decode_runs(zero->runs, zero->runs_len, 0, vol.clusters, &runs)) {
            uint64_t left = zero->size;
            // As the reader holds its pieces: malloc'd, not cleared.
            const size_t piece = 512u << 10;
            uint8_t *buf = static_cast<uint8_t *>(malloc(piece));
            for (const qv_ntfs_run &r : runs) {
                uint64_t off = r.lcn * vol.cluster_size, len = std::min(left, r.len * vol.cluster_size);
                for (uint64_t done = 0; buf && done < len;) {
                    size_t n = (size_t)std::min<uint64_t>(piece, len - done);
                    if (src.read(src.ctx, off + done, buf, n) != 0)
                        break;
                    done += n;
                }
                left -= len;
                total += len;
            }
            free(buf);
        }
    }
    delete zero;
    qv_volume_close(v);
    return total;
}

// One whole scan on this thread; its entries, or 0 when it failed.
uint64_t scan(const char *path, int source)
{
    disk_scan_options o{};
    o.struct_size = sizeof o;
    o.size_kind = DISK_SIZE_ON_DISK;
    o.hard_links_once = 1;
    o.source = source;
    qv_options opts;
    if (qv_options_from_host(&opts, path, &o) != 0)
        return 0;
    qv_scan_result *r = qv_scanner_scan(&opts, nullptr);
    uint64_t n = r && r->root ? r->total_files + r->total_dirs : 0;
    qv_scan_result_free(r);
    return n;
}

struct Series {
    const char *name;
    std::vector<double> ms;
    void print(double floor_median) const
    {
        std::vector<double> s = ms;
        std::sort(s.begin(), s.end());
        double med = s[s.size() / 2];
        printf("  %-34s min %8.1f ms   median %8.1f ms   max %8.1f ms", name, s.front(), med, s.back());
        if (floor_median > 0)
            printf("   %.2fx the table read", med / floor_median);
        printf("\n");
    }
    double median() const
    {
        std::vector<double> s = ms;
        std::sort(s.begin(), s.end());
        return s[s.size() / 2];
    }
};

}  // namespace

int main(int argc, char **argv)
{
    const char *image = nullptr, *dir = nullptr;
    int runs = 11;
    for (int i = 1; i < argc; i++) {
        if (!strcmp(argv[i], "--runs") && i + 1 < argc)
            runs = atoi(argv[++i]);
        else if (!image)
            image = argv[i];
        else
            dir = argv[i];
    }
    if (!image || runs < 1) {
        fprintf(stderr, "usage: bench_mft IMAGE [DIR] [--runs N]\n");
        return 2;
    }
    disk_scan_status(0);  // the library set up before the first timing
    uint64_t bytes = read_table(image), entries = scan(image, DISK_SOURCE_NTFS);
    uint64_t walked = dir ? scan(dir, DISK_SOURCE_WALK) : 0;
    if (!bytes || !entries || (dir && !walked)) {
        fprintf(stderr, "bench_mft: %s is not an NTFS image it can read%s\n", image, dir ? ", or DIR not walkable" : "");
        return 1;
    }
    Series read{"the table's bytes read once", {}}, mft{"scan from the file table", {}}, walk{"walk of DIR", {}};
    for (int i = 0; i < runs; i++) {
        double t = now_ms();
        read_table(image);
        read.ms.push_back(now_ms() - t);
        t = now_ms();
        scan(image, DISK_SOURCE_NTFS);
        mft.ms.push_back(now_ms() - t);
        if (dir) {
            t = now_ms();
            scan(dir, DISK_SOURCE_WALK);
            walk.ms.push_back(now_ms() - t);
        }
    }
    printf("%s: file table %.1f MiB, %llu entries scanned; %d runs, warm\n", image, bytes / 1048576.0,
           (unsigned long long)entries, runs);
    read.print(0);
    mft.print(read.median());
    if (dir) {
        printf("%s: %llu entries walked\n", dir, (unsigned long long)walked);
        walk.print(read.median());
        printf("  the file table scan takes %.2fx the walk's time\n", mft.median() / walk.median());
    }
    return 0;
}
