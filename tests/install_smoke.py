#!/usr/bin/env python3
"""Installs a build into a temporary prefix and checks what a porter gets there.

    install_smoke.py BUILD_DIR [--cc C_COMPILER [--cflags FLAGS] [--emulator COMMAND]]
    install_smoke.py --fresh-from SOURCE_DIR [--cc ...] [--vmdemo VMDEMO]

- with --fresh-from, a libraries-only build of SOURCE_DIR is configured and built first, in
  a temporary folder, as a porter's machine would: no C compiler (CC names none) and no
  GoogleTest (VN_GTEST_DIR names an empty folder); with --cxx by that C++ compiler (Clang:
  the installed checker holds it to the Clang rows, from its producer note);
- `cmake --install <build> --prefix <temporary folder under $TMPDIR>` succeeds;
- the prefix holds the six libraries (in lib/<multiarch>/vorn-natives/), the VM headers
  (include/vorn-natives/vm/), the porting guide, the README, the change log, the two
  worked C VMs (share/doc/vorn-natives/examples/), the natives lists, the import and
  target tables and the checker, and every link of the installed README (to the guide
  among them) reaches a file installed beside it;
- the installed checker passes on the installed libraries, using its installed lists, and
  finds their imports as its installed import tables list them for their target, even
  with the documentation folder gone (as slim images drop it);
- with --cc, a C file including every installed header compiles against the prefix, and
  the worked C VM of the porting guide (examples/udp_vm.c) compiles with -std=c11 -pedantic
  -Werror against it and sends a datagram to itself through each installed datagram library,
  in a private network namespace (tests/netns-run.sh), under --emulator for a cross build;
  and the agent's worked C VM (examples/agent_vm.c), built the same way, debugs its own
  thread through each installed agent build;
- with --fresh-from, CPack packs the same files into a .tar.gz, and where dpkg is, into a
  .deb named name_version_arch.deb (Debian's architecture, the version as
  tools/vnversion.py --package gives it, which the Version field and the Debian changelog
  carry, dated as tools/vnversion.py --date gives it) whose own checker passes on its
  libraries and on which lintian (when installed, with a temporary folder of its own)
  reports no error;
- with --run-installed-demo, the installed bin/vn-demo loads the installed libraries by
  itself and reports as below;
- with --vmdemo, that demo reports every part ok (or the rest ok and a part skipped, with
  the demo's status for that) on the installed libraries, trimmed and debug builds
  (--lib-dir).
The temporary folder is removed at the end, whatever happened.
"""

import argparse
import glob
import gzip
import os
import re
import shlex
import shutil
import subprocess
import sys
import tarfile
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
EXAMPLE_VM = os.path.join(ROOT, "examples", "udp_vm.c")
AGENT_VM = os.path.join(ROOT, "examples", "agent_vm.c")
EXAMPLES = ["udp_vm.c", "agent_vm.c"]
DATA = ["imports.txt", "targets.txt"]
NETNS_RUN = os.path.join(ROOT, "tests", "netns-run.sh")
# What the example's run exits with where netns-run.sh could make no namespace (not root).
NO_NAMESPACE = 77
LIBRARIES = ["dbgagent", "udpnet", "sound"]
DOCS = ["PORTING.md", "README.md", "CHANGELOG.md"]
PACKAGE = "vorn-natives"
SOME_SKIPPED = 3  # vmdemo's exit status when the rest worked but a part was skipped


def library_dir(prefix):
    """lib/<multiarch>/vorn-natives, or lib/vorn-natives where the compiler names none."""
    found = glob.glob(os.path.join(prefix, "lib", "*", PACKAGE)) + glob.glob(
        os.path.join(prefix, "lib", PACKAGE))
    return found[0] if found else os.path.join(prefix, "lib", "<multiarch>", PACKAGE)


def run(cmd, faults, what):
    r = subprocess.run(cmd, capture_output=True, text=True)
    if r.returncode != 0:
        faults.append(f"{what} failed ({r.returncode}):\n{r.stdout}{r.stderr}")
    return r


def expected_files(prefix):
    files = [os.path.join(library_dir(prefix), f"lib{n}{s}.so") for n in LIBRARIES
             for s in ("", "_g")]
    files += [os.path.join(prefix, "share", "doc", PACKAGE, d) for d in DOCS]
    files += [os.path.join(prefix, "share", "doc", PACKAGE, "examples", e) for e in EXAMPLES]
    files += [os.path.join(prefix, "share", PACKAGE, n + ".natives") for n in LIBRARIES]
    files += [os.path.join(prefix, "share", PACKAGE, d) for d in DATA]
    files += [os.path.join(prefix, "bin", "vn-elfcheck"),
              os.path.join(prefix, "include", PACKAGE, "vm", "services.h")]
    return files


