#!/usr/bin/env bash
# TLS serving of a 64 MiB release file: wrk over https at 1, 8 and 64
# connections and single curl downloads, against nginx serving the same file
# with the same certificate chain in the same run.
source "$(dirname "$0")/lib.sh"
bench_build
secs=${BENCH_SECONDS:-8}
work=$(mktemp -d)
chmod 755 "$work"  # nginx workers read the files as an unprivileged user
trap 'kill $SRV_PID $NGINX_PID 2>/dev/null; wait 2>/dev/null; rm -rf "$work"' EXIT

# A root CA, and a P-256 server certificate for 127.0.0.1 signed by it.
ssl() { openssl "$@" 2>/dev/null; }
ssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=bench-ca -days 2 \
  -keyout "$work/ca.key" -out "$work/ca.pem"
ssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=127.0.0.1 \
  -keyout "$work/server.key" -out "$work/server.csr"
printf 'subjectAltName=IP:127.0.0.1\n' >"$work/ext"
ssl x509 -req -in "$work/server.csr" -CA "$work/ca.pem" -CAkey "$work/ca.key" -CAcreateserial -days 2 \
  -extfile "$work/ext" -out "$work/server.pem"
cat "$work/server.pem" "$work/ca.pem" >"$work/chain.pem"

root=$work/root
mkdir -p "$root/pkg"
echo pkg >"$root/pkg/name"
f=pkg-2.0.tar.gz
head -c $((64 << 20)) /dev/urandom >"$root/pkg/$f"
cat "$root/pkg/$f" >/dev/null  # into the page cache

port=$(free_port)
TARNWICK_NO_SYNC=1 "$TARNWICK" -bind "127.0.0.1:$port" -tls-cert "$work/chain.pem" -tls-key "$work/server.key" \
  "$root" >"$work/server.log" 2>&1 &
SRV_PID=$!
wait_port "$port"
nport=$(free_port)
tport=$(free_port)
start_nginx "$root" "$nport" "$work/nginx" "listen 127.0.0.1:$tport ssl;
    ssl_certificate $work/chain.pem;
    ssl_certificate_key $work/server.key;"
wait_port "$tport"

ours_url="https://127.0.0.1:$port/norefresh/pkg/$f"
theirs_url="https://127.0.0.1:$tport/pkg/$f"
mbps() { python3 -c "import sys; print(f'{float(sys.argv[1]) * 64:.0f}')" "$1"; }

printf '%-30s %14s %14s %7s\n' "workload (64 MiB, TLS)" tarnwick nginx ratio
# The host is shared: each figure is the better of two runs, alternating.
best() { python3 -c "import sys; print(max(map(float, sys.argv[1:])))" "$@"; }
for c in 1 8 64; do
  o1=$(wrk_rps "$ours_url" "$c" "$secs"); t1=$(wrk_rps "$theirs_url" "$c" "$secs")
  o2=$(wrk_rps "$ours_url" "$c" "$secs"); t2=$(wrk_rps "$theirs_url" "$c" "$secs")
  ours=$(best "$o1" "$o2") theirs=$(best "$t1" "$t2")
  printf '%-30s %9s MiB/s %9s MiB/s %7s\n' "wrk -c$c" "$(mbps "$ours")" "$(mbps "$theirs")" "$(ratio "$ours" "$theirs")"
done
# One download is noisy: the best of five, alternating.
best_ours=0 best_theirs=0
for _ in 1 2 3 4 5; do
  ours=$(curl -s --cacert "$work/ca.pem" -o /dev/null -w '%{speed_download}' "$ours_url")
  theirs=$(curl -s --cacert "$work/ca.pem" -o /dev/null -w '%{speed_download}' "$theirs_url")
  [ "${ours%.*}" -gt "$best_ours" ] && best_ours=${ours%.*}
  [ "${theirs%.*}" -gt "$best_theirs" ] && best_theirs=${theirs%.*}
done
ours=$best_ours theirs=$best_theirs
printf '%-30s %9s MiB/s %9s MiB/s %7s\n' "curl, one download (best of 5)" "$((${ours%.*} >> 20))" "$((${theirs%.*} >> 20))" \
  "$(ratio "$ours" "$theirs")"
echo "tarnwick peak RSS: $(awk '/VmHWM/ {print $2, $3}' "/proc/$SRV_PID/status")"
