// The test driver: tests never inherit DEBUG or ENTER_DBX, and each case starts with every
// host VM seam disarmed and nothing pending, and ends with its temporary folder removed.
#include <cstdlib>

#include "vmtest.h"

namespace {

class ResetHostVm : public testing::EmptyTestEventListener {
    void OnTestStart(const testing::TestInfo &) override {
        hostvm::reset_seams();
        hostvm::clear_pending();
        vmtest::begin_test();
    }
    void OnTestEnd(const testing::TestInfo &) override { vmtest::end_test(); }
};

} // namespace

int main(int argc, char **argv) {
    unsetenv("DEBUG");
    unsetenv("ENTER_DBX");
    hostvm::init();
    testing::InitGoogleTest(&argc, argv);
    testing::UnitTest::GetInstance()->listeners().Append(new ResetHostVm);
    return RUN_ALL_TESTS();
}
