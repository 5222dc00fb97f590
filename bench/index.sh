#!/usr/bin/env bash
# Index serving against nginx in the same run: the Simple root page (1000
# packages) and a 2000-release package page from our server under the
# non-refreshing prefix, and the same two pages pre-rendered as static files
# served by our own nginx. Then listing cost at 500/2000/8000 releases and
# system calls per listing.
#
#   bench/index.sh [SECONDS]      (default 5 s per wrk run)
source "$(dirname "$0")/lib.sh"
cd "$BENCH_REPO"
DUR=${1:-5}
bench_build

work=$(mktemp -d /tmp/tw-bench-XXXXXX)
chmod 755 "$work"
tw_pid="" tw2_pid="" nginx_pid="" strace_pid=""
cleanup() {
  for p in $strace_pid $nginx_pid $tw_pid $tw2_pid; do kill "$p" 2>/dev/null || true; done
  for p in $strace_pid $nginx_pid $tw_pid $tw2_pid; do wait "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

rps() { awk '/Requests\/sec:/ {print $2}'; }

echo "building tree ..." >&2
/usr/bin/python3 bench/make_tree.py "$work/root" --packages 1000 --big big=2000
/usr/bin/python3 bench/make_tree.py "$work/lin" --packages 0 --big lin500=500 --big lin2000=2000 \
  --big lin8000=8000

tw_port=$(free_port)
TARNWICK_NO_SYNC=1 "$TARNWICK" -bind "127.0.0.1:$tw_port" "$work/root" >"$work/tw.log" 2>&1 &
tw_pid=$!
wait_port "$tw_port"
TW="http://127.0.0.1:$tw_port"

mkdir -p "$work/static"
curl -sf "$TW/norefresh/" -o "$work/static/root.html"
curl -sf "$TW/norefresh/big/" -o "$work/static/big.html"
ng_port=$(free_port)
start_nginx "$work/static" "$ng_port" "$work/nginx" "default_type text/html;"
nginx_pid=$NGINX_PID
NG="http://127.0.0.1:$ng_port"

cmp -s <(curl -sf "$NG/big.html") "$work/static/big.html" || { echo "nginx serves other bytes" >&2; exit 1; }

printf '\n%-28s %5s %12s %12s %8s\n' "page ($(nproc) CPUs, ${DUR}s runs)" conns "tarnwick r/s" "nginx r/s" ratio
for c in 1 64; do
  t=$(( c < 8 ? c : 8 ))
  for page in "root|/norefresh/|/root.html|$(stat -c %s "$work/static/root.html")" \
              "big (2000 releases)|/norefresh/big/|/big.html|$(stat -c %s "$work/static/big.html")"; do
    IFS='|' read -r label ours theirs size <<<"$page"
    a=$(wrk -t"$t" -c"$c" -d"${DUR}s" "$TW$ours" | rps)
    b=$(wrk -t"$t" -c"$c" -d"${DUR}s" "$NG$theirs" | rps)
    printf '%-28s %5d %12.0f %12.0f %8.3f\n' "$label, $((size / 1024)) KiB" "$c" "$a" "$b" \
      "$(awk -v a="$a" -v b="$b" 'BEGIN {print a / b}')"
  done
done

# Listing cost against the number of releases, on a tree of its own.
lin_port=$(free_port)
TARNWICK_NO_SYNC=1 "$TARNWICK" -bind "127.0.0.1:$lin_port" "$work/lin" >"$work/lin.log" 2>&1 &
tw2_pid=$!
wait_port "$lin_port"
printf '\n%-10s %12s %14s\n' releases "ms/listing" "us/release"
for n in 500 2000 8000; do
  r=$(wrk -t1 -c1 -d"${DUR}s" "http://127.0.0.1:$lin_port/norefresh/lin$n/" | rps)
  awk -v r="$r" -v n="$n" 'BEGIN {printf "%-10d %12.3f %14.3f\n", n, 1000 / r, 1e6 / r / n}'
done

# System calls of the whole server while it answers N listings of the
# 2000-release package over one keep-alive connection.
N=50
urls=()
for _ in $(seq $N); do urls+=(-o /dev/null "$TW/norefresh/big/"); done
strace -c -f -p "$tw_pid" -o "$work/strace.txt" 2>/dev/null &
strace_pid=$!
sleep 1
curl -sf "${urls[@]}"
sleep 0.5
kill -INT "$strace_pid"; wait "$strace_pid" 2>/dev/null || true
strace_pid=""
echo
echo "system calls per listing of 2000 releases (4000 side files + name), $N listings:"
awk -v n=$N '$1 ~ /^[0-9.]+$/ && NF >= 5 && $4 / n >= 0.1 { printf "  %-16s %10.1f\n", $NF, $4 / n }' \
  "$work/strace.txt" | sort -k2 -n -r
