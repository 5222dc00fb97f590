#!/usr/bin/env python3
"""Crash order under SIGKILL: uploads to a private package and downloads
through the mirror run in parallel with sync on, and the server is killed at
a random moment, again and again. After every kill, with the server down:

  - every release file present matches every digest side file it has;
  - no private release is listed (has a digest side file) without its file;
  - no listed private release lacks the .reqpy it was uploaded with, and none
    advertises core metadata (F.metadata.ALGO) whose F.metadata is missing;
  - every upload that was answered 200 is listed.

After the restart every upload that did not complete is sent again and must
get 200. At the end -fsck must find nothing but young temporary files.

    bench/killloop.py [--kills N] [--bin PATH] [--seed S]

Prints its counts; exits 1 when any property failed. The end-to-end suite
runs a shorter loop through run().
"""
import argparse
import base64
import hashlib
import http.client
import json
import os
import pathlib
import random
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

REPO = pathlib.Path(__file__).resolve().parents[1]
UPSTREAM = REPO / "tests" / "e2e" / "upstream.py"
DIGESTS = {"blake2b_256": lambda b: hashlib.blake2b(b, digest_size=32).digest(),
           "sha256": lambda b: hashlib.sha256(b).digest(),
           "sha512": lambda b: hashlib.sha512(b).digest(),
           "md5": lambda b: hashlib.md5(b).digest()}
RELEASE_EXTS = (".tar.bz2", ".tar.gz", ".whl", ".zip", ".egg", ".exe", ".dmg", ".msi", ".rpm",
                ".deb", ".tgz")
PASSWORD = "kill loop"
PRIVATE = "priv"
MIRRORED = "mirr"
BOUNDARY = "killloopboundary"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def is_release(name):
    return name.endswith(RELEASE_EXTS)


def form(fields, filename, data):
    body = b""
    for k, v in fields:
        body += (f"--{BOUNDARY}\r\nContent-Disposition: form-data; name=\"{k}\"\r\n\r\n{v}\r\n").encode()
    body += (f"--{BOUNDARY}\r\nContent-Disposition: form-data; name=\"content\"; filename=\"{filename}\""
             "\r\nContent-Type: application/octet-stream\r\n\r\n").encode() + data + b"\r\n"
    return body + f"--{BOUNDARY}--\r\n".encode()


class Server:
    """One run of the binary on the tree, fed its user through the pipe."""

    def __init__(self, binary, root, fifo, upstream_base, log):
        self.port = free_port()
        env = dict(os.environ, TARNWICK_NO_SYNC="0")
        env.setdefault("ASAN_OPTIONS", "detect_leaks=0")
        self.log = log
        self.log_start = log.stat().st_size if log.exists() else 0
        self.proc = subprocess.Popen(
            [binary, "-bind", f"127.0.0.1:{self.port}", "-passwd", str(fifo),
             "-pypi", upstream_base + "/simple/", "-pypi-json", upstream_base + "/pypi/", str(root)],
            stdout=open(log, "ab"), stderr=subprocess.STDOUT, env=env)
        verifier = "$sha256$" + hashlib.sha256(PASSWORD.encode()).hexdigest()
        with open(fifo, "w") as f:
            f.write(f"alice:{verifier}\n")
        self._wait("adding password for: alice")

    def _wait(self, text, timeout=20):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                raise RuntimeError(f"server exited with {self.proc.returncode}")
            with open(self.log, "rb") as f:
                f.seek(self.log_start)
                if text.encode() in f.read():
                    try:
                        socket.create_connection(("127.0.0.1", self.port), timeout=0.2).close()
                        return
                    except OSError:
                        pass
            time.sleep(0.02)
        raise RuntimeError(f"server not ready: {text!r} missing")

    def kill(self):
        self.proc.send_signal(signal.SIGKILL)
        self.proc.wait()

    def stop(self):
        self.proc.terminate()
        self.proc.wait(timeout=70)

    def request(self, method, path, body=None, headers=None):
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=60)
        try:
            conn.request(method, path, body=body, headers=headers or {})
            r = conn.getresponse()
            return r.status, r.read()
        finally:
            conn.close()

    def upload(self, filename, data, reqpy):
        auth = base64.b64encode(f"alice:{PASSWORD}".encode()).decode()
        body = form([("name", PRIVATE), ("version", "1"), ("requires_python", reqpy)], filename, data)
        return self.request("POST", "/simple/", body,
                            {"Content-Type": f"multipart/form-data; boundary={BOUNDARY}",
                             "Authorization": "Basic " + auth})


