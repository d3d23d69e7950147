// qvdisk --mpi: one scan walked by every rank of an MPI job (mpirun -np N
// qvdisk --mpi PATH ...). Each rank walks its share with the library
// (walkshare.h); the ranks then settle hard links and totals together
// (settle.h), rank 0 writes the report or the document asked for
// (answers.h), and with --table DIR each rank writes its own part of the
// flat table, DIR/part-RANK.csv, which readers of CSV take as one table.
#pragma once

#include "quorvel_disk.h"
#include "report.h"
#include "settings.h"

// Runs this rank's part of the job; the exit status, the same on every rank.
int run_mpi(const options &o, const disk_scan_options &so, const style &st);
