#!/usr/bin/env bash
# qvdisk reading NTFS images through their MFT, held against a walk of the
# same volumes mounted read-only with ntfs-3g: the whole tree, the largest
# files (50, and all of them), the extensions, each on disk and with
# --apparent-size; with -x, -l, --exclude and --max-depth. The documents
# must be the same but for the root's name and the scan time. --source auto
# takes an image as ntfs does, --source walk refuses it as it refuses any
# file.
#   ntfs_tests.sh QVDISK WORK_DIR
# The images (tests/ntfs/make_images.sh) are kept in WORK_DIR/images and
# built again when the script that makes them is newer. Each image is read
# by qvdisk while it is not mounted.
set -u
qvdisk=$(realpath "$1")
mkdir -p "$2"
work=$(realpath "$2")
export NO_COLOR=1 LC_ALL=C
PATH=$PATH:/usr/sbin:/sbin  # mkntfs lives in /usr/sbin, not always in PATH
fail=0 pass=0
make_images=$(realpath "$(dirname "$0")/../ntfs/make_images.sh")

# What the images need, the mounts need too.
why=$("$make_images" --check) || { echo "SKIP: ${why#make_images.sh: }"; exit 77; }

mnt=$work/mnt
log=$work/ntfs-3g.log
. "$(dirname "$make_images")/mount.sh"
trap unmount_image EXIT
trap 'exit 130' INT TERM

expect() {  # description, condition result
    if [ "$2" -eq 0 ]; then pass=$((pass + 1)); else echo "FAIL $1"; fail=$((fail + 1)); fi
}

images=(features fragmented mftlist)
stale=0
for name in "${images[@]}"; do
    [ "$work/images/$name.img" -nt "$make_images" ] || stale=1
done
if [ $stale = 1 ]; then
    start=$SECONDS
    "$make_images" "$work/images" >"$work/make_images.log" 2>&1
    rc=$?
    if [ $rc != 0 ]; then
        cat "$work/make_images.log"
        [ $rc = 77 ] && exit 77
        echo "FAIL the images could not be made (status $rc)"
        exit 1
    fi
    echo "images made in $((SECONDS - start)) s"
fi

# Compares two documents of one KIND: tree, top[:N] (N: the --top given) or
# ext. ROOT is the PATH each was scanned from: the root's "path" and the
# start of the paths of files are replaced by ROOT, "scan_time_ms" dropped.
# Entries of equal size stand in one order but where ntfs-3g lists a
# directory out of its index's order (QV_BIG_DIRS, below). Status 0: the
# same; 1: not, with the first differences.
compare() {  # kind, mount's root, its document, image's root, its document
    python3 - "$@" <<'EOF'
import difflib, json, os, sys

kind, sides = sys.argv[1], [("mount", sys.argv[2], sys.argv[3]), ("image", sys.argv[4], sys.argv[5])]
cut = int(kind.split(":")[1]) if ":" in kind else 0
kind = kind.split(":")[0]
problems = []


def local(path, root):
    return "ROOT" + path[len(root):] if path == root or path.startswith(root + "/") else path


def rest(entry, *drop):
    return json.dumps({k: v for k, v in entry.items() if k not in drop}, sort_keys=True, ensure_ascii=False)


def lines(side, root, doc):
    out = []
    if kind == "tree":
        if not isinstance(doc, dict) or "path" not in doc:
            return [f"not a tree: {str(doc)[:200]}"]
        doc.pop("scan_time_ms", None)
        out.append("ROOT\t" + rest(doc, "path", "children"))
        stack = [("ROOT", doc)]
        while stack:
            path, node = stack.pop()
            kids = node.get("children", [])
            sizes = [k["size"] for k in kids]
            if sizes != sorted(sizes, reverse=True):
                problems.append(f"{side}: the entries of {path} are not by size")
            for k in kids:
                out.append(f"{path}/{k['name']}\t" + rest(k, "name", "children"))
            stack.extend((f"{path}/{k['name']}", k) for k in reversed(kids))
        return out
    if not isinstance(doc, list):
        return [f"not a list: {str(doc)[:200]}"]
    if kind == "top":
        files = [dict(f, path=local(f["path"], root)) for f in doc]
        sizes = [f["size"] for f in files]
        if sizes != sorted(sizes, reverse=True):
            problems.append(f"{side}: the files are not by size")
        return out + [f"{f['path']}\t" + rest(f, "path") for f in files]
    sizes = [x["total_size"] for x in doc]
    if sizes != sorted(sizes, reverse=True):
        problems.append(f"{side}: the extensions are not by size")
    return [rest(x) for x in doc]


docs = []
for side, root, path in sides:
    try:
        with open(path, encoding="utf-8") as f:
            docs.append((side, root, json.load(f)))
    except (OSError, ValueError) as e:
        print(f"    {side}: no document: {e}")
        sys.exit(1)
got = [lines(side, root, doc) for side, root, doc in docs]
if got[0] == got[1] and not problems:
    sys.exit(0)
# ntfs-3g lists a directory large enough for index blocks in the order of
# its blocks, not of its index (Windows lists the index's order, in which
# the table is read): there, and only there, entries of equal size may
# stand apart, and so may tied files in the largest-files list and tied
# extensions. Every other directory's entries must stand in one order.
big = {"ROOT" + d for d in os.environ.get("QV_BIG_DIRS", "").split("\n") if d}


def parent(line):
    return line.rsplit("\t", 1)[0].rsplit("/", 1)[0]


def lists(g):  # each directory's entries in order, but big ones'
    out = {}
    for l in g:
        out.setdefault(parent(l), []).append(l)
    return {d: v for d, v in out.items() if d not in big}


def canonical(g):
    if kind != "top":
        return sorted(g)
    sized = sorted(g, key=lambda l: (-json.loads(l.rsplit("\t", 1)[1])["size"], l))
    if cut and len(sized) == cut:  # which files of the last size made the list is open
        last = json.loads(sized[-1].rsplit("\t", 1)[1])["size"]
        sized = [l for l in sized if json.loads(l.rsplit("\t", 1)[1])["size"] != last]
    return sized


if big and not problems and canonical(got[0]) == canonical(got[1]) and (kind != "tree" or lists(got[0]) == lists(got[1])):
    print(f"    note: equal sizes stand in another order, as ntfs-3g lists {len(big)} directories")
    sys.exit(0)
for p in sorted(set(problems)):
    print("    " + p)
diff = list(difflib.unified_diff(got[0], got[1], "mount", "image", n=1, lineterm=""))
for line in diff[:24]:
    print("    " + line[:300])
if len(diff) > 24:
    print(f"    ... {len(diff) - 24} lines more")
sys.exit(1)
EOF
}

