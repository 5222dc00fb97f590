#!/usr/bin/env bash
# What today's clients move through the mirror, each beside the same client
# reading the stand-in upstream (tests/e2e/upstream.py, which serves PEP
# 592/658/691 like PyPI) directly. The tree is bench/make_wheels.py's ten
# projects plus bench/make_client_tree.py's: six 6 MiB wheels of "heavy", of
# which only the oldest installs, and idna 3.4, yanked. Every mirror side runs
# on a fresh (cold) root, so what it needs comes from upstream then and there.
#   pip 25:      backtracks through heavy; bytes the stand-in sent, and bytes
#                the mirror sent to pip (its /metrics);
#   poetry lock: a project of requests, markdown-it-py and attrs with the mirror as its
#                only source; files fetched from upstream;
#   pip-compile: pip-tools 6.14.0 over Debian's pip 23.0.1, --generate-hashes,
#                --index-url without a trailing slash, lower-case pins; files
#                the client downloaded to hash its pins (after "Generating
#                hashes:"), and apart from that the wheels it downloaded to
#                resolve (pip 23.0.1 takes core metadata from a JSON page's
#                "dist-info-metadata" key only, which neither side sends, so
#                it downloads each wheel to resolve, on both sides alike);
#   yanks:       the idna each client picks (pip 25 and 23 by a dry run).
source "$(dirname "$0")/lib.sh"
"$BENCH_REPO/scripts/install-bench-deps" >/dev/null
"$BENCH_REPO/scripts/build" >/dev/null
TARNWICK="$BENCH_REPO/build/tarnwick"
clients=${BENCH_CLIENTS:-$BENCH_REPO/../shared/clients}
py=/usr/bin/python3

# Nothing may point a client elsewhere (a proxy, a local wheel directory, a CA).
unset PIP_FIND_LINKS PIP_CERT SSL_CERT_FILE CURL_CA_BUNDLE REQUESTS_CA_BUNDLE PIP_INDEX_URL \
  PIP_EXTRA_INDEX_URL http_proxy https_proxy HTTP_PROXY HTTPS_PROXY
export PIP_NO_INPUT=1 PIP_DISABLE_PIP_VERSION_CHECK=1 TARNWICK_NO_SYNC=1
# poetry asks a keyring for credentials; none is wanted, and none may block.
export PYTHON_KEYRING_BACKEND=keyring.backends.null.Keyring

work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  [ -n "${BENCH_KEEP:-}" ] && { echo "kept $work" >&2; return; }
  rm -rf "$work"
}
trap cleanup EXIT

$py "$BENCH_REPO/bench/make_wheels.py" "$work/files" >/dev/null
$py "$BENCH_REPO/bench/make_client_tree.py" "$work/files"

# pip 25 in a venv of Debian's python3; pip-tools over Debian's pip 23.0.1
# (what venv installs), with Debian's build and click seen through the
# system site packages.
$py -m venv "$work/pip25"
"$work/pip25/bin/python" -m pip install -q --no-index "$clients"/pip-25.0.1-py3-none-any.whl
$py -m venv --system-site-packages "$work/tools"
"$work/tools/bin/python" -m pip install -q --no-index --no-deps \
  "$clients"/pip_tools-6.14.0-py3-none-any.whl
"$work/pip25/bin/python" -m pip --version | grep -q '^pip 25\.0\.1 ' &&
  "$work/tools/bin/python" -m pip --version | grep -q '^pip 23\.0\.1 ' || {
  echo "the venvs do not hold pip 25.0.1 and 23.0.1" >&2
  exit 1
}

$py "$BENCH_REPO/tests/e2e/upstream.py" --files "$work/files" >"$work/upstream.out" &
pids+=($!)
for _ in $(seq 1 100); do [ -s "$work/upstream.out" ] && break; sleep 0.05; done
uport=$($py -c 'import json,sys; print(json.load(open(sys.argv[1]))["port"])' "$work/upstream.out")
up="http://127.0.0.1:$uport"