def check_readme_links(prefix, faults):
    """The installed README links to the installed guide, and every relative link of it
    reaches a file installed beside it."""
    docs = os.path.join(prefix, "share", "doc", PACKAGE)
    with open(os.path.join(docs, "README.md")) as f:
        links = {l for l in re.findall(r"\]\(([^)#]+)", f.read()) if "://" not in l}
    if not any(l.endswith("PORTING.md") for l in links):
        faults.append("the installed README has no link to the porting guide")
    for link in sorted(links):
        if not os.path.isfile(os.path.join(docs, link)):
            faults.append(f"the installed README links to {link}, which is not installed there")


def compile_headers(cc, cflags, prefix, work, faults):
    headers = sorted(h for h in os.listdir(os.path.join(prefix, "include", PACKAGE, "vm"))
                     if h.endswith(".h"))
    source = os.path.join(work, "uses_headers.c")
    with open(source, "w") as f:
        f.writelines(f'#include "vm/{h}"\n' for h in headers)
        f.write("int vm_uses_headers(void) { return (int)sizeof(MethodBlock); }\n")
    include = os.path.join(prefix, "include", PACKAGE)
    run([cc] + cflags.split() + ["-std=c11", "-Wall", "-Wextra", "-Werror", "-I", include,
                                 "-c", source, "-o", os.path.join(work, "uses_headers.o")],
        faults,
        f"compiling a C file that includes {', '.join(headers)}")


def run_example_vm(cc, cflags, emulator, prefix, work, faults):
    """The guide's C VM, built as a porter would against the prefix, on each datagram build."""
    vm = os.path.join(work, "udp_vm")
    r = run([cc] + cflags.split() + ["-std=c11", "-pedantic", "-Wall", "-Wextra", "-Werror",
                                     "-I", os.path.join(prefix, "include", PACKAGE), EXAMPLE_VM, "-o", vm,
                                     "-rdynamic", "-ldl"], faults, "compiling examples/udp_vm.c")
    if r.returncode != 0:
        return
    # Only inside the namespace netns-run.sh made does the datagram stay off the machine's lo.
    in_namespace = ['sh', '-c', f'[ "$VN_PRIVATE_NETNS" = 1 ] || exit {NO_NAMESPACE}; exec "$@"',
                    "udp_vm"]
    for lib in ("libudpnet.so", "libudpnet_g.so"):
        cmd = ["sh", NETNS_RUN] + in_namespace + shlex.split(emulator) + [
            vm, os.path.join(library_dir(prefix), lib)]
        r = subprocess.run(cmd, capture_output=True, text=True, timeout=120)
        if r.returncode == NO_NAMESPACE:
            print(f"install: skipped: examples/udp_vm.c on {lib}: no private network namespace "
                  "(needs root and unshare)")
            if os.environ.get("CI") == "true":
                faults.append("examples/udp_vm.c did not run: no private network namespace")
            return
        if r.returncode != 0:
            faults.append(f"examples/udp_vm.c on the installed {lib} ({r.returncode}):\n"
                          f"{r.stdout}{r.stderr}")
        else:
            print(f"examples/udp_vm.c on the installed {lib}: {r.stdout.strip()}")


def run_agent_vm(cc, cflags, emulator, prefix, work, faults):
    """The agent's worked C VM, built as a porter would against the prefix, on each agent
    build: it loads with nothing but the C library in the process."""
    vm = os.path.join(work, "agent_vm")
    r = run([cc] + cflags.split() + ["-std=c11", "-pedantic", "-Wall", "-Wextra", "-Werror",
                                     "-I", os.path.join(prefix, "include", PACKAGE), AGENT_VM,
                                     "-o", vm, "-rdynamic", "-ldl"], faults,
            "compiling examples/agent_vm.c")
    if r.returncode != 0:
        return
    env = {k: v for k, v in os.environ.items() if k not in ("DEBUG", "ENTER_DBX")}
    for lib in ("libdbgagent.so", "libdbgagent_g.so"):
        r = subprocess.run(shlex.split(emulator) + [vm, os.path.join(library_dir(prefix), lib)],
                           capture_output=True, text=True, timeout=120, env=env)
        if r.returncode != 0:
            faults.append(f"examples/agent_vm.c on the installed {lib} ({r.returncode}):\n"
                          f"{r.stdout}{r.stderr}")
        else:
            print(f"examples/agent_vm.c on the installed {lib}: {r.stdout.strip().splitlines()[-1]}")


def check_without_docs(prefix, faults):
    """The installed checker needs nothing from the documentation folder."""
    docs = os.path.join(prefix, "share", "doc", PACKAGE)
    moved = docs + ".dropped"
    os.rename(docs, moved)
    try:
        libs = sorted(glob.glob(os.path.join(library_dir(prefix), "lib*.so")))
        run([sys.executable, os.path.join(prefix, "bin", "vn-elfcheck"), "--guide-imports"]
            + libs, faults, "the installed vn-elfcheck --guide-imports without share/doc")
    finally:
        os.rename(moved, docs)


