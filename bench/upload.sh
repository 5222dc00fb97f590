#!/usr/bin/env bash
# Upload throughput and memory. A 256 MiB wheel posted by curl in twine's form
# layout (fields first, then the "content" part) against, in the same run, cp
# of the file plus sha256sum and b2sum over it: the upload must stay within
# 1.5x. Then a 1 GiB file part streamed through a pipe, with the server's peak
# RSS (VmHWM) before and after: it must grow by less than 16 MB.
#
#   bench/upload.sh [RUNS]      (default 3; the best run of each side counts)
set -euo pipefail
cd "$(dirname "$0")/.."
RUNS=${1:-3}
# shellcheck source=bench/lib.sh
. bench/lib.sh
bench_build

work=$(mktemp -d /tmp/tw-bench-upload-XXXXXX)
tw_pid=""
cleanup() {
  for p in $tw_pid; do kill "$p" 2>/dev/null || true; done
  for p in $tw_pid; do wait "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

root=$work/root
pkg=$root/benchpkg
mkdir -p "$pkg"
: >"$pkg/.internal"
echo benchpkg >"$pkg/name"
whl=benchpkg-1.0-py3-none-any.whl
src=$work/$whl
head -c $((256 << 20)) /dev/urandom >"$src"

pw=benchpass
verifier="\$sha256\$$(printf %s "$pw" | sha256sum | cut -d' ' -f1)"
mkfifo "$work/passwd"

boundary=bench0boundary0f00ba4
# The fields twine sends, in its order, then the file part; digests left
# out when empty.
form_head() {
  local f
  for f in ":action=file_upload" "protocol_version=1" "name=benchpkg" "version=1.0" \
    "filetype=bdist_wheel" "pyversion=py3" "metadata_version=2.1" "summary=bench" \
    "sha256_digest=$1" "md5_digest=$2" "blake2_256_digest=$3"; do
    [ -n "${f#*=}" ] || continue
    printf -- '--%s\r\nContent-Disposition: form-data; name="%s"\r\n\r\n%s\r\n' \
      "$boundary" "${f%%=*}" "${f#*=}"
  done
  printf -- '--%s\r\nContent-Disposition: form-data; name="content"; filename="%s"\r\n' "$boundary" "$4"
  printf 'Content-Type: application/octet-stream\r\n\r\n'
}
form_tail() { printf -- '\r\n--%s--\r\n' "$boundary"; }

sha=$(sha256sum "$src" | cut -d' ' -f1)
md5=$(md5sum "$src" | cut -d' ' -f1)
b2=$(/usr/bin/python3 -c 'import hashlib,sys; h=hashlib.blake2b(digest_size=32)
with open(sys.argv[1],"rb") as f:
  for b in iter(lambda: f.read(1<<20), b""): h.update(b)
print(h.hexdigest())' "$src")
{ form_head "$sha" "$md5" "$b2" "$whl"; cat "$src"; form_tail; } >"$work/body"

port=$(free_port)
TARNWICK_NO_SYNC=1 "$TARNWICK" -bind "127.0.0.1:$port" -passwd "$work/passwd" "$root" \
  >"$work/log" 2>&1 &
tw_pid=$!
wait_port "$port"
printf 'bench:%s\n' "$verifier" >"$work/passwd"
for _ in $(seq 100); do grep -q "adding password for: bench" "$work/log" && break; sleep 0.05; done
url=http://127.0.0.1:$port/simple/

post() { # body source (file or -), content-type boundary
  curl -sS -o "$work/answer" -w '%{http_code}' -u "bench:$pw" -X POST -H 'Expect:' \
    -H "Content-Type: multipart/form-data; boundary=$boundary" -T "$1" "$url"
}
now() { date +%s%N; }
ms() { echo $((($2 - $1) / 1000000)); }
hwm() { awk '/VmHWM/ {print $2}' "/proc/$tw_pid/status"; }

start_hwm=$(hwm)
best_up=""
best_peer=""
for _ in $(seq "$RUNS"); do
  rm -f "$pkg/$whl" "$pkg/$whl".* "$work/copy"
  t0=$(now)
  code=$(post "$work/body")
  t1=$(now)
  [ "$code" = 200 ] || { echo "upload answered $code: $(cat "$work/answer")" >&2; exit 1; }
  cmp -s "$src" "$pkg/$whl" || { echo "stored file differs" >&2; exit 1; }
  t2=$(now)
  cp "$src" "$work/copy"
  sha256sum "$src" >/dev/null
  b2sum "$src" >/dev/null
  t3=$(now)
  up=$(ms "$t0" "$t1")
  peer=$(ms "$t2" "$t3")
  if [ -z "$best_up" ] || [ "$up" -lt "$best_up" ]; then best_up=$up; fi
  if [ -z "$best_peer" ] || [ "$peer" -lt "$best_peer" ]; then best_peer=$peer; fi
done
rm -f "$work/body" "$work/copy" "$pkg/$whl" "$pkg/$whl".*

# 1 GiB through a pipe (chunked), digests left out so the body can be generated.
big=benchpkg-2.0-py3-none-any.whl
before=$(hwm)
t0=$(now)
code=$({ form_head "" "" "" "$big"; head -c $((1 << 30)) /dev/zero; form_tail; } | post -)
t1=$(now)
[ "$code" = 200 ] || { echo "1 GiB upload answered $code: $(cat "$work/answer")" >&2; exit 1; }
after=$(hwm)
size=$(stat -c %s "$pkg/$big")
[ "$size" = $((1 << 30)) ] || { echo "1 GiB upload stored $size bytes" >&2; exit 1; }

ratio=$(awk -v a="$best_up" -v b="$best_peer" 'BEGIN {printf "%.2f", a / b}')
growth=$((after - start_hwm))
printf '%-44s %10s\n' "256 MiB wheel (best of $RUNS)" "ms"
printf '%-44s %10s\n' "  tarnwick upload (curl, TARNWICK_NO_SYNC=1)" "$best_up"
printf '%-44s %10s\n' "  cp + sha256sum + b2sum" "$best_peer"
printf '%-44s %10s\n' "  ratio (limit 1.50)" "$ratio"
printf '%-44s %10s\n' "1 GiB file part" ""
printf '%-44s %10s\n' "  upload time, ms" "$(ms "$t0" "$t1")"
printf '%-44s %10s\n' "  server VmHWM at start, KiB" "$start_hwm"
printf '%-44s %10s\n' "  server VmHWM before, KiB" "$before"
printf '%-44s %10s\n' "  server VmHWM after, KiB" "$after"
printf '%-44s %10s\n' "  growth since start, KiB (limit 16384)" "$growth"
awk -v r="$ratio" 'BEGIN {exit !(r <= 1.5)}' || { echo "FAIL: upload slower than 1.5x the peer" >&2; exit 1; }
[ "$growth" -lt 16384 ] || { echo "FAIL: RSS grew by $growth KiB" >&2; exit 1; }
