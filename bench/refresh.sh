#!/usr/bin/env bash
# Refresh of a package with 2000 linked files and a 20 MB JSON document from
# the stand-in upstream (tests/e2e/upstream.py), against curl fetching the
# same page and document in the same run:
#   - a first refresh (empty package directory), request to last byte;
#   - a repeated refresh of the unchanged package, and the files it creates,
#     renames, removes or re-times in the package directory (strace);
#   - the TCP connections that 100 consecutive refreshes open upstream;
#   - conditional refresh: the bytes upstream sends for a repeated refresh, and
#     its time against the same refresh from a stand-in that ignores
#     If-None-Match and If-Modified-Since (interleaved, same run).
# The listing of the package alone (/norefresh/) is shown for reference.
source "$(dirname "$0")/lib.sh"
bench_build
runs=${BENCH_RUNS:-5}
nfiles=${BENCH_FILES:-2000}
json_mib=${BENCH_JSON_MIB:-20}
work=$(mktemp -d)
trap 'kill $SRV_PID $UP_PID 2>/dev/null; wait 2>/dev/null; rm -rf "$work"' EXIT
mkdir -p "$work/files" "$work/root"

python3 "$BENCH_REPO/bench/make_refresh_pkg.py" "$work/files" many "$nfiles" "$json_mib"
start_standin "$work/files"

port=$(free_port)
TARNWICK_NO_SYNC=1 "$TARNWICK" -bind "127.0.0.1:$port" -pypi "$up/simple/" -pypi-json "$up/pypi/" \
  "$work/root" >"$work/server.log" 2>&1 &
SRV_PID=$!
wait_port "$port"

ours="http://127.0.0.1:$port"
timed() { curl -sf -o /dev/null -w '%{time_total}\n' "$@"; }
# Both upstream documents over one connection, as the refresh sends them.
fetch() { curl -sf -o /dev/null -o /dev/null -w '%{time_total}\n' \
  "$up/pypi/many/json" "$up/simple/many/" | awk '{s += $1} END {printf "%.6f\n", s}'; }

fetch >/dev/null
timed "$ours/simple/many/" >/dev/null  # warm-up: connection and caches
first=() repeat=() peer=() listing=()
for _ in $(seq 1 "$runs"); do
  rm -rf "$work/root/many"
  peer+=("$(fetch)")
  first+=("$(timed "$ours/simple/many/")")
  repeat+=("$(timed "$ours/simple/many/")")
  listing+=("$(timed "$ours/norefresh/many/")")
done
# Every link keeps a sha256 side file for installers, beside the JSON
# document's blake2b_256 digest when that is the one settled.
sides=$(find "$work/root/many" -name '*.sha256' | wc -l)
[ "$sides" -eq "$nfiles" ] || { echo "expected $nfiles sha256 side files, found $sides" >&2; exit 1; }

# A repeated refresh under strace: every file made, renamed, removed or re-timed.
tids=()
for t in /proc/$SRV_PID/task/*; do tids+=(-p "${t##*/}"); done
strace -f -qq -o "$work/strace.out" -e trace=openat,creat,rename,renameat,renameat2,unlink,unlinkat,utimensat,mkdir,mkdirat,link,linkat "${tids[@]}" 2>"$work/strace.err" &
STRACE_PID=$!
sleep 1
curl -sf -o /dev/null "$ours/simple/many/"
sleep 0.5
kill -INT $STRACE_PID; wait $STRACE_PID 2>/dev/null || true
# The state file's re-dating records the refresh's time and is counted apart.
changes=$(grep -E "$work/root/many" "$work/strace.out" | grep -v "many/.upstream\"" |
  grep -Ec 'O_CREAT|O_WRONLY|O_RDWR|rename|unlink|utimensat|mkdir|link' || true)
redated=$(grep -E "utimensat\(.*$work/root/many/.upstream\"" "$work/strace.out" | grep -c . || true)
opens=$(grep -c "openat(.*$work/root/many" "$work/strace.out" || true)

# 100 consecutive refreshes: connections the upstream accepted for them.
curl -sf -o /dev/null -X POST -d '{"reset": true}' "$up/_control"
for _ in $(seq 1 100); do curl -sf -o /dev/null "$ours/simple/many/"; done
conns=$(curl -sf "$up/_stats" | python3 -c 'import json,sys; s=json.load(sys.stdin); print(s["connections"], len(s["requests"]))')

