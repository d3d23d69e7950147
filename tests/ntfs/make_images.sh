#!/usr/bin/env bash
# Builds the NTFS images the MFT reader is held against: an empty volume
# made by mkntfs, filled through an ntfs-3g mount, unmounted clean.
#   make_images.sh OUT_DIR [FILES]
# writes into OUT_DIR:
#   features.img    what a reader meets on real volumes, small: a chain of
#                   300 directories, a directory of 2,500 files, hard links
#                   (40 names of one file: an attribute list), sparse and
#                   compressed files, alternate data streams, short (DOS)
#                   names, names in many scripts and of 255 UTF-16 units,
#                   Interix symlinks, fifos and devices, reparse points,
#                   deleted files and a directory filled and emptied;
#   fragmented.img  an $MFT in dozens of runs, records of deleted files
#                   taken again, a file of hundreds of runs whose $DATA
#                   lies in two records and $FILE_NAME in an extension one;
#   mftlist.img     an $MFT in so many runs that it needs an attribute
#                   list: part of its own $DATA lies in another record;
#   big.img         (only when FILES is given) FILES small files in a tree
#                   of directories of 10 to 200 files, up to 8 deep.
# Names and sizes are the same on every run; the bytes of the images are not
# (mkntfs picks serial numbers, ntfs-3g writes times). Each image is checked
# for what it is for before it is kept. Needs root (FUSE mounts), mkntfs,
# ntfs-3g and python3; without them it exits 77. With --check it only says
# whether it could run: 0, or 77 and why.
set -eu
if [ $# -lt 1 ] || [ $# -gt 2 ]; then
    echo "usage: make_images.sh OUT_DIR [FILES] | --check" >&2
    exit 2
fi
out=$1 files=${2:-}
PATH=$PATH:/usr/sbin:/sbin  # mkntfs lives in /usr/sbin, not always in PATH
if [ "$(id -u)" -ne 0 ]; then
    echo "make_images.sh: needs root (the images are filled through ntfs-3g mounts)"
    exit 77
fi
for tool in mkntfs ntfs-3g python3; do
    command -v $tool >/dev/null || { echo "make_images.sh: $tool is not installed"; exit 77; }
done
[ -e /dev/fuse ] || { echo "make_images.sh: no /dev/fuse"; exit 77; }
[ "$out" = --check ] && exit 0
case $files in
    '' | [1-9] | [1-9]*[0-9]) ;;
    *) echo "make_images.sh: FILES must be a number" >&2; exit 2 ;;
esac

