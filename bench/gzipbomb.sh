#!/usr/bin/env bash
# 64 concurrent refreshes of a 1 MB gzip page that decodes to 1 GiB (the
# stand-in upstream's gzip_bomb switch), each for a package of its own, so
# all of them decode at once against the shared body budget. Prints how many
# answered 502, the slowest answer, and the server's peak RSS beside the
# bound it must stay under: the 1 GiB budget plus 128 MiB.
source "$(dirname "$0")/lib.sh"
bench_build
clients=${BENCH_CLIENTS:-64}
work=$(mktemp -d)
UP_PID= SRV_PID=
cleanup() {
  [ -n "$SRV_PID" ] && kill "$SRV_PID" 2>/dev/null
  [ -n "$UP_PID" ] && kill "$UP_PID" 2>/dev/null
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$work/files" "$work/root"
python3 "$BENCH_REPO/tests/e2e/upstream.py" --files "$work/files" >"$work/upstream.json" &
UP_PID=$!
for _ in $(seq 1 100); do [ -s "$work/upstream.json" ] && break; sleep 0.1; done
uport=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["port"])' "$work/upstream.json")
curl -sf -X POST -d '{"gzip_bomb": ["/simple/bomb"], "bomb_mib": 1024}' "http://127.0.0.1:$uport/_control" >/dev/null

port=$(free_port)
"$TARNWICK" -bind "127.0.0.1:$port" -pypi "http://127.0.0.1:$uport/simple/" -pypi-json "" \
  "$work/root" >"$work/server.log" 2>&1 &
SRV_PID=$!
wait_port "$port"
rss_idle=$(awk '/VmRSS/ {print $2}' "/proc/$SRV_PID/status")

start=$(date +%s.%N)
for i in $(seq 1 "$clients"); do
  curl -s -o /dev/null -w '%{http_code} %{time_total}\n' "http://127.0.0.1:$port/simple/bomb$i/" \
    >"$work/answer.$i" &
done
wait $(jobs -p | grep -v -e "^$SRV_PID\$" -e "^$UP_PID\$")
took=$(python3 -c "import sys,time; print(f'{time.time() - float(sys.argv[1]):.1f}')" "$start")

bad=$(cat "$work"/answer.* | grep -vc '^502 ' || true)
slowest=$(cat "$work"/answer.* | sort -k2 -g | tail -1 | cut -d' ' -f2)
hwm=$(awk '/VmHWM/ {print $2}' "/proc/$SRV_PID/status")
echo "clients: $clients, answered 502: $((clients - bad)), other: $bad, all done in ${took}s," \
  "slowest ${slowest}s"
echo "RSS idle: $((rss_idle / 1024)) MiB, peak: $((hwm / 1024)) MiB, bound: $((1024 + 128)) MiB"
echo "answers: $(grep -o 'upstream body [a-z ]*' "$work/server.log" | sort | uniq -c | tr -s ' ' | paste -sd,)"
[ "$bad" -eq 0 ] && [ "$hwm" -lt $(((1024 + 128) * 1024)) ]
