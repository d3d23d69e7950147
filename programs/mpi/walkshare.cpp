#include "walkshare.h"

#include <chrono>
#include <cstdio>
#include <deque>
#include <list>
#include <mutex>
#include <random>
#include <thread>

#include "termtext.h"
#include "wire.h"

namespace {

enum tag { TAG_ASK = 1, TAG_WORK, TAG_NONE, TAG_TOKEN, TAG_STOP };

using clock_type = std::chrono::steady_clock;

// How long a walk runs before it is asked to offer directories to peers.
constexpr std::chrono::milliseconds MIN_WALK(20);

// The directories the running walk offered (hand_off, when asked with
// disk_scan_offer), which the rank's loop gives away or walks next.
struct work_queue {
    std::mutex m;
    std::deque<work_item> items;
    part *p = nullptr;
    int rank = 0;
    int running_depth = 0;  // of the running walk's root below the job's root
    int64_t next_ref = 0;
};

int take_over(void *ctx, const disk_hand_off *h)
{
    auto *q = static_cast<work_queue *>(ctx);
    std::lock_guard<std::mutex> hold(q->m);
    work_item it;
    it.path.assign(h->path, h->path_len);
    it.depth = q->running_depth + h->depth;
    it.chain.assign(h->chain, h->chain + h->chain_len);
    it.id = h->id;
    it.giver = q->rank;
    it.ref = q->next_ref++;
    q->p->handed.emplace_back();
    q->p->handed_paths.emplace(it.path, it.ref);
    q->items.push_back(std::move(it));
    return 1;
}

void put_items(wire_out &w, std::deque<work_item> &from, size_t n)
{
    w.put<uint32_t>((uint32_t)n);
    for (size_t i = 0; i < n; i++) {
        const work_item &it = from.front();
        w.text(it.path);
        w.put<int32_t>(it.depth);
        w.put<uint32_t>((uint32_t)it.chain.size());
        for (const disk_dir_id &d : it.chain) {
            w.put<uint64_t>(d.dev);
            w.put<uint64_t>(d.ino);
        }
        w.put<uint64_t>(it.id.dev);
        w.put<uint64_t>(it.id.ino);
        w.put<int32_t>(it.giver);
        w.put<int64_t>(it.ref);
        from.pop_front();
    }
}

bool get_items(wire_in &r, std::deque<work_item> &to)
{
    uint32_t n = r.get<uint32_t>();
    for (uint32_t i = 0; i < n && r.ok; i++) {
        work_item it;
        it.path = std::string(r.text());
        it.depth = r.get<int32_t>();
        uint32_t links = r.get<uint32_t>();
        for (uint32_t k = 0; k < links && r.ok; k++) {
            uint64_t dev = r.get<uint64_t>();
            it.chain.push_back({dev, r.get<uint64_t>()});
        }
        it.id.dev = r.get<uint64_t>();
        it.id.ino = r.get<uint64_t>();
        it.giver = r.get<int32_t>();
        it.ref = r.get<int64_t>();
        if (r.ok)
            to.push_back(std::move(it));
    }
    return r.ok && !r.more();
}

struct outgoing {
    MPI_Request req;
    std::string bytes;
};

struct rank_loop {
    MPI_Comm comm;
    int rank = 0, size = 1;
    const disk_scan_options *base;
    part *p;
    share_stats *stats;
    work_queue q;
    std::list<outgoing> sends;
    std::mt19937 rng;
    // The walk running here.
    int running = -1;
    work_item running_item;
    clock_type::time_point running_since{};
    // Asking peers for work.
    bool asking = false;
    int again = -1;  // the peer to ask next, when one said it is making work
    clock_type::time_point next_ask{};
    std::chrono::microseconds backoff{500};
    // Safra's termination detection: work messages sent less received,
    // black once work came in since the token last passed.
    int64_t count = 0;
    bool black = false;
    bool have_token = false, token_black = false;
    int64_t token_sum = 0;
    bool token_out = false;  // rank 0: a round is on its way
    bool stop = false;

    void send(int to, int tag, std::string bytes = {})
    {
        sends.push_back({MPI_REQUEST_NULL, std::move(bytes)});
        outgoing &o = sends.back();
        MPI_Isend(o.bytes.data(), (int)o.bytes.size(), MPI_BYTE, to, tag, comm, &o.req);
    }

