// The walk of one scan by many MPI ranks. Each rank walks with the
// library's walker, one piece at a time; directories move between ranks by
// work stealing: a rank without work asks a peer chosen at random, and a
// rank with work to spare gives the oldest half of the directories it has
// queued. A rank with nothing queued when asked has its running walk offer
// its shallowest directories to its queue (disk_scan_offer), for the next
// thief. The walk ends when every rank is idle and no work is
// on its way, which a token passed around the ring of ranks detects
// (Safra's algorithm): no rank stands in the middle of the exchanges.
#pragma once

#include <mpi.h>

#include "part.h"
#include "quorvel_disk.h"

struct share_stats {
    uint64_t pieces = 0;     // scans this rank ran
    uint64_t dirs_listed = 0;  // directories it listed
    uint64_t given = 0, taken = 0;  // directories handed to and taken from peers
    double seconds = 0;      // the walk's wall time
    double idle_seconds = 0; // of it, with nothing to walk
};

// Walks root (on rank 0; the others start idle) with opts, every rank
// into its own part. opts' hand_off, ancestors and root identity are the
// walk's own. A scan that cannot be started or fails ends the job
// (MPI_Abort), said on stderr: a piece lost would make every total wrong.
void share_walk(MPI_Comm comm, const char *root, const disk_scan_options &opts, part *p, share_stats *stats);
