#!/usr/bin/env bash
# Memory and descriptors under a long mixed soak: the release build serving
# private packages and mirrored ones (the stand-in upstream,
# tests/e2e/upstream.py), driven at 64 keep-alive connections by bench/soak.py
# (Simple pages under both prefixes, PEP 691 JSON, /pypi/NAME/json, downloads
# with and without Range, HEAD, 404s, uploads of new file names, refreshes).
# RSS and open descriptors are sampled every 10 s; the figures are RSS after
# warm-up against RSS at the end (target: under 10% growth), and descriptors
# when idle before the load against after it, once the idle upstream handles
# have been reaped (target: the same).
#
#   bench/soak.sh [MINUTES]     (default 30; SOAK_CONNS=64, SOAK_WARMUP=120 s)
set -euo pipefail
cd "$(dirname "$0")/.."
minutes=${1:-30}
conns=${SOAK_CONNS:-64}
seconds=$(python3 -c "print(int(float('$minutes') * 60))")
warmup=${SOAK_WARMUP:-$(( seconds / 4 < 120 ? seconds / 4 : 120 ))}
reap_wait=70  # the pool closes handles idle beyond 60 s; the reaper looks every 250 ms
source bench/lib.sh
scripts/build >/dev/null
TARNWICK=$PWD/build/tarnwick

work=$(mktemp -d /tmp/tw-bench-soak-XXXXXX)
SRV_PID="" UP_PID="" SAMPLER_PID=""
cleanup() {
  for p in $SAMPLER_PID $SRV_PID $UP_PID; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  [ -n "${SOAK_KEEP:-}" ] && echo "kept $work" >&2 || rm -rf "$work"
}
trap cleanup EXIT
mkdir -p "$work/files" "$work/root"

/usr/bin/python3 bench/soak.py files "$work/files"
/usr/bin/python3 tests/e2e/upstream.py --files "$work/files" >"$work/upstream.out" 2>"$work/upstream.err" &
UP_PID=$!
for _ in $(seq 1 100); do [ -s "$work/upstream.out" ] && break; sleep 0.05; done
uport=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["port"])' "$work/upstream.out")

for p in $(/usr/bin/python3 -c 'import sys; sys.path.insert(0, "bench"); import soak; print(*soak.PRIVATE, soak.UPLOADED)'); do
  mkdir -p "$work/root/$p"
  : >"$work/root/$p/.internal"
  echo "$p" >"$work/root/$p/name"
done
pw=soakpass
mkfifo "$work/passwd"
port=$(free_port)
TARNWICK_NO_SYNC=1 "$TARNWICK" -bind "127.0.0.1:$port" -passwd "$work/passwd" \
  -pypi "http://127.0.0.1:$uport/simple/" -pypi-json "http://127.0.0.1:$uport/pypi/" \
  "$work/root" >"$work/server.log" 2>&1 &
SRV_PID=$!
wait_port "$port"
printf 'soak:$sha256$%s\n' "$(printf %s "$pw" | sha256sum | cut -d' ' -f1)" >"$work/passwd"
for _ in $(seq 100); do grep -q "adding password for: soak" "$work/server.log" && break; sleep 0.05; done
url=http://127.0.0.1:$port

rss() { awk '/VmRSS/ {print $2}' "/proc/$SRV_PID/status"; }
fds() { ls "/proc/$SRV_PID/fd" | wc -l; }
# Threads of the server's own (io_uring's kernel workers, iou-wrk, left out):
# serving threads are started for the busiest moment and each holds memory.
threads() { cat /proc/"$SRV_PID"/task/*/comm 2>/dev/null | grep -cvx 'iou-wrk-[0-9]*'; }
drive() { /usr/bin/python3 bench/soak.py drive "$url" "soak:$pw" "$work/root" "$1" "$conns"; }

fds_cold=$(fds)
/usr/bin/python3 bench/soak.py seed "$url" "soak:$pw"
# A short burst first, so that the idle state compared below is the one a
# burst leaves: the handles kept for reuse, each with its upstream connection.
drive 15 >"$work/burst.json"
sleep "$reap_wait"
fds_idle=$(fds) rss_idle=$(rss) threads_idle=$(threads)

start=$(date +%s)
( while kill -0 "$SRV_PID" 2>/dev/null; do
    printf '%s %s %s %s\n' $(( $(date +%s) - start )) "$(rss)" "$(fds)" "$(threads)"
    sleep 10
  done ) >"$work/samples" 2>/dev/null &
SAMPLER_PID=$!
drive "$seconds" >"$work/load.json"
rss_end=$(rss) fds_end_load=$(fds)
sleep "$reap_wait"
fds_after=$(fds) rss_after=$(rss) threads_after=$(threads)
kill "$SAMPLER_PID" 2>/dev/null || true
wait "$SAMPLER_PID" 2>/dev/null || true
SAMPLER_PID=""

rss_warm=$(awk -v w="$warmup" '$1 >= w {print $2; exit}' "$work/samples")
rss_max=$(awk -v w="$warmup" '$1 <= '"$seconds"' && $2 > m {m = $2} END {print m}' "$work/samples")
fds_max=$(awk '$3 > m {m = $3} END {print m}' "$work/samples")
growth=$(python3 -c "import sys; a,b=int(sys.argv[1]),int(sys.argv[2]); print(f'{100*(b-a)/a:.1f}')" "$rss_warm" "$rss_end")

echo "samples (s, RSS KiB, fds, threads):"
awk '{printf "  %6d %8d %5d %5d\n", $1, $2, $3, $4}' "$work/samples" | awk 'NR % 6 == 1'
echo "load: $(python3 -c 'import json,sys; c=json.load(open(sys.argv[1])); print(sum(v for k,v in c.items() if k!="evict"), "requests;", ", ".join(f"{k}: {v}" for k,v in c.items()))' "$work/load.json")"
printf '%-52s %10s\n' "soak: ${minutes} min at $conns connections" ""
printf '%-52s %10s\n' "RSS idle before the load, KiB" "$rss_idle"
printf '%-52s %10s\n' "RSS after warm-up (${warmup} s), KiB" "$rss_warm"
printf '%-52s %10s\n' "RSS at the end of the load, KiB" "$rss_end"
printf '%-52s %10s\n' "RSS highest after warm-up, KiB" "$rss_max"
printf '%-52s %10s   (target < 10)\n' "RSS growth after warm-up, %" "$growth"
printf '%-52s %10s\n' "RSS idle after the load, KiB" "$rss_after"
printf '%-52s %10s\n' "threads idle before the load / highest / after" \
  "$threads_idle / $(awk '$4 > m {m = $4} END {print m}' "$work/samples") / $threads_after"
printf '%-52s %10s\n' "descriptors at start, before any load" "$fds_cold"
printf '%-52s %10s\n' "descriptors idle before the load (after a burst)" "$fds_idle"
printf '%-52s %10s\n' "descriptors highest under load" "$fds_max"
printf '%-52s %10s\n' "descriptors as the load stopped" "$fds_end_load"
printf '%-52s %10s   (target: idle before)\n' "descriptors idle after the load, ${reap_wait} s later" "$fds_after"
if grep -q ' 5[0-9][0-9]"\|error' "$work/load.json"; then
  echo "server errors or failed requests during the load (see the counts above)" >&2
fi
