#!/usr/bin/env bash
# Cost of request authentication: the same small release file fetched with
# wrk at 64 connections anonymously and with HTTP Basic credentials checked
# against a SHA-256 verifier, alternating, in one run.
source "$(dirname "$0")/lib.sh"
bench_build
secs=${BENCH_SECONDS:-5}
rounds=${BENCH_ROUNDS:-3}
work=$(mktemp -d)
SRV_PID="" FEED_PID=""
trap 'kill $SRV_PID $FEED_PID 2>/dev/null; wait 2>/dev/null; rm -rf "$work"' EXIT

mkdir -p "$work/root/pkg"
echo pkg >"$work/root/pkg/name"
head -c 4096 /dev/urandom >"$work/root/pkg/pkg-1.0.tar.gz"
mkfifo "$work/passwd"

port=$(free_port)
TARNWICK_NO_SYNC=1 "$TARNWICK" -bind "127.0.0.1:$port" -passwd "$work/passwd" "$work/root" \
  >"$work/server.log" 2>&1 &
SRV_PID=$!
wait_port "$port"
digest=$(printf %s 'bench password' | sha256sum | cut -c1-64)
printf 'alice:$sha256$%s\n' "$digest" >"$work/passwd"
for _ in $(seq 1 100); do grep -q 'adding password for: alice' "$work/server.log" && break; sleep 0.05; done

url="http://127.0.0.1:$port/norefresh/pkg/pkg-1.0.tar.gz"
cred=$(printf %s 'alice:bench password' | base64)
[ "$(curl -s -o /dev/null -w '%{http_code}' -H "Authorization: Basic $cred" "$url")" = 200 ] ||
  { echo "authenticated request refused" >&2; exit 1; }

best_anon=0 best_auth=0
for _ in $(seq 1 "$rounds"); do
  a=$(wrk_rps "$url" 64 "$secs")
  b=$(wrk -t8 -c64 -d"$secs"s -H "Authorization: Basic $cred" "$url" | awk '/Requests\/sec/ {print $2}')
  best_anon=$(python3 -c "print(max($best_anon, $a))")
  best_auth=$(python3 -c "print(max($best_auth, $b))")
done
printf '%-34s %12s\n' workload "requests/s"
printf '%-34s %12s\n' "anonymous, wrk -c64" "$best_anon"
printf '%-34s %12s\n' "Basic + SHA-256 verifier, -c64" "$best_auth"
echo "extra cost of authentication: $(python3 -c "print(f'{($best_anon/$best_auth - 1)*100:.1f}%')")"