# NAME KIND ARGS: each read from the image (--source ntfs) and walked on the mount.
cases() {
    cat <<'CASES'
tree     tree    --json tree --levels 0
tree-b   tree    --json tree --levels 0 -b
top      top:50  --json top --top 50
top-b    top:50  --json top --top 50 -b
all      top     --json top --top 1000000
all-b    top     --json top --top 1000000 -b
ext      ext     --json ext
ext-b    ext     --json ext -b
exclude  tree    --json tree --levels 0 --exclude *.txt --exclude big --exclude deep/d/d --exclude links/b
depth    tree    --json tree --levels 0 --max-depth 3
depth-b  tree    --json tree --levels 0 --max-depth 3 -b
x        tree    --json tree --levels 0 -x
links    tree    --json tree --levels 0 -l
links-b  top     --json top --top 1000000 -l -b
CASES
}

# Runs qvdisk on each case: WHERE/NAME.json, .err and .rc.
run_cases() {  # path to scan, where, options before the case's
    local path=$1 where=$2 name kind args
    shift 2
    mkdir -p "$where"
    while read -r name kind rest; do
        read -ra args <<<"$rest"  # read splits, and does not expand *.txt
        # wof.bin's reparse tag ntfs-3g cannot read: a link on the mount, a
        # file to Windows and to the table (checked on its own below).
        "$qvdisk" "$path" "$@" "${args[@]}" --exclude wof.bin </dev/null >"$where/$name.json" 2>"$where/$name.err"
        echo $? >"$where/$name.rc"
    done < <(cases)
}

status_ok() {  # description, its files' prefix
    local rc
    rc=$(cat "$2.rc")
    if [ "$rc" = 0 ]; then pass=$((pass + 1)); return 0; fi
    echo "FAIL $1: status $rc: $(head -c 400 "$2.err")"
    fail=$((fail + 1))
    return 1
}

# --source walk takes an image for the file it is, as any other file.
head -c 300000 /dev/urandom >"$work/plain.bin"
"$qvdisk" "$work/plain.bin" --source walk >"$work/plain-walk.out" 2>"$work/plain-walk.err"
plain_rc=$?
expect "--source walk on a file: status 2, not a directory (got $plain_rc: $(cat "$work/plain-walk.err"))" \
    "$([ $plain_rc = 2 ] && grep -q "not a directory" "$work/plain-walk.err"; echo $?)"
