"""Opens N misbehaving sockets of one kind against a server, then times good
requests on fresh connections while they stay. Prints "p50_ms p99_ms".

usage: hostile.py PORT KIND N SMALL_PATH BIG_PATH [GOOD_REQUESTS]
KIND: silent, trickle (one header line every 5 s), idle (keep-alive after
one request), noread (a large download never read).
"""
import selectors
import socket
import sys
import time


def open_hostile(port, kind, n, small, big):
    socks = []
    for _ in range(n):
        s = socket.create_connection(("127.0.0.1", port))
        if kind == "trickle":
            s.sendall(b"GET " + small.encode() + b" HTTP/1.1\r\nHost: t\r\n")
        elif kind == "idle":
            s.sendall(b"GET " + small.encode() + b" HTTP/1.1\r\nHost: t\r\n\r\n")
        elif kind == "noread":
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 65536)
            s.sendall(b"GET " + big.encode() + b" HTTP/1.1\r\nHost: t\r\n\r\n")
        socks.append(s)
    if kind == "idle":  # read each answer, then stay idle
        for s in socks:
            s.settimeout(30)
            got = b""
            while b"\r\n\r\n" not in got:
                got += s.recv(65536)
    return socks


def good_request(port, small):
    t0 = time.monotonic()
    s = socket.create_connection(("127.0.0.1", port), timeout=120)
    s.sendall(b"GET " + small.encode() + b" HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n")
    while s.recv(65536):
        pass
    s.close()
    return (time.monotonic() - t0) * 1000


def main():
    port, kind, n, small, big = int(sys.argv[1]), sys.argv[2], int(sys.argv[3]), sys.argv[4], sys.argv[5]
    count = int(sys.argv[6]) if len(sys.argv) > 6 else 200
    socks = open_hostile(port, kind, n, small, big)
    time.sleep(0.5)
    times, last_trickle = [], time.monotonic()
    for _ in range(count):
        times.append(good_request(port, small))
        if kind == "trickle" and time.monotonic() - last_trickle > 5:
            for s in socks:
                try:
                    s.sendall(b"X-Trickle: 1\r\n")
                except OSError:
                    pass
            last_trickle = time.monotonic()
        time.sleep(0.005)
    times.sort()
    print(f"{times[len(times) // 2]:.1f} {times[min(len(times) - 1, int(len(times) * 0.99))]:.1f}")
    for s in socks:
        s.close()


if __name__ == "__main__":
    main()
