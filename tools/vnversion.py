#!/usr/bin/env python3
"""The project's version, as project() in the top-level CMakeLists.txt states it: the one
place every tool reads it from.

    vnversion.py            the version a tool shows: "1.1.0" for a release, else the
                            version and the commit ("1.1.0+g1a2b3c4, not a release")
    vnversion.py --plain    the version alone ("1.1.0")
    vnversion.py --package  the packages' version: "1.1.0" for a release, else the version
                            and the commit ("1.1.0+g1a2b3c4")
    vnversion.py --date     the packages' date (RFC 2822): a release's is the date
                            CHANGELOG.md gives its section, another build's its commit's

A release is a commit tagged v<version>; sources without git history (an unpacked archive)
are taken as the release they name.
"""

import datetime
import email.utils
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


def build_commit():
    """The commit of a build that is not a release ("1a2b3c4", with ".modified" when the
    tracked files differ from it); None for a release."""
    version = project_version()
    commit = git("rev-parse", "--short=10", "HEAD")
    if commit is None or f"v{version}" in (git("tag", "--points-at", "HEAD") or "").split():
        return None
    dirty = ".modified" if git("status", "--porcelain", "--untracked-files=no") else ""
    return commit + dirty


def version_text():
    commit = build_commit()
    return project_version() if commit is None else f"{project_version()}+g{commit}, not a release"


def package_version():
    commit = build_commit()
    return project_version() if commit is None else f"{project_version()}+g{commit}"


def changelog_date(version):
    """The date of the version's section of CHANGELOG.md ("## 1.1.0 (2026-12-21): ...")."""
    with open(os.path.join(ROOT, "CHANGELOG.md")) as f:
        m = re.search(r"^## " + re.escape(version) + r" \((\d{4}-\d\d-\d\d)\)", f.read(), re.M)
    if not m:
        sys.exit(f"vnversion.py: CHANGELOG.md has no dated section for {version}")
    return datetime.datetime.fromisoformat(m.group(1)).replace(tzinfo=datetime.timezone.utc)


def package_date(version=None):
    """The date of the packages of a version as package_version() names it (this build's
    by default)."""
    version = version or package_version()
    if "+g" not in version:
        when = changelog_date(version)
    else:
        commit = version.split("+g", 1)[1].split(".", 1)[0]
        when = datetime.datetime.fromisoformat(git("log", "-1", "--format=%cI", commit))
    return email.utils.format_datetime(when.astimezone(datetime.timezone.utc))


if __name__ == "__main__":
    shown = {"--plain": project_version, "--package": package_version, "--date": package_date}
    print(shown.get(sys.argv[1] if sys.argv[1:] else "", version_text)())
