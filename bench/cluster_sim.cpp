// Cluster walk simulator: how long one scan walked by many hosts (the MPI
// ranks of `qvdisk --mpi`) takes on a tree too large to build, against one
// metadata service (a Lustre MDS, an NFS server) that every request goes to.
//
//   cluster_sim [options]
//
// Tree. Never built: a directory is its key, its depth and its budget (the
// entries below it); listing it draws, from a generator seeded by its key,
// its files (log-normal, median --files-median, spread --files-sigma), its
// subdirectories (log-normal, median --subdirs-median, spread
// --subdirs-sigma, at least one while budget is left) and how its budget is
// split between them (log-normal weights, spread --split-sigma: one
// subdirectory often holds most of the tree below, as in real trees), each
// getting at least --least (16) entries. A directory whose drawn files
// leave less than that takes its whole budget as files and has no
// subdirectories. The root's budget is --entries (default 10^9), so the
// tree holds exactly that many entries whatever the seed (--seed), and it
// is the same tree for every row of the table. The defaults give 19
// entries a directory, 64% of directories without subdirectories, mean
// depth 13 (--survey shows the shape). Memory holds only the directories
// listed and not yet taken.
//
// Cost, in requests to the service (as sched_sim's --cost slow counts round
// trips): opening and reading a directory --open (3), listing --list (0.01)
// per entry, a stat --stat (2) per entry. Listing a directory is one job;
// its stats are jobs of at most --chunk (256) entries that any worker of the
// same host takes, before it takes another directory.
//
// Hosts. --hosts N hosts of --cores C cores, each core keeping --inflight k
// requests in flight: C*k workers a host, one request in flight each. A
// host keeps one queue of directories: its workers take the newest (depth
// first), and a thief takes the oldest half (rounded up). A host with an idle
// worker and nothing queued asks a random peer; the request and the answer
// each take --msg (50 us), the victim answering at once; an answer with
// nothing makes the host ask another peer at once. The walk ends when no
// work is left anywhere, plus a detection wave of 2*ceil(log2 N) messages.
//
// Service. Every request takes --latency L (default 1 ms; a list: 1,0.2);
// the service answers at most --capacity R requests per second (0: no
// ceiling) and those beyond it queue. With A requests in flight, each takes
// max(L, A/R): the asymptotes of a closed queue, optimistic near A = R*L.
// Between events A is constant, so all workers advance at the same rate of
// requests per second and a job ends at a fixed count of a shared clock.
// Processor time, bandwidth and the size of steal messages are not counted.
//
// Every option taking a value in the table (--hosts --cores --inflight
// --latency --capacity) takes a comma-separated list; the table has a row
// per combination. --survey prints the tree's shape and no table.
#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <iterator>
#include <numbers>
#include <queue>
#include <string>
#include <vector>

