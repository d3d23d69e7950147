#!/usr/bin/env bash
# qvdisk --mpi under mpirun with 1, 2 and 4 ranks, held against one scan of
# the same tree by qvdisk alone:
#  - the report (file lengths, every size its own) line for line but the
#    scan time; the result down to --levels, the whole result, the largest
#    files and the extensions equal, entries of equal size taken in name
#    order on both sides; the flat table's parts (DuckDB reads them as one)
#    row for row, with sizes on disk and with hard links counted each time;
#  - on a tree with hard links across directories walked by different
#    ranks, excluded patterns and an unreadable directory;
#  - work moves: on a skewed tree each of 4 ranks lists directories;
#  - the job ends on a PATH that is a file, an empty directory and a chain
#    of 10,001 directories; a rank killed ends the job with mpirun's word
#    and no report.
#   mpi_tests.sh QVDISK
# As root the ranks run as nobody, who cannot read the unreadable
# directory: the tree and a copy of qvdisk with its library lie below /tmp.
set -u
qvdisk=$1
work=$(mktemp -d /tmp/qvmpi.XXXXXX)
export NO_COLOR=1 LC_ALL=C
fail=0 pass=0
for tool in mpirun python3; do
    command -v $tool >/dev/null || { echo "SKIP: $tool is not installed"; exit 77; }
done
trap 'chmod -R u+rwX "$work" 2>/dev/null; rm -rf "$work"' EXIT

expect() {  # description, condition result
    if [ "$2" -eq 0 ]; then pass=$((pass + 1)); else echo "FAIL $1"; fail=$((fail + 1)); fi
}
same_file() {  # description, got, want
    if cmp -s "$2" "$3"; then pass=$((pass + 1)); else
        echo "FAIL $1"; diff "$2" "$3" | head -n 10; fail=$((fail + 1)); fi
}

as_root=0
[ "$(id -u)" = 0 ] && as_root=1
mkdir -p "$work/bin"
# What the ranks write, and Open MPI's session files: the user's to write.
out=$work/out
mkdir -m 1777 "$out"
cp "$qvdisk" "$work/bin/"
lib=$(ldd "$qvdisk" | awk '/libquorvel-disk/ {print $3}')
[ -n "$lib" ] && cp -L "$lib" "$work/bin/"
q=$work/bin/$(basename "$qvdisk")
as_user() {
    if [ $as_root = 1 ]; then
        setpriv --reuid=65534 --regid=65534 --clear-groups env HOME="$out" TMPDIR="$out" \
            LD_LIBRARY_PATH="$work/bin" "$@"
    else
        LD_LIBRARY_PATH="$work/bin" "$@"
    fi
}
ranks() {  # N, qvdisk's arguments
    local n=$1; shift
    as_user timeout 300 mpirun --oversubscribe -np "$n" --mca btl self,vader "$q" --mpi "$@"
}

# The tree: 60 directories of 6 files below 6 top ones, one of them much
# larger than the rest; every file of its own length; hard links across
# top directories; *.o files and node_modules left out; shut/ unreadable.
root=$work/tree
python3 - "$root" <<'EOF'
import os, sys
root = sys.argv[1]
size = 1000
def put(path):
    global size
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(b"x" * size)
    size += 7
for top in range(6):
    for d in range(60 if top == 0 else 10):
        for f in range(6):
            ext = [".txt", ".c", ".o", "", ".jpg", ".tar.gz"][f]
            put(f"{root}/top{top}/d{d // 10}/sub{d}/file{f}{ext}")
    put(f"{root}/top{top}/node_modules/pkg/index.js")
put(f"{root}/top1/caf\xe9 \u5199\u771f/n.txt")
os.link(f"{root}/top0/d0/sub0/file0.txt", f"{root}/top3/link-a")
os.link(f"{root}/top0/d0/sub0/file0.txt", f"{root}/top5/d0/link-b")
os.link(f"{root}/top4/d0/sub1/file1.c", f"{root}/top2/link-c")
put(f"{root}/top2/shut/hidden")
EOF
chmod -R a+rX "$work"
chmod 000 "$root/top2/shut"
skip=(--exclude '*.o' --exclude node_modules)

# DIR/cK/dN for N below COUNT, K = N mod WIDE, each with FILES empty files.
spread() {  # DIR COUNT WIDE FILES
    python3 - "$@" <<'EOF'
import os, sys
top, count, wide, files = sys.argv[1], *map(int, sys.argv[2:])
for d in range(count):
    p = f"{top}/c{d % wide}/d{d}"
    os.makedirs(p)
    for f in range(files):
        open(f"{p}/f{f}", "wb").close()
EOF
}

