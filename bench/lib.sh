# Shared helpers for the benchmarks: release build, free ports, our own nginx.
# Sourced, not run.
set -euo pipefail
BENCH_REPO=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

bench_build() {
  "$BENCH_REPO/scripts/install-deps" >/dev/null
  "$BENCH_REPO/scripts/install-bench-deps" >/dev/null
  cmake -S "$BENCH_REPO" -B "$BENCH_REPO/build-bench" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DTARNWICK_TESTS=OFF >/dev/null
  cmake --build "$BENCH_REPO/build-bench" --target tarnwick >/dev/null
  TARNWICK="$BENCH_REPO/build-bench/tarnwick"
}

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

wait_port() {
  for _ in $(seq 1 200); do
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
    sleep 0.05
  done
  echo "nothing listens on port $1" >&2
  return 1
}

# start_nginx DOCROOT PORT WORKDIR [extra server-block lines]: sets NGINX_PID.
# NGINX_CPUS (a taskset list) pins it, with one worker per CPU listed.
start_nginx() {
  local docroot=$1 port=$2 dir=$3 extra=${4:-} workers=auto
  if [ -n "${NGINX_CPUS:-}" ]; then workers=$(taskset -c "$NGINX_CPUS" nproc); fi
  mkdir -p "$dir/logs"
  cat >"$dir/nginx.conf" <<CONF
worker_processes $workers;
error_log $dir/logs/error.log;
pid $dir/nginx.pid;
worker_rlimit_nofile $(ulimit -n);
events { worker_connections ${NGINX_WORKER_CONNECTIONS:-1024}; }
http {
  access_log off;
  sendfile on;
  tcp_nopush on;
  keepalive_requests 100000;
  default_type application/octet-stream;
  server {
    listen 127.0.0.1:$port;
    root $docroot;
    $extra
  }
}
CONF
  ${NGINX_CPUS:+taskset -c "$NGINX_CPUS"} nginx -c "$dir/nginx.conf" -p "$dir" -g 'daemon off;' &
  NGINX_PID=$!
  wait_port "$port"
}

# wrk_rps URL CONNS SECONDS: prints requests/s.
wrk_rps() {
  local threads=$(( $2 < 8 ? $2 : 8 ))
  wrk -t"$threads" -c"$2" -d"$3"s "$1" | awk '/Requests\/sec/ {print $2}'
}

# The median of the numbers on standard input, one per line.
median() { sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
ratio() { python3 -c "import sys; a,b=float(sys.argv[1]),float(sys.argv[2]); print(f'{a/b:.2f}' if b else 'n/a')" "$1" "$2"; }

# curl_speed URL [RUNS]: median download speed in bytes/s over RUNS single downloads.
curl_speed() {
  local runs=${2:-15}
  for _ in $(seq 1 "$runs"); do curl -s -o /dev/null -w '%{speed_download}\n' "$1"; done |
    sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'
}

# curl_pair URL_A URL_B [RUNS]: median download speeds (bytes/s) of A and B,
# fetched alternately so that drift in the machine's load hits both alike.
curl_pair() {
  local runs=${3:-15} a=() b=()
  for _ in $(seq 1 "$runs"); do
    a+=("$(curl -s -o /dev/null -w '%{speed_download}' "$1")")
    b+=("$(curl -s -o /dev/null -w '%{speed_download}' "$2")")
  done
  printf '%s\n' "${a[@]}" | sort -g | awk '{v[NR]=$1} END {printf "%s ", v[int((NR+1)/2)]}'
  printf '%s\n' "${b[@]}" | sort -g | awk '{v[NR]=$1} END {print v[int((NR+1)/2)]}'
}

# Starts the stand-in upstream (tests/e2e/upstream.py) over the files in
# FILES and waits until it listens; sets UP_PID and up, its base URL.
# Its start-up line goes to $work/upstream.out.
start_standin() {
  /usr/bin/python3 "$BENCH_REPO/tests/e2e/upstream.py" --files "$1" >"$work/upstream.out" &
  UP_PID=$!
  for _ in $(seq 1 100); do [ -s "$work/upstream.out" ] && break; sleep 0.05; done
  up="http://127.0.0.1:$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["port"])' \
    "$work/upstream.out")"
}