namespace {

uint64_t mix(uint64_t x)
{
    x += 0x9e3779b97f4a7c15ULL;
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
    return x ^ (x >> 31);
}

struct Rng {
    uint64_t state;
    uint64_t next() { return mix(state++); }
    double uniform() { return double((next() >> 11) + 1) * 0x1p-53; }  // (0, 1]
    double normal() { return std::sqrt(-2 * std::log(uniform())) * std::cos(2 * std::numbers::pi * uniform()); }
};

struct TreeModel {
    uint64_t entries = 1000000000;
    uint64_t seed = 1;
    double files_median = 10, files_sigma = 1.8;
    double subdirs_median = 5, subdirs_sigma = 1.1;
    double split_sigma = 1.0;
    uint64_t least_budget = 16;
};

struct Dir {
    uint64_t budget;  // entries below this directory
    uint64_t key;
    uint32_t depth;
};

struct Layout {
    uint64_t files;
    uint64_t subdirs;
};

uint64_t lognormal(Rng &r, double median, double sigma)
{
    double x = median * std::exp(sigma * r.normal());
    return x >= 1e15 ? uint64_t(1e15) : uint64_t(std::llround(x));
}

// What listing d finds; with kids, its subdirectories appended to *kids.
Layout layout(const TreeModel &m, const Dir &d, std::vector<Dir> *kids)
{
    Rng r{d.key};
    uint64_t files = lognormal(r, m.files_median, m.files_sigma);
    uint64_t least = m.least_budget + 1;  // a subdirectory's entry and its budget
    if (files >= d.budget || d.budget - files < least)
        return {d.budget, 0};
    uint64_t subdirs = std::clamp<uint64_t>(lognormal(r, m.subdirs_median, m.subdirs_sigma), 1,
                                            (d.budget - files) / least);
    if (!kids)
        return {files, subdirs};
    uint64_t left = d.budget - files - subdirs * least;
    std::vector<double> w(subdirs);
    double sum = 0;
    for (double &x : w)
        sum += x = std::exp(m.split_sigma * r.normal());
    uint64_t given = 0;
    size_t first = kids->size(), heaviest = first;
    for (uint64_t i = 0; i < subdirs; i++) {
        uint64_t share = uint64_t(double(left) * (w[i] / sum));
        share = std::min(share, left - given);
        given += share;
        kids->push_back({m.least_budget + share, mix(d.key ^ mix(i + 1)), d.depth + 1});
        if (w[i] > w[heaviest - first])
            heaviest = first + i;
    }
    (*kids)[heaviest].budget += left - given;
    return {files, subdirs};
}

Dir root(const TreeModel &m) { return {m.entries, mix(m.seed), 0}; }

struct Costs {
    double open = 3, list = 0.01, stat = 2;
    uint32_t chunk = 256;
};

struct Cluster {
    int hosts = 1, cores = 16, inflight = 1;
    double latency = 1e-3, capacity = 200000, msg = 50e-6;  // s, requests/s, s
};

struct Result {
    double time = 0, requests = 0, saturated = 0;  // s, requests (Q), s
    uint64_t dirs = 0, entries = 0, largest = 0, asked = 0, given = 0;
    uint32_t max_depth = 0;
    double balance = 0;
};

struct Host {
    std::deque<Dir> dirs;
    std::deque<uint32_t> chunks;  // stats to do, in entries
    std::vector<int> idle;        // workers
    bool asking = false;
    std::vector<Dir> inbox;  // an answer on its way
    uint64_t listed = 0;
};

struct Job {
    bool list;
    Dir dir;        // list
    uint32_t stats;  // not list
};

struct Msg {
    double t;
    bool answer;
    int host, from;
    bool operator>(const Msg &o) const { return t > o.t; }
};

// The run's state. Clock `done` counts the requests each busy worker has
// finished since the start: it grows at 1/response(busy) per second.
struct Sim {
    const TreeModel &tree;
    const Costs &costs;
    const Cluster &cl;
    std::vector<Host> hosts;
    std::vector<Job> jobs;  // per worker
    using Ev = std::pair<double, int>;
    std::priority_queue<Ev, std::vector<Ev>, std::greater<Ev>> ends;  // (clock, worker)
    std::priority_queue<Msg, std::vector<Msg>, std::greater<Msg>> msgs;
    double now = 0, done = 0;
    int busy = 0;
    uint64_t pending = 0;  // directories and stat chunks not yet done
    Rng rng;
    std::vector<Dir> kids;
    Result res;
};

int workers_per_host(const Cluster &cl) { return cl.cores * cl.inflight; }

double response(const Cluster &cl, int busy)
{
    return cl.capacity > 0 ? std::max(cl.latency, busy / cl.capacity) : cl.latency;
}

void start(Sim &s, int w, const Job &j)
{
    double q = j.stats * s.costs.stat;
    if (j.list) {
        Layout l = layout(s.tree, j.dir, nullptr);
        q = s.costs.open + s.costs.list * double(l.files + l.subdirs);
    }
    s.jobs[w] = j;
    s.busy++;
    s.ends.push({s.done + q, w});
}

void ask(Sim &s, int h)
{
    int peer = int(s.rng.next() % uint64_t(s.cl.hosts - 1));
    peer += peer >= h;
    s.hosts[h].asking = true;
    s.res.asked++;
    s.msgs.push({s.now + s.cl.msg, false, peer, h});
}

// Gives h's idle workers what it holds; asks a peer when some stay idle.
void feed(Sim &s, int h)
{
    Host &host = s.hosts[h];
    while (!host.idle.empty() && (!host.chunks.empty() || !host.dirs.empty())) {
        int w = host.idle.back();
        host.idle.pop_back();
        if (!host.chunks.empty()) {
            start(s, w, {false, {}, host.chunks.front()});
            host.chunks.pop_front();
        } else {
            start(s, w, {true, host.dirs.back(), 0});
            host.dirs.pop_back();
            host.listed++;
        }
    }
    if (!host.idle.empty() && !host.asking && s.cl.hosts > 1 && s.pending > 0)
        ask(s, h);
}

void note_dir(Result &r, const Dir &d, const Layout &l)
{
    r.dirs++;
    r.entries += l.files + l.subdirs;
    r.largest = std::max(r.largest, l.files + l.subdirs);
    r.max_depth = std::max(r.max_depth, d.depth);
}

void finish(Sim &s, int w)
{
    int h = w / workers_per_host(s.cl);
    Host &host = s.hosts[h];
    const Job &j = s.jobs[w];
    s.busy--;
    s.pending--;
    if (j.list) {
        s.kids.clear();
        Layout l = layout(s.tree, j.dir, &s.kids);
        note_dir(s.res, j.dir, l);
        for (uint64_t e = l.files + l.subdirs, at = 0; at < e; at += s.costs.chunk, s.pending++)
            host.chunks.push_back(uint32_t(std::min<uint64_t>(s.costs.chunk, e - at)));
        host.dirs.insert(host.dirs.end(), s.kids.begin(), s.kids.end());
        s.pending += s.kids.size();
    }
    host.idle.push_back(w);
    feed(s, h);
}

void on_message(Sim &s, const Msg &m)
{
    if (!m.answer) {  // m.from asks m.host
        Host &victim = s.hosts[m.host];
        size_t give = (victim.dirs.size() + 1) / 2;
        std::vector<Dir> &box = s.hosts[m.from].inbox;
        box.assign(victim.dirs.begin(), victim.dirs.begin() + long(give));
        victim.dirs.erase(victim.dirs.begin(), victim.dirs.begin() + long(give));
        s.res.given += give > 0;
        s.msgs.push({s.now + s.cl.msg, true, m.from, m.host});
        return;
    }
    Host &thief = s.hosts[m.host];
    thief.dirs.insert(thief.dirs.end(), thief.inbox.begin(), thief.inbox.end());
    thief.inbox.clear();
    thief.asking = false;
    feed(s, m.host);
}

// Moves the time to t, the shared clock with it.
void advance(Sim &s, double t)
{
    double r = response(s.cl, s.busy);
    if (s.busy > 0)
        s.done += (t - s.now) / r;
    if (r > s.cl.latency)
        s.res.saturated += t - s.now;
    s.now = t;
}

Result simulate(const TreeModel &tree, const Costs &costs, const Cluster &cl)
{
    Sim s{tree, costs, cl, {}, {}, {}, {}, 0, 0, 0, 0, Rng{mix(tree.seed + 7)}, {}, {}};
    int per = workers_per_host(cl);
    s.hosts.resize(cl.hosts);
    s.jobs.resize(size_t(cl.hosts) * per);
    for (int h = 0; h < cl.hosts; h++)
        for (int k = per; k-- > 0;)
            s.hosts[h].idle.push_back(h * per + k);
    s.hosts[0].dirs.push_back(root(tree));
    s.pending = 1;
    for (int h = 0; h < cl.hosts; h++)
        feed(s, h);
    while (s.pending > 0) {
        double t_end = s.ends.empty() ? INFINITY : s.now + (s.ends.top().first - s.done) * response(cl, s.busy);
        double t_msg = s.msgs.empty() ? INFINITY : s.msgs.top().t;
        if (t_end <= t_msg) {
            int w = s.ends.top().second;
            s.ends.pop();
            advance(s, std::max(s.now, t_end));
            finish(s, w);
        } else {
            Msg m = s.msgs.top();
            s.msgs.pop();
            advance(s, t_msg);
            on_message(s, m);
        }
    }
    s.res.time = s.now + (cl.hosts > 1 ? 2 * std::ceil(std::log2(cl.hosts)) * cl.msg : 0);
    uint64_t most = 0;
    for (const Host &h : s.hosts)
        most = std::max(most, h.listed);
    s.res.balance = double(most) * cl.hosts / double(s.res.dirs);
    s.res.requests = costs.open * double(s.res.dirs) + (costs.list + costs.stat) * double(s.res.entries);
    return s.res;
}

// The tree's shape alone, walked with an explicit stack.
void survey(const TreeModel &m)
{
    std::vector<Dir> stack{root(m)};
    std::vector<uint64_t> by_size(12), by_depth;  // directories per decade of entries; per depth
    uint64_t dirs = 0, entries = 0, leaves = 0, largest = 0, depth_sum = 0;
    while (!stack.empty()) {
        Dir d = stack.back();
        stack.pop_back();
        Layout l = layout(m, d, &stack);
        uint64_t e = l.files + l.subdirs;
        dirs++, entries += e, leaves += l.subdirs == 0, largest = std::max(largest, e), depth_sum += d.depth;
        by_size[e == 0 ? 0 : std::min<size_t>(11, 1 + size_t(std::log10(double(e))))]++;
        if (by_depth.size() <= d.depth)
            by_depth.resize(d.depth + 1);
        by_depth[d.depth]++;
    }
    printf("tree: %" PRIu64 " entries in %" PRIu64 " directories (%.1f entries each), %.0f%% without "
           "subdirectories, largest %" PRIu64 " entries, depth mean %.1f max %zu\n",
           entries, dirs, double(entries) / double(dirs), 100.0 * double(leaves) / double(dirs), largest,
           double(depth_sum) / double(dirs), by_depth.size() - 1);
    printf("directories by entries: 0: %" PRIu64, by_size[0]);
    for (size_t i = 1; i < by_size.size(); i++)
        if (by_size[i])
            printf(", %.0f-%.0f: %" PRIu64, std::pow(10.0, double(i - 1)), std::pow(10.0, double(i)) - 1, by_size[i]);
    printf("\ndirectories by depth:");
    for (size_t i = 0; i < by_depth.size(); i++)
        printf(" %" PRIu64, by_depth[i]);
    printf("\n");
}

std::string duration(double s)
{
    char b[32];
    if (s < 120)
        snprintf(b, sizeof b, "%.1f s", s);
    else if (s < 3600)
        snprintf(b, sizeof b, "%.1f min", s / 60);
    else
        snprintf(b, sizeof b, "%.1f h", s / 3600);
    return b;
}

Result row(const TreeModel &tree, const Costs &costs, const Cluster &cl)
{
    Result r = simulate(tree, costs, cl);
    double slots = double(cl.hosts) * workers_per_host(cl);
    double by_capacity = cl.capacity > 0 ? r.requests / cl.capacity : 0;
    double by_clients = r.requests * cl.latency / slots;
    bool capacity_binds = by_capacity > by_clients;
    char cap[32];
    snprintf(cap, sizeof cap, cl.capacity > 0 ? "%.0fk" : "none", cl.capacity / 1000);
    printf("%6d %5d %3d %7.2f %7s | %10s %10.0f | %10s %10s %-11s %6.3f %5.0f%% | %7.3f %8" PRIu64 " %8" PRIu64 "\n",
           cl.hosts, cl.cores, cl.inflight, cl.latency * 1e3, cap, duration(r.time).c_str(), r.time,
           cl.capacity > 0 ? duration(by_capacity).c_str() : "-", duration(by_clients).c_str(),
           capacity_binds ? "capacity" : "concurrency", r.time / std::max(by_capacity, by_clients),
           100 * r.saturated / r.time, r.balance, r.given, r.asked);
    fflush(stdout);
    return r;
}

// Every row walks the same tree; says so, or where it did not.
int walked(const std::vector<Result> &rows, uint64_t entries)
{
    const Result &a = rows.front();
    printf("walked: %" PRIu64 " directories, %" PRIu64 " entries, Q = %.4g requests, largest directory %" PRIu64
           " entries, depth %u\n",
           a.dirs, a.entries, a.requests, a.largest, a.max_depth);
    int bad = 0;
    for (const Result &r : rows)
        bad += r.dirs != a.dirs || r.entries != entries;
    if (bad)
        printf("%d rows walked another tree or another number of entries than %" PRIu64 "\n", bad, entries);
    return bad ? 1 : 0;
}

std::vector<double> list_of(const char *v)
{
    std::vector<double> out;
    for (const char *p = v; *p; p += strcspn(p, ",") + (p[strcspn(p, ",")] ? 1 : 0))
        out.push_back(atof(p));
    return out;
}

}  // namespace

