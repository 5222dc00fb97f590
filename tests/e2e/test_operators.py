"""What operators read from a running server: /metrics and the request log."""
import base64
import http.client
import re
import time

import pytest

from test_auth import serve_with_users, sha256_verifier
from test_refresh import add_release, files, release_bytes, upstream  # noqa: F401 (fixtures)

parser = pytest.importorskip("prometheus_client.parser")

ALICE = ("alice", "secret")


def call(srv, method, path, auth=None):
    headers = {}
    if auth:
        headers["Authorization"] = "Basic " + base64.b64encode(f"{auth[0]}:{auth[1]}".encode()).decode()
    c = http.client.HTTPConnection("127.0.0.1", srv.port, timeout=60)
    try:
        c.request(method, path, body=b"" if method == "POST" else None, headers=headers)
        r = c.getresponse()
        try:
            return r.status, r.getheader("Content-Type"), r.read()
        except http.client.IncompleteRead as e:  # a download that failed while it streamed
            return r.status, r.getheader("Content-Type"), e.partial
    finally:
        c.close()


def samples(text):
    """{(name, frozenset(labels)): value} of an exposition, parsed by Prometheus' own client."""
    out = {}
    for family in parser.text_string_to_metric_families(text):
        for s in family.samples:
            out[(s.name, frozenset(s.labels.items()))] = s.value
    return out


def value(got, name, **labels):
    return got[(name, frozenset(labels.items()))]


def test_metrics_count_what_the_server_did(tmp_path, root, files, upstream, start_server):  # noqa: F811
    data = add_release(files, "demo", "demo-1.0.tar.gz", release_bytes(256 << 10))
    add_release(files, "demo", "demo-2.0.tar.gz", release_bytes(64 << 10))
    srv = serve_with_users(tmp_path, root, start_server, [f"alice:{sha256_verifier('secret')}"],
                           *upstream.args(), "-auth-required")
    assert call(srv, "GET", "/metrics")[0] == 401  # a page like any other

    upstream.control(wrong_bytes=["demo-2.0.tar.gz"])
    answers = [call(srv, "GET", path, ALICE)[0] for path in (
        "/simple/demo/",                 # a full refresh
        "/simple/demo/demo-1.0.tar.gz",  # a verified download from the link just listed
        "/simple/demo/demo-1.0.tar.gz",  # from disk
        "/simple/demo/demo-2.0.tar.gz",  # a refused download: its 200 ends short
        "/simple//demo/",                # redirected to the clean path
    )]
    assert answers == [200, 200, 200, 200, 301]
    assert call(srv, "POST", "/simple/", ALICE)[0] == 400  # no form: a refused upload
    upstream_requests = len(upstream.stats()["requests"])

    # A request is counted once its response is out: the client may ask first.
    deadline, scrapes = time.monotonic() + 10, 0
    while True:
        status, ctype, body = call(srv, "GET", "/metrics", ALICE)
        scrapes += 1
        got = samples(body.decode())
        if value(got, "tarnwick_http_request_duration_seconds_count", route="/simple/") == 5:
            break
        assert time.monotonic() < deadline, body.decode()
        time.sleep(0.02)
    assert (status, ctype) == (200, "text/plain; version=0.0.4; charset=utf-8")
    text = body.decode()
    assert "demo" not in text and "alice" not in text
    simple = {c: value(got, "tarnwick_http_requests_total", route="/simple/", code=c) for c in ("2xx", "4xx", "5xx")}
    assert simple == {"2xx": 4, "4xx": 1, "5xx": 0}
    assert value(got, "tarnwick_http_requests_total", route="redirect", code="3xx") == 1  # no credentials checked
    assert value(got, "tarnwick_http_requests_total", route="/metrics", code="4xx") == 1
    assert value(got, "tarnwick_http_request_duration_seconds_count", route="/simple/") == 5
    assert value(got, "tarnwick_http_request_duration_seconds_bucket", route="/simple/", le="+Inf") == 5
    assert value(got, "tarnwick_http_response_bytes_total") >= 2 * len(data)
    assert value(got, "tarnwick_http_connections_open") >= 1
    assert value(got, "tarnwick_http_requests_in_service") == 1  # this one
    assert value(got, "tarnwick_upstream_requests_total") == upstream_requests
    assert value(got, "tarnwick_upstream_errors_total") == 0
    assert value(got, "tarnwick_upstream_received_bytes_total") >= len(data)
    assert value(got, "tarnwick_upstream_request_duration_seconds_count") == upstream_requests
    expected = {
        "tarnwick_downloads_verified_total": 1,
        "tarnwick_downloads_refused_total": 1,
        "tarnwick_files_from_disk_total": 1,
        "tarnwick_uploads_accepted_total": 0,
        "tarnwick_uploads_refused_total": 1,
    }
    assert {name: value(got, name) for name in expected} == expected
    # Every request with credentials that reached a page, the scrapes included.
    assert value(got, "tarnwick_verifier_runs_total") == 5 + scrapes
    # The listing's refresh; the downloads moments later take the links it settled.
    assert value(got, "tarnwick_refreshes_total", kind="full") == 1
    # Without -log-requests the log has no request lines.
    assert " request " not in srv.log()


def test_log_requests_writes_one_line_per_request(tmp_path, root, start_server):
    offline = ("-pypi", "http://127.0.0.1:9/simple/", "-pypi-json", "")
    srv = serve_with_users(tmp_path, root, start_server, [f"alice:{sha256_verifier('secret')}"],
                           *offline, "-log-requests")
    call(srv, "GET", "/health")
    call(srv, "HEAD", "/health")
    _, _, page = call(srv, "GET", "/simple/?x=1", ALICE)
    call(srv, "GET", "/nothing/../simple/")
    ms = r"\d+\.\d{3}"
    patterns = [
        rf"GET /health 200 3 {ms} -",
        rf"HEAD /health 200 0 {ms} -",
        rf"GET /simple/\?x=1 200 {len(page)} {ms} alice",
        rf"GET /nothing/\.\./simple/ 301 \d+ {ms} -",
    ]
    # A line is written once its response is out: the client may read first.
    deadline = time.monotonic() + 10
    while len(lines := [line for line in srv.log().splitlines() if " request " in line]) < len(patterns):
        assert time.monotonic() < deadline, lines
        time.sleep(0.02)
    assert len(lines) == len(patterns), lines
    for line, pattern in zip(lines, patterns):
        assert re.fullmatch(rf"http_conn\.cpp:\d+: 127\.0\.0\.1:\d+ request {pattern}", line), line
