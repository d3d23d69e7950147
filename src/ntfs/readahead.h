// Pieces of a stream read ahead on a thread of its own, in order, while the
// caller works on the ones read before: reading and parsing a file table
// then take the time of the slower of the two, not of both.
#pragma once

#include <cstddef>
#include <cstdint>

// Reads piece index (len bytes) into buf: 0, or an error code of the
// caller's own, which ends the stream.
typedef int (*qv_piece_reader)(void *ctx, uint64_t index, uint8_t *buf, size_t len);

struct qv_readahead;

// Starts reading pieces 0 .. count-1, each of piece bytes but the last,
// which has last bytes. Null when memory runs out; without a thread, the
// pieces are read as they are asked for.
qv_readahead *qv_readahead_start(qv_piece_reader read, void *ctx, uint64_t count, size_t piece, size_t last);
// The next piece, the caller's to change until the next call; null once
// all are taken or a read failed (*rc then holds its code, else 0).
uint8_t *qv_readahead_next(qv_readahead *ra, size_t *len, int *rc);
// Stops reading, waits for the thread and frees everything.
void qv_readahead_end(qv_readahead *ra);