# start_tarnwick NAME: a server on the fresh root $work/NAME; sets TW_PID,
# TW_URL and TW_LOG.
start_tarnwick() {
  local port
  port=$(free_port)
  mkdir -p "$work/$1"
  TW_LOG="$work/$1.log"
  "$TARNWICK" -bind "127.0.0.1:$port" -pypi "$up/simple/" -pypi-json "$up/pypi/" "$work/$1" \
    >"$TW_LOG" 2>&1 &
  TW_PID=$!
  pids+=("$TW_PID")
  TW_URL="http://127.0.0.1:$port"
  wait_port "$port"
}

stop_tarnwick() {
  kill "$TW_PID" 2>/dev/null || true
  wait "$TW_PID" 2>/dev/null || true
}

reset_upstream() { curl -sf -o /dev/null -X POST -d '{"reset": true}' "$up/_control"; }
upstream_stats() { curl -sf "$up/_stats?bytes" >"$work/$1.stats"; }

# Release files (and core metadata) upstream served, by the stats file NAME.
upstream_files() {
  $py - "$work/$1.stats" "${2:-}" <<'PY'
import json, sys
reqs = json.load(open(sys.argv[1]))["requests"]
paths = [p.split("?")[0] for _, p, _ in reqs if p.startswith("/packages/")]
want_md = sys.argv[2] == "metadata"
print(sum(1 for p in paths if p.endswith(".metadata") == want_md))
PY
}
upstream_bytes() { $py -c 'import json,sys; print(json.load(open(sys.argv[1]))["bytes_total"])' "$work/$1.stats"; }
# Files the mirror fetched from upstream, by its log ("pypi F download").
mirror_downloads() { grep -E " pypi [^ ]+ download" "$1" | grep -cv '\.metadata download' || true; }
mirror_md_downloads() { grep -cE " pypi [^ ]+\.metadata download" "$1" || true; }
# Files pip-compile downloaded (its -v output NAME.out), to resolve or to hash.
compile_downloads() {
  awk -v want="$2" '/^Generating hashes:/ {hashing = 1}
    /Downloading / {n[hashing ? "hash" : "resolve"]++} END {print n[want] + 0}' "$work/$1.out"
}
metric() { curl -sf "$TW_URL/metrics" | awk -v m="$1" '$1 == m {print $2}'; }

run() { # LOGNAME CMD...: the command's output goes to $work/LOGNAME.out
  local name=$1
  shift
  if ! "$@" >"$work/$name.out" 2>&1; then
    echo "$name failed:" >&2
    tail -30 "$work/$name.out" >&2
    return 1
  fi
}

# 1. pip 25 backtracking through heavy.
pip25_heavy() {
  rm -rf "$work/target"
  run "$1" "$work/pip25/bin/python" -m pip install --no-cache-dir --no-compile \
    --target "$work/target" --index-url "$2" heavy
  grep -q "heavy-1.0" <(ls "$work/target") || echo "pip did not install heavy 1.0 ($1)" >&2
}
reset_upstream
pip25_heavy pip-direct "$up/simple/"
upstream_stats pip-direct
start_tarnwick pip-mirror
reset_upstream
pip25_heavy pip-mirror "$TW_URL/simple/"
upstream_stats pip-mirror
pip_client_bytes=$(metric tarnwick_http_response_bytes_total)
stop_tarnwick

# 2. poetry lock of a small project whose only source is INDEX.
poetry_lock() {
  local dir="$work/$1-project"
  mkdir -p "$dir"
  cat >"$dir/pyproject.toml" <<TOML
[tool.poetry]
name = "bench-clients"
version = "0.1.0"
description = ""
authors = ["bench <bench@example.invalid>"]

[tool.poetry.dependencies]
python = "^3.11"
requests = "2.28.1"
markdown-it-py = "*"
attrs = "*"

[[tool.poetry.source]]
name = "only"
url = "$2"
default = true
TOML
  (cd "$dir" && POETRY_CACHE_DIR="$work/$1-cache" run "$1" poetry lock --no-interaction -vv)
}
lock_version() { # PROJECT-DIR NAME: the version the lock file pins
  $py - "$1/poetry.lock" "$2" <<'PY'
import sys, tomllib
lock = tomllib.load(open(sys.argv[1], "rb"))
print(next((p["version"] for p in lock["package"] if p["name"] == sys.argv[2]), "none"))
PY
}
reset_upstream
poetry_lock poetry-direct "$up/simple/"
upstream_stats poetry-direct
start_tarnwick poetry-mirror
reset_upstream
poetry_lock poetry-mirror "$TW_URL/simple/"
upstream_stats poetry-mirror
poetry_mirror_log=$TW_LOG
stop_tarnwick

