"""Three servers, each on its own mount of one GlusterFS volume as three
machines would have it, behind one HAProxy: parallel uploads (with same-name
races sent to different servers), mirrored listings and downloads. Afterwards
-fsck is clean, every upload answered 200 is stored with matching side files,
no file name got two 200s and no temporary file is left."""
import hashlib
import os
import pathlib
import random
import shutil
import signal
import subprocess
import threading
import time
import urllib.request

import pytest

from conftest import Server, binary, clean_env, free_port, run_binary
from test_refresh import Upstream
from test_upload import PASSWORD, feed_users, post_form, sha256_verifier

GLUSTER = pathlib.Path(__file__).resolve().parents[3] / "shared" / "gluster" / "gluster-local.sh"
SECONDS = float(os.environ.get("TARNWICK_GLUSTER_SECS", "120"))
PKG, MIRRORED = "shared", "mirr"


def gluster_missing():
    if os.geteuid() != 0:
        return "needs root to mount GlusterFS"
    if not os.path.exists("/dev/fuse"):
        return "no /dev/fuse: FUSE is missing here"
    if not GLUSTER.exists():
        return f"no {GLUSTER}"
    if not shutil.which("haproxy"):
        return "no haproxy (Debian's haproxy package)"
    return None


@pytest.fixture
def mounts(tmp_path):
    why = gluster_missing()
    if why:
        pytest.skip(why)
    r = pathlib.Path("/tmp/tw-glocal")
    subprocess.run([str(GLUSTER), "down", str(r)], capture_output=True, timeout=120)
    up = subprocess.run([str(GLUSTER), "up", str(r), "3"], capture_output=True, text=True, timeout=300)
    if up.returncode != 0:
        subprocess.run([str(GLUSTER), "down", str(r)], capture_output=True, timeout=120)
        pytest.skip("GlusterFS volume did not come up: " + up.stderr[-500:])
    try:
        yield [r / f"m{i}" for i in (1, 2, 3)]
    finally:
        subprocess.run([str(GLUSTER), "down", str(r)], capture_output=True, timeout=120)


class HAProxy:
    def __init__(self, work, backends):
        self.port = free_port()
        conf = work / "haproxy.cfg"
        lines = ["global", "  maxconn 256", "defaults", "  mode http", "  timeout connect 5s",
                 "  timeout client 120s", "  timeout server 120s",
                 "frontend fe", f"  bind 127.0.0.1:{self.port}", "  default_backend be",
                 "backend be", "  balance roundrobin"]
        lines += [f"  server s{i} 127.0.0.1:{p}" for i, p in enumerate(backends)]
        conf.write_text("\n".join(lines) + "\n")
        self.proc = subprocess.Popen(["haproxy", "-f", str(conf), "-db"], stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL)
        self.url = f"http://127.0.0.1:{self.port}"
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            try:
                urllib.request.urlopen(self.url + "/health", timeout=2).read()
                return
            except OSError:
                time.sleep(0.1)
        raise RuntimeError("haproxy did not come up")

    def stop(self):
        self.proc.send_signal(signal.SIGTERM)
        self.proc.wait(timeout=10)


def get(url):
    try:
        with urllib.request.urlopen(url, timeout=60) as r:
            return r.status, r.read()
    except urllib.error.HTTPError as e:
        return e.code, e.read()
    except OSError:
        return None, b""


