"""What the mirror remembers of upstream: conditional refreshes that replay the
links settled last time, -refresh-ttl, and -stale-on-error with upstream down."""
import json
import os
import re
import time
import urllib.request

import pytest

from test_refresh import RELEASE, add_release, get, release_bytes, settled
from test_refresh import files, upstream  # noqa: F401 (fixtures)

SIMPLE_JSON = "application/vnd.pypi.simple.v1+json"


def serial(server, pkg):
    """The package serial as listed from disk."""
    req = urllib.request.Request(f"{server.url}/norefresh/{pkg}/", headers={"Accept": SIMPLE_JSON})
    with urllib.request.urlopen(req, timeout=30) as r:
        return json.loads(r.read())["meta"]["_last-serial"]


def unserialed(page):
    return re.sub(rb"<!--SERIAL \d+-->", b"", page)


def document_bytes(upstream, pkg):
    sent = upstream.sent()
    return sum(n for p, n in sent.items() if p in (f"/simple/{pkg}/", f"/pypi/{pkg}/json"))


def test_unchanged_upstream_is_replayed_from_memory(files, upstream, root, start_server):
    add_release(files, "demo", RELEASE, release_bytes(64 << 10))
    (files / "demo" / (RELEASE + ".reqpy")).write_text(">=3.8")
    s = start_server(root, *upstream.args())
    status, first = get(f"{s.url}/simple/demo/")
    assert status == 200 and b"&gt;=3.8" in first
    state = root / "demo" / ".upstream"
    refreshed = state.stat().st_mtime_ns
    before = serial(s, "demo")
    time.sleep(1.1)  # a changed directory entry would show in the serial's seconds

    upstream.control(reset=True)
    assert get(f"{s.url}/simple/demo/") == (200, first)
    assert document_bytes(upstream, "demo") < 2048  # two 304s
    assert serial(s, "demo") == before
    assert state.stat().st_mtime_ns > refreshed

    # A side file removed locally comes back from the remembered link (the
    # removal itself changed the directory, and so the serial).
    side = root / "demo" / (RELEASE + ".reqpy")
    side.unlink()
    upstream.control(reset=True)
    status, restored = get(f"{s.url}/simple/demo/")
    assert status == 200 and unserialed(restored) == unserialed(first)
    assert side.read_text() == ">=3.8"
    assert document_bytes(upstream, "demo") < 2048
    after_restore = serial(s, "demo")
    time.sleep(1.1)
    assert get(f"{s.url}/simple/demo/") == (200, restored)
    assert serial(s, "demo") == after_restore

    # A changed page is read whole again.
    (files / "demo" / (RELEASE + ".reqpy")).write_text(">=3.9")
    status, changed = get(f"{s.url}/simple/demo/")
    assert status == 200 and b"&gt;=3.9" in changed
    assert side.read_text() == ">=3.9"


def remove(path):
    path.unlink()


def create(path):
    path.write_text("local mark")


def retime(path):
    os.utime(path, (1_000_000_000, 1_000_000_000))


# What a replay of remembered links must repair: (the file, how it is changed
# locally, whether the release is downloaded first, what the repair restores).
REPAIRS = {
    "reqpy removed": (".reqpy", remove, False, lambda p: p.read_text() == ">=3.8"),
    "digest removed": (".sha256", remove, False, lambda p: len(p.read_bytes()) == 32),
    "size removed": (".size", remove, False, lambda p: p.read_text() == str(64 << 10)),
    "stray yank mark": (".yanked", create, False, lambda p: not p.exists()),
    "release re-timed": ("", retime, True, lambda p: int(p.stat().st_mtime) == UPLOADED),
}
UPLOADED = 1_600_000_000


@pytest.mark.parametrize("case", REPAIRS)
def test_replay_repairs_local_changes(case, files, upstream, root, start_server):
    suffix, change, download, repaired = REPAIRS[case]
    add_release(files, "demo", RELEASE, release_bytes(64 << 10))
    (files / "demo" / (RELEASE + ".reqpy")).write_text(">=3.8")
    os.utime(files / "demo" / RELEASE, (UPLOADED, UPLOADED))  # the upload time
    s = start_server(root, *upstream.args())
    target = f"{s.url}/simple/demo/{RELEASE}" if download else f"{s.url}/simple/demo/"
    assert get(target)[0] == 200
    path = root / "demo" / (RELEASE + suffix)
    assert path.exists() == (change is not create)

    change(path)
    upstream.control(reset=True)
    assert get(f"{s.url}/simple/demo/")[0] == 200
    assert document_bytes(upstream, "demo") < 2048  # two 304s
    assert repaired(path), case


@pytest.mark.parametrize("ttl", ["", "1h"], ids=["default", "ttl"])
def test_recent_refresh_is_not_repeated(ttl, files, upstream, root, start_server):
    data = add_release(files, "demo", RELEASE, release_bytes(64 << 10))
    s = start_server(root, *upstream.args(), *(["-refresh-ttl", ttl] if ttl else []))
    assert get(f"{s.url}/simple/demo/")[0] == 200

    # The file a listing just linked is fetched from that link, whatever the TTL.
    upstream.control(reset=True)
    assert get(f"{s.url}/simple/demo/{RELEASE}") == (200, data)
    fetched = upstream.paths()
    assert len(fetched) == 1 and fetched[0].endswith("/" + RELEASE), fetched
    page = get(f"{s.url}/norefresh/demo/")[1]

    newer = "demo-2.0.tar.gz"
    add_release(files, "demo", newer, b"newer")
    upstream.control(reset=True)
    status, again = get(f"{s.url}/simple/demo/")
    assert status == 200
    if ttl:
        assert again == page and upstream.paths() == []
    else:
        assert newer.encode() in again and upstream.paths()


@pytest.mark.parametrize("failure", ["stopped", "5xx"])
def test_stale_listing_when_upstream_fails(failure, files, upstream, root, start_server):
    data = add_release(files, "demo", RELEASE, release_bytes(64 << 10))
    s = start_server(root, *upstream.args(), "-stale-on-error")
    plain = start_server(root, *upstream.args())
    assert get(f"{s.url}/simple/demo/{RELEASE}") == (200, data)
    assert settled(root / "demo", RELEASE)
    page = get(f"{s.url}/norefresh/demo/")[1]
    os.makedirs(root / "empty")
    (root / "empty" / "name").write_text("empty\n")
    if failure == "stopped":
        upstream.stop()
    else:
        upstream.control(status500=["/pypi/", "/simple/"])

    assert get(f"{s.url}/simple/demo/") == (200, page)
    assert get(f"{s.url}/simple/demo/{RELEASE}") == (200, data)
    stale = [line for line in s.log().splitlines() if "refresh demo stale:" in line]
    assert len(stale) == 1, s.log()
    if failure == "5xx":
        assert "HTTP status: 500" in stale[0]
    # Nothing on disk to list, or no -stale-on-error: upstream's failure is answered.
    assert get(f"{s.url}/simple/empty/")[0] == 502
    assert get(f"{plain.url}/simple/demo/")[0] == 502
