#!/usr/bin/python3
"""Mixed load for the soak benchmark (bench/soak.sh).

  soak.py files DIR                 wheels of the mirrored packages, laid out
                                    for tests/e2e/upstream.py
  soak.py seed URL USER:PASS        uploads the private packages' releases
  soak.py drive URL USER:PASS ROOT SECONDS CONNS
                                    CONNS keep-alive connections for SECONDS;
                                    prints one JSON line of counts

The drive mixes, by weight (see MIX): Simple pages under /simple/ (each a
refresh that reaches upstream) and /norefresh/, as HTML and as PEP 691 JSON,
/pypi/NAME/json, downloads whole and with Range, HEAD, 404s and uploads of
new file names. Uploaded files beyond the newest few per connection, and now
and then a mirrored release file, are removed from the tree behind the
server's back, so the tree stays the same size and a server that grows is
holding memory, not serving more data.
"""
import base64
import collections
import http.client
import io
import json
import multiprocessing
import os
import pathlib
import random
import sys
import threading
import time
import zipfile

MIRRORED = [f"soakmir{i}" for i in range(6)]
PRIVATE = [f"soakpriv{i}" for i in range(4)]
UPLOADED = "soakup"  # private; every upload gives it a new file name
MISSING = [f"soakmissing{i}" for i in range(20)]
SIMPLE_JSON = "application/vnd.pypi.simple.v1+json"
KEEP_UPLOADS = 8  # newest uploads per connection left in the tree
BOUNDARY = "soak0boundary0f00ba4"


def wheel(name, version, size):
    """A wheel with a core metadata file and SIZE bytes of filler."""
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w", zipfile.ZIP_STORED) as z:
        di = f"{name}-{version}.dist-info"
        z.writestr(f"{di}/METADATA", f"Metadata-Version: 2.1\nName: {name}\nVersion: {version}\n"
                   "Requires-Python: >=3.8\n")
        z.writestr(f"{di}/WHEEL", "Wheel-Version: 1.0\nRoot-Is-Purelib: true\nTag: py3-none-any\n")
        z.writestr(f"{name}/data.bin", random.randbytes(size))
    return buf.getvalue()


def wheel_name(name, version):
    return f"{name}-{version}-py3-none-any.whl"


def make_files(out):
    for i, name in enumerate(MIRRORED):
        d = pathlib.Path(out) / name
        d.mkdir(parents=True, exist_ok=True)
        for v, size in (("1.0", 4 << 10), ("1.1", 64 << 10), ("2.0", (256 << 10) * (1 + i % 3))):
            (d / wheel_name(name, v)).write_bytes(wheel(name, v, size))


def upload_body(name, version, content):
    fields = {":action": "file_upload", "protocol_version": "1", "name": name,
              "version": version, "filetype": "bdist_wheel", "pyversion": "py3",
              "metadata_version": "2.1", "summary": "soak"}
    parts = [f'--{BOUNDARY}\r\nContent-Disposition: form-data; name="{k}"\r\n\r\n{v}\r\n'.encode()
             for k, v in fields.items()]
    parts.append(f'--{BOUNDARY}\r\nContent-Disposition: form-data; name="content"; '
                 f'filename="{wheel_name(name, version)}"\r\n'
                 "Content-Type: application/octet-stream\r\n\r\n".encode())
    return b"".join(parts) + content + f"\r\n--{BOUNDARY}--\r\n".encode()


def auth_header(cred):
    return "Basic " + base64.b64encode(cred.encode()).decode()


class Client:
    """One keep-alive connection; reconnects when the server closes it."""

    def __init__(self, host, port):
        self.host, self.port, self.conn = host, port, None

    def request(self, method, path, headers=None, body=None):
        for attempt in range(2):
            if self.conn is None:
                self.conn = http.client.HTTPConnection(self.host, self.port, timeout=60)
            try:
                self.conn.request(method, path, body=body, headers=headers or {})
                resp = self.conn.getresponse()
                data = resp.read()
                if resp.getheader("Connection", "").lower() == "close":
                    self.close()
                return resp.status, data
            except (http.client.HTTPException, OSError):
                self.close()
                if attempt:
                    raise
        raise AssertionError("unreachable")

    def close(self):
        if self.conn is not None:
            self.conn.close()
            self.conn = None


def seed(url, cred):
    host, port = url.split("//")[1].rstrip("/").split(":")
    c = Client(host, int(port))
    for name in PRIVATE + [UPLOADED]:
        for v in ("1.0", "1.1", "2.0"):
            status, data = c.request("POST", "/simple/", {
                "Authorization": auth_header(cred),
                "Content-Type": f"multipart/form-data; boundary={BOUNDARY}"},
                upload_body(name, v, wheel(name, v, 32 << 10)))
            if status != 200:
                sys.exit(f"seed upload of {name} {v}: {status} {data[:200]!r}")
    c.close()