def test_three_servers_on_one_glusterfs_tree(tmp_path, mounts):
    roots = [m / "root" for m in mounts]
    roots[0].mkdir()
    pkgdir = roots[0] / PKG
    pkgdir.mkdir()
    (pkgdir / ".internal").write_text("")
    (pkgdir / "name").write_text(PKG + "\n")
    files = tmp_path / "upstream"
    (files / MIRRORED).mkdir(parents=True)
    mirrored = {}
    for i in range(4):
        name = f"{MIRRORED}-{i}.0-py3-none-any.whl"
        mirrored[name] = os.urandom(1 << 20)
        (files / MIRRORED / name).write_bytes(mirrored[name])
    upstream = Upstream(files)
    servers, proxy = [], None
    try:
        for i, r in enumerate(roots):
            fifo = tmp_path / f"passwd{i}"   # every server is fed the same users
            os.mkfifo(fifo)
            s = Server(r, ("-passwd", str(fifo), *upstream.args()))
            servers.append(s)
            feed_users(s, fifo, [f"alice:{sha256_verifier(PASSWORD)}"])
        proxy = HAProxy(tmp_path, [s.port for s in servers])

        lock = threading.Lock()
        answers = {}  # file name -> [(status, sha256 of the body sent)]
        counts = dict(uploads=0, races=0, listings=0, downloads=0, bad_downloads=0)
        deadline = time.monotonic() + SECONDS
        seq = iter(range(10 ** 9))

        def upload(url, name, data):
            status, _ = post_form(url + "/simple/", [("name", PKG), ("requires_python", ">=3.8")],
                                  [(name, data)], auth=("alice", PASSWORD))
            with lock:
                counts["uploads"] += 1
                answers.setdefault(name, []).append((status, hashlib.sha256(data).digest()))

        def uploader(k):
            rng = random.Random(k)
            while time.monotonic() < deadline:
                with lock:
                    n = next(seq)
                name = f"{PKG}-{n}.0.tar.gz"
                if n % 3 == 0:
                    # A race: one name, two bodies, two servers.
                    a, b = rng.sample(servers, 2)
                    bodies = [os.urandom(rng.randint(1 << 10, 1 << 20)) for _ in range(2)]
                    ts = [threading.Thread(target=upload, args=(s.url, name, d)) for s, d in zip((a, b), bodies)]
                    for t in ts:
                        t.start()
                    for t in ts:
                        t.join()
                    with lock:
                        counts["races"] += 1
                else:
                    upload(proxy.url, name, os.urandom(rng.randint(1 << 10, 1 << 20)))

        def reader(k):
            rng = random.Random(100 + k)
            while time.monotonic() < deadline:
                status, _ = get(f"{proxy.url}/simple/{MIRRORED}/")
                with lock:
                    counts["listings"] += 1
                name = rng.choice(list(mirrored))
                status, body = get(f"{proxy.url}/simple/{MIRRORED}/{name}")
                with lock:
                    counts["downloads"] += 1
                    counts["bad_downloads"] += status != 200 or body != mirrored[name]

        threads = [threading.Thread(target=uploader, args=(k,)) for k in range(4)]
        threads += [threading.Thread(target=reader, args=(k,)) for k in range(3)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
    finally:
        if proxy:
            proxy.stop()
        for s in servers:
            s.stop()
        upstream.stop()

    doubles = sum(1 for v in answers.values() if sum(st == 200 for st, _ in v) > 1)
    stored_bad = []
    for name, v in answers.items():
        for status, digest in v:
            if status != 200:
                continue
            # Read through another mount than the first, as another machine would.
            p = roots[1] / PKG / name
            data = p.read_bytes()
            if (hashlib.sha256(data).digest() != digest or
                    (p.parent / (name + ".sha256")).read_bytes() != digest or
                    (p.parent / (name + ".blake2b_256")).read_bytes() !=
                    hashlib.blake2b(data, digest_size=32).digest()):
                stored_bad.append(name)
    temps = [str(p) for p in roots[2].rglob("tarnwick*")]
    fsck = run_binary("-fsck", str(roots[0]), timeout=300)
    findings = [ln for ln in fsck.stdout.splitlines() if not ln.startswith("GOOD ")]
    print(f"counts: {counts} doubles={doubles} stored_bad={len(stored_bad)} temps={len(temps)} "
          f"fsck_findings={len(findings)}")
    assert counts["uploads"] > 0 and counts["races"] > 0 and counts["downloads"] > 0
    assert counts["bad_downloads"] == 0
    assert doubles == 0
    assert stored_bad == []
    assert temps == []
    assert fsck.returncode == 0 and findings == [], fsck.stdout[-2000:] + fsck.stderr[-2000:]
