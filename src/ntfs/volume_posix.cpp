// Images and block devices read with pread.
#include "volume.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

// Owns the descriptor from qv_volume_open until qv_volume_close closes it.
struct qv_volume {
    int fd;
};

// Fills all len bytes and returns 0, or returns a nonzero code: errno from pread, or EIO.
static int read_at(void *ctx, uint64_t off, void *buf, size_t len)
{
    int fd = static_cast<qv_volume *>(ctx)->fd;
    auto *p = static_cast<char *>(buf);
    // off_t is signed, so a request whose end would pass INT64_MAX is refused before any read.
    if (off > (uint64_t)INT64_MAX - len)
        return EIO;
    // pread may return fewer bytes than asked, so the loop resumes after the last byte read; EINTR
    // retries the same read.
    while (len > 0) {
        ssize_t n = pread(fd, p, len, (off_t)off);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return errno;
        if (n == 0)
            return EIO;  // past the end: the volume is shorter than it says
        p += n, off += (uint64_t)n, len -= (size_t)n;
    }
    return 0;
}

qv_volume *qv_volume_open(const char *path, int *err)
{
    int fd;
    do
        fd = open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        *err = errno;
        return nullptr;
    }
    struct stat st;
    if (fstat(fd, &st) != 0) {
        *err = errno;
        close(fd);
        return nullptr;
    }
    // Only regular files and block devices can hold a volume; a directory gets EISDIR, anything
    // else ENOTBLK.
    if (!(S_ISREG(st.st_mode) || S_ISBLK(st.st_mode))) {
        *err = S_ISDIR(st.st_mode) ? EISDIR : ENOTBLK;
        close(fd);
        return nullptr;
    }
    // Only regular files are measured against the 512-byte minimum here.
    if (S_ISREG(st.st_mode) && st.st_size < QV_VOLUME_MIN_BYTES) {
        *err = QV_ERR_NOT_NTFS;
        close(fd);
        return nullptr;
    }
    auto *v = static_cast<qv_volume *>(malloc(sizeof(qv_volume)));
    if (!v) {
        *err = ENOMEM;
        close(fd);
        return nullptr;
    }
    v->fd = fd;
    return v;
}

// The source's context is v itself, so v must stay open for as long as the source is used.
qv_byte_source qv_volume_source(qv_volume *v)
{
    return {v, read_at};
}

// Null is accepted, so a caller may close without checking first.
void qv_volume_close(qv_volume *v)
{
    if (v) {
        close(v->fd);
        free(v);
    }
}

bool qv_volume_is_image(const char *path)
{
    struct stat st;
    return stat(path, &st) == 0 && ((S_ISREG(st.st_mode) && st.st_size >= QV_VOLUME_MIN_BYTES) || S_ISBLK(st.st_mode));
}

// This system has no such devices, so no volume is ever found and the outputs are left untouched.
bool qv_volume_of(const char *, char **, char **)
{
    return false;
}
