#!/bin/sh
# run-fuzzer.sh [--netns] <fuzzer> <seed corpus> <seconds>
#
# Fuzzes for a bounded time on a copy of the seed corpus (the committed seeds stay as they
# are) and fails on any finding: a sanitizer report, a failed check, a leak, a slow input. A
# finding's input is kept in the work directory named at the end; `<fuzzer> <file>` replays it.
#
# --netns: the fuzzer runs in a private network namespace whose only interface is lo, up, with
# the multicast range routed to it. That needs root; where no namespace can be made the test
# fails in CI (CI=true) and is skipped elsewhere.
set -u
netns=no
if [ "${1:-}" = --netns ]; then
    netns=yes
    shift
fi
fuzzer=$1
seeds=$2
seconds=$3
work=$(mktemp -d /tmp/fuzz-XXXXXX)
mkdir "$work/corpus"
cp "$seeds"/* "$work/corpus/" 2>/dev/null || true

# libFuzzer's own exit code for a finding is 77, which ctest would take for a skip.
set -- "$fuzzer" -max_total_time="$seconds" -timeout=20 -rss_limit_mb=4096 \
    -error_exitcode=3 -timeout_exitcode=4 -print_final_stats=1 \
    -artifact_prefix="$work/" "$work/corpus"
if [ $netns = yes ]; then
    if [ "$(id -u)" != 0 ] || ! unshare -n true 2>/dev/null; then
        echo "no private network namespace can be made here (needs root and unshare -n)"
        rm -rf "$work"
        [ "${CI:-}" = true ] && exit 1
        exit 77
    fi
    set -- unshare -n sh -c 'ip link set lo up &&
        ip route add 224.0.0.0/4 dev lo src 127.0.0.1 &&
        VN_PRIVATE_NETNS=1 exec "$@"' run-fuzzer "$@"
fi
"$@"
status=$?
if [ $status -eq 0 ]; then
    rm -rf "$work"
else
    echo "fuzzer failed with status $status; its inputs are kept in $work:"
    ls -l "$work"
fi
exit $status
