/*
 * Settles what needs the whole job once the walk has ended. settle_links sends each kept file
 * identity, with its path, to a rank chosen by hashing (dev, ino). There judge picks the name
 * whose path sorts first and counts the names, and the answers return in the order asked.
 * settle_totals runs in rounds. settle_ready adds up each piece with nothing pending and sends its
 * root's totals to the giver, and fill_in writes them into the handed-off entry. A reduction ends
 * the rounds when no piece is open or none can progress. all_to_all is collective: every rank must
 * call it equally often.
 */
#include "settle.h"

#include <climits>
#include <cstdio>
#include <unordered_map>

#include "wire.h"

void check_counts(MPI_Comm comm, uint64_t total)
{
    // MPI counts and offsets are int, so more than INT_MAX bytes in one exchange ends the whole
    // job.
    if (total <= (uint64_t)INT_MAX)
        return;
    fprintf(stderr, "qvdisk: more than 2 GiB to send between two steps of the ranks' exchange\n");
    MPI_Abort(comm, 1);
}

std::vector<std::string> all_to_all(MPI_Comm comm, const std::vector<std::string> &out)
{
    int size = (int)out.size();
    std::vector<int> send_n(size), recv_n(size), send_at(size), recv_at(size);
    std::string sent;
    for (int r = 0; r < size; r++) {
        // The running total is checked before adding, so every offset stored in send_at fits an
        // int.
        check_counts(comm, sent.size() + out[r].size());
        send_at[r] = (int)sent.size();
        send_n[r] = (int)out[r].size();
        sent += out[r];
    }
    // Sizes are exchanged first so each rank knows what it will get from each peer. Example: 3, 0
    // and 5 bytes from ranks 0 to 2 give offsets 0, 3, 3 and a total of 8.
    MPI_Alltoall(send_n.data(), 1, MPI_INT, recv_n.data(), 1, MPI_INT, comm);
    int total = 0;
    for (int r = 0; r < size; r++) {
        check_counts(comm, (uint64_t)total + (uint64_t)recv_n[r]);
        recv_at[r] = total;
        total += recv_n[r];
    }
    std::string got((size_t)total, '\0');
    MPI_Alltoallv(sent.data(), send_n.data(), send_at.data(), MPI_BYTE, got.data(), recv_n.data(),
                  recv_at.data(), MPI_BYTE, comm);
    std::vector<std::string> in(size);
    for (int r = 0; r < size; r++)
        in[r] = got.substr((size_t)recv_at[r], (size_t)recv_n[r]);
    return in;
}

namespace {

struct id_hash {
    size_t operator()(const std::pair<uint64_t, uint64_t> &k) const
    {
        // The device is multiplied by an odd constant before the xor with the inode. owner_of
        // takes this mod the rank count, so every rank sends one identity to the same owner.
        return std::hash<uint64_t>()(k.first * 0x9e3779b97f4a7c15ull ^ k.second);
    }
};

int owner_of(uint64_t dev, uint64_t ino, int size)
{
    return (int)(id_hash()({dev, ino}) % (size_t)size);
}

// The candidates a rank sent, answered in the order sent: (won, names).
std::vector<std::string> judge(const std::vector<std::string> &in)
{
    struct group {
        std::string_view first;
        uint32_t names = 0;
    };
    std::unordered_map<std::pair<uint64_t, uint64_t>, group, id_hash> groups;
    // The first pass counts names per identity over all senders and keeps the smallest path. The
    // views point into in, which outlives groups.
    for (const std::string &from : in) {
        wire_in r(from);
        while (r.more()) {
            uint64_t dev = r.get<uint64_t>(), ino = r.get<uint64_t>();
            std::string_view path = r.text();
            group &g = groups[{dev, ino}];
            if (g.names++ == 0 || path < g.first)
                g.first = path;
        }
    }
    std::vector<std::string> out(in.size());
    // The second pass rereads each sender's message in order and writes one (won, names) pair per
    // candidate, so the asker can match answers to its asked list by position.
    for (size_t s = 0; s < in.size(); s++) {
        wire_in r(in[s]);
        wire_out w;
        while (r.more()) {
            uint64_t dev = r.get<uint64_t>(), ino = r.get<uint64_t>();
            std::string_view path = r.text();
            const group &g = groups[{dev, ino}];
            w.put<uint8_t>(path == g.first ? 1 : 0);
            w.put<uint32_t>(g.names);
        }
        out[s] = std::move(w.bytes);
    }
    return out;
}

}  // namespace