# --source ntfs says why it cannot read what it was given.
mkdir -p "$work/plain.dir"
for what in "plain.bin:not an NTFS volume" "plain.dir:a directory, where the NTFS file table is read"; do
    "$qvdisk" "$work/${what%%:*}" --source ntfs >/dev/null 2>"$work/plain-ntfs.err"
    plain_rc=$?
    expect "--source ntfs on ${what%%:*}: status 2, ${what#*:} (got $plain_rc: $(cat "$work/plain-ntfs.err"))" \
        "$([ $plain_rc = 2 ] && grep -q "${what#*:}" "$work/plain-ntfs.err"; echo $?)"
done

for name in "${images[@]}"; do
    img=$work/images/$name.img
    out=$work/out/$name
    rm -rf "$out"
    mkdir -p "$out"
    # The image, not mounted.
    run_cases "$img" "$out/image" --source ntfs
    "$qvdisk" "$img" --source auto --json tree --levels 0 --exclude wof.bin >"$out/auto.json" 2>"$out/auto.err"
    echo $? >"$out/auto.rc"
    "$qvdisk" "$img" --json tree --levels 0 --exclude wof.bin >"$out/default.json" 2>"$out/default.err"
    echo $? >"$out/default.rc"
    "$qvdisk" "$img" --source walk >"$out/walk.out" 2>"$out/walk.err"
    echo $? >"$out/walk.rc"
    # The same volume through ntfs-3g.
    : >"$log"
    mount_image "$img" ro || { expect "$name: ntfs-3g mounts the image" 1; continue; }
    run_cases "$mnt" "$out/mount"
    # Directories ntfs-3g lists out of their index's order (see compare).
    QV_BIG_DIRS=$(python3 - "$mnt" <<'LIST'
import os, sys
top = sys.argv[1]
for d, dirs, files in os.walk(top):
    names = os.listdir(d)
    if names != sorted(names, key=lambda n: (n.upper().encode("utf-16-le"), n.encode("utf-16-le"))):
        print(d[len(top):])
LIST
)
    export QV_BIG_DIRS
    "$qvdisk" "$mnt" --source auto --json tree --levels 0 --exclude wof.bin >"$out/mount-auto.json" 2>"$out/mount-auto.err"
    echo $? >"$out/mount-auto.rc"
    unmount_image

    while read -r c kind _; do
        status_ok "$name $c: the mount's scan" "$out/mount/$c" || continue
        status_ok "$name $c: the image's scan" "$out/image/$c" || continue
        result=$(compare "$kind" "$mnt" "$out/mount/$c.json" "$img" "$out/image/$c.json")
        rc=$?
        expect "$name $c: the image's document is the mount's"$'\n'"$result" $rc
        [ $rc = 0 ] && [ -n "$result" ] && echo "$name $c:"$'\n'"$result"
    done < <(cases)

    # A file with a reparse tag no link has (WOF, cloud, deduplication) is
    # the file Windows lists, with its own size.
    if [ "$name" = features ]; then
        "$qvdisk" "$img" --source ntfs --json top --top 1000000 -b >"$out/wof.json" 2>/dev/null
        python3 -c 'import json, sys; sys.exit(not any(f["path"].endswith("/special/wof.bin") and f["size"] == 8000 for f in json.load(open(sys.argv[1]))))' "$out/wof.json"
        expect "$name: a file of an unknown reparse tag is counted as a file" $?
    fi

    # auto, and no --source, read an image as ntfs does, entries of equal
    # size in the same order too; auto walks a directory.
    for how in auto default; do
        label="--source $how"
        [ $how = default ] && label="no --source"
        status_ok "$name $label on the image" "$out/$how" || continue
        result=$(compare tree "$img" "$out/image/tree.json" "$img" "$out/$how.json")
        rc=$?
        expect "$name: $label reads the image as --source ntfs does"$'\n'"$result" "$([ $rc = 0 ] && [ -z "$result" ]; echo $?)"
    done
    want=$(sed "s|$work/plain.bin|$img|g" "$work/plain-walk.err")
    got=$(cat "$out/walk.err")
    rc=$(cat "$out/walk.rc")
    expect "$name: --source walk on the image: status $rc and '$got', as on any file: $plain_rc and '$want'" \
        "$([ "$rc" = $plain_rc ] && [ "$got" = "$want" ] && [ ! -s "$out/walk.out" ]; echo $?)"
    if status_ok "$name --source auto on the mount" "$out/mount-auto"; then
        result=$(compare tree "$mnt" "$out/mount/tree.json" "$mnt" "$out/mount-auto.json")
        rc=$?
        expect "$name: auto walks the mount"$'\n'"$result" "$([ $rc = 0 ] && [ -z "$result" ]; echo $?)"
    fi
done

# No NTFS volume: refused, nothing on stdout.
"$qvdisk" "$work/plain.bin" --source ntfs --json tree >"$work/plain-ntfs.out" 2>"$work/plain-ntfs.err"
rc=$?
expect "--source ntfs on a file that is no NTFS volume: status 1 or 2, nothing on stdout (got $rc: $(head -c 200 "$work/plain-ntfs.err"))" \
    "$({ [ $rc = 1 ] || [ $rc = 2 ]; } && [ ! -s "$work/plain-ntfs.out" ]; echo $?)"
# An image cut short (its boot sector and the first records of the $MFT):
# refused or read in part, never a crash, and with status 0 a document.
head -c 65536 "$work/images/features.img" >"$work/cut.img"
"$qvdisk" "$work/cut.img" --source ntfs --json tree >"$work/cut.out" 2>"$work/cut.err"
rc=$?
expect "--source ntfs on an image cut to 64 KiB: no crash (status $rc: $(head -c 200 "$work/cut.err"))" "$([ $rc -lt 128 ]; echo $?)"
if [ $rc = 0 ]; then
    python3 -c 'import json, sys; json.load(open(sys.argv[1]))' "$work/cut.out" 2>/dev/null
    expect "--source ntfs on an image cut to 64 KiB: what it gives is a document" $?
fi

echo "ntfs: $pass passed, $fail failed"
[ $fail -eq 0 ]