class Worker:
    def __init__(self, host, port, cred, root, wid):
        self.c = Client(host, port)
        self.cred, self.root, self.wid = cred, pathlib.Path(root), wid
        self.uploads = collections.deque()
        self.serial = 0
        self.run_id = int(time.time())  # versions unique across runs on one tree
        self.counts = collections.Counter()

    def page(self, prefix, name, accept=None):
        return "GET", f"/{prefix}/{name}/", {"Accept": accept} if accept else {}, None

    def pick(self):
        r = random.random() * TOTAL
        for weight, kind in MIX:
            r -= weight
            if r < 0:
                return kind
        return MIX[-1][1]

    def one(self):
        kind = self.pick()
        mir, priv = random.choice(MIRRORED), random.choice(PRIVATE)
        v = random.choice(("1.0", "1.1", "2.0"))
        method, headers, body = "GET", {}, None
        if kind == "simple-mirrored":
            path = f"/simple/{mir}/"
        elif kind == "simple-private":
            path = f"/simple/{priv}/"
        elif kind == "norefresh":
            path = f"/norefresh/{random.choice(MIRRORED + PRIVATE)}/"
        elif kind == "json-page":
            path = f"/{random.choice(('simple', 'norefresh'))}/{random.choice(MIRRORED + PRIVATE)}/"
            headers = {"Accept": SIMPLE_JSON}
        elif kind == "pypi-json":
            path = f"/pypi/{random.choice(MIRRORED + PRIVATE)}/json"
        elif kind == "index":
            path = random.choice(("/simple/", "/norefresh/", "/", f"/hr/{priv}/"))
        elif kind in ("download", "range", "head"):
            name = random.choice((mir, priv))
            path = f"/{random.choice(('simple', 'norefresh'))}/{name}/{wheel_name(name, v)}"
            if kind == "range":
                a = random.randrange(0, 4000)
                headers = {"Range": random.choice((f"bytes={a}-{a + 999}", "bytes=-500",
                                                   f"bytes=0-99,{a}-{a + 99}"))}
            elif kind == "head":
                method = "HEAD"
        elif kind == "missing":
            path = random.choice((f"/simple/{random.choice(MISSING)}/",
                                  f"/norefresh/{priv}/{wheel_name(priv, '9.9')}",
                                  f"/pypi/{random.choice(MISSING)}/json",
                                  f"/simple/{priv}/{priv}-9.9.tar.gz"))
        elif kind == "upload":
            return self.upload()
        elif kind == "evict":
            return self.evict_mirrored(mir, v)
        status, _ = self.c.request(method, path, headers, body)
        self.counts[f"{kind} {status}"] += 1

    def upload(self):
        self.serial += 1
        version = f"3.{self.run_id}.{self.wid}.{self.serial}"
        status, data = self.c.request("POST", "/simple/", {
            "Authorization": auth_header(self.cred),
            "Content-Type": f"multipart/form-data; boundary={BOUNDARY}"},
            upload_body(UPLOADED, version, wheel(UPLOADED, version, 16 << 10)))
        self.counts[f"upload {status}"] += 1
        if status == 200:
            self.uploads.append(wheel_name(UPLOADED, version))
        while len(self.uploads) > KEEP_UPLOADS:
            self.remove(self.root / UPLOADED, self.uploads.popleft())

    def evict_mirrored(self, name, version):
        """Drops a stored mirrored release, so the next download fetches it again."""
        self.remove(self.root / name, wheel_name(name, version), sides=False)
        self.counts["evict"] += 1

    def remove(self, d, fn, sides=True):
        for p in [d / fn] + (list(d.glob(fn + ".*")) if sides else []):
            try:
                p.unlink()
            except FileNotFoundError:
                pass

    def run(self, until):
        while time.monotonic() < until:
            try:
                self.one()
            except (http.client.HTTPException, OSError) as e:
                self.counts[f"error {type(e).__name__}"] += 1
        self.c.close()


# (weight, kind): reads dominate, as they do for an index.
MIX = [(14, "simple-mirrored"), (8, "simple-private"), (10, "norefresh"), (10, "json-page"),
       (8, "pypi-json"), (3, "index"), (20, "download"), (8, "range"), (8, "head"),
       (6, "missing"), (2, "upload"), (0.3, "evict")]
TOTAL = sum(w for w, _ in MIX)


def drive_process(args):
    host, port, cred, root, seconds, threads, first_id, out = args
    random.seed(first_id)
    until = time.monotonic() + seconds
    workers = [Worker(host, port, cred, root, first_id + i) for i in range(threads)]
    ts = [threading.Thread(target=w.run, args=(until,)) for w in workers]
    for t in ts:
        t.start()
    for t in ts:
        t.join()
    total = collections.Counter()
    for w in workers:
        total.update(w.counts)
    out.put(dict(total))


def drive(url, cred, root, seconds, conns):
    host, port = url.split("//")[1].rstrip("/").split(":")
    procs = min(conns, os.cpu_count() or 1, 8)
    q = multiprocessing.Queue()
    ps = []
    per = [conns // procs + (1 if i < conns % procs else 0) for i in range(procs)]
    first = 0
    for n in per:
        ps.append(multiprocessing.Process(target=drive_process, args=(
            (host, int(port), cred, root, seconds, n, first, q),)))
        first += n
    for p in ps:
        p.start()
    total = collections.Counter()
    for _ in ps:
        total.update(q.get())
    for p in ps:
        p.join()
    print(json.dumps(dict(sorted(total.items()))))


def main():
    cmd = sys.argv[1]
    if cmd == "files":
        make_files(sys.argv[2])
    elif cmd == "seed":
        seed(sys.argv[2], sys.argv[3])
    elif cmd == "drive":
        drive(sys.argv[2], sys.argv[3], sys.argv[4], float(sys.argv[5]), int(sys.argv[6]))
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main()
