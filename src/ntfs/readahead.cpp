// A ring of pieces: the thread fills them in order and waits while all are
// full; the caller takes them in order, giving each back with the next call.
#include "readahead.h"

#include <cstdlib>

#include "platform.h"

namespace {
// Slots in the ring: the filler runs at most this many pieces ahead of the piece last given back.
constexpr int SLOTS = 3;
}

struct qv_readahead {
    qv_piece_reader read;
    void *ctx;
    uint64_t count;
    size_t piece, last;
    uint8_t *slot[SLOTS];
    qv_mutex lock;
    qv_cond cv;
    qv_thread thread;
    bool threaded;
    // Under lock: pieces read, pieces given back, the first failure, stop.
    uint64_t filled, freed;
    int rc;
    bool stop;
    uint64_t taken;  // the caller's: pieces handed out
};

static size_t length_of(const qv_readahead *ra, uint64_t i)
{
    // Only the final piece may be shorter; with count 1 the single piece has last bytes.
    return i + 1 == ra->count ? ra->last : ra->piece;
}

static int fill(void *arg)
{
    auto *ra = static_cast<qv_readahead *>(arg);
    for (uint64_t i = 0; i < ra->count; i++) {
        qv_mutex_lock(&ra->lock);
        // Piece i would reuse the slot of piece i - SLOTS, so the filler waits until that piece is
        // given back or a stop is asked.
        while (!ra->stop && i - ra->freed >= SLOTS)
            qv_cond_wait(&ra->cv, &ra->lock);
        bool stop = ra->stop;
        qv_mutex_unlock(&ra->lock);
        if (stop)
            break;
        // Read outside the lock, so the caller can take earlier pieces meanwhile.
        int rc = ra->read(ra->ctx, i, ra->slot[i % SLOTS], length_of(ra, i));
        qv_mutex_lock(&ra->lock);
        // A failure stops the ring; pieces already filled can still be taken.
        if (rc)
            ra->rc = rc, ra->stop = true;
        else
            ra->filled = i + 1;
        qv_cond_broadcast(&ra->cv);
        qv_mutex_unlock(&ra->lock);
        if (rc)
            break;
    }
    return 0;
}

qv_readahead *qv_readahead_start(qv_piece_reader read, void *ctx, uint64_t count, size_t piece, size_t last)
{
    auto *ra = static_cast<qv_readahead *>(calloc(1, sizeof(qv_readahead)));
    if (!ra)
        return nullptr;
    *ra = qv_readahead{read, ctx, count, piece, last, {}, {}, {}, {}, false, 0, 0, 0, false, 0};
    bool ok = true;
    for (uint8_t *&s : ra->slot)
        ok = ok && (s = static_cast<uint8_t *>(malloc(piece)));
    // A failed lock, condition or thread leaves threaded false, and pieces are read on demand in
    // qv_readahead_next.
    if (ok && qv_mutex_init(&ra->lock) == 0 && qv_cond_init(&ra->cv) == 0)
        ra->threaded = qv_thread_create(&ra->thread, fill, ra) == 0;
    // Only a failed slot allocation gives null.
    if (!ok) {
        qv_readahead_end(ra);
        return nullptr;
    }
    return ra;
}

uint8_t *qv_readahead_next(qv_readahead *ra, size_t *len, int *rc)
{
    uint64_t i = ra->taken;
    *rc = 0;
    if (i >= ra->count)
        return nullptr;
    uint8_t *buf = ra->slot[i % SLOTS];
    *len = length_of(ra, i);
    if (!ra->threaded) {
        *rc = ra->read(ra->ctx, i, buf, *len);
        // After a failure taken jumps to count, so every later call returns null with rc 0.
        ra->taken = *rc ? ra->count : i + 1;
        return *rc ? nullptr : buf;
    }
    qv_mutex_lock(&ra->lock);
    // Example: taking piece 5 sets freed to 5, letting the filler fill pieces up to 7; piece 8
    // would share the slot of piece 5, now handed out.
    ra->freed = i;  // the piece handed out before is given back
    qv_cond_broadcast(&ra->cv);
    while (ra->filled <= i && !ra->stop)
        qv_cond_wait(&ra->cv, &ra->lock);
    // Filled is checked before stop, so a piece read before a failure or stop is still handed out.
    bool got = ra->filled > i;
    *rc = got ? 0 : ra->rc;
    qv_mutex_unlock(&ra->lock);
    ra->taken = got ? i + 1 : ra->count;
    return got ? buf : nullptr;
}

void qv_readahead_end(qv_readahead *ra)
{
    if (!ra)
        return;
    if (ra->threaded) {
        qv_mutex_lock(&ra->lock);
        ra->stop = true;
        qv_cond_broadcast(&ra->cv);
        qv_mutex_unlock(&ra->lock);
        // Joined before the slots are freed, since the thread may still be writing into one.
        qv_thread_join(&ra->thread, nullptr);
    }
    qv_cond_destroy(&ra->cv);
    qv_mutex_destroy(&ra->lock);
    for (uint8_t *s : ra->slot)
        free(s);
    free(ra);
}
