"""The service manager's readiness protocol on a NOTIFY_SOCKET the test binds."""
import signal
import socket

from conftest import free_port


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


def test_no_readiness_when_the_listener_cannot_open(root, start_server, tmp_path):
    path = str(tmp_path / "notify.sock")
    with socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM) as manager, \
            socket.socket(socket.AF_INET, socket.SOCK_STREAM) as taken:
        manager.bind(path)
        taken.bind(("127.0.0.1", 0))
        taken.listen()
        srv = start_server(root, "-pypi", f"http://127.0.0.1:{free_port()}/simple/", "-pypi-json", "",
                           env={"NOTIFY_SOCKET": path}, ready=False,
                           bind=f"127.0.0.1:{taken.getsockname()[1]}")
        assert srv.proc.wait(timeout=20) == 1
        manager.setblocking(False)
        try:
            got = manager.recv(4096)
        except BlockingIOError:
            got = None
        assert got is None
