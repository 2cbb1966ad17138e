#!/bin/sh
# run-fuzzer.sh [--netns] <fuzzer> <seed corpus> <seconds>
#
# Fuzzes for a bounded time on a copy of the seed corpus (the committed seeds stay as they
# are) and fails on any finding: a sanitizer report, a failed check, a leak, a slow input. A
# finding's input is kept in the work directory named at the end; `<fuzzer> <file>` replays it.
# The work directory lies under $TMPDIR (default /tmp) and goes when the run finds nothing.
#
# A unit that runs out of time (-timeout) is replayed alone before it counts: a stall of a
# shared machine can hold up any unit, so only a unit that is slow again on its own is a
# finding. After a stall the fuzzing goes on for the rest of its time.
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
timeout=20
work=$(mktemp -d "${TMPDIR:-/tmp}/fuzz-XXXXXX")
mkdir "$work/corpus"
cp "$seeds"/* "$work/corpus/" 2>/dev/null || true

if [ $netns = yes ] && { [ "$(id -u)" != 0 ] || ! unshare -n true 2>/dev/null; }; then
    echo "no private network namespace can be made here (needs root and unshare -n)"
    rm -rf "$work"
    [ "${CI:-}" = true ] && exit 1
    exit 77
fi

# Runs the fuzzer with the given arguments, in a private network namespace when asked.
# libFuzzer's own exit code for a finding is 77, which ctest would take for a skip.
run_fuzzer() {
    set -- "$fuzzer" -timeout=$timeout -rss_limit_mb=4096 -error_exitcode=3 \
        -timeout_exitcode=4 -artifact_prefix="$work/" "$@"
    if [ $netns = yes ]; then
        unshare -n sh -c 'ip link set lo up &&
            ip route add 224.0.0.0/4 dev lo src 127.0.0.1 &&
            VN_PRIVATE_NETNS=1 exec "$@"' run-fuzzer "$@"
    else
        "$@"
    fi
}

end=$(($(date +%s) + seconds))
stalls=0
while :; do
    left=$((end - $(date +%s)))
    [ $left -lt 1 ] && left=1
    run_fuzzer -max_total_time=$left -print_final_stats=1 "$work/corpus"
    status=$?
    [ $status -ne 4 ] && break
    # A timeout: libFuzzer saved the unit as timeout-<hash>.
    unit=$(ls -t "$work"/timeout-* 2>/dev/null | head -n 1)
    [ -n "$unit" ] || break
    echo "a unit ran out of time; replaying it alone: $unit"
    run_fuzzer "$unit"
    replay=$?
    if [ $replay -ne 0 ]; then
        echo "the unit is slow again on its own (status $replay): a finding"
        break
    fi
    echo "the unit ran in time on its own: the machine stalled, not the unit"
    rm -f "$unit"
    stalls=$((stalls + 1))
    status=0
    # A machine that stalls again and again cannot fuzz; say so rather than loop.
    if [ $stalls -ge 3 ]; then
        echo "the machine stalled $stalls times; fuzzing ends early"
        break
    fi
    [ "$(date +%s)" -ge "$end" ] && break
done
if [ $status -eq 0 ]; then
    rm -rf "$work"
else
    echo "fuzzer failed with status $status; its inputs are kept in $work:"
    ls -l "$work"
fi
exit $status