    void reap_sends()
    {
        for (auto it = sends.begin(); it != sends.end();) {
            int done = 0;
            MPI_Test(&it->req, &done, MPI_STATUS_IGNORE);
            it = done ? sends.erase(it) : std::next(it);
        }
    }

    bool busy() const { return running >= 0; }

    void answer_ask(int from)
    {
        std::unique_lock<std::mutex> hold(q.m);
        size_t n = q.items.size();
        size_t give = stop ? 0 : busy() ? (n + 1) / 2 : n / 2;
        if (give == 0) {
            hold.unlock();
            // Busy: the walk offers its shallowest directories, enough for
            // every peer that may ask next to get some, and the peer asks
            // again soon.
            wire_out w;
            w.put<uint8_t>(busy() ? 1 : 0);
            send(from, TAG_NONE, std::move(w.bytes));
            // A walk is let run a while first: on a chain of single
            // directories each offer ends it, and every piece costs a walk.
            if (busy() && clock_type::now() - running_since >= MIN_WALK)
                disk_scan_offer(running, 2 * (size - 1));
            return;
        }
        wire_out w;
        put_items(w, q.items, give);  // the oldest: most likely the most below them
        hold.unlock();
        send(from, TAG_WORK, std::move(w.bytes));
        count++;
        stats->given += give;
    }

    void take_work(const std::string &bytes)
    {
        wire_in r(bytes);
        std::deque<work_item> got;
        if (!get_items(r, got)) {
            fprintf(stderr, "qvdisk: rank %d: a peer's work message does not read\n", rank);
            MPI_Abort(comm, 1);
        }
        count--;
        black = true;
        stats->taken += got.size();
        std::lock_guard<std::mutex> hold(q.m);
        for (work_item &it : got)
            q.items.push_back(std::move(it));
    }

    // Receives what has come; true when anything did.
    bool poll()
    {
        bool any = false;
        for (;;) {
            int flag = 0;
            MPI_Status st;
            MPI_Iprobe(MPI_ANY_SOURCE, MPI_ANY_TAG, comm, &flag, &st);
            if (!flag)
                return any;
            any = true;
            int n = 0;
            MPI_Get_count(&st, MPI_BYTE, &n);
            std::string bytes((size_t)n, '\0');
            MPI_Recv(bytes.data(), n, MPI_BYTE, st.MPI_SOURCE, st.MPI_TAG, comm, MPI_STATUS_IGNORE);
            switch (st.MPI_TAG) {
            case TAG_ASK: answer_ask(st.MPI_SOURCE); break;
            case TAG_WORK:
                asking = false;
                backoff = std::chrono::microseconds(500);
                take_work(bytes);
                break;
            case TAG_NONE: {
                asking = false;
                wire_in r(bytes);
                if (r.get<uint8_t>() != 0) {
                    again = st.MPI_SOURCE;  // it is making work to give
                    next_ask = clock_type::now() + std::chrono::microseconds(500);
                    break;
                }
                again = -1;
                next_ask = clock_type::now() + backoff;
                backoff = std::min(backoff * 2, std::chrono::microseconds(4000));
                break;
            }
            case TAG_TOKEN: {
                wire_in r(bytes);
                have_token = true;
                token_black = r.get<uint8_t>() != 0;
                token_sum = r.get<int64_t>();
                break;
            }
            case TAG_STOP: stop = true; break;
            default: break;
            }
        }
    }

    void pass_token(bool color, int64_t sum)
    {
        wire_out w;
        w.put<uint8_t>(color ? 1 : 0);
        w.put<int64_t>(sum);
        send((rank + 1) % size, TAG_TOKEN, std::move(w.bytes));
        have_token = false;
        black = false;
    }

    // Called while this rank is idle.
    void on_idle()
    {
        if (size == 1) {
            stop = true;
            return;
        }
        if (rank != 0) {
            if (have_token)
                pass_token(token_black || black, token_sum + count);
            return;
        }
        if (token_out && !have_token)
            return;
        if (token_out && !token_black && !black && token_sum + count == 0) {
            for (int r = 1; r < size; r++)
                send(r, TAG_STOP);
            stop = true;
            return;
        }
        token_out = true;
        pass_token(false, 0);
    }

    void ask()
    {
        std::uniform_int_distribution<int> pick(0, size - 2);
        int to = again;
        if (to < 0 && (to = pick(rng)) >= rank)
            to++;
        again = -1;
        send(to, TAG_ASK);
        asking = true;
    }

