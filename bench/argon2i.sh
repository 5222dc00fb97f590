#!/usr/bin/env bash
# Argon2i, m=65536 KiB, t=2, p=4: our implementation (Release build) against
# Debian's argon2 tool in the same run. Both compute one hash of the same
# password and salt; the tool's -r prints only the tag, no verification pass.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps
scripts/install-bench-deps
cmake -S . -B build-bench-argon2 -G Ninja -DCMAKE_BUILD_TYPE=Release -DTARNWICK_TESTS=ON >/dev/null
cmake --build build-bench-argon2 --target argon2i_bench >/dev/null

salt=somesalt
m=65536 t=2 p=4
ours="printf %s password | build-bench-argon2/argon2i_bench $salt $m $t $p"
theirs="printf %s password | argon2 $salt -i -t $t -k $m -p $p -r"

# Same tag, or the timing means nothing.
a=$(sh -c "$ours")
b=$(sh -c "$theirs")
if [ "$a" != "$b" ]; then
  echo "tags differ: ours $a, argon2 tool $b" >&2
  exit 1
fi

echo "Argon2i m=$m KiB t=$t p=$p on $(nproc) logical processors"
hyperfine -N --warmup 3 --runs "${RUNS:-30}" \
  -n "argon2 tool (Debian libargon2)" "sh -c '$theirs'" \
  -n "tarnwick argon2i" "sh -c '$ours'"