mkdir -p "$out"
out=$(realpath "$out")
mnt=$(mktemp -d "${TMPDIR:-/tmp}/qvntfs.XXXXXX")
log=$mnt.log
part=
cleanup() {
    unmount_image || true
    rmdir "$mnt" 2>/dev/null
    [ -n "$part" ] && rm -f "$part"
    rm -f "$log"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

. "$(dirname "$0")/mount.sh"

# NAME, size in MiB, what the filler builds (an argument of fill below).
build() {
    local name=$1 mib=$2 kind=$3 start=$SECONDS
    part=$out/$name.part
    rm -f "$part" "$out/$name"
    truncate -s "${mib}M" "$part"
    : >"$log"
    if ! mkntfs -F -q -Q -c 4096 -s 512 -L qvtest "$part" >>"$log" 2>&1; then
        echo "make_images.sh: mkntfs failed on $name:" >&2
        cat "$log" >&2
        return 1
    fi
    # compression: files made below a directory marked compressed are
    # compressed; streams are reached as user.* extended attributes.
    mount_image "$part" compression,streams_interface=xattr
    if ! fill "$kind" "$mnt"; then
        echo "make_images.sh: filling $name failed" >&2
        return 1
    fi
    if ! unmount_image; then
        echo "make_images.sh: ntfs-3g did not end cleanly on $name:" >&2
        cat "$log" >&2
        return 1
    fi
    if [ "$kind" = features ]; then
        mount_image "$part" ro
        fill "check-$kind" "$mnt" || { echo "make_images.sh: $name is not as made" >&2; return 1; }
        unmount_image
    fi
    check_layout "$kind" "$part"
    mv "$part" "$out/$name"
    part=
    echo "$name: $(du -h --apparent-size "$out/$name" | cut -f1) image, built in $((SECONDS - start)) s"
}

# What fragmented.img and mftlist.img are for, read back with ntfsinfo (from
# ntfs-3g's tools) on the unmounted image.
check_layout() {  # kind, image
    command -v ntfsinfo >/dev/null || { echo "note: no ntfsinfo: the layout of $1 is not checked"; return 0; }
    local mft runs
    mft=$(ntfsinfo -v -i 0 "$2" 2>/dev/null)
    runs=$(sed -n 's/^Total runs: \([0-9]*\).*/\1/p' <<<"$mft")
    case $1 in
        fragmented)
            if [ "${runs:-0}" -lt 10 ] || grep -q 'ATTRIBUTE_LIST' <<<"$mft"; then
                echo "make_images.sh: fragmented: \$MFT has ${runs:-no} runs (want 10 or more, in record 0 alone)" >&2
                return 1
            fi
            local extents
            extents=$(ntfsinfo -v -F /interleaved.bin "$2" 2>/dev/null | grep -c '\$DATA (0x80) from mft record')
            if [ "$extents" -lt 2 ]; then
                echo "make_images.sh: fragmented: interleaved.bin has its \$DATA in $extents record(s) (want 2 or more)" >&2
                return 1
            fi
            echo "fragmented: \$MFT in $runs runs; interleaved.bin's \$DATA in $extents records" ;;
        mftlist)
            if ! grep -q 'ATTRIBUTE_LIST' <<<"$mft" || ! grep -q '\$DATA (0x80) from mft record [1-9]' <<<"$mft"; then
                echo "make_images.sh: mftlist: \$MFT ($runs runs) has no \$DATA in another record" >&2
                return 1
            fi
            echo "mftlist: \$MFT in $runs runs, an attribute list, \$DATA in records" \
                "$(sed -n 's/.*\$DATA (0x80) from mft record \([0-9]*\).*/\1/p' <<<"$mft" | paste -sd, -)" ;;
    esac
}

