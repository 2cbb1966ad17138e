// The countdown seams (ArrayAlloc, execute_vorn_constructor, FindClass fail at the call a test
// names) and what fault-injection tests need beyond arming them: whether an armed failure has
// been reached yet. A walk over an operation's failure points arms the k-th call for
// k = 0, 1, ... and ends when the operation returns with the failure still armed, that is,
// when it made no more than k such calls.
#include "internal.h"

namespace hostvm {

namespace {

constexpr int kFailurePoints = 3;

// Per failure point: the further calls to pass before one fails; -1: disarmed.
std::atomic<int> countdowns[kFailurePoints] = {-1, -1, -1};

std::atomic<int> &countdown(FailurePoint point) {
    return countdowns[static_cast<int>(point)];
}

} // namespace

bool take_failure(FailurePoint point) {
    std::atomic<int> &c = countdown(point);
    int v = c.load();
    while (v >= 0) {
        if (c.compare_exchange_weak(v, v - 1))
            return v == 0;
    }
    return false;
}

int take_errno(std::atomic<int> &err) {
    return err.load() == 0 ? 0 : err.exchange(0);
}

void fail_at(FailurePoint point, int skip) {
    countdown(point) = skip;
}

void disarm_failure_points() {
    for (std::atomic<int> &c : countdowns)
        c = -1;
}

bool failure_armed(FailurePoint point) {
    return countdown(point).load() >= 0;
}

const char *failure_point_name(FailurePoint point) {
    switch (point) {
    case FailurePoint::allocation:
        return "ArrayAlloc";
    case FailurePoint::constructor:
        return "execute_vorn_constructor";
    case FailurePoint::find_class:
        break;
    }
    return "FindClass";
}

} // namespace hostvm