int main(int argc, char **argv)
{
    TreeModel tree;
    Costs costs;
    Cluster base;
    std::vector<double> hosts{1, 16, 128}, cores{16}, inflight{1}, latency{1, 0.2}, capacity{200000, 0};
    bool only_survey = false;
    std::vector<Result> rows;
    static const char *const known[] = {
        "--entries", "--seed", "--files-median", "--files-sigma", "--subdirs-median", "--subdirs-sigma",
        "--split-sigma", "--least", "--open", "--list", "--stat", "--chunk", "--msg", "--hosts", "--cores",
        "--inflight", "--latency", "--capacity"};
    for (int i = 1; i < argc; i++) {
        std::string o = argv[i];
        if (o == "--survey") {
            only_survey = true;
            continue;
        }
        if (std::find(std::begin(known), std::end(known), o) == std::end(known)) {
            fprintf(stderr, "unknown option %s\n", o.c_str());
            return 2;
        }
        if (i + 1 >= argc) {
            fprintf(stderr, "%s needs a value\n", o.c_str());
            return 2;
        }
        const char *v = argv[++i];
        if (o == "--entries") tree.entries = uint64_t(atof(v));
        else if (o == "--seed") tree.seed = strtoull(v, nullptr, 10);
        else if (o == "--files-median") tree.files_median = atof(v);
        else if (o == "--files-sigma") tree.files_sigma = atof(v);
        else if (o == "--subdirs-median") tree.subdirs_median = atof(v);
        else if (o == "--subdirs-sigma") tree.subdirs_sigma = atof(v);
        else if (o == "--split-sigma") tree.split_sigma = atof(v);
        else if (o == "--least") tree.least_budget = strtoull(v, nullptr, 10);
        else if (o == "--open") costs.open = atof(v);
        else if (o == "--list") costs.list = atof(v);
        else if (o == "--stat") costs.stat = atof(v);
        else if (o == "--chunk") costs.chunk = uint32_t(std::max(1L, atol(v)));
        else if (o == "--msg") base.msg = atof(v) * 1e-6;
        else if (o == "--hosts") hosts = list_of(v);
        else if (o == "--cores") cores = list_of(v);
        else if (o == "--inflight") inflight = list_of(v);
        else if (o == "--latency") latency = list_of(v);
        else if (o == "--capacity") capacity = list_of(v);
    }
    if (only_survey) {
        survey(tree);
        return 0;
    }
    printf("tree: %" PRIu64 " entries, seed %" PRIu64 "; requests: open %g + list %g/entry, stat %g/entry, "
           "stats in chunks of %u; steal message %g us\n",
           tree.entries, tree.seed, costs.open, costs.list, costs.stat, costs.chunk, base.msg * 1e6);
    printf("%6s %5s %3s %7s %7s | %10s %10s | %10s %10s %-11s %6s %6s | %7s %8s %8s\n", "hosts", "cores", "k",
           "L ms", "R req/s", "time", "seconds", "Q/R", "Q*L/slots", "bound", "T/bnd", "sat", "balance", "steals",
           "asked");
    for (double h : hosts)
        for (double c : cores)
            for (double k : inflight)
                for (double l : latency)
                    for (double r : capacity) {
                        Cluster cl = base;
                        cl.hosts = std::max(1, int(h));
                        cl.cores = std::max(1, int(c));
                        cl.inflight = std::max(1, int(k));
                        cl.latency = l * 1e-3;
                        cl.capacity = r;
                        rows.push_back(row(tree, costs, cl));
                    }
    return walked(rows, tree.entries);
}
