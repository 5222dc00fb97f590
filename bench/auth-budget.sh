#!/usr/bin/env bash
# Credential checks under attack: 100 concurrent wrong-password requests for
# an Argon2i login with m=65536 KiB, the server's peak RSS meanwhile and the
# latency of anonymous requests sent during the flood; then the median time
# of a wrong password for an absent login against that for the Argon2i
# login, alternating. Targets: peak RSS under 1.5 GiB, anonymous requests
# within 100 ms, the two medians within 20%.
source "$(dirname "$0")/lib.sh"
bench_build
work=$(mktemp -d)
SRV_PID=""
trap 'kill $SRV_PID 2>/dev/null; wait 2>/dev/null; rm -rf "$work"' EXIT

mkdir -p "$work/root"
mkfifo "$work/passwd"
m_log2=16 t=${ARGON2_T:-2}
verifier=$(printf %s 'bench password' | argon2 benchsalt -i -m "$m_log2" -t "$t" -p 1 -e)

port=$(free_port)
TARNWICK_NO_SYNC=1 "$TARNWICK" -bind "127.0.0.1:$port" -passwd "$work/passwd" ${AUTH_MEMORY:+-auth-memory "$AUTH_MEMORY"} \
  "$work/root" >"$work/server.log" 2>&1 &
SRV_PID=$!
wait_port "$port"
printf 'alice:%s\n' "$verifier" >"$work/passwd"
for _ in $(seq 1 100); do grep -q 'adding password for: alice' "$work/server.log" && break; sleep 0.05; done

echo "Argon2i m=$((1 << m_log2)) KiB t=$t p=1, $(nproc) logical processors, $(free -g | awk '/Mem:/ {print $2}') GiB"
python3 - "$port" "$SRV_PID" <<'PY'
import base64, concurrent.futures, http.client, statistics, sys, threading, time

port, pid = int(sys.argv[1]), int(sys.argv[2])

def get(auth=None):
    headers = {"Authorization": "Basic " + base64.b64encode(auth.encode()).decode()} if auth else {}
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=300)
    start = time.monotonic()
    c.request("GET", "/simple/", headers=headers)
    r = c.getresponse()
    r.read()
    c.close()
    return r.status, time.monotonic() - start

def rss_kib(field):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field):
                return int(line.split()[1])

base = rss_kib("VmRSS:")
anon, stop = [], threading.Event()
def anonymous():
    while not stop.is_set():
        anon.append(get()[1])
        time.sleep(0.02)

with concurrent.futures.ThreadPoolExecutor(100) as pool:
    watcher = threading.Thread(target=anonymous)
    start = time.monotonic()
    futures = [pool.submit(get, "alice:wrong") for _ in range(100)]
    watcher.start()
    statuses = [f.result()[0] for f in futures]
    flood = time.monotonic() - start
    stop.set()
    watcher.join()

peak = rss_kib("VmHWM:")
print(f"flood of 100 wrong passwords: {flood:.2f} s, "
      f"{statuses.count(401)} x 401, {statuses.count(503)} x 503")
print(f"server RSS: {base / 1024:.0f} MiB before, peak {peak / 1024:.0f} MiB (target < 1536)")
anon.sort()
print(f"anonymous requests during the flood: {len(anon)}, median {statistics.median(anon) * 1000:.1f} ms, "
      f"max {anon[-1] * 1000:.1f} ms (target < 100)")

known, absent = [], []
for _ in range(15):
    known.append(get("alice:wrong")[1])
    absent.append(get("nobody:wrong")[1])
k, a = statistics.median(known), statistics.median(absent)
print(f"wrong password, median: present Argon2i login {k * 1000:.1f} ms, absent login {a * 1000:.1f} ms, "
      f"difference {abs(a / k - 1) * 100:.1f}% (target < 20%)")
PY
