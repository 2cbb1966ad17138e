#!/usr/bin/env python3
"""The ELF checker's command line, as a porter meets it, on this build's libraries.

    test_elfcheck_cli.py LIBDIR SOURCE_DIR --strip STRIP --agent-natives LIST
                         --sound-natives LIST

Each case runs tools/elfcheck.py and checks its exit status and what it printed: a missing
or unreadable file, or no readelf, is one line on standard error (status 2, no traceback);
--allow-only replaces the C library list and --allow extends it; a stripped debug agent
fails unless --allow-stripped; --guide-imports holds the imports to the porting guide's
table of the target the ELF header names, or of the target given, and a guide that lists
one import too few fails. Temporary files live in a folder under $TMPDIR, removed at the end.
"""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("lib_dir")
    ap.add_argument("source_dir")
    ap.add_argument("--strip", required=True)
    ap.add_argument("--agent-natives", required=True)
    ap.add_argument("--sound-natives", required=True)
    opt = ap.parse_args()
    checker = os.path.join(opt.source_dir, "tools", "elfcheck.py")
    agent_table, sound_table = opt.agent_natives, opt.sound_natives
    sound = os.path.join(opt.lib_dir, "libsound.so")
    guide = os.path.join(opt.source_dir, "doc", "PORTING.md")
    sys.dont_write_bytecode = True
    sys.path.insert(0, os.path.join(opt.source_dir, "tools"))
    import elfcheck
    target = elfcheck.target_of(sound)
    work = tempfile.mkdtemp(prefix="vn-elfcheck-")
    try:
        unreadable = os.path.join(work, "unreadable")
        os.mkdir(unreadable)  # a folder: open() fails for root too
        only_strlen = os.path.join(work, "only-strlen.txt")
        with open(only_strlen, "w") as f:
            f.write("# a C library with one function\nstrlen\n")
        audio_libc = os.path.join(work, "audio-libc.txt")
        with open(audio_libc, "w") as f:
            f.write("__errno_location\n__stack_chk_fail\n__stack_chk_guard\nclose\nopen\n"
                    "pthread_mutex_lock\npthread_mutex_unlock\npthread_sigmask\nsigaddset\nsigemptyset\n"
                    "sigismember\nsigpending\nsigtimedwait\nioctl\nfstat\npthread_setcancelstate\n"
                    "pthread_mutex_init\n__register_atfork\n__cxa_finalize\n"
                    "write  # the audio library's imports\n")
        # The guide without the row of write, which the audio library imports everywhere.
        short_guide = os.path.join(work, "PORTING.md")
        with open(guide) as f, open(short_guide, "w") as out:
            out.writelines(line for line in f if not line.startswith("| `write` |"))
        # A PATH that has Python but no readelf.
        no_readelf = os.path.join(work, "no-readelf")
        os.mkdir(no_readelf)
        os.symlink(sys.executable, os.path.join(no_readelf, "python3"))
        stripped = os.path.join(work, "libdbgagent_g.so")
        subprocess.run([opt.strip, "-o", stripped, os.path.join(opt.lib_dir, "libdbgagent_g.so")],
                       check=True)
        # (arguments, exit status, a text the output must hold)
        cases = [
            (["--allow", os.path.join(work, "missing.txt"), sound], 2,
             "cannot read " + os.path.join(work, "missing.txt")),
            (["--allow-only", unreadable, sound], 2, "cannot read " + unreadable),
            (["--natives", os.path.join(work, "none.list"), sound], 2, "no natives list"),
            (["--natives", sound_table, "--guide-imports", sound], 0,
             f"matches the guide's {target} table"),
            (["--natives", sound_table, "--guide-imports", "--target", target, "--guide",
              short_guide,
              sound], 1, f"imports write, which the guide's table for {target} does not list"),
            (["--natives", sound_table, "--guide", os.path.join(work, "none.md"),
              "--guide-imports", sound], 2, "cannot read the porting guide"),
            ([os.path.join(work, "libnone.so")], 2, "no such file"),
            (["--natives", sound_table, "--allow-only", only_strlen, sound], 1,
             "imports write (GLOBAL), neither"),
            (["--natives", sound_table, "--allow-only", audio_libc, sound], 0, "contract holds"),
            (["--natives", sound_table, "--allow-only", only_strlen, "--allow", audio_libc,
              sound], 0, "contract holds"),
            (["--natives", agent_table, stripped], 1, "debug build is stripped"),
            (["--natives", agent_table, "--allow-stripped", stripped], 0, "contract holds"),
            (["--version"], 0, "vn-elfcheck "),
            (["--help"], 0, "examples:"),
        ]
        # (arguments, exit status, a text the output must hold, PATH)
        cases = [c + (os.environ["PATH"],) for c in cases]
        cases.append((["--natives", sound_table, sound], 2, "readelf not found", no_readelf))
        failures = 0
        for args, status, text, path in cases:
            r = subprocess.run([sys.executable, checker] + args, capture_output=True, text=True,
                               env=dict(os.environ, PATH=path))
            out = r.stdout + r.stderr
            problems = []
            if r.returncode != status:
                problems.append(f"exit status {r.returncode}, expected {status}")
            if text not in out:
                problems.append(f"no {text!r} in the output")
            if "Traceback" in out:
                problems.append("a traceback")
            if status == 2 and len(r.stderr.strip().splitlines()) != 1:
                problems.append("not one line on standard error")
            shown = " ".join(os.path.basename(a) if os.sep in a else a for a in args)
            print(f"{'ok  ' if not problems else 'FAIL'} elfcheck {shown}")
            for p in problems:
                print(f"       {p}; output:\n{out}")
            failures += bool(problems)
        return 1 if failures else 0
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