# Documents with entries of equal size in name order, the largest files by
# path among equal sizes, and the result cut below LEVELS.
canon() {  # kind (tree LEVELS | top | ext), file
    python3 - "$@" <<'EOF'
import json, sys
kind, path = sys.argv[1], sys.argv[-1]
doc = json.load(open(path))
if kind == "tree":
    levels = int(sys.argv[2])
    stack = [(doc, 0)]
    while stack:
        node, depth = stack.pop()
        if "children" not in node:
            continue
        if levels and depth >= levels:
            del node["children"]
            continue
        node["children"].sort(key=lambda c: (-c["size"], c["name"]))
        stack.extend((c, depth + 1) for c in node["children"])
    doc.pop("scan_time_ms")
elif kind == "top":
    doc.sort(key=lambda f: (-f["size"], f["path"]))
else:
    doc.sort(key=lambda x: (-x["total_size"], x["ext"]))
print(json.dumps(doc, sort_keys=True, ensure_ascii=False))
EOF
}
# Rows of CSV tables, sorted, the columns that hold no time.
rows() {
    python3 - "$@" <<'EOF'
import csv, sys
rows = []
for path in sys.argv[1:]:
    with open(path, newline="", encoding="utf-8", errors="surrogateescape") as f:
        rows += [tuple(r) for r in csv.reader(f)][1:]
for r in sorted(rows):
    print(",".join(r))
EOF
}

as_user "$q" "$root" -b "${skip[@]}" --top 8 --levels 3 >"$work/one.report" 2>"$work/one.err"
expect "one host reports the tree" $?
grep -q "1 directory unreadable" "$work/one.err"
expect "the unreadable directory is unreadable to the ranks' user" $?
as_user "$q" "$root" -b "${skip[@]}" --json tree >"$work/one.tree"
as_user "$q" "$root" -b "${skip[@]}" --json top --top 100000 >"$work/one.top"
as_user "$q" "$root" -b "${skip[@]}" --json ext >"$work/one.ext"
canon tree 3 "$work/one.tree" >"$work/one.tree3"
canon tree 0 "$work/one.tree" >"$work/one.tree0"
canon top "$work/one.top" >"$work/one.topc"
canon ext "$work/one.ext" >"$work/one.extc"
for opts in "-b" "" "-l"; do
    as_user "$q" "$root" $opts "${skip[@]}" --table "$out/one$opts.csv" --json top >/dev/null 2>&1
done