    void start_next()
    {
        {
            std::lock_guard<std::mutex> hold(q.m);
            running_item = std::move(q.items.back());
            q.items.pop_back();
            q.running_depth = running_item.depth;
        }
        disk_scan_options o = *base;
        if (o.max_depth > 0)
            o.max_depth -= running_item.depth;
        o.ancestors = running_item.chain.empty() ? nullptr : running_item.chain.data();
        o.ancestor_count = (int)running_item.chain.size();
        // A directory moved or linked into its place since is not walked.
        o.root_dev = running_item.id.dev;
        o.root_ino = running_item.id.ino;
        if (size > 1) {
            o.hand_off = take_over;
            o.hand_off_ctx = &q;
            // The job's root: every other rank is waiting for work.
            if (running_item.giver < 0)
                o.offers = 2 * (size - 1);
        }
        running = disk_scan_ex(running_item.path.c_str(), &o);
        running_since = clock_type::now();
        if (running < 0) {
            fprintf(stderr, "qvdisk: rank %d: cannot start a scan of '%s'\n", rank, term_safe(running_item.path).c_str());
            MPI_Abort(comm, 1);
        }
        stats->pieces++;
    }

    // Reads the running walk once it has ended; true when it had.
    bool finish_running()
    {
        int state = disk_scan_status(running);
        if (state == SCAN_IDLE || state == SCAN_RUNNING)
            return false;
        if (state != SCAN_DONE || !part_read(*p, running, running_item)) {
            // A piece lost would make every total wrong: the job ends here.
            fprintf(stderr, "qvdisk: rank %d: the scan of '%s' failed (state %d)\n", rank,
                    term_safe(running_item.path).c_str(), state);
            MPI_Abort(comm, 1);
        }
        disk_free(running);
        running = -1;
        const piece &pc = p->pieces.back();
        for (const part_entry &e : pc.entries)
            stats->dirs_listed += e.is_dir && (e.state == DISK_ENTRY_WHOLE || e.state == DISK_ENTRY_UNREADABLE);
        return true;
    }

    void run()
    {
        auto idle_since = clock_type::now();
        bool was_idle = false;
        while (!stop) {
            bool moved = poll();
            if (busy())
                moved |= finish_running();
            bool queued;
            {
                std::lock_guard<std::mutex> hold(q.m);
                queued = !q.items.empty();
            }
            if (!busy() && queued && !stop) {
                start_next();
                moved = true;
            }
            bool idle = !busy() && !queued;
            if (idle != was_idle) {
                auto now = clock_type::now();
                if (was_idle)
                    stats->idle_seconds += std::chrono::duration<double>(now - idle_since).count();
                idle_since = now;
                was_idle = idle;
            }
            if (idle) {
                on_idle();
                if (!stop && size > 1 && !asking && clock_type::now() >= next_ask)
                    ask();
            }
            reap_sends();
            if (!moved)
                std::this_thread::sleep_for(std::chrono::microseconds(busy() ? 500 : 200));
        }
        drain();
    }

    // After the stop: every question asked is answered, and answered ones
    // are received, before any rank goes on; then nothing is in flight.
    void drain()
    {
        while (asking) {
            if (!poll())
                std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        MPI_Request all;
        MPI_Ibarrier(comm, &all);
        for (int done = 0; !done;) {
            MPI_Test(&all, &done, MPI_STATUS_IGNORE);
            if (!poll() && !done)
                std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        for (outgoing &o : sends)
            MPI_Wait(&o.req, MPI_STATUS_IGNORE);
        sends.clear();
    }
};

}  // namespace

void share_walk(MPI_Comm comm, const char *root, const disk_scan_options &opts, part *p, share_stats *stats)
{
    rank_loop l;
    l.comm = comm;
    MPI_Comm_rank(comm, &l.rank);
    MPI_Comm_size(comm, &l.size);
    l.base = &opts;
    l.p = p;
    l.stats = stats;
    l.q.p = p;
    l.q.rank = l.rank;
    l.rng.seed((unsigned)l.rank * 7919u + 17u);
    if (l.rank == 0) {
        work_item it;
        it.path = root;
        l.q.items.push_back(std::move(it));
    }
    auto started = clock_type::now();
    l.run();
    stats->seconds = std::chrono::duration<double>(clock_type::now() - started).count();
}
