#!/usr/bin/env python3
"""tools/need-packages as a newcomer meets it, on a packages file of the test's own.

    test_need_packages.py SOURCE_DIR

With --check-only it never installs: a list whose packages are all installed passes
silently; a list with a package that is not installed fails with status 1 and the exact
apt-get install line of what is missing (and only that); an unknown list is status 2.
The packages file lives in a folder under $TMPDIR, removed at the end.
"""

import os
import subprocess
import sys
import tempfile

MISSING = "vn-no-such-package"


def main():
    tool = os.path.join(sys.argv[1], "tools", "need-packages")
    installed = "dpkg"  # on every machine that has dpkg-query
    with tempfile.TemporaryDirectory(prefix="vn-packages-") as work:
        packages = os.path.join(work, "packages")
        with open(packages, "w") as f:
            f.write(f"# a test's lists\nhave: {installed}\nlack: {installed} {MISSING}\n")
        env = dict(os.environ, VN_PACKAGES=packages)
        # (list, exit status, the exact standard error)
        cases = [
            ("have", 0, ""),
            ("lack", 1, "missing packages; install them (as root) with:\n"
                        f"  apt-get install --no-install-recommends {MISSING}\n"),
            ("none", 2, f"tools/need-packages: no list none in {packages}\n"),
        ]
        failures = 0
        for name, status, stderr in cases:
            r = subprocess.run([tool, "--check-only", name], capture_output=True, text=True,
                               env=env)
            ok = r.returncode == status and r.stderr == stderr and r.stdout == ""
            print(f"{'ok  ' if ok else 'FAIL'} need-packages --check-only {name}")
            if not ok:
                print(f"       status {r.returncode}, expected {status}; stdout {r.stdout!r}; "
                      f"stderr {r.stderr!r}, expected {stderr!r}")
            failures += not ok
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
