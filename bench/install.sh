#!/usr/bin/env bash
# pip installing ten packages from a distant upstream, directly and through
# the server. The stand-in upstream (tests/e2e/upstream.py) serves wheels
# packed from Debian's python3 packages (bench/make_wheels.py): requests
# 2.28.1 with charset-normalizer, idna, urllib3 and certifi, plus click,
# Pygments, markdown-it-py, mdurl and attrs, and adds BENCH_DELAY_MS (50) to
# every answer. pip 25.0.1 from the shared clients runs in a venv of Debian's
# python3, with no cache and no bytecode compiling (local work, the same on
# every side, that only dilutes the ratios), into a fresh target directory.
#   direct: pip reads the stand-in;
#   cold:   through a server on an empty root (a new server each run);
#   warm:   through a server whose root already holds the ten packages;
#   ttl:    warm, with -refresh-ttl 10m ("n/a" when the server rejects it).
# Runs are interleaved so that drift in the machine's load hits all alike.
source "$(dirname "$0")/lib.sh"
"$BENCH_REPO/scripts/install-bench-deps" >/dev/null
"$BENCH_REPO/scripts/build" >/dev/null
TARNWICK="$BENCH_REPO/build/tarnwick"
runs=${BENCH_RUNS:-5}
delay_ms=${BENCH_DELAY_MS:-50}
clients=${BENCH_CLIENTS:-$BENCH_REPO/../shared/clients}
pkgs=(requests==2.28.1 charset-normalizer idna urllib3 certifi click Pygments markdown-it-py mdurl attrs)

# Nothing may point pip elsewhere (a proxy, a local wheel directory, a CA).
unset PIP_FIND_LINKS PIP_CERT SSL_CERT_FILE CURL_CA_BUNDLE REQUESTS_CA_BUNDLE PIP_INDEX_URL \
  PIP_EXTRA_INDEX_URL http_proxy https_proxy HTTP_PROXY HTTPS_PROXY
export PIP_NO_INPUT=1 TARNWICK_NO_SYNC=1

work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

/usr/bin/python3 "$BENCH_REPO/bench/make_wheels.py" "$work/files" >/dev/null
/usr/bin/python3 -m venv "$work/venv"
"$work/venv/bin/python" -m pip install -q --no-index --disable-pip-version-check \
  "$clients"/pip-25.0.1-py3-none-any.whl
"$work/venv/bin/python" -m pip --version | grep -q '^pip 25\.0\.1 ' || {
  echo "the venv has no pip 25.0.1" >&2
  exit 1
}

start_standin "$work/files"
pids+=("$UP_PID")
curl -sf -o /dev/null -X POST -d "{\"delay_ms\": $delay_ms}" "$up/_control"

# start_tarnwick ROOT [OPTIONS...]: sets TW_PID and TW_URL; fails when the
# server exits instead of listening (an option it does not know).
start_tarnwick() {
  local root=$1 port
  shift
  port=$(free_port)
  mkdir -p "$root"
  "$TARNWICK" -bind "127.0.0.1:$port" -pypi "$up/simple/" -pypi-json "$up/pypi/" "$@" "$root" \
    >>"$work/server-$port.log" 2>&1 &
  TW_PID=$!
  pids+=("$TW_PID")
  TW_URL="http://127.0.0.1:$port"
  for _ in $(seq 1 200); do
    kill -0 "$TW_PID" 2>/dev/null || return 1
    (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && return 0
    sleep 0.05
  done
  return 1
}

stop_tarnwick() {
  kill "$1" 2>/dev/null || true
  wait "$1" 2>/dev/null || true
}

# pip_install INDEX_URL: prints "seconds upstream-requests" of one install.
pip_install() {
  local target="$work/target" t0 t1 n
  rm -rf "$target"
  curl -sf -o /dev/null -X POST -d '{"reset": true}' "$up/_control"
  curl -sf -o /dev/null -X POST -d "{\"delay_ms\": $delay_ms}" "$up/_control"
  t0=$(date +%s.%N)
  if ! "$work/venv/bin/python" -m pip install -q --no-cache-dir --disable-pip-version-check \
    --no-compile --target "$target" --index-url "$1" "${pkgs[@]}" >"$work/pip.log" 2>&1; then
    echo "pip failed reading $1:" >&2
    cat "$work/pip.log" >&2
    exit 1
  fi
  t1=$(date +%s.%N)
  n=$(curl -sf "$up/_stats" | python3 -c 'import json,sys; print(len(json.load(sys.stdin)["requests"]))')
  python3 -c "import sys; print(f'{float(sys.argv[2]) - float(sys.argv[1]):.3f}', sys.argv[3])" "$t0" "$t1" "$n"
}

start_tarnwick "$work/warm"
warm_url=$TW_URL
pip_install "$warm_url/simple/" >/dev/null # fills the root
ttl_url=""
cp -a "$work/warm" "$work/ttl"
if start_tarnwick "$work/ttl" -refresh-ttl 10m; then
  ttl_url=$TW_URL
  pip_install "$ttl_url/simple/" >/dev/null # the first listing sets the clock
fi
pip_install "$up/simple/" >/dev/null # warm-up of pip and the stand-in

direct=() cold=() warm=() ttl=() ndirect=() ncold=() nwarm=() nttl=()
for i in $(seq 1 "$runs"); do
  pip_install "$up/simple/" >"$work/run"; read -r t n <"$work/run"
  direct+=("$t") ndirect+=("$n")

  start_tarnwick "$work/cold-$i" || { echo "the server did not start" >&2; exit 1; }
  pip_install "$TW_URL/simple/" >"$work/run"; read -r t n <"$work/run"
  cold+=("$t") ncold+=("$n")
  stop_tarnwick "$TW_PID"

  pip_install "$warm_url/simple/" >"$work/run"; read -r t n <"$work/run"
  warm+=("$t") nwarm+=("$n")

  if [ -n "$ttl_url" ]; then
    pip_install "$ttl_url/simple/" >"$work/run"; read -r t n <"$work/run"
    ttl+=("$t") nttl+=("$n")
  fi
done

m() { [ $# -gt 0 ] && printf '%s\n' "$@" | median || echo n/a; }
d=$(m "${direct[@]}")
row() { # label, target, times..., then "--" and request counts...
  local label=$1 target=$2 t=() n=()
  shift 2
  while [ $# -gt 0 ] && [ "$1" != -- ]; do t+=("$1"); shift; done
  [ $# -gt 0 ] && shift
  n=("$@")
  local mt r
  mt=$(m "${t[@]}")
  r=n/a
  [ "$mt" != n/a ] && r=$(ratio "$mt" "$d")
  printf '%-44s %8s %7s %9s   %s\n' "$label" "$mt" "$r" "$(m "${n[@]}")" "$target"
}
printf '%-44s %8s %7s %9s\n' "median of $runs runs, ${delay_ms} ms upstream delay" seconds ratio up-reqs
row "direct: pip reads the stand-in" "" "${direct[@]}" -- "${ndirect[@]}"
row "tarnwick cold (fresh root)" "(target <= 1.3)" "${cold[@]}" -- "${ncold[@]}"
row "tarnwick warm, default options" "(target about 1.0)" "${warm[@]}" -- "${nwarm[@]}"
row "tarnwick warm, -refresh-ttl 10m" "(target <= 0.5)" "${ttl[@]}" -- "${nttl[@]}"
