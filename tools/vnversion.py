#!/usr/bin/env python3
"""The project's version, as project() in the top-level CMakeLists.txt states it: the one
place every tool reads it from.

    vnversion.py            the version a tool shows: "1.1.0" for a release, else the
                            version and the commit ("1.1.0+g1a2b3c4, not a release")
    vnversion.py --plain    the version alone ("1.1.0")

A release is a commit tagged v<version>; sources without git history (an unpacked archive)
are taken as the release they name.
"""

import os
import re
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def project_version():
    with open(os.path.join(ROOT, "CMakeLists.txt")) as f:
        m = re.search(r"^project\(\s*\S+\s+VERSION\s+([0-9.]+)", f.read(), re.M)
    return m.group(1) if m else "unknown"


def git(*args):
    try:
        r = subprocess.run(["git", "-C", ROOT, *args], capture_output=True, text=True)
    except OSError:
        return None
    return r.stdout.strip() if r.returncode == 0 else None


def version_text():
    version = project_version()
    commit = git("rev-parse", "--short=10", "HEAD")
    if commit is None or f"v{version}" in (git("tag", "--points-at", "HEAD") or "").split():
        return version
    dirty = ".modified" if git("status", "--porcelain", "--untracked-files=no") else ""
    return f"{version}+g{commit}{dirty}, not a release"


if __name__ == "__main__":
    print(project_version() if sys.argv[1:] == ["--plain"] else version_text())