class Upstream:
    def __init__(self, files):
        self.proc = subprocess.Popen([sys.executable, str(UPSTREAM), "--files", str(files)],
                                     stdout=subprocess.PIPE, text=True)
        self.base = f"http://127.0.0.1:{json.loads(self.proc.stdout.readline())['port']}"

    def stop(self):
        self.proc.terminate()
        self.proc.wait(timeout=10)


def state(path):
    st = path.stat()
    return st.st_ino, st.st_size, st.st_mtime_ns


# (package, file name) -> the states of a release and its digest side files
# when they last matched.
verified = {}


def check_tree(root, uploaded, answered_ok):
    """The properties after a kill; returns a list of violations and the
    private releases that are listed."""
    bad = []
    listed = set()
    for pkg in (PRIVATE, MIRRORED):
        d = root / pkg
        if not d.is_dir():
            continue
        names = set(os.listdir(d))
        for name in sorted(names):
            if not is_release(name) and not (name.endswith(".metadata") and is_release(name[:-9])):
                continue
            sides = [a for a in DIGESTS if name + "." + a in names]
            key = (pkg, name)
            seen = (state(d / name), tuple(state(d / (name + "." + a)) for a in sides))
            if verified.get(key) == seen:
                continue  # unchanged since it last matched: the tree is hashed once, not every round
            data = (d / name).read_bytes()
            ok = True
            for algo in sides:
                if (d / (name + "." + algo)).read_bytes() != DIGESTS[algo](data):
                    bad.append(f"BAD {pkg}/{name}.{algo}")
                    ok = False
            if ok:
                verified[key] = seen
        if pkg != PRIVATE:
            continue
        for name in names:
            algo = name.rsplit(".", 1)[-1]
            base = name[:-(len(algo) + 1)]
            if algo not in DIGESTS or not is_release(base) or base in listed:
                continue
            listed.add(base)
            if base not in names:
                bad.append(f"listed without its file: {base}")
            if uploaded.get(base) and (base + ".reqpy" not in names or
                                       (d / (base + ".reqpy")).read_text() != uploaded[base]):
                bad.append(f"listed without its .reqpy: {base}")
            if any(base + ".metadata." + a in names for a in DIGESTS) and base + ".metadata" not in names:
                bad.append(f"advertises missing metadata: {base}")
    seen = set()
    for name, digest in answered_ok:
        if name in seen:
            bad.append(f"two 200s for one name: {name}")
        seen.add(name)
        if name not in listed:
            bad.append(f"answered 200 but not listed: {name}")
        elif hashlib.sha256((root / PRIVATE / name).read_bytes()).digest() != digest:
            bad.append(f"stored file is not the one answered 200: {name}")
    return bad, listed