# 3. pip-compile --generate-hashes.
pip_compile() {
  local dir="$work/$1-project"
  mkdir -p "$dir"
  printf '%s\n' requests==2.28.1 click attrs pygments >"$dir/requirements.in"
  (cd "$dir" && run "$1" "$work/tools/bin/pip-compile" --generate-hashes --resolver=backtracking \
    --no-emit-index-url \
    --cache-dir "$work/$1-cache" --index-url "$2" -v -o requirements.txt requirements.in)
}
pin() { sed -nE "s/^$2==([^ ]+).*/\1/p" "$1/requirements.txt" | head -1; }
reset_upstream
pip_compile compile-direct "$up/simple"
upstream_stats compile-direct
start_tarnwick compile-mirror
reset_upstream
pip_compile compile-mirror "$TW_URL/simple"
upstream_stats compile-mirror
compile_mirror_log=$TW_LOG
compile_served=$(metric tarnwick_files_from_disk_total)
stop_tarnwick

# 4. the idna that pip 25 and pip 23 pick (a dry run of idna alone).
pip_pick() { # NAME PIP-PYTHON INDEX
  run "$1" "$2" -m pip install --no-cache-dir --dry-run --ignore-installed --report \
    "$work/$1.json" --index-url "$3" idna
  $py -c 'import json,sys; print(json.load(open(sys.argv[1]))["install"][0]["metadata"]["version"])' \
    "$work/$1.json"
}
start_tarnwick pick-mirror
picks=()
for v in pip25 tools; do
  picks+=("$(pip_pick "pick-$v-direct" "$work/$v/bin/python" "$up/simple/")")
  picks+=("$(pip_pick "pick-$v-mirror" "$work/$v/bin/python" "$TW_URL/simple/")")
done
stop_tarnwick

mb() { $py -c "import sys; print(f'{int(sys.argv[1]) / 1e6:.1f} MB')" "$1"; }
row() { printf '%-52s %12s %12s   %s\n' "$@"; }
row "" direct mirror target
row "pip 25, heavy: bytes upstream sent" "$(mb "$(upstream_bytes pip-direct)")" \
  "$(mb "$(upstream_bytes pip-mirror)")" \
  "<= 1.2x ($(ratio "$(upstream_bytes pip-mirror)" "$(upstream_bytes pip-direct)")x)"
row "pip 25, heavy: body bytes the mirror sent pip" "" "$(mb "$pip_client_bytes")" ""
row "pip 25, heavy: wheels / metadata from upstream" \
  "$(upstream_files pip-direct) / $(upstream_files pip-direct metadata)" \
  "$(upstream_files pip-mirror) / $(upstream_files pip-mirror metadata)" ""
row "poetry lock: files fetched from upstream" "$(upstream_files poetry-direct)" \
  "$(mirror_downloads "$poetry_mirror_log")" "no more"
row "poetry lock: metadata fetched from upstream" "$(upstream_files poetry-direct metadata)" \
  "$(mirror_md_downloads "$poetry_mirror_log")" ""
row "pip-compile: files downloaded to hash" "$(compile_downloads compile-direct hash)" \
  "$(compile_downloads compile-mirror hash)" "none"
row "pip-compile: wheels downloaded to resolve" "$(compile_downloads compile-direct resolve)" \
  "$(compile_downloads compile-mirror resolve)" "same"
row "pip-compile: files from upstream" "$(upstream_files compile-direct)" \
  "$(mirror_downloads "$compile_mirror_log") (+$compile_served from disk)" ""
row "idna picked: pip 25" "${picks[0]}" "${picks[1]}" "same"
row "idna picked: pip 23" "${picks[2]}" "${picks[3]}" "same"
row "idna locked: poetry" "$(lock_version "$work/poetry-direct-project" idna)" \
  "$(lock_version "$work/poetry-mirror-project" idna)" "same"
row "idna pinned: pip-compile" "$(pin "$work/compile-direct-project" idna)" \
  "$(pin "$work/compile-mirror-project" idna)" "same"
