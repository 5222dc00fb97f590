#!/usr/bin/env bash
# A 1 GiB release file fetched through the refreshing prefix while it is not
# on disk: upstream download, hashing, storing, then serving it to the client.
# Peer, same run: curl storing the file from the upstream + sha256sum + b2sum
# of it + curl fetching it from the server once stored. Upstream is our own
# nginx serving a Simple page with a #sha256= link and the file. Also the
# server's peak RSS before and after. Beside it the stricter peer of a cold
# download that streams: curl straight from upstream to /dev/null
# (BENCH_SIZE_MIB=64 for the streaming target).
source "$(dirname "$0")/lib.sh"
bench_build
runs=${BENCH_RUNS:-3}
size_mib=${BENCH_SIZE_MIB:-1024}
work=$(mktemp -d)
trap 'kill $SRV_PID $NGINX_PID 2>/dev/null; wait 2>/dev/null; rm -rf "$work"' EXIT
chmod 755 "$work"

up=$work/upstream
mkdir -p "$up/simple/big" "$up/packages" "$work/root" "$work/peer"
head -c $((size_mib << 20)) /dev/urandom >"$up/packages/big-1.0.tar.gz"
sum=$(sha256sum "$up/packages/big-1.0.tar.gz" | cut -d' ' -f1)
printf '<!DOCTYPE html>\n<html><body>\n<a href="/packages/big-1.0.tar.gz#sha256=%s">big-1.0.tar.gz</a><br/>\n</body></html>\n' \
  "$sum" >"$up/simple/big/index.html"

nport=$(free_port)
start_nginx "$up" "$nport" "$work/nginx"
port=$(free_port)
TARNWICK_NO_SYNC=1 "$TARNWICK" -bind "127.0.0.1:$port" -pypi "http://127.0.0.1:$nport/simple/" \
  -pypi-json "" "$work/root" >"$work/server.log" 2>&1 &
SRV_PID=$!
wait_port "$port"

now() { date +%s.%N; }
hwm() { awk '/VmHWM/ {print $2}' "/proc/$SRV_PID/status"; }
secs() { python3 -c "import sys; print(f'{float(sys.argv[2]) - float(sys.argv[1]):.3f}')" "$1" "$2"; }

curl -sf -o /dev/null "http://127.0.0.1:$port/simple/big/"  # package directory made, page warm
cat "$up/packages/big-1.0.tar.gz" >/dev/null
hwm_before=$(hwm)

ours=() peer=() fetch=() sha=() b2=() serve=() ossl=() strict=() direct=()
for _ in $(seq 1 "$runs"); do
  rm -f "$work/root/big/big-1.0.tar.gz"*
  t0=$(now)
  curl -sf -o /dev/null "http://127.0.0.1:$port/simple/big/big-1.0.tar.gz"
  t1=$(now)
  ours+=("$(secs "$t0" "$t1")")
  cmp -s "$work/root/big/big-1.0.tar.gz" "$up/packages/big-1.0.tar.gz" || { echo "stored file differs" >&2; exit 1; }

  t0=$(now)
  curl -sf -o /dev/null "http://127.0.0.1:$nport/packages/big-1.0.tar.gz"
  t1=$(now)
  direct+=("$(secs "$t0" "$t1")")

  rm -f "$work/peer/big-1.0.tar.gz"
  t0=$(now)
  curl -sf -o "$work/peer/big-1.0.tar.gz" "http://127.0.0.1:$nport/packages/big-1.0.tar.gz"
  t1=$(now)
  sha256sum "$work/peer/big-1.0.tar.gz" >/dev/null
  t2=$(now)
  b2sum -l 256 "$work/peer/big-1.0.tar.gz" >/dev/null
  t3=$(now)
  curl -sf -o /dev/null "http://127.0.0.1:$port/simple/big/big-1.0.tar.gz"
  t4=$(now)
  fetch+=("$(secs "$t0" "$t1")") sha+=("$(secs "$t1" "$t2")") b2+=("$(secs "$t2" "$t3")")
  serve+=("$(secs "$t3" "$t4")") peer+=("$(secs "$t0" "$t4")")
  # coreutils sha256sum has no SHA-NI; OpenSSL's, as the server uses, is a stricter peer.
  t5=$(now)
  openssl dgst -sha256 "$work/peer/big-1.0.tar.gz" >/dev/null
  t6=$(now)
  ossl+=("$(secs "$t5" "$t6")")
  strict+=("$(python3 -c "import sys; print(f'{float(sys.argv[1]) - float(sys.argv[2]) + float(sys.argv[3]):.3f}')" \
    "$(secs "$t0" "$t4")" "$(secs "$t1" "$t2")" "$(secs "$t5" "$t6")")")
done
hwm_after=$(hwm)
grep -c ' download$' "$work/server.log" | grep -qx "$runs" || { echo "expected $runs downloads" >&2; exit 1; }

m() { printf '%s\n' "$@" | median; }
printf '%-44s %10s\n' "median of $runs runs, ${size_mib} MiB" seconds
printf '%-44s %10s\n' "peer: curl from upstream to disk" "$(m "${fetch[@]}")"
printf '%-44s %10s\n' "peer: sha256sum" "$(m "${sha[@]}")"
printf '%-44s %10s\n' "peer: b2sum -l 256" "$(m "${b2[@]}")"
printf '%-44s %10s\n' "peer: curl of the stored file from tarnwick" "$(m "${serve[@]}")"
printf '%-44s %10s\n' "peer total" "$(m "${peer[@]}")"
printf '%-44s %10s\n' "tarnwick: request to last byte" "$(m "${ours[@]}")"
printf '%-44s %10s   (target <= 1.25)\n' "ratio tarnwick / peer" "$(ratio "$(m "${ours[@]}")" "$(m "${peer[@]}")")"
printf '%-44s %10s\n' "curl straight from upstream to /dev/null" "$(m "${direct[@]}")"
printf '%-44s %10s   (target <= 1.3)\n' "ratio tarnwick / curl straight" "$(ratio "$(m "${ours[@]}")" "$(m "${direct[@]}")")"
printf '%-44s %10s\n' "stricter peer: openssl dgst -sha256" "$(m "${ossl[@]}")"
printf '%-44s %10s\n' "stricter peer total" "$(m "${strict[@]}")"
printf '%-44s %10s\n' "ratio tarnwick / stricter peer" "$(ratio "$(m "${ours[@]}")" "$(m "${strict[@]}")")"
growth=$(( (hwm_after - hwm_before) ))
printf '%-44s %10s   (target < 16384 kB)\n' "tarnwick VmHWM growth, kB ($hwm_before -> $hwm_after)" "$growth"
