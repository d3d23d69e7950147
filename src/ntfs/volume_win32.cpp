// Volumes and image files read with ReadFile at offsets. A volume handle
// reads whole sectors only: a read that does not start and end on a 4 KiB
// boundary goes through an aligned buffer of its own.
#include "volume.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <cstdlib>
#include <cstring>
#include <cwchar>

namespace {

constexpr uint64_t ALIGN = 4096;

wchar_t *wide(const char *s)
{
    int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, s, -1, nullptr, 0);
    wchar_t *w = n > 0 ? static_cast<wchar_t *>(malloc((size_t)n * sizeof(wchar_t))) : nullptr;
    if (w && MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, s, -1, w, n) <= 0) {
        free(w);
        w = nullptr;
    }
    return w;
}

char *narrow(const wchar_t *w)
{
    int n = WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, w, -1, nullptr, 0, nullptr, nullptr);
    char *s = n > 0 ? static_cast<char *>(malloc((size_t)n)) : nullptr;
    if (s && WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, w, -1, s, n, nullptr, nullptr) <= 0) {
        free(s);
        s = nullptr;
    }
    return s;
}

}  // namespace

struct qv_volume {
    HANDLE h;
};

static int read_exact(HANDLE h, uint64_t off, char *p, size_t len)
{
    while (len > 0) {
        OVERLAPPED ov{};
        ov.Offset = (DWORD)off;
        ov.OffsetHigh = (DWORD)(off >> 32);
        DWORD want = len > (1u << 30) ? (1u << 30) : (DWORD)len, got = 0;
        if (!ReadFile(h, p, want, &got, &ov))
            return (int)GetLastError();
        if (got == 0)
            return ERROR_HANDLE_EOF;
        p += got, off += got, len -= got;
    }
    return 0;
}

static int read_at(void *ctx, uint64_t off, void *buf, size_t len)
{
    HANDLE h = static_cast<qv_volume *>(ctx)->h;
    if ((off % ALIGN) == 0 && (len % ALIGN) == 0)
        return read_exact(h, off, static_cast<char *>(buf), len);
    uint64_t start = off - off % ALIGN;
    uint64_t end = (off + len + ALIGN - 1) / ALIGN * ALIGN;
    char *tmp = static_cast<char *>(VirtualAlloc(nullptr, (SIZE_T)(end - start), MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
    if (!tmp)
        return ERROR_NOT_ENOUGH_MEMORY;
    // The last sector may lie past the end of an image that is not a whole
    // number of them: what was read is enough when it covers the request.
    OVERLAPPED ov{};
    ov.Offset = (DWORD)start;
    ov.OffsetHigh = (DWORD)(start >> 32);
    DWORD got = 0;
    int rc = 0;
    if (!ReadFile(h, tmp, (DWORD)(end - start), &got, &ov))
        rc = (int)GetLastError();
    else if (got < off + len - start)
        rc = ERROR_HANDLE_EOF;
    else
        memcpy(buf, tmp + (off - start), len);
    VirtualFree(tmp, 0, MEM_RELEASE);
    return rc;
}

qv_volume *qv_volume_open(const char *path, int *err)
{
    wchar_t *w = wide(path);
    if (!w) {
        *err = ERROR_INVALID_NAME;
        return nullptr;
    }
    // A directory holds no volume (opening it would only be refused).
    DWORD a = GetFileAttributesW(w);
    if (a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY)) {
        free(w);
        *err = QV_ERR_NOT_NTFS;
        return nullptr;
    }
    HANDLE h = CreateFileW(w, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    free(w);
    if (h == INVALID_HANDLE_VALUE) {
        *err = (int)GetLastError();
        return nullptr;
    }
    // A file too short for a boot sector (a volume's size is not asked).
    LARGE_INTEGER size;
    if (GetFileSizeEx(h, &size) && size.QuadPart < QV_VOLUME_MIN_BYTES) {
        CloseHandle(h);
        *err = QV_ERR_NOT_NTFS;
        return nullptr;
    }
    auto *v = static_cast<qv_volume *>(malloc(sizeof(qv_volume)));
    if (!v) {
        CloseHandle(h);
        *err = ERROR_NOT_ENOUGH_MEMORY;
        return nullptr;
    }
    v->h = h;
    return v;
}

qv_byte_source qv_volume_source(qv_volume *v)
{
    return {v, read_at};
}

void qv_volume_close(qv_volume *v)
{
    if (v) {
        CloseHandle(v->h);
        free(v);
    }
}

bool qv_volume_is_image(const char *path)
{
    wchar_t *w = wide(path);
    if (!w)
        return false;
    WIN32_FILE_ATTRIBUTE_DATA a;
    bool got = GetFileAttributesExW(w, GetFileExInfoStandard, &a);
    free(w);
    return got && !(a.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) &&
           (((uint64_t)a.nFileSizeHigh << 32) | a.nFileSizeLow) >= QV_VOLUME_MIN_BYTES;
}

// The name of the file system a volume's root directory lies on, asked of
// the directory's handle: nothing is read of the volume itself.
static bool file_system_of(const wchar_t *root, wchar_t *fs, DWORD n)
{
    HANDLE h = CreateFileW(root, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return false;
    bool ok = GetVolumeInformationByHandleW(h, nullptr, 0, nullptr, nullptr, nullptr, fs, n);
    CloseHandle(h);
    return ok;
}

bool qv_volume_of(const char *dir, char **device, char **below)
{
    *device = *below = nullptr;
    wchar_t *w = wide(dir);
    wchar_t full[MAX_PATH], root[MAX_PATH], fs[MAX_PATH + 1], dev[MAX_PATH];
    bool ok = w && GetFullPathNameW(w, MAX_PATH, full, nullptr) - 1u < MAX_PATH - 1u &&
              GetVolumePathNameW(full, root, MAX_PATH) && GetDriveTypeW(root) == DRIVE_FIXED &&
              file_system_of(root, fs, MAX_PATH + 1) && wcscmp(fs, L"NTFS") == 0;
    free(w);
    if (!ok)
        return false;
    size_t rl = wcslen(root);
    if (_wcsnicmp(full, root, rl) != 0 && !(wcslen(full) + 1 == rl && _wcsnicmp(full, root, rl - 1) == 0))
        return false;
    // A drive letter's device is \\.\X:; a volume mounted on a folder is
    // opened by its name, without the trailing backslash.
    if (rl == 3 && root[1] == L':') {
        wcscpy(dev, L"\\\\.\\X:");
        dev[4] = root[0];
    } else if (GetVolumeNameForVolumeMountPointW(root, dev, MAX_PATH) && wcslen(dev) > 1) {
        dev[wcslen(dev) - 1] = L'\0';
    } else {
        return false;
    }
    const wchar_t *rest = wcslen(full) >= rl ? full + rl : L"";
    *device = narrow(dev);
    *below = narrow(rest);
    if (!*device || !*below) {
        free(*device);
        free(*below);
        *device = *below = nullptr;
        return false;
    }
    for (char *p = *below; *p; p++)
        if (*p == '\\')
            *p = '/';
    return true;
}
