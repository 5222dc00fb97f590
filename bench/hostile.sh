#!/usr/bin/env bash
# A good request's latency while misbehaving sockets sit on the server: for
# each kind (silent, a trickling head, idle keep-alive, a large download never
# read) N sockets against tarnwick -maxclients 8, then 5,000 silent sockets;
# nginx (worker_connections 16384) under the same sockets in the same run.
# Also the memory 5,000 idle keep-alive connections add to tarnwick.
source "$(dirname "$0")/lib.sh"
bench_build
n=${BENCH_HOSTILE:-64}
ulimit -n "$(ulimit -Hn)"
if [ "$(ulimit -n)" -lt 16384 ]; then echo "needs a hard open-files limit of at least 16384" >&2; exit 1; fi
work=$(mktemp -d)
trap 'kill $SRV_PID $NGINX_PID 2>/dev/null; wait 2>/dev/null; rm -rf "$work"' EXIT

chmod 755 "$work"
root=$work/root
mkdir -p "$root/pkg"
echo pkg >"$root/pkg/name"
echo small >"$root/pkg/pkg-1.0.tar.gz"
head -c $((64 << 20)) /dev/zero >"$root/pkg/pkg-2.0.tar.gz"

port=$(free_port)
TARNWICK_NO_SYNC=1 "$TARNWICK" -bind "127.0.0.1:$port" -maxclients 8 "$root" >"$work/server.log" 2>&1 &
SRV_PID=$!
wait_port "$port"
nport=$(free_port)
NGINX_WORKER_CONNECTIONS=16384 start_nginx "$root" "$nport" "$work/nginx"

for _ in 1 2 3; do curl -s -o /dev/null "http://127.0.0.1:$port/norefresh/pkg/pkg-1.0.tar.gz"; done
python3 - "$port" "$SRV_PID" <<'PY'
import socket, sys, time
def rss():
    with open(f"/proc/{sys.argv[2]}/status") as f:
        return next(int(l.split()[1]) for l in f if l.startswith("VmRSS"))
before = rss()
socks = []
for _ in range(5000):
    s = socket.create_connection(("127.0.0.1", int(sys.argv[1])))
    s.sendall(b"GET /norefresh/pkg/pkg-1.0.tar.gz HTTP/1.1\r\nHost: t\r\n\r\n")
    socks.append(s)
for s in socks:
    got = b""
    while b"small" not in got:
        got += s.recv(4096)
time.sleep(1)
after = rss()
print(f"tarnwick RSS added by 5000 idle keep-alive connections: {(after - before) / 1024:.1f} MiB "
      f"({before} -> {after} kB)")
PY

hostile() {  # PORT PREFIX KIND N
  python3 "$BENCH_REPO/bench/hostile.py" "$1" "$3" "$4" "$2/pkg/pkg-1.0.tar.gz" "$2/pkg/pkg-2.0.tar.gz"
}

printf '%-28s %22s %22s\n' "hostile sockets" "tarnwick p50/p99 ms" "nginx p50/p99 ms"
for kind in silent trickle idle noread; do
  read -r a b < <(hostile "$port" /norefresh "$kind" "$n")
  read -r c d < <(hostile "$nport" "" "$kind" "$n")
  printf '%-28s %22s %22s\n' "$n $kind" "$a / $b" "$c / $d"
done
read -r a b < <(hostile "$port" /norefresh silent 5000)
read -r c d < <(hostile "$nport" "" silent 5000)
printf '%-28s %22s %22s\n' "5000 silent" "$a / $b" "$c / $d"

