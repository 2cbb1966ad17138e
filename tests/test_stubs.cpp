// The entry-stub rules, checked through the generated stubs of the synthetic probe library
// in both of its builds.
#include <cstring>

#include "stubcheck/probe.h"
#include "vmtest.h"

namespace {

// Fill value for Slots a test does not set. One that still reads 0xA5A5A5A5 after a call shows the
// stub did not change it.
constexpr Slot kUntouched = 0xA5A5A5A5u;

// Each case gets a freshly filled Slot array and a zeroed record. The record works in both
// directions: a test sets the result the probe method is to return, makes the call, then reads
// back the arguments the method received.
class Stubs : public testing::TestWithParam<std::string> {
  protected:
    Stubs() : lib_(GetParam(), VN_PROBE_DIR) {
        rec_ = static_cast<ProbeRecord *>(lib_.symbol("probe_record"));
        *rec_ = ProbeRecord{};
        for (Slot &s : slots_)
            s = kUntouched;
    }

    // Builds the exported name, so "wordResult" becomes Vorn_test_stub_Probe_wordResult_stub, and
    // runs it on slots_. Arguments are read from slots_ and the result overwrites them from Slot
    // 0. The returned pointer is just past the result: slots_ + 1 for one Slot, slots_ + 2 for a
    // long, slots_ itself for none.
    Slot *call(const char *method) {
        const std::string name = std::string("Vorn_test_stub_Probe_") + method + "_stub";
        return lib_.call(name.c_str(), slots_);
    }

