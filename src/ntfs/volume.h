// A volume's bytes read for the file table: an image file or a block device
// (Linux), a volume or an image file (Windows), opened read-only and shared
// with whoever else has it open.
#pragma once

#include <cstdint>

#include "mft.h"

// Error codes a scan of the file table gives as root_error, besides the
// system's own: the path holds no NTFS volume, or its file table cannot be
// read as one (a damaged image).
#ifdef _WIN32
#define QV_ERR_NOT_NTFS 1005  // ERROR_UNRECOGNIZED_VOLUME
#define QV_ERR_CORRUPT 1392   // ERROR_FILE_CORRUPT
#define QV_ERR_NOT_FOUND 3    // ERROR_PATH_NOT_FOUND
#else
#include <cerrno>
#define QV_ERR_NOT_NTFS EINVAL
// A damaged table is told apart from a failing read (EIO) where the system
// has a code for it, as Linux's own file systems do.
#ifdef EUCLEAN
#define QV_ERR_CORRUPT EUCLEAN
#else
#define QV_ERR_CORRUPT EIO
#endif
#define QV_ERR_NOT_FOUND ENOENT
#endif

struct qv_volume;

// Opens path for reading; null with *err set (the system's code; on Linux
// EISDIR for a directory, ENOTBLK for anything but a file or block device).
qv_volume *qv_volume_open(const char *path, int *err);
qv_byte_source qv_volume_source(qv_volume *v);
void qv_volume_close(qv_volume *v);

// What a volume holds at the least: its boot sector.
#define QV_VOLUME_MIN_BYTES 512

// Whether path is a block device or a file of a boot sector or more, which
// a walk cannot list but may hold a volume.
bool qv_volume_is_image(const char *path);

// The volume a directory lies on, for reading its table: the device to open
// (\\.\C: and the like) and the directory's path below the volume's root
// ("" for the root itself, names joined by '/'), both malloc'd. False where
// the directory is not on a local NTFS volume, or where this system has no
// such devices (Linux).
bool qv_volume_of(const char *dir, char **device, char **below);
