"""The project's version, as project() in the top-level CMakeLists.txt states it."""

import os
import re

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def project_version():
    with open(os.path.join(ROOT, "CMakeLists.txt")) as f:
        m = re.search(r"^project\(\s*\S+\s+VERSION\s+([0-9.]+)", f.read(), re.M)
    return m.group(1) if m else "unknown"
