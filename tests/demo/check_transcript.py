#!/usr/bin/env python3
"""Runs the demo and holds its transcript to the expected text.

usage: check_transcript.py [--update] EXPECTED -- COMMAND [ARGS...]

The demo must exit with 0 (every part worked) and print the expected transcript. What
differs from run to run is masked on both sides: addresses ("0x" and eight hex digits),
ports ("port N"), the absolute pcs of the agent's trace lines ("pc=N") and the library
folder.

A piece the demo skipped on this machine, a line "skipped: NAME: why", is left out of the
comparison with its block (from the line "-- NAME ..." to the next header or blank line),
its part's summary line and the summary's count line; then the demo must exit with 3 (the
rest worked) and count the skipped part. With CI=true such a skip fails, since CI must run
every part.

The demo runs in a temporary working folder under $TMPDIR (default /tmp), removed when it
ends: files it is told to write by relative path (the audio device, the console) go there.

--update writes the masked transcript as the new expected text instead of comparing.
"""

import difflib
import os
import re
import subprocess
import sys
import tempfile

MASKS = [
    (re.compile(r"0x[0-9a-f]{8}"), "0x????????"),
    (re.compile(r"\bport \d+"), "port ?"),
    (re.compile(r"\bpc=-?\d+"), "pc=?"),
    (re.compile(r"^  library folder: .*$", re.M), "  library folder: ?"),
]
SKIP = re.compile(r"^\s*skipped: ([^:]+): ", re.M)
COUNTS = re.compile(r"^\s*\d+ parts? worked, (\d+) skipped, (\d+) failed$")
SOME_SKIPPED = 3  # the demo's exit status when the rest worked but a part was skipped


def mask(text):
    for pattern, replacement in MASKS:
        text = pattern.sub(replacement, text)
    return text


def without_block(lines, name):
    """The lines without the block headed "-- name", without the summary line of the part
    that skipped it and without the summary's count line."""
    header = re.compile(r"^\s*-- " + re.escape(name) + r"\b")
    end = re.compile(r"^\s*-- |^== |^$")
    summary = re.compile(r"^\s*(\d+)\. .*skipped: " + re.escape(name) + ":")
    parts = {m.group(1) for m in map(summary.match, lines) if m}
    out, inside = [], False
    for line in lines:
        if header.match(line):
            inside = True
            continue
        if inside and not end.match(line):
            continue
        inside = False
        m = re.match(r"^\s*(\d+)\. ", line)
        if (m and m.group(1) in parts) or COUNTS.match(line):
            continue
        out.append(line)
    return out


def skipped_part_of(got, name):
    """The number of the part whose summary says it skipped name."""
    for line in got:
        m = re.match(r"^\s*(\d+)\. .*skipped: " + re.escape(name) + ":", line)
        if m:
            return m.group(1)
    return None


def main():
    args = sys.argv[1:]
    update = args[:1] == ["--update"]
    if update:
        args = args[1:]
    if len(args) < 3 or args[1] != "--":
        sys.exit(__doc__)
    expected_path, command = args[0], args[2:]
    try:
        with tempfile.TemporaryDirectory(prefix="demo-") as work:
            run = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                 timeout=100, cwd=work)
    except subprocess.TimeoutExpired as e:
        print(f"the demo did not end within {e.timeout} seconds; what it printed:")
        sys.stdout.write((e.stdout or b"").decode("utf-8", "replace"))
        return 1
    actual = mask(run.stdout.decode("utf-8", "replace"))
    if run.stderr:
        sys.stderr.write("--- the demo's standard error:\n")
        sys.stderr.write(run.stderr.decode("utf-8", "replace"))
    if update:
        with open(expected_path, "w") as f:
            f.write(actual)
        print(f"wrote {expected_path}; the demo exited with {run.returncode}")
        return 0

    with open(expected_path) as f:
        expected = f.read().splitlines()
    got = actual.splitlines()
    skipped = SKIP.findall(actual)
    counts = [m for m in map(COUNTS.match, got) if m]
    for name in skipped:
        print(f"note: the demo skipped {name} on this machine; left out of the comparison")
        part = skipped_part_of(got, name)
        # The expected text's summary line of that part goes too.
        expected = [l for l in without_block(expected, name)
                    if not (part and re.match(r"^\s*" + part + r"\. ", l))]
        got = without_block(got, name)
    failed = False
    if got != expected:
        sys.stdout.writelines(
            line + "\n"
            for line in difflib.unified_diff(expected, got, "expected", "actual", lineterm=""))
        failed = True
    status = SOME_SKIPPED if skipped else 0
    if run.returncode != status:
        print(f"the demo exited with {run.returncode}, not {status}")
        failed = True
    if skipped and not (counts and int(counts[-1].group(1)) > 0):
        print("the demo skipped a piece, but its summary counts no skipped part")
        failed = True
    if skipped and os.environ.get("CI") == "true":
        print("CI must run every part, but the demo skipped: " + ", ".join(skipped))
        failed = True
    if failed:
        print("--- the demo's transcript:")
        sys.stdout.write(actual)
        return 1
    print("the transcript matches " + os.path.basename(expected_path))
    return 0


if __name__ == "__main__":
    sys.exit(main())
