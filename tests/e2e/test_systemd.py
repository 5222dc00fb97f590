"""The service manager's readiness protocol on a NOTIFY_SOCKET the test binds."""
import base64
import hashlib
import http.client
import shlex
import signal
import socket
import subprocess
import time

from conftest import REPO, free_port


def test_ready_after_listen_and_stopping_on_sigterm(root, start_server, tmp_path):
    path = str(tmp_path / "notify.sock")
    with socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM) as manager:
        manager.bind(path)
        manager.settimeout(20)
        srv = start_server(root, "-pypi", f"http://127.0.0.1:{free_port()}/simple/", "-pypi-json", "",
                           env={"NOTIFY_SOCKET": path}, ready=False)
        assert manager.recv(4096) == b"READY=1"
        # Readiness promises a listener: the first connection must not be refused.
        with socket.create_connection(("127.0.0.1", srv.port), timeout=5):
            pass
        srv.proc.send_signal(signal.SIGTERM)
        assert manager.recv(4096) == b"STOPPING=1"
        assert srv.proc.wait(timeout=70) == 0


def test_no_readiness_when_serving_cannot_start(root, start_server, tmp_path):
    """A listener that cannot open, or a certificate that does not load."""
    bad_cert = tmp_path / "bad.pem"
    bad_cert.write_text("not a certificate\n")
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as taken:
        taken.bind(("127.0.0.1", 0))
        taken.listen()
        cases = [
            ("port taken", [], f"127.0.0.1:{taken.getsockname()[1]}"),
            ("bad certificate", ["-tls-cert", str(bad_cert), "-tls-key", str(bad_cert)],
             f"127.0.0.1:{free_port()}"),
        ]
        for what, extra, bind in cases:
            path = str(tmp_path / f"notify-{len(extra)}.sock")
            with socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM) as manager:
                manager.bind(path)
                srv = start_server(root, "-pypi", f"http://127.0.0.1:{free_port()}/simple/",
                                   "-pypi-json", "", *extra, env={"NOTIFY_SOCKET": path},
                                   ready=False, bind=bind)
                assert srv.proc.wait(timeout=20) == 1, what
                manager.setblocking(False)
                try:
                    got = manager.recv(4096)
                except BlockingIOError:
                    got = None
                assert got is None, what


def unit_setting(unit, key):
    return [line.split("=", 1)[1] for line in unit.splitlines() if line.startswith(key + "=")]


def test_unit_feeds_users_into_the_pipe_after_readiness(root, start_server, tmp_path):
    """Plays the unit's start sequence with its own commands, paths moved under tmp_path."""
    unit = (REPO / "contrib" / "tarnwick.service").read_text()
    assert unit_setting(unit, "Type") == ["notify"]
    moved = {"/run/tarnwick/passwd": str(tmp_path / "passwd.fifo"),
             "/etc/tarnwick/passwd": str(tmp_path / "users")}

    def local(cmd):
        for path, here in moved.items():
            cmd = cmd.replace(path, here)
        return cmd.lstrip("+-")

    digest = hashlib.sha256(b"secret").hexdigest()
    (tmp_path / "users").write_text(f"alice:$sha256${digest}\n")
    for cmd in unit_setting(unit, "ExecStartPre"):
        subprocess.run(shlex.split(local(cmd)), check=True, timeout=10)
    assert "-passwd /run/tarnwick/passwd" in unit_setting(unit, "ExecStart")[0]

    path = str(tmp_path / "notify.sock")
    with socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM) as manager:
        manager.bind(path)
        manager.settimeout(20)
        srv = start_server(root, "-pypi", f"http://127.0.0.1:{free_port()}/simple/", "-pypi-json", "",
                           "-auth-required", "-passwd", moved["/run/tarnwick/passwd"],
                           env={"NOTIFY_SOCKET": path}, ready=False)
        assert manager.recv(4096) == b"READY=1"
    # The pipe's reader is open by readiness, so the feeding write must not wait.
    for cmd in unit_setting(unit, "ExecStartPost"):
        subprocess.run(shlex.split(local(cmd)), check=True, timeout=10)
    auth = {"Authorization": "Basic " + base64.b64encode(b"alice:secret").decode()}
    deadline = time.monotonic() + 10
    status = None
    while time.monotonic() < deadline:
        c = http.client.HTTPConnection("127.0.0.1", srv.port, timeout=10)
        c.request("GET", "/", headers=auth)
        status = c.getresponse().status
        c.close()
        if status == 200:
            break
        time.sleep(0.05)
    assert status == 200, srv.log()
