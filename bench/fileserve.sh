#!/usr/bin/env bash
# Release-file serving: a 1 MiB and a 64 MiB file through the Simple prefix,
# wrk at 64 connections and a single curl download, against nginx serving the
# same files from the same directory in the same run. Also the server's peak RSS.
#
# The host is shared: with 4 cores or more both servers run on
# BENCH_SERVER_CPUS (default 0-3) and the clients on BENCH_LOAD_CPUS (the
# rest), and wrk runs BENCH_ROUNDS times (default 3) alternating, the median
# of each side shown.
source "$(dirname "$0")/lib.sh"
bench_build
secs=${BENCH_SECONDS:-10}
rounds=${BENCH_ROUNDS:-3}
server_pin=() load_cpus=
if [ "$(nproc)" -ge 4 ]; then
  NGINX_CPUS=${BENCH_SERVER_CPUS:-0-3}
  server_pin=(taskset -c "$NGINX_CPUS")
  load_cpus=${BENCH_LOAD_CPUS:-4-$(($(nproc) - 1))}
fi
# Runs a command (or shell function) in a subshell on the load CPUs.
on_load_cpus() { ( [ -z "$load_cpus" ] || taskset -pc "$load_cpus" "$BASHPID" >/dev/null; "$@" ); }
work=$(mktemp -d)
trap 'kill $SRV_PID $NGINX_PID 2>/dev/null; wait 2>/dev/null; rm -rf "$work"' EXIT

chmod 755 "$work"
root=$work/root
mkdir -p "$root/pkg"
echo pkg >"$root/pkg/name"
head -c $((1 << 20)) /dev/urandom >"$root/pkg/pkg-1.0.tar.gz"
head -c $((64 << 20)) /dev/urandom >"$root/pkg/pkg-2.0.tar.gz"
cat "$root"/pkg/*.tar.gz >/dev/null  # into the page cache

port=$(free_port)
TARNWICK_NO_SYNC=1 "${server_pin[@]}" "$TARNWICK" -bind "127.0.0.1:$port" "$root" >"$work/server.log" 2>&1 &
SRV_PID=$!
wait_port "$port"
nport=$(free_port)
start_nginx "$root" "$nport" "$work/nginx"

printf '%-34s %14s %14s %7s\n' workload tarnwick nginx ratio
for f in pkg-1.0.tar.gz pkg-2.0.tar.gz; do
  o=() t=()
  for _ in $(seq 1 "$rounds"); do
    o+=("$(on_load_cpus wrk_rps "http://127.0.0.1:$port/norefresh/pkg/$f" 64 "$secs")")
    t+=("$(on_load_cpus wrk_rps "http://127.0.0.1:$nport/pkg/$f" 64 "$secs")")
  done
  ours=$(printf "%s\n" "${o[@]}" | median) theirs=$(printf "%s\n" "${t[@]}" | median)
  printf '%-34s %12s/s %12s/s %7s\n' "wrk -c64 $f (median of $rounds)" "$ours" "$theirs" "$(ratio "$ours" "$theirs")"
  read -r ours theirs < <(on_load_cpus curl_pair "http://127.0.0.1:$port/norefresh/pkg/$f" "http://127.0.0.1:$nport/pkg/$f" 21)
  printf '%-34s %10s MB/s %10s MB/s %7s\n' "curl (median of 21) $f" "$((${ours%.*} >> 20))" "$((${theirs%.*} >> 20))" "$(ratio "$ours" "$theirs")"
done
echo "tarnwick peak RSS: $(awk '/VmHWM/ {print $2, $3}' "/proc/$SRV_PID/status")"