for n in 1 2 4; do
    at=$work/np$n
    ranks $n "$root" -b "${skip[@]}" --top 8 --levels 3 >"$at.report" 2>"$at.err"
    expect "np $n: the report's status" $?
    same_file "np $n: the report" <(grep -v 'scanned in' "$at.report") <(grep -v 'scanned in' "$work/one.report")
    grep -q "qvdisk: warning: 1 directory unreadable" "$at.err"
    expect "np $n: the unreadable directory is told" $?
    ranks $n "$root" -b "${skip[@]}" --json tree --levels 3 >"$at.tree3"
    # Cut by qvdisk alone on this side: a document not cut would differ.
    same_file "np $n: the result down to 3 levels" <(canon tree 0 "$at.tree3") "$work/one.tree3"
    ranks $n "$root" -b "${skip[@]}" --json tree --levels 0 >"$at.tree0"
    same_file "np $n: the whole result" <(canon tree 0 "$at.tree0") "$work/one.tree0"
    ranks $n "$root" -b "${skip[@]}" --json top --top 100000 >"$at.top"
    same_file "np $n: the largest files" <(canon top "$at.top") "$work/one.topc"
    ranks $n "$root" -b "${skip[@]}" --json ext >"$at.ext"
    same_file "np $n: the extensions" <(canon ext "$at.ext") "$work/one.extc"
    for opts in "-b" "" "-l"; do
        parts=$out/np$n.parts
        rm -rf "$parts"
        ranks $n "$root" $opts "${skip[@]}" --table "$parts" --json top >/dev/null 2>&1
        expect "np $n $opts: the table's status" $?
        parts=("$parts"/part-*.csv)
        expect "np $n $opts: one part a rank" $([ ${#parts[@]} = $n ]; echo $?)
        same_file "np $n $opts: the table's rows" <(rows "${parts[@]}") <(rows "$out/one$opts.csv")
    done
done

# DuckDB takes the parts as one table.
duck=$(cd "$(dirname "$0")/../table" && pwd)/duck.mjs
if command -v node >/dev/null && [ -e "$(dirname "$duck")/node_modules/@duckdb/node-api/package.json" ]; then
    q1="SELECT count(*), sum(size) FILTER (kind = 'file'), max(size) FILTER (depth = 0)"
    got=$(node "$duck" "$q1 FROM read_csv('$out/np4.parts/part-*.csv')")
    want=$(node "$duck" "$q1 FROM read_csv('$out/one-l.csv')")
    expect "DuckDB reads the parts as the whole table ($got, $want)" $([ "$got" = "$want" ]; echo $?)
else
    echo "note: DuckDB's client is not installed (cd tests/table && npm ci): its case is left out"
fi

# Work moves: a skewed tree, all of it below one directory, 4 ranks; large
# enough that its walk lasts while idle ranks ask for work.
spread "$work/skew/a/b" 20000 40 2
chmod -R a+rX "$work/skew"
ranks 4 "$work/skew" --json tree --levels 0 >"$work/skew.tree" 2>"$work/skew.err"
as_user "$q" "$work/skew" --json tree >"$work/skew1.tree"
same_file "the skewed tree, shared by 4 ranks" <(canon tree 0 "$work/skew.tree") <(canon tree 0 "$work/skew1.tree")
listed=$(sed -n 's/^qvdisk: 4 ranks listed \(.*\) directories in .*/\1/p' "$work/skew.err")
python3 -c "
import sys
n = [int(x.replace(',', '')) for x in sys.argv[1].split(' / ')]
sys.exit(0 if len(n) == 4 and sum(n) == 20043 and min(n) > 0 else 1)" "$listed"
expect "each of 4 ranks lists directories of the skewed tree ($listed)" $?

# What --mpi does not take is refused before any rank starts.
while IFS='|' read -r args why; do
    # shellcheck disable=SC2086
    "$q" --mpi $args >/dev/null 2>"$work/refused.err"
    rc=$?
    expect "--mpi $args: status 2 ($rc)" $([ $rc = 2 ]; echo $?)
    grep -q -- "$why" "$work/refused.err"
    expect "--mpi $args: $why" $?
done <<ROWS
$root $root|--mpi scans one PATH
$root -i|no -i, -f, --since
$root --table -|no --html, --save, --export or --table -
$root -e|--mpi keeps sizes only
ROWS

# The job ends on a file, an empty directory and 10,001 levels.
echo x >"$work/file"
mkdir "$work/empty"
python3 - "$work/deep" <<'EOF'
import os, sys
os.mkdir(sys.argv[1])
fd = os.open(sys.argv[1], os.O_RDONLY)
for i in range(10000):
    os.mkdir("d", dir_fd=fd)
    nfd = os.open("d", os.O_RDONLY, dir_fd=fd)
    os.close(fd)
    fd = nfd
os.close(os.open("f", os.O_WRONLY | os.O_CREAT, dir_fd=fd))
EOF
chmod -R a+rX "$work"
chmod 000 "$root/top2/shut"
for n in 1 4; do
    ranks $n "$work/file" >/dev/null 2>"$work/file.err"
    expect "np $n: a file is not scanned (status 2)" $([ $? = 2 ]; echo $?)
    grep -q "cannot scan .*: not a directory" "$work/file.err"
    expect "np $n: a file is named as one" $?
    ranks $n "$work/empty" --json tree >"$work/empty.json"
    expect "np $n: an empty directory" $(grep -q '"total_files":0,"total_dirs":0' "$work/empty.json"; echo $?)
    ranks $n "$work/deep" --json tree --levels 1 >"$work/deep.json"
    expect "np $n: 10,001 levels" $(grep -q '"total_files":1,"total_dirs":10000' "$work/deep.json"; echo $?)
done

# A rank that dies ends the job: mpirun says so, and no report is printed.
big=$work/big
spread "$big" 4000 40 10
chmod -R a+rX "$big"
ranks 2 "$big" >"$work/died.out" 2>"$work/died.err" &
job=$!
killed=0
for _ in $(seq 500); do
    for pid in $(pgrep -f "$q --mpi $big"); do
        if tr '\0' '\n' <"/proc/$pid/environ" 2>/dev/null | grep -qx 'OMPI_COMM_WORLD_RANK=1'; then
            kill -9 "$pid" && killed=1
        fi
    done
    [ $killed = 1 ] && break
    sleep 0.01
done
wait $job
rc=$?
expect "a rank killed ($killed) fails the job (status $rc)" $([ $killed = 1 ] && [ $rc != 0 ]; echo $?)
expect "a rank killed: no report" $([ ! -s "$work/died.out" ]; echo $?)
grep -qi "signal 9\|killed" "$work/died.err"
expect "a rank killed: mpirun says which" $?

echo "mpi: $pass passed, $fail failed"
[ $fail -eq 0 ]