def fresh_build(source, work, faults, cxx=None):
    """A libraries-only build of source with neither a C compiler nor GoogleTest (with the
    C++ compiler cxx, when given)."""
    build = os.path.join(work, "build")
    no_gtest = os.path.join(work, "no-googletest")
    os.mkdir(no_gtest)
    env = dict(os.environ, CC=os.path.join(work, "no-c-compiler"))
    if cxx:
        env["CXX"] = cxx
    for what, cmd in (("configure", ["cmake", "-S", source, "-B", build,
                                     "-DVN_LIBRARIES_ONLY=ON", "-DVN_GTEST_DIR=" + no_gtest,
                                     "-DCMAKE_BUILD_TYPE=RelWithDebInfo"]),
                      ("build", ["cmake", "--build", build, "-j2"])):
        r = subprocess.run(cmd, capture_output=True, text=True, env=env)
        if r.returncode != 0:
            faults.append(f"libraries-only {what} failed:\n{r.stdout[-3000:]}{r.stderr}")
            return None
    return build


def check_package(build, prefix, faults):
    """cpack's .tar.gz holds what the install put in the prefix."""
    r = run(["cpack", "-G", "TGZ", "--config", os.path.join(build, "CPackConfig.cmake"), "-B",
             os.path.join(build, "packages")], faults, "cpack -G TGZ")
    if r.returncode != 0:
        return
    archives = [f for f in os.listdir(os.path.join(build, "packages")) if f.endswith(".tar.gz")]
    if len(archives) != 1:
        faults.append(f"cpack made {archives}, not one .tar.gz")
        return
    with tarfile.open(os.path.join(build, "packages", archives[0])) as t:
        # Members are <package name>/<path under the prefix>.
        packed = {m.name.split("/", 1)[1] for m in t.getmembers() if m.isfile() and "/" in m.name}
    for path in expected_files(prefix):
        if os.path.relpath(path, prefix) not in packed:
            faults.append(f"{archives[0]} lacks {os.path.relpath(path, prefix)}")


def check_deb(build, work, faults):
    """cpack's .deb: Debian's file name, its checker on its libraries, no lintian error."""
    packages = os.path.join(build, "packages")
    r = run(["cpack", "-G", "DEB", "--config", os.path.join(build, "CPackConfig.cmake"), "-B",
             packages], faults, "cpack -G DEB")
    if r.returncode != 0:
        return
    arch = subprocess.run(["dpkg", "--print-architecture"], capture_output=True,
                          text=True).stdout.strip()
    debs = [f for f in os.listdir(packages) if f.endswith(".deb")]
    # The version the build was configured with (a commit since then changes the tree's, not
    # the build's): the project's, and for a build that is not a release, its commit.
    with open(os.path.join(build, "CPackConfig.cmake")) as f:
        version = re.search(r'set\(CPACK_PACKAGE_VERSION "([^"]*)"\)', f.read()).group(1)
    sys.dont_write_bytecode = True  # nothing written into the source tree
    sys.path.insert(0, os.path.join(ROOT, "tools"))
    import vnversion
    if not re.fullmatch(re.escape(vnversion.project_version()) +
                        r"(\+g[0-9a-f]{10}(\.modified)?)?", version):
        faults.append(f"the package's version {version} is not the project's (and a commit)")
        return
    date = vnversion.package_date(version)
    if debs != [f"{PACKAGE}_{version}_{arch}.deb"]:
        faults.append(f"cpack made {debs}, not one {PACKAGE}_{version}_{arch}.deb")
        return
    deb = os.path.join(packages, debs[0])
    root = os.path.join(work, "deb")
    run(["dpkg-deb", "-x", deb, root], faults, "dpkg-deb -x")
    field = run(["dpkg-deb", "-f", deb, "Version"], faults, "dpkg-deb -f").stdout.strip()
    if field != version:
        faults.append(f"{debs[0]} says Version: {field}, not {version}")
    with gzip.open(os.path.join(root, "usr", "share", "doc", PACKAGE, "changelog.gz"), "rt") as f:
        changelog = f.read()
    if not changelog.startswith(f"{PACKAGE} ({version})") or f"  {date}\n" not in changelog:
        faults.append(f"the Debian changelog is not of {version}, dated {date}:\n{changelog}")
    libs = sorted(glob.glob(os.path.join(library_dir(os.path.join(root, "usr")), "lib*.so")))
    run([sys.executable, os.path.join(root, "usr", "bin", "vn-elfcheck"), "--guide-imports"]
        + libs, faults, f"the checker of {debs[0]} on its libraries")
    if shutil.which("lintian"):
        # lintian leaves its store of unpacked ELF data in $TMPDIR: a folder of its own, which
        # goes with the work folder.
        private = os.path.join(work, "lintian-tmp")
        os.makedirs(private)
        r = subprocess.run(["lintian", deb], capture_output=True, text=True,
                           env=dict(os.environ, TMPDIR=private))
        errors = [l for l in r.stdout.splitlines() if l.startswith("E:")]
        if errors or r.returncode not in (0, 1):
            faults.append(f"lintian on {debs[0]}:\n{r.stdout}{r.stderr}")


