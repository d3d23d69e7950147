// A scan read from an NTFS volume's file table (disk_scan_options.source).
#pragma once

#include "tree.h"
#include "walker.h"

// Reads the tree below root from the file table of the volume the options
// name, when the options ask for it, or leave the choice to the library
// and the root is (Windows) a directory on an NTFS volume the process may
// open. False, with nothing recorded, when the walk is to list the root
// instead. Problems and counts go into ctx as a walk's do; hard links are
// settled once it returns. after_walk: the walk, left the choice, found no
// directory at the root (its root error says so); the root is read as an
// NTFS image or device when it is one, the walk's root error cleared, and
// false leaves that error as it was.
bool qv_mft_scan(qv_walk_ctx *ctx, qv_entry *root, bool after_walk);
