"""A hand-made package tree holding one of Debian's wheels, and Debian's pip
in a fresh venv to install it from our index."""
import hashlib
import pathlib
import shutil
import subprocess

import pytest

from conftest import clean_env, make_venv  # noqa: F401 (re-exported)

WHEELS = pathlib.Path("/usr/share/python-wheels")


def make_tree(root):
    """The package directory with its "name" file, the wheel and its raw
    32-byte SHA-256 side file; returns (name, version)."""
    found = sorted(WHEELS.glob("wheel-*.whl"))
    if not found:
        pytest.skip(f"no wheel in {WHEELS}")
    whl = found[-1]
    name, version = whl.name.split("-")[:2]
    pkg = root / name
    pkg.mkdir()
    (pkg / "name").write_text(name + "\n")
    shutil.copy(whl, pkg / whl.name)
    (pkg / (whl.name + ".sha256")).write_bytes(hashlib.sha256(whl.read_bytes()).digest())
    return name, version


def pip_install(venv, index_url, requirement, *args):
    env = clean_env({"PIP_NO_INPUT": "1"})
    # requests lets this one override pip's --cert.
    env.pop("REQUESTS_CA_BUNDLE", None)
    cmd = [str(venv / "bin" / "python"), "-m", "pip", "--no-cache-dir", "--disable-pip-version-check",
           "install", "--index-url", index_url, *args, requirement]
    return subprocess.run(cmd, env=env, capture_output=True, text=True, timeout=300)
