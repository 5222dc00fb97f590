"""GET /health: the probe that load balancers send, also under -auth-required."""
import base64
import http.client

from conftest import free_port

OFFLINE = ("-pypi", f"http://127.0.0.1:{free_port()}/simple/", "-pypi-json", "")


def get(srv, path, headers=None):
    c = http.client.HTTPConnection("127.0.0.1", srv.port, timeout=10)
    c.request("GET", path, headers=headers or {})
    r = c.getresponse()
    body = r.read()
    c.close()
    return r, body


def test_health_answers_without_credentials_only_for_itself(root, start_server):
    (root / "pkg").mkdir()
    srv = start_server(root, *OFFLINE, "-auth-required")
    r, body = get(srv, "/health")
    assert (r.status, body, r.getheader("Content-Type")) == (200, b"ok\n", "text/plain; charset=utf-8")
    assert r.getheader("Cache-Control") == "no-store"
    # Every other page still asks for credentials.
    for path in ("/", "/hr/pkg/", "/simple/", "/health/", "/healthz"):
        assert get(srv, path)[0].status == 401, path
    # Credentials are not looked at: a probe configured with stale ones still passes.
    bad = "Basic " + base64.b64encode(b"nobody:wrong").decode()
    assert get(srv, "/health", {"Authorization": bad})[0].status == 200


def test_health_reports_a_root_that_cannot_take_writes(root, start_server):
    srv = start_server(root, *OFFLINE)
    assert get(srv, "/health")[0].status == 200
    moved = root.with_name("moved")
    root.rename(moved)
    try:
        r, body = get(srv, "/health")
        assert r.status == 503
        # Error bodies name paths relative to the root, the root itself as ".".
        assert body == b"root not writable: access .: no such file or directory\n"
        assert r.getheader("X-Content-Type-Options") == "nosniff"
    finally:
        moved.rename(root)
    assert get(srv, "/health")[0].status == 200