def run_vmdemo(vmdemo, prefix, work, faults, lib_dir_flag=True):
    """The demo on the installed libraries: named with --lib-dir, or (the installed vn-demo)
    found by the demo itself."""
    # An inherited ENTER_DBX would wait for a debugger, an inherited DEBUG trace to stderr;
    # VN_LIB_DIR would override the demo's own choice.
    env = {k: v for k, v in os.environ.items() if k not in ("DEBUG", "ENTER_DBX", "VN_LIB_DIR")}
    where = ["--lib-dir=" + library_dir(prefix)] if lib_dir_flag else []
    for flags in ([], ["--debug"]):
        audio = os.path.join(work, "audio.ul")
        r = subprocess.run([vmdemo] + where + ["--audio=" + audio,
                                               "--console=" + os.path.join(work, "console")]
                           + flags, capture_output=True, text=True, env=env, timeout=300)
        folder = f"library folder: {os.path.realpath(library_dir(prefix))}\n"
        if not lib_dir_flag and folder not in r.stdout:
            faults.append(f"{vmdemo} did not load the installed libraries:\n{r.stdout[:600]}")
        if r.returncode not in (0, SOME_SKIPPED) or ", 0 failed" not in r.stdout:
            faults.append(f"vmdemo {' '.join(flags)} on the installed libraries "
                          f"({r.returncode}):\n{r.stdout[-3000:]}{r.stderr[-2000:]}")


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("build_dir", nargs="?")
    ap.add_argument("--fresh-from", metavar="SOURCE_DIR",
                    help="build the libraries alone from these sources first")
    ap.add_argument("--vmdemo", help="a vmdemo to run on the installed libraries")
    ap.add_argument("--run-installed-demo", action="store_true",
                    help="run the installed bin/vn-demo on the installed libraries")
    ap.add_argument("--cc", help="a C compiler for the build's target")
    ap.add_argument("--cxx", help="with --fresh-from, the C++ compiler of that build (the "
                                  "installed checker then takes it from the producer note)")
    ap.add_argument("--cflags", default="", help="its flags for the target (e.g. -m32)")
    ap.add_argument("--emulator", default="",
                    help="the command that runs the target's programs (e.g. 'qemu-ppc -L ROOT')")
    opt = ap.parse_args()
    if not opt.build_dir and not opt.fresh_from:
        ap.error("name a build folder or --fresh-from")
    work = tempfile.mkdtemp(prefix="vn-install-")
    faults = []
    try:
        prefix = os.path.join(work, "prefix")
        build = (fresh_build(opt.fresh_from, work, faults, opt.cxx) if opt.fresh_from
                 else opt.build_dir)
        if build:
            run(["cmake", "--install", build, "--prefix", prefix], faults, "cmake --install")
        for path in expected_files(prefix) if build else []:
            if not os.path.isfile(path):
                faults.append(f"not installed: {os.path.relpath(path, prefix)}")
        if not faults:
            libs = sorted(glob.glob(os.path.join(library_dir(prefix), "lib*.so")))
            r = run([sys.executable, os.path.join(prefix, "bin", "vn-elfcheck"),
                     "--guide-imports"] + libs, faults,
                    "the installed vn-elfcheck --guide-imports on the installed libraries")
            print(r.stdout, end="")
            check_without_docs(prefix, faults)
            check_readme_links(prefix, faults)
            if opt.cc:
                compile_headers(opt.cc, opt.cflags, prefix, work, faults)
                run_example_vm(opt.cc, opt.cflags, opt.emulator, prefix, work, faults)
                run_agent_vm(opt.cc, opt.cflags, opt.emulator, prefix, work, faults)
            if opt.fresh_from:
                check_package(build, prefix, faults)
                if shutil.which("dpkg-deb"):
                    check_deb(build, work, faults)
            if opt.vmdemo and not faults:
                run_vmdemo(opt.vmdemo, prefix, work, faults)
            if opt.run_installed_demo and not faults:
                demo = os.path.join(prefix, "bin", "vn-demo")
                if not os.path.isfile(demo):
                    faults.append("not installed: bin/vn-demo")
                else:
                    run_vmdemo(demo, prefix, work, faults, lib_dir_flag=False)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    for f in faults:
        print(f"install: {f}")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