fill() {  # kind, mount point
    python3 - "$@" "$files" <<'EOF'
import errno, os, random, shutil, socket, stat, struct, sys

kind, m, nfiles = sys.argv[1], sys.argv[2], sys.argv[3]
POOL = random.Random(7).randbytes(1 << 22)  # incompressible bytes, sliced


def rand(n, at=0):
    at %= len(POOL)
    out = bytearray()
    while len(out) < n:
        out += POOL[at:at + n - len(out)]
        at = 0
    return bytes(out)


WORDS = b"disk usage tree walk index record cluster stream volume the of and".split()


def text(n, seed):
    r = random.Random(seed)
    out = bytearray()
    while len(out) < n:
        out += r.choice(WORDS) + (b"\n" if r.random() < 0.1 else b" ")
    return bytes(out[:n])


def put(rel, data):
    p = os.path.join(m, rel)
    os.makedirs(os.path.dirname(p), exist_ok=True)
    with open(p, "wb") as f:
        f.write(data)
    return p


def blocks(rel):
    return os.lstat(os.path.join(m, rel)).st_blocks


def need(what, ok):
    if not ok:
        sys.exit(f"make_images.sh: {kind}: {what}")


def mark_compressed(rel):
    # FILE_ATTRIBUTE_COMPRESSED through ntfs-3g's attribute xattr.
    p = os.path.join(m, rel)
    a = struct.unpack(">I", os.getxattr(p, "system.ntfs_attrib_be"))[0]
    os.setxattr(p, "system.ntfs_attrib_be", struct.pack(">I", a | 0x800))


def reparse(rel, tag, body):
    os.setxattr(os.path.join(m, rel), "system.ntfs_reparse_data",
                struct.pack("<IHH", tag, len(body), 0) + body)


def features():
    # A chain of 300 directories, a file every 25 levels and at the end.
    os.mkdir(f"{m}/deep")
    fd = os.open(f"{m}/deep", os.O_RDONLY)
    for level in range(1, 301):
        os.mkdir("d", dir_fd=fd)
        nfd = os.open("d", os.O_RDONLY, dir_fd=fd)
        os.close(fd)
        fd = nfd
        if level % 25 == 0 or level == 300:
            f = os.open(f"level{level}.txt", os.O_WRONLY | os.O_CREAT, 0o644, dir_fd=fd)
            os.write(f, text(level * 13, level))
            os.close(f)
    os.close(fd)

    # A directory of 2,500 files: its index takes many blocks.
    exts = [".dat", ".txt", ".log", "", ".tar.gz"]
    for i in range(2500):
        put(f"big/f{i:04}{exts[i % 5]}", rand((i * 797) % 6000, i * 131))

    # Sizes: resident (in the record), just beyond, around a cluster, MiBs.
    for name, n in [("zero", 0), ("one", 1), ("r100", 100), ("r600", 600), ("r700", 700),
                    ("c4095", 4095), ("c4096", 4096), ("c4097", 4097),
                    ("m3.bin", 3 << 20), ("m5.bin", (5 << 20) + 123)]:
        put(f"sizes/{name}", rand(n, n))
    need("sizes/r600 is resident (2 blocks)", blocks("sizes/r600") == 2)
    need("sizes/r700 is not resident (8 blocks)", blocks("sizes/r700") == 8)

    # Hard links: five names in four directories; a small resident file
    # with two; 40 names of one file, more than its record holds.
    put("links/a/original.bin", rand(3000, 3))
    for other in ["links/b/second.bin", "links/c/third", "links/a/fourth.bin", "links/zzz-last"]:
        os.makedirs(os.path.dirname(f"{m}/{other}"), exist_ok=True)
        os.link(f"{m}/links/a/original.bin", f"{m}/{other}")
    put("links/small-a", b"s" * 100)
    os.link(f"{m}/links/small-a", f"{m}/links/b/small-b")
    put("links/many/n00", rand(5000, 5))
    for i in range(1, 40):
        os.link(f"{m}/links/many/n00", f"{m}/links/many/n{i:02}")
    need("links/a/original.bin has 5 names", os.stat(f"{m}/links/a/original.bin").st_nlink == 5)

    # Sparse files: holes on either side of data, a file all hole, data
    # at the end only, data at the start only.
    def sparse(rel, length, writes):
        p = put(rel, b"")
        with open(p, "r+b") as f:
            f.truncate(length)
            for at, n in writes:
                f.seek(at)
                f.write(rand(n, at))
    sparse("sparse/holes.bin", 8 << 20, [(3 << 20, 4096)])
    sparse("sparse/all-hole.bin", 5 << 20, [])
    sparse("sparse/tail.bin", 1 << 20, [((1 << 20) - 10, 10)])
    sparse("sparse/head.bin", 6 << 20, [(0, 4096)])
    need("sparse/holes.bin takes 1 cluster", blocks("sparse/holes.bin") == 8)
    need("sparse/all-hole.bin takes nothing", blocks("sparse/all-hole.bin") == 0)

    # Compressed: the directory is marked, what is made below it is
    # compressed in units of 16 clusters.
    os.mkdir(f"{m}/compressed")
    mark_compressed("compressed")
    put("compressed/text.txt", text(1 << 20, 1))
    put("compressed/random.bin", rand(300000, 77))
    put("compressed/mixed.bin", rand(70000, 99) + bytes(70000))
    put("compressed/small.txt", text(300, 2))
    sparse("compressed/sparse.bin", 2 << 20, [(1 << 20, 5000)])
    os.mkdir(f"{m}/compressed/sub")
    put("compressed/sub/nested.txt", text(200000, 3))
    need("compressed/text.txt takes less than half its length",
         blocks("compressed/text.txt") * 512 < (1 << 20) // 2)
    need("compressed/sub/nested.txt is compressed",
         blocks("compressed/sub/nested.txt") * 512 < 100000)
    need("compressed/random.bin is stored whole", blocks("compressed/random.bin") * 512 >= 300000)

    # Alternate data streams (named $DATA): on files and on a directory;
    # the sizes shown are those of the unnamed stream alone.
    p = put("streams/with-streams.txt", text(100, 4))
    os.setxattr(p, "user.small", b"q" * 20)
    os.setxattr(p, "user.big", rand(20000, 20))
    p = put("streams/empty-main", b"")
    os.setxattr(p, "user.only", rand(10000, 10))
    os.mkdir(f"{m}/streams/dir-with-stream")
    os.setxattr(f"{m}/streams/dir-with-stream", "user.dirstream", b"d" * 3000)
    put("streams/dir-with-stream/inside.txt", b"i" * 10)
    need("streams/with-streams.txt has its streams",
         sorted(os.listxattr(f"{m}/streams/with-streams.txt")) == ["user.big", "user.small"])

    # Names: scripts, astral planes, combining marks, both normal forms of
    # one word, case, what Windows forbids, controls, 255 UTF-16 units.
    names = [
        "写真のファイル.jpg", "中文文件名.txt", "한국어 파일.hwp", "ملف عربي.txt", "קובץ עברי.txt",
        "Файл кириллица.doc", "Ελληνικά.txt", "फ़ाइल नाम.txt", "ไฟล์ภาษาไทย.txt",
        "😀 emoji 🎉.png", "𝔘𝔫𝔦𝔠𝔬𝔡𝔢.txt", "e\u0301cole.txt", "\u00e9cole.txt",
        "Z\u0324\u0354\u0367\u0311a\u0308\u0356\u032dl\u036e\u0312go.txt", "Case.txt", "case.txt",
        "a:b", "q?", "star*", "lt<gt>", "pipe|", 'quote"', "back\\slash", "dot.", "space ",
        " lead", "-dash", ".hidden", "new\nline", "tab\tname", "UPPER.TXT", "multi.part.name.tar.gz",
        "L" * 251 + ".txt", "字" * 255, "😀" * 127 + "x", "e\u0301" * 127 + "z",
    ]
    for i, name in enumerate(names):
        need(f"name {name[:20]!r} fits", len(name.encode("utf-16-le")) // 2 <= 255)
        put(f"names/{name}", rand(100 + 37 * i, i))
    os.mkdir(f"{m}/names/{'目' * 200}")
    put(f"names/{'目' * 200}/{'録' * 255}", rand(5000, 55))
    # Short names: a WIN32 name and a DOS name on one record, one entry.
    p = put("names/Long File Name.text", rand(2000, 21))
    os.setxattr(p, "system.ntfs_dos_name", b"LONGFI~1.TEX")
    os.mkdir(f"{m}/names/Program Files")
    os.setxattr(f"{m}/names/Program Files", "system.ntfs_dos_name", b"PROGRA~1")
    put("names/Program Files/app.exe", rand(7000, 70))
    need("a DOS name is set", os.getxattr(p, "system.ntfs_dos_name") == b"LONGFI~1.TEX")

    # Empty directories, nested too.
    for d in ["empty/a", "empty/b/c/d"]:
        os.makedirs(f"{m}/{d}")

    # Deleted files: their records are free again, their entries gone; a
    # directory deleted with all its files.
    for i in range(600):
        put(f"deleted/f{i:03}.txt", rand(i * 11, i))
    for i in range(0, 600, 2):
        os.unlink(f"{m}/deleted/f{i:03}.txt")
    for i in range(100):
        put(f"deleted/gone/g{i:02}", rand(3000, i))
    shutil.rmtree(f"{m}/deleted/gone")

    # A directory filled (its index takes blocks) and emptied.
    for i in range(2100):
        put(f"emptied/e{i:04}", b"")
    for i in range(2100):
        os.unlink(f"{m}/emptied/e{i:04}")

    # What is not a plain file. ntfs-3g keeps symlinks, fifos, sockets and
    # devices as Interix files (system files whose data says what they
    # are); Windows symlinks and junctions are reparse points, and so are
    # files of tags ntfs-3g cannot read (shown as symlinks).
    os.mkdir(f"{m}/special")
    os.mkfifo(f"{m}/special/fifo")
    s = socket.socket(socket.AF_UNIX)
    s.bind(f"{m}/special/sock")
    s.close()
    os.mknod(f"{m}/special/chr", stat.S_IFCHR | 0o644, os.makedev(1, 3))
    os.mknod(f"{m}/special/blk", stat.S_IFBLK | 0o644, os.makedev(7, 0))
    os.symlink("../sizes/r600", f"{m}/special/link-interix")
    os.symlink("/nowhere/at/all", f"{m}/special/dangling")
    os.symlink("../empty", f"{m}/special/dirlink")
    put("special/wsymlink", rand(5000, 50))
    target = "..\\sizes\\r700".encode("utf-16-le")
    reparse("special/wsymlink", 0xA000000C,
            struct.pack("<HHHHI", 0, len(target), len(target), len(target), 1) + target + target)
    os.mkdir(f"{m}/special/junction")
    put("special/junction/under-junction.bin", rand(9000, 90))
    sub, shown = "\\??\\C:\\Windows".encode("utf-16-le"), "C:\\Windows".encode("utf-16-le")
    reparse("special/junction", 0xA0000003,
            struct.pack("<HHHH", 0, len(sub), len(sub) + 2, len(shown)) + sub + b"\0\0" + shown + b"\0\0")
    put("special/wof.bin", rand(8000, 80))
    reparse("special/wof.bin", 0x80000017, struct.pack("<IIII", 1, 2, 1, 0))

    # Names of the kind Windows keeps in the root, made by hand: user files.
    put("$Something.txt", b"dollar")
    put("$RECYCLE.BIN/S-1-5-21-1/$IABC123.txt", rand(544, 544))
    put("System Volume Information/tracking.log", rand(20000, 200))


def fill_volume(fills):
    """Fills the volume with 8 KiB files, then frees every other one: the
    $MFT and what follows grow into holes of two clusters."""
    os.mkdir(f"{m}/fill")
    os.mkdir(f"{m}/pad")
    for i in range(fills):
        put(f"fill/f{i:05}.bin", rand(8192, i))
    # Up to a full volume, the zone kept for the $MFT too; how many pad
    # files fit depends on the tools, so they all go at the end.
    pads = 0
    try:
        while True:
            put(f"pad/p{pads:05}", b"p" * 8192)
            pads += 1
    except OSError as e:
        if e.errno != errno.ENOSPC:
            raise
        if os.path.exists(f"{m}/pad/p{pads:05}"):
            os.unlink(f"{m}/pad/p{pads:05}")
    for i in range(0, fills, 2):
        os.unlink(f"{m}/fill/f{i:05}.bin")
    for i in range(0, pads, 2):
        os.unlink(f"{m}/pad/p{i:05}")


def rounds(count):
    """Files that need new records, with data between: each growth of the
    $MFT lands in another hole. A quarter of each round is deleted, its
    records taken by the next round."""
    for r in range(count):
        d = f"more{r:02}"
        for i in range(900):
            put(f"{d}/g{i:03}.txt", text(i % 200, i))
            if i % 30 == 29:
                put(f"{d}/h{i:03}.bin", rand(8192, r * 1000 + i))
        for i in range(0, 900, 4):
            os.unlink(f"{m}/{d}/g{i:03}.txt")


def fragmented():
    # Grown a cluster at a time while the volume is empty, a small file
    # made after each: each new cluster lies past the small file's, hundreds
    # of runs, more than a record holds, so ntfs-3g moves part of its $DATA
    # (and its $FILE_NAME) to extension records under an attribute list.
    os.mkdir(f"{m}/between")
    with open(f"{m}/interleaved.bin", "wb") as f:
        for k in range(600):
            f.write(rand(4096, k * 4096))
            f.flush()
            put(f"between/s{k:03}", rand(4096, k))
    need("interleaved.bin is written whole", blocks("interleaved.bin") == 600 * 8)
    fill_volume(4000)
    rounds(6)
    shutil.rmtree(f"{m}/pad")
    # A directory made after the deletions: its record is an old one, its
    # files' records may come before or after it.
    for i in range(300):
        put(f"late/l{i:03}", rand(i * 5, i))


def mftlist():
    fill_volume(7000)
    rounds(18)
    shutil.rmtree(f"{m}/pad")


def big():
    total = int(nfiles)
    r = random.Random(11)
    exts = [".c", ".h", ".py", ".txt", ".json", ".md", ".html", ".png", ".o", ""]
    words = ["src", "lib", "docs", "test", "data", "build", "assets", "util", "core", "app"]
    made = 0
    queue = [("", 0)]
    while made < total:
        if not queue:
            queue = [(f"more{made}", 0)]
        d, depth = queue.pop(0)
        os.makedirs(f"{m}/{d}", exist_ok=True)
        for i in range(min(r.randint(10, 200), total - made)):
            # Mostly small (kept in the record), some of a few clusters.
            n = r.randint(0, 600) if r.random() < 0.8 else r.randint(1000, 16000)
            with open(f"{m}/{d}/f{i:03}{r.choice(exts)}", "wb") as f:
                f.write(rand(n, made))
            made += 1
        if depth < 8:
            for k in range(r.choice([0, 1, 2, 3, 4]) if depth else 12):
                queue.append((f"{d}/{r.choice(words)}{k}".lstrip("/"), depth + 1))
    print(f"big: {made} files")


def check_features():
    # On the volume mounted again, read-only: ntfs-3g fails to stat a
    # reparse point in the mount where it was set.
    for rel in ["special/link-interix", "special/dangling", "special/wsymlink",
                "special/junction", "special/wof.bin"]:
        need(f"{rel} is shown as a symlink", stat.S_ISLNK(os.lstat(f"{m}/{rel}").st_mode))
    for rel, mode in [("special/fifo", stat.S_ISFIFO), ("special/sock", stat.S_ISSOCK),
                      ("special/chr", stat.S_ISCHR), ("special/blk", stat.S_ISBLK)]:
        need(f"{rel} is shown as what it is", mode(os.lstat(f"{m}/{rel}").st_mode))
    need("links/many/n39 has 40 names", os.stat(f"{m}/links/many/n39").st_nlink == 40)
    need("the streams are kept", os.getxattr(f"{m}/streams/empty-main", "user.only") == rand(10000, 10))
    need("compressed/text.txt reads back", open(f"{m}/compressed/text.txt", "rb").read() == text(1 << 20, 1))
    need("the deep chain is whole", os.path.exists(f"{m}/deep" + "/d" * 300 + "/level300.txt"))


if kind.startswith("check-"):
    kind = kind[6:]
    {"features": check_features}.get(kind, lambda: None)()
else:
    {"features": features, "fragmented": fragmented, "mftlist": mftlist, "big": big}[kind]()
EOF
}

build features.img 96 features
build fragmented.img 48 fragmented
build mftlist.img 96 mftlist
if [ -n "$files" ]; then
    # A cluster and an MFT record a file, and room for the indexes.
    build big.img $((files * 6 / 1024 + 64)) big
fi
