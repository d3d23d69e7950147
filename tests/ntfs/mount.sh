# ntfs-3g mounts for the NTFS test scripts, sourced by them. The caller sets
# mnt (the mount point) and log (where ntfs-3g writes); one image is mounted
# at a time. ntfs-3g is kept attached (no_detach) and run in the background:
# its pid is waited for on unmount, as umount returns before it has written
# the volume out clean.
ntfs_pid=
mounted() { awk -v m="$mnt" '$5 == m { f = 1 } END { exit !f }' /proc/self/mountinfo; }
mount_image() {  # image, ntfs-3g options
    mkdir -p "$mnt"
    ntfs-3g -o "no_detach,$2" "$1" "$mnt" >>"$log" 2>&1 &
    ntfs_pid=$!
    for _ in $(seq 1 200); do
        mounted && return 0
        kill -0 "$ntfs_pid" 2>/dev/null || break
        sleep 0.05
    done
    echo "ntfs-3g did not mount $1:" >&2
    cat "$log" >&2
    unmount_image
    return 1
}
unmount_image() {  # status: ntfs-3g's
    [ -n "$ntfs_pid" ] || return 0
    if mounted; then
        sync -f "$mnt" 2>/dev/null
        umount "$mnt" || umount -l "$mnt"
    fi
    wait "$ntfs_pid"
    local rc=$?
    ntfs_pid=
    return $rc
}
