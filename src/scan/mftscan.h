// A scan read from an NTFS volume's file table (disk_scan_options.source).
#pragma once

#include "tree.h"
#include "walker.h"

// Reads the tree below root from the file table of the volume the options
// name, when the options ask for it, or leave the choice to the library
// and the root is an NTFS image, device or (Windows) a directory on an
// NTFS volume the process may open. False, with nothing recorded, when
// the walk is to list the root instead. Problems and counts go into ctx
// as a walk's do; hard links are settled once it returns.
bool qv_mft_scan(qv_walk_ctx *ctx, qv_entry *root);
