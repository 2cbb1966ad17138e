// What fault-injection tests need beyond arming the seams: whether an armed failure has been
// reached yet. A walk over an operation's failure points arms the k-th call for k = 0, 1, ...
// and ends when the operation returns with the failure still armed, that is, when it made no
// more than k such calls.
#include "internal.h"

namespace hostvm {

namespace {

std::atomic<int> &countdown(FailurePoint point) {
    switch (point) {
    case FailurePoint::allocation:
        return fail_alloc_countdown;
    case FailurePoint::constructor:
        return fail_ctor_countdown;
    case FailurePoint::find_class:
        break;
    }
    return fail_find_countdown;
}

} // namespace

void fail_at(FailurePoint point, int skip) {
    countdown(point) = skip;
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
