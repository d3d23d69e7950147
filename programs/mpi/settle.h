// What the ranks settle together once the walk has ended: which name of a
// hard-linked file counts its size, and every directory's totals.
#pragma once

#include <mpi.h>

#include <string>
#include <vector>

#include "part.h"

// Sends out[r] to rank r and returns what each rank sent here (every rank
// calls it). More than 2 GiB in one exchange ends the job (MPI_Abort).
void check_counts(MPI_Comm comm, uint64_t total);
std::vector<std::string> all_to_all(MPI_Comm comm, const std::vector<std::string> &out);

// Hard links counted once (size_kind as the scan's): the files whose
// identity the scans kept are grouped by (dev, ino) on the rank that owns
// the pair; the name whose path sorts first keeps the size, the others
// count 0, and each learns how many names the job met.
void settle_links(MPI_Comm comm, part &p, int size_kind);

// Every piece's totals, and those of the directories handed on, from the
// deepest pieces up to the job's root. False (on every rank) when the
// pieces do not make one tree.
bool settle_totals(MPI_Comm comm, part &p);