def run(binary, kills, seed=1, out=print):
    rng = random.Random(seed)
    work = pathlib.Path(tempfile.mkdtemp(prefix="tw-killloop-"))
    root, files = work / "root", work / "upstream"
    (root / PRIVATE).mkdir(parents=True)
    (root / PRIVATE / ".internal").write_text("")
    (root / PRIVATE / "name").write_text(PRIVATE + "\n")
    (files / MIRRORED).mkdir(parents=True)
    mirrored = []
    for i in range(3):
        name = f"{MIRRORED}-{i}.0-py3-none-any.whl"
        (files / MIRRORED / name).write_bytes(rng.randbytes(4 << 20))
        mirrored.append(name)
    fifo = work / "passwd"
    os.mkfifo(fifo)
    log = work / "tarnwick.log"
    upstream = Upstream(files)

    counts = dict(kills=0, busy_kills=0, uploads=0, uploads_ok=0, races=0, reuploads=0,
                  reuploads_ok=0, downloads=0, downloads_ok=0, violations=0, temp_files=0)
    uploaded = {}  # file name -> requires_python it was sent with
    pending = []   # uploads not known complete: (name, data, reqpy)
    violations = []
    serial = 0
    span = 0.4  # seconds after the start of a round within which the kill falls
    try:
        for kill in range(kills):
            server = Server(binary, root, fifo, upstream.base, log)
            # Uploads that did not complete must now succeed.
            listed_now = check_tree(root, uploaded, [])[1]
            for name, data, reqpy in pending:
                if name in listed_now:
                    continue
                counts["reuploads"] += 1
                status, body = server.upload(name, data, reqpy)
                if status == 200:
                    counts["reuploads_ok"] += 1
                    listed_now.add(name)
                else:
                    violations.append(f"re-upload of {name}: {status} {body[:80]!r}")
            pending = []

            answered_ok, busy, lock = [], [0], threading.Lock()

            def upload(name, data, reqpy):
                with lock:
                    busy[0] += 1
                    counts["uploads"] += 1
                try:
                    status, _ = server.upload(name, data, reqpy)
                    if status == 200:
                        with lock:
                            counts["uploads_ok"] += 1
                            answered_ok.append((name, hashlib.sha256(data).digest()))
                except (OSError, http.client.HTTPException):
                    pass  # the kill cut the answer short
                finally:
                    with lock:
                        busy[0] -= 1

            def download(name):
                with lock:
                    busy[0] += 1
                    counts["downloads"] += 1
                try:
                    status, _ = server.request("GET", f"/simple/{MIRRORED}/{name}")
                    if status == 200:
                        with lock:
                            counts["downloads_ok"] += 1
                except (OSError, http.client.HTTPException):
                    pass  # the kill cut the answer short
                finally:
                    with lock:
                        busy[0] -= 1

            jobs = []
            for _ in range(3):
                serial += 1
                name = f"{PRIVATE}-{serial}.0-py3-none-any.whl"
                data, reqpy = rng.randbytes(rng.randint(64 << 10, 6 << 20)), f">=3.{serial % 13}"
                uploaded[name] = reqpy
                pending.append((name, data, reqpy))
                jobs.append(threading.Thread(target=upload, args=(name, data, reqpy)))
            # A same-name race: two bodies for one new file name.
            serial += 1
            race = f"{PRIVATE}-{serial}.0.tar.gz"
            uploaded[race] = ">=3.1"
            counts["races"] += 1
            for _ in range(2):
                data = rng.randbytes(rng.randint(64 << 10, 2 << 20))
                pending.append((race, data, ">=3.1"))
                jobs.append(threading.Thread(target=upload, args=(race, data, ">=3.1")))
            for name in mirrored:
                jobs.append(threading.Thread(target=download, args=(name,)))
            for t in jobs:
                t.start()
            time.sleep(rng.uniform(0.0, span))
            with lock:
                was_busy = busy[0] > 0
            counts["busy_kills"] += was_busy
            # Keep the kills inside the activity, however fast this machine is.
            span = min(span * 1.05, 2.0) if was_busy else max(span * 0.7, 0.02)
            server.kill()
            counts["kills"] += 1
            for t in jobs:
                t.join()

            bad, _ = check_tree(root, uploaded, answered_ok)
            violations += [f"kill {kill + 1}: {b}" for b in bad]
            counts["temp_files"] += sum(1 for p in root.rglob("tarnwick*") if p.is_file())
            for p in root.rglob("tarnwick*"):
                p.unlink()
            # Downloads start afresh next round.
            for p in (root / MIRRORED).glob("*") if (root / MIRRORED).exists() else ():
                if p.name != "name":
                    p.unlink()

        server = Server(binary, root, fifo, upstream.base, log)
        listed_now = check_tree(root, uploaded, [])[1]
        for name, data, reqpy in pending:
            if name not in listed_now:
                counts["reuploads"] += 1
                status, _ = server.upload(name, data, reqpy)
                counts["reuploads_ok"] += status == 200
                listed_now.add(name)
                if status != 200:
                    violations.append(f"final re-upload of {name}: {status}")
        server.stop()
        fsck = subprocess.run([binary, "-fsck", str(root)], capture_output=True, text=True,
                              env=dict(os.environ, ASAN_OPTIONS="detect_leaks=0"))
        findings = [ln for ln in fsck.stdout.splitlines() if not ln.startswith(("GOOD ", "TEMP "))]
        if fsck.returncode != 0 or findings:
            violations.append(f"fsck exit {fsck.returncode}: {findings[:5]}")
    finally:
        upstream.stop()
    counts["violations"] = len(violations)
    for v in violations[:20]:
        out("violation: " + v)
    out(" ".join(f"{k}={v}" for k, v in counts.items()))
    return counts, violations, work


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--kills", type=int, default=200)
    ap.add_argument("--bin", default=os.environ.get("TARNWICK_BIN", str(REPO / "build-test" / "tarnwick")))
    ap.add_argument("--seed", type=int, default=int(time.time()))
    a = ap.parse_args()
    print(f"seed={a.seed}")
    counts, violations, work = run(a.bin, a.kills, a.seed)
    subprocess.run(["rm", "-rf", str(work)])
    sys.exit(1 if violations else 0)


if __name__ == "__main__":
    main()