    vmtest::Library lib_;
    ProbeRecord *rec_;
    Slot slots_[6];
};

TEST_P(Stubs, WordResultReplacesSlotZeroAndReturnsTheNextSlot) {
    Handle *receiver = hostvm::new_object("zel/tools/debug/Agent");
    slots_[0] = handle_slot(receiver);
    slots_[1] = static_cast<Slot>(-7);
    slots_[2] = 40000;
    rec_->word = -123;
    EXPECT_EQ(call("wordResult"), slots_ + 1);
    EXPECT_EQ(static_cast<int32_t>(slots_[0]), -123);
    EXPECT_EQ(slots_[1], static_cast<Slot>(-7)) << "arguments after the result stay";
    EXPECT_EQ(rec_->receiver, vm_addr(receiver));
    EXPECT_EQ(rec_->ints[0], -7);
    EXPECT_EQ(rec_->ints[1], 40000);
}

TEST_P(Stubs, HandleResultIsStoredAsItsVmAddress) {
    Handle *arg = hostvm::new_string("in");
    Handle *result = hostvm::new_string("out");
    slots_[0] = 0;
    slots_[1] = handle_slot(arg);
    rec_->ref_result = vm_addr(result);
    EXPECT_EQ(call("refResult"), slots_ + 1);
    EXPECT_EQ(slots_[0], vm_addr(result));
    EXPECT_EQ(rec_->ref, vm_addr(arg));
    EXPECT_EQ(rec_->receiver, 0u) << "a null receiver passes as a null Handle";
}

TEST_P(Stubs, BooleanResultIsNormalisedToZeroOrOne) {
    // The values beyond 0 and 1 tell a test against zero from a plain copy or a narrowing. 0x100
    // has a zero low byte, so cutting it to eight bits would store 0 instead of 1.
    const struct {
        int32_t returned;
        Slot stored;
    } cases[] = {{0, 0}, {1, 1}, {2, 1}, {-1, 1}, {INT32_MIN, 1}, {0x100, 1}};
    for (const auto &c : cases) {
        slots_[0] = 0;
        rec_->word = c.returned;
        EXPECT_EQ(call("boolResult"), slots_ + 1);
        EXPECT_EQ(slots_[0], c.stored) << "returned " << c.returned;
    }
}

TEST_P(Stubs, FloatArgumentAndResultTravelAsSinglePrecisionBits) {
    slots_[1] = vmtest::float_bits(-2.5f);
    rec_->float_result = 1.0f;
    EXPECT_EQ(call("floatResult"), slots_ + 1);
    EXPECT_EQ(slots_[0], 0x3F800000u) << "1.0 as its bit pattern, not the integer 1";
    EXPECT_EQ(rec_->f, -2.5f);
}

TEST_P(Stubs, LongResultFillsTwoSlotsMostSignificantFirst) {
    // The halves differ, 1 above and 2 below, so storing them in the wrong order fails the checks.
    rec_->long_result = (int64_t{1} << 32) | 2;
    EXPECT_EQ(call("longResult"), slots_ + 2);
    EXPECT_EQ(slots_[0], 1u);
    EXPECT_EQ(slots_[1], 2u);
    EXPECT_EQ(slots_[2], kUntouched);

    // As 64 bits, -2 is 0xFFFFFFFFFFFFFFFE, so the high Slot must carry the sign bits.
    rec_->long_result = -2;
    call("longResult");
    EXPECT_EQ(slots_[0], 0xFFFFFFFFu);
    EXPECT_EQ(slots_[1], 0xFFFFFFFEu);
}

TEST_P(Stubs, NoResultLeavesEverySlotAndReturnsSlotZero) {
    Handle *ref = hostvm::new_string("x");
    slots_[0] = 0;
    slots_[1] = 11;
    slots_[2] = handle_slot(ref);
    slots_[3] = 33;
    // Taken after the arguments are set and covering all six Slots, so a write past the last
    // argument, into Slot 4 or 5, also shows.
    const Slot before[6] = {slots_[0], slots_[1], slots_[2], slots_[3], slots_[4], slots_[5]};
    EXPECT_EQ(call("noResult"), slots_);
    EXPECT_EQ(std::memcmp(before, slots_, sizeof before), 0);
    EXPECT_EQ(rec_->ints[0], 11);
    EXPECT_EQ(rec_->ref, vm_addr(ref));
    EXPECT_EQ(rec_->ints[1], 33);
}

TEST_P(Stubs, DoubleArgumentIsAssembledFromTwoSlotsHighWordFirst) {
    const double d = -1234.5678;
    const uint64_t b = vmtest::double_bits(d);
    slots_[0] = 0;
    slots_[1] = static_cast<Slot>(b >> 32);
    // The cast keeps the low 32 bits of b; the shift above supplied the high 32.
    slots_[2] = static_cast<Slot>(b);
    slots_[3] = 99;
    rec_->word = 5;
    EXPECT_EQ(call("doubleArg"), slots_ + 1);
    EXPECT_EQ(rec_->d, d);
    EXPECT_EQ(rec_->ints[0], 99) << "the argument after a double is in the Slot after both";
}

TEST_P(Stubs, LongArgumentIsAssembledFromTwoSlotsHighWordFirst) {
    slots_[0] = 0;
    // High word 0x80000000 and low word 7 make 0x8000000000000007. Swapped, they would make
    // 0x0000000780000000.
    slots_[1] = 0x80000000u;
    slots_[2] = 7;
    rec_->long_result = 3;
    EXPECT_EQ(call("longArg"), slots_ + 2);
    EXPECT_EQ(rec_->l, static_cast<int64_t>(0x8000000000000007ull));
}

TEST_P(Stubs, StaticMethodWithoutArgumentsReadsNoSlotButWritesItsResult) {
    // Starts non-zero, so the 0 checked below must have been written during the call.
    rec_->receiver = 0xFFFFFFFFu;
    rec_->word = 77;
    EXPECT_EQ(call("staticNoArgs"), slots_ + 1);
    EXPECT_EQ(rec_->receiver, 0u) << "static methods get a null first argument";
    EXPECT_EQ(slots_[0], 77u);
    EXPECT_EQ(slots_[1], kUntouched);
}

TEST_P(Stubs, StaticMethodsTakeTheirArgumentsFromSlotZero) {
    Handle *result = hostvm::new_string("r");
    rec_->ref_result = vm_addr(result);
    slots_[0] = vmtest::float_bits(0.25f);
    EXPECT_EQ(call("staticFloat"), slots_ + 1);
    EXPECT_EQ(rec_->f, 0.25f);
    EXPECT_EQ(slots_[0], vm_addr(result));

    const double d = 6.02e23;
    const uint64_t b = vmtest::double_bits(d);
    // Slot 0 now holds the result of staticFloat, so both halves of the double must be set again
    // before the next call.
    slots_[0] = static_cast<Slot>(b >> 32);
    slots_[1] = static_cast<Slot>(b);
    EXPECT_EQ(call("staticDouble"), slots_ + 1) << "one result Slot replaces both";
    EXPECT_EQ(rec_->d, d);
    EXPECT_EQ(slots_[0], vm_addr(result));

    slots_[0] = 42;
    EXPECT_EQ(call("staticNone"), slots_);
    EXPECT_EQ(rec_->ints[0], 42);
    EXPECT_EQ(slots_[0], 42u);
}

TEST_P(Stubs, AfterAPostedExceptionTheNeutralResultIsStillStored) {
    rec_->post_exception = 1;
    // A non-zero word, so the 0 expected in Slot 0 cannot be this value passed through.
    rec_->word = 1234;
    slots_[0] = 0;
    EXPECT_EQ(call("wordResult"), slots_ + 1);
    EXPECT_EQ(slots_[0], 0u);
    EXPECT_EQ(vmtest::pending_class(), ILLEGAL_ARGUMENT_EXCEPTION);
    // Clears the first exception so that it is not still pending when longResult is called.
    hostvm::clear_pending();

    rec_->long_result = 9;
    // Neither Slot starts at 0, so both zeros checked below must come from the stub.
    slots_[0] = slots_[1] = kUntouched;
    EXPECT_EQ(call("longResult"), slots_ + 2);
    EXPECT_EQ(slots_[0], 0u);
    EXPECT_EQ(slots_[1], 0u);
}

INSTANTIATE_TEST_SUITE_P(Builds, Stubs, testing::ValuesIn(vmtest::builds("stubprobe")));

} // namespace
