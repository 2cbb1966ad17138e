#!/usr/bin/env python3
"""The ELF checker's command line, as a porter meets it, on this build's libraries.

    test_elfcheck_cli.py LIBDIR SOURCE_DIR --strip STRIP --agent-natives LIST
                         --sound-natives LIST

Each case runs tools/elfcheck.py and checks its exit status and what it printed: a missing
or unreadable file, or no readelf, is one line on standard error (status 2, no traceback);
--allow-only replaces the C library list and --allow extends it; a stripped debug agent
fails unless --allow-stripped; --guide-imports holds the imports to the import tables' rows
of the target the ELF header names (or the target given) and of the compiler its producer
note names (or the compiler given), and tables that list one import too few fail; a file
of a machine no target has is refused in one line. Temporary files live in a folder under $TMPDIR, removed at the end.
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
    imports = os.path.join(opt.source_dir, "tools", "imports.txt")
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
        # The import tables without the row of write, which the audio library imports
        # everywhere.
        short_imports = os.path.join(work, "imports.txt")
        with open(imports) as f, open(short_imports, "w") as out:
            out.writelines(line for line in f if line.split()[:2] != ["sound", "write"])
        # The audio library as a file of a machine that no target has (e_machine 0x1234, in
        # the file's byte order).
        alien = os.path.join(work, "libsound.so")
        with open(sound, "rb") as f:
            image = bytearray(f.read())
        image[18:20] = (0x1234).to_bytes(2, "little" if image[5] == 1 else "big")
        with open(alien, "wb") as f:
            f.write(image)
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
             f"matches the gcc table for {target}"),
            (["--natives", sound_table, "--guide-imports", "--target", target, "--imports",
              short_imports, sound], 1,
             f"imports write, which the gcc table for {target} does not list"),
            (["--natives", sound_table, "--imports", os.path.join(work, "none.txt"),
              "--guide-imports", sound], 2, "cannot read the import tables"),
            (["--natives", sound_table, "--guide-imports", alien], 2,
             "no target of the import tables has the machine '<unknown>: 0x1234'"),
            (["--natives", sound_table, "--guide-imports", "--target", target, alien], 0,
             f"matches the gcc table for {target}"),
            # A GCC build held to the Clang rows: the debug agent's checked snprintf is GCC's.
            (["--natives", agent_table, "--guide-imports", "--compiler", "clang",
              os.path.join(opt.lib_dir, "libdbgagent_g.so")], 1,
             f"imports __snprintf_chk, which the clang table for {target} does not list"),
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