void settle_links(MPI_Comm comm, part &p, int size_kind)
{
    int size = 1;
    MPI_Comm_size(comm, &size);
    std::vector<wire_out> out((size_t)size);
    std::vector<std::vector<part_entry *>> asked((size_t)size);
    for (piece &pc : p.pieces)
        for (uint32_t i = 0; i < pc.entries.size(); i++) {
            part_entry &e = pc.entries[i];
            // nlink 0 marks a file whose identity the scan did not keep.
            if (e.is_dir || e.nlink == 0)
                continue;  // no identity kept: counted as the scan counted it
            int to = owner_of(e.dev, e.ino, size);
            out[(size_t)to].put<uint64_t>(e.dev);
            out[(size_t)to].put<uint64_t>(e.ino);
            out[(size_t)to].text(part_path(pc, i));
            asked[(size_t)to].push_back(&e);
        }
    std::vector<std::string> bytes((size_t)size);
    for (int r = 0; r < size; r++)
        bytes[(size_t)r] = std::move(out[(size_t)r].bytes);
    // answers[r] comes from owner r, which judged exactly what asked[r] sent there, in the same
    // order.
    std::vector<std::string> answers = all_to_all(comm, judge(all_to_all(comm, bytes)));
    for (int r = 0; r < size; r++) {
        wire_in a(answers[(size_t)r]);
        for (part_entry *e : asked[(size_t)r]) {
            bool won = a.get<uint8_t>() != 0;
            e->nlink = a.get<uint32_t>();
            // The winning name takes the size of the chosen kind, and every other name takes 0.
            // nlink becomes the count of names over the whole job.
            e->size = won ? (size_kind == DISK_SIZE_APPARENT ? e->apparent : e->disk) : 0;
        }
    }
}

namespace {

// Fills in a directory handed on with the totals of the piece it became.
void fill_in(part &p, wire_in &r)
{
    int64_t ref = r.get<int64_t>();
    uint64_t size = r.get<uint64_t>(), files = r.get<uint64_t>(), dirs = r.get<uint64_t>();
    uint8_t state = r.get<uint8_t>();
    int32_t error = r.get<int32_t>();
    // A record that does not read, a number out of range, or a hand-off no read piece holds is
    // skipped.
    if (!r.ok || ref < 0 || (size_t)ref >= p.handed.size() || p.handed[(size_t)ref].piece < 0)
        return;
    hand_spot spot = p.handed[(size_t)ref];
    piece &pc = p.pieces[(size_t)spot.piece];
    part_entry &e = pc.entries[spot.entry];
    e.size = size, e.files = files, e.dirs = dirs, e.state = state, e.error = error;
    // When pending reaches 0, the holding piece is added up in the next pass of settle_ready.
    pc.pending--;
}

// Each piece whose handed-on directories have all come back is added up
// and its totals sent to its giver; one given by this rank is filled in
// at once, which may make another piece here whole in turn.
void settle_ready(part &p, int rank, std::vector<wire_out> &out)
{
    // Another pass follows whenever a piece given by this rank was filled in here, since its
    // holder may now be whole without an exchange. Example: piece A holds B, B settles, A is
    // filled, and A settles in the next pass.
    for (bool again = true; again;) {
        again = false;
        for (piece &pc : p.pieces) {
            if (pc.settled || pc.pending > 0)
                continue;
            part_add_up(pc);
            if (pc.from.giver < 0)
                continue;  // the job's root: nothing above it
            const part_entry &top = pc.entries[0];
            wire_out w;
            w.put<int64_t>(pc.from.ref);
            w.put<uint64_t>(top.size);
            w.put<uint64_t>(top.files);
            w.put<uint64_t>(top.dirs);
            w.put<uint8_t>(top.state);
            w.put<int32_t>(top.error);
            if (pc.from.giver == rank) {
                wire_in r(w.bytes);
                fill_in(p, r);
                again = true;
            } else {
                out[(size_t)pc.from.giver].bytes += w.bytes;
            }
        }
    }
}

}  // namespace

bool settle_totals(MPI_Comm comm, part &p)
{
    int rank = 0, size = 1;
    MPI_Comm_rank(comm, &rank);
    MPI_Comm_size(comm, &size);
    // Every directory handed on must be held by a piece read here: one that
    // is not would lose the totals of what it became.
    int lost = !p.handed_paths.empty(), any_lost = 0;
    for (const hand_spot &h : p.handed)
        lost |= h.piece < 0;
    MPI_Allreduce(&lost, &any_lost, 1, MPI_INT, MPI_MAX, comm);
    if (any_lost)
        return false;
    for (;;) {
        std::vector<wire_out> out((size_t)size);
        settle_ready(p, rank, out);
        std::vector<std::string> bytes((size_t)size);
        for (int r = 0; r < size; r++)
            bytes[(size_t)r] = std::move(out[(size_t)r].bytes);
        // sent counts this rank's bytes in the round, and is summed with the open pieces over all
        // ranks.
        uint64_t sent = 0;
        for (const std::string &b : bytes)
            sent += b.size();
        for (std::string &in : all_to_all(comm, bytes)) {
            wire_in r(in);
            while (r.more())
                fill_in(p, r);  // what this makes whole goes out in the next round
        }
        uint64_t open = 0;
        for (const piece &pc : p.pieces)
            open += !pc.settled;
        uint64_t mine[2] = {open, sent}, all[2];
        MPI_Allreduce(mine, all, 2, MPI_UINT64_T, MPI_SUM, comm);
        if (all[0] == 0)
            return true;
        // When no rank sent anything yet pieces stay open, the ranks count pieces ready to add up.
        // With none anywhere, no later round can progress, so every rank returns false.
        if (all[1] == 0) {
            // Nothing moved, yet pieces are open: they wait on each other.
            int ready = 0;
            for (const piece &pc : p.pieces)
                ready += !pc.settled && pc.pending == 0;
            int any = 0;
            MPI_Allreduce(&ready, &any, 1, MPI_INT, MPI_SUM, comm);
            if (any == 0)
                return false;
        }
    }
}