# Conditional refresh: upstream's bytes for one repeated refresh, then
# repeated refreshes with the stand-in honouring conditionals and ignoring them.
curl -sf -o /dev/null "$ours/simple/many/"
curl -sf -o /dev/null -X POST -d '{"reset": true}' "$up/_control"
curl -sf -o /dev/null "$ours/simple/many/"
doc_bytes=$(curl -sf "$up/_stats?bytes" | python3 -c 'import json,sys; b=json.load(sys.stdin)["bytes"]; print(b.get("/simple/many/", 0) + b.get("/pypi/many/json", 0))')
cond=() uncond=()
for _ in $(seq 1 "$runs"); do
  curl -sf -o /dev/null -X POST -d '{"ignore_conditional": false}' "$up/_control"
  cond+=("$(timed "$ours/simple/many/")")
  curl -sf -o /dev/null -X POST -d '{"ignore_conditional": true}' "$up/_control"
  uncond+=("$(timed "$ours/simple/many/")")
done
curl -sf -o /dev/null -X POST -d '{"ignore_conditional": false}' "$up/_control"

m() { printf '%s\n' "$@" | median; }
printf '%-52s %10s\n' "median of $runs runs, $nfiles files, ${json_mib} MiB JSON" seconds
printf '%-52s %10s\n' "peer: curl of the JSON document and the page" "$(m "${peer[@]}")"
printf '%-52s %10s\n' "tarnwick: first refresh and listing" "$(m "${first[@]}")"
printf '%-52s %10s   (target <= 1.5)\n' "ratio first / peer" "$(ratio "$(m "${first[@]}")" "$(m "${peer[@]}")")"
printf '%-52s %10s\n' "tarnwick: repeated refresh and listing" "$(m "${repeat[@]}")"
printf '%-52s %10s   (target <= 1.2)\n' "ratio repeated / peer" "$(ratio "$(m "${repeat[@]}")" "$(m "${peer[@]}")")"
printf '%-52s %10s\n' "tarnwick: listing alone (/norefresh/)" "$(m "${listing[@]}")"
minus() { python3 -c "import sys; print(f'{float(sys.argv[1]) - float(sys.argv[2]):.6f}')" "$1" "$2"; }
only_first=$(minus "$(m "${first[@]}")" "$(m "${listing[@]}")")
only_repeat=$(minus "$(m "${repeat[@]}")" "$(m "${listing[@]}")")
printf '%-52s %10s   ratio %s\n' "first refresh without the listing" "$only_first" "$(ratio "$only_first" "$(m "${peer[@]}")")"
printf '%-52s %10s   ratio %s\n' "repeated refresh without the listing" "$only_repeat" "$(ratio "$only_repeat" "$(m "${peer[@]}")")"
printf '%-52s %10s   (target 0)\n' "repeated refresh: files written in the package dir" "$changes"
printf '%-52s %10s   (target 1)\n' "repeated refresh: .upstream re-dated" "$redated"
printf '%-52s %10s\n' "repeated refresh: opens in the package dir" "$opens"
printf '%-52s %10s   (target <= 2)\n' "100 refreshes: upstream connections (requests)" "$conns"
printf '%-52s %10s   (target < 2048)\n' "repeated refresh: bytes from upstream" "$doc_bytes"
printf '%-52s %10s\n' "repeated refresh, conditionals honoured" "$(m "${cond[@]}")"
printf '%-52s %10s\n' "repeated refresh, conditionals ignored" "$(m "${uncond[@]}")"
printf '%-52s %10s   (target <= 0.3)\n' "ratio honoured / ignored" "$(ratio "$(m "${cond[@]}")" "$(m "${uncond[@]}")")"
only_cond=$(minus "$(m "${cond[@]}")" "$(m "${listing[@]}")")
only_uncond=$(minus "$(m "${uncond[@]}")" "$(m "${listing[@]}")")
printf '%-52s %10s   ratio %s\n' "honoured, without the listing" "$only_cond" "$(ratio "$only_cond" "$only_uncond")"
