// The job's documents, put together on rank 0 from every rank's part: the
// result down to a number of levels (or whole), the largest files and the
// extension totals, written as the library writes them. Entries of equal
// size are ordered by name (files: by path), so that the documents do not
// depend on which rank listed what.
#pragma once

#include <mpi.h>

#include <string>

#include "part.h"

struct job_answers {
    std::string tree, top, ext;  // on rank 0
};

// Every rank calls it. levels: entries written below the root (0: all);
// top: files in the largest-files document.
void gather_answers(MPI_Comm comm, const part &p, int levels, int top, double scan_time_ms, job_answers *out);
