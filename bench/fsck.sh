#!/usr/bin/env bash
# Integrity check throughput: tarnwick -fsck against b2sum -l 256 plus
# sha256sum over the same release files, one process per core, everything in
# the page cache. Prints throughput, the ratio and tarnwick's peak RSS.
#
#   bench/fsck.sh [DATA_DIR]      (default /tmp/tw-bench-fsck; kept for reruns)
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-bench-deps >/dev/null

data=${1:-/tmp/tw-bench-fsck}
files=2000
total_mib=4096
rounds=3
cores=$(nproc)

# Scale down when the disk (or memory, since the tree must stay cached) is short.
mkdir -p "$data"
avail_mib=$(( $(df -Pk "$data" | awk 'NR==2 {print $4}') / 1024 ))
mem_mib=$(( $(awk '/MemAvailable/ {print $2}' /proc/meminfo) / 1024 ))
have=$(du -sm "$data" | cut -f1)
room=$(( (avail_mib + have) * 8 / 10 ))
(( mem_mib / 2 < room )) && room=$(( mem_mib / 2 ))
if (( room < total_mib )); then
  total_mib=$(( room > 64 ? room : 64 ))
  echo "note: only ${room} MiB of room (disk/memory); scaled down to ${total_mib} MiB"
fi

# Release build of its own.
cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DTARNWICK_TESTS=ON >/dev/null
cmake --build build-bench --target tarnwick fsck_driver >/dev/null
empty=$(mktemp -d)
if build-bench/tarnwick -fsck "$empty" >/dev/null 2>&1; then
  fsck=(build-bench/tarnwick -fsck)
else
  echo "note: tarnwick -fsck not wired yet; using tests/helpers/fsck_driver"
  fsck=(build-bench/fsck_driver)
fi
rmdir "$empty"

# The tree: 20 packages, files of equal size, both digest side files.
stamp="$data/.made-$files-$total_mib"
if [ ! -e "$stamp" ]; then
  rm -rf "${data:?}"/*  "$data"/.made-* 2>/dev/null || true
  /usr/bin/python3 - "$data" "$files" "$total_mib" <<'PY'
import hashlib, os, sys
root, files, total = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]) << 20
size = total // files
block = os.urandom(size + 4096)
for i in range(files):
    pkg = f"pkg{i % 20:02d}"
    d = os.path.join(root, pkg)
    if not os.path.isdir(d):
        os.makedirs(d)
        with open(os.path.join(d, "name"), "w") as f:
            f.write(pkg + "\n")
    body = i.to_bytes(8, "little") + block[i % 4096 : i % 4096 + size - 8]
    p = os.path.join(d, f"{pkg}-{i}-py3-none-any.whl")
    with open(p, "wb") as f:
        f.write(body)
    with open(p + ".blake2b_256", "wb") as f:
        f.write(hashlib.blake2b(body, digest_size=32).digest())
    with open(p + ".sha256", "wb") as f:
        f.write(hashlib.sha256(body).digest())
PY
  touch "$stamp"
fi
list=$(mktemp)
find "$data" -name '*.whl' -print0 >"$list"
bytes=$(find "$data" -name '*.whl' -printf '%s\n' | awk '{s += $1} END {print s}')
cat "$data"/*/*.whl >/dev/null  # into the page cache

now() { date +%s.%N; }
best_tw=999999 best_peer=999999 rss=0
for _ in $(seq "$rounds"); do
  t0=$(now)
  /usr/bin/time -v -o "$list.time" "${fsck[@]}" "$data" >"$list.out" || { echo "fsck failed"; tail "$list.out"; exit 1; }
  t1=$(now)
  good=$(grep -c '^GOOD ' "$list.out" || true)
  [ "$good" -eq $(( 2 * files )) ] || { echo "expected $((2 * files)) GOOD lines, got $good"; exit 1; }
  r=$(awk '/Maximum resident/ {print $6}' "$list.time")
  (( r > rss )) && rss=$r
  xargs -0 -P "$cores" -n 16 b2sum -l 256 <"$list" >/dev/null
  xargs -0 -P "$cores" -n 16 sha256sum <"$list" >/dev/null
  t2=$(now)
  best_tw=$(awk -v a="$t0" -v z="$t1" -v b="$best_tw" 'BEGIN {d = z - a; print (d < b) ? d : b}')
  best_peer=$(awk -v a="$t1" -v z="$t2" -v b="$best_peer" 'BEGIN {d = z - a; print (d < b) ? d : b}')
done
rm -f "$list" "$list.out" "$list.time"

awk -v bytes="$bytes" -v tw="$best_tw" -v peer="$best_peer" -v rss="$rss" -v cores="$cores" -v n="$files" '
BEGIN {
  mib = bytes / 1048576
  printf "%d files, %.0f MiB, %d cores, best of runs\n", n, mib, cores
  printf "%-40s %8s %10s\n", "tool (both digests)", "seconds", "MiB/s"
  printf "%-40s %8.2f %10.0f\n", "tarnwick -fsck", tw, mib / tw
  printf "%-40s %8.2f %10.0f\n", "b2sum -l 256 + sha256sum (xargs -P)", peer, mib / peer
  printf "throughput ratio tarnwick/peer: %.2fx (target >= 0.8x)\n", peer / tw
  printf "tarnwick peak RSS: %.1f MiB (target < 32 MiB)\n", rss / 1024
}'
