#!/usr/bin/python3
"""Builds a repository tree as refreshes leave it: every release known only
through its ".sha256" and ".reqpy" side files, no release file.

  make_tree.py ROOT [--packages N] [--big NAME=RELEASES ...]
"""
import argparse
import hashlib
import pathlib


def make_pkg(root, name, releases):
    d = root / name
    d.mkdir(parents=True, exist_ok=True)
    (d / "name").write_text(name + "\n")
    for i in range(releases):
        major, minor = divmod(i, 100)
        fn = f"{name}-{major}.{minor}.{i % 7}.tar.gz"
        (d / (fn + ".sha256")).write_bytes(hashlib.sha256(fn.encode()).digest())
        (d / (fn + ".reqpy")).write_text(">=3.8")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("root")
    ap.add_argument("--packages", type=int, default=1000, help="small packages, 2 releases each")
    ap.add_argument("--big", action="append", default=[], metavar="NAME=RELEASES")
    a = ap.parse_args()
    root = pathlib.Path(a.root)
    root.mkdir(parents=True, exist_ok=True)
    for i in range(a.packages):
        make_pkg(root, f"pkg{i:05d}", 2)
    for spec in a.big:
        name, n = spec.split("=")
        make_pkg(root, name, int(n))


if __name__ == "__main__":
    main()
