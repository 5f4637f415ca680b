// Removal points of the full-duplex demo that once broke, replayed: the converter pulled out
// while the driver started it (the PnP manager freed the device node under the start still
// running on it), and while the port's line settings were being sent (the removal switched
// off the vendor channel of the other converter, whose settings then silently went
// nowhere); and the demo's last allocations failed one at a time, among them the removal
// requests of the PnP manager (one that could not be allocated left the device and all its
// driver held behind). Each runs in a death-test child: a finding ends the process.
#include <gtest/gtest.h>

#include <cstdlib>

#include "fuzz/sweeps.h"

namespace {

class RemovalPoint : public ::testing::TestWithParam<uint64_t> {};

TEST_P(RemovalPoint, CallsFailCleanlyAndAReplugGivesAWorkingPort)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(std::exit(wqn::fuzz::RemoveAt(GetParam()).pulled ? 0 : 3), ::testing::ExitedWithCode(0), "");
}

// 5 to 9: the driver's descriptor reads and its configuration; 10: the first line setting.
INSTANTIATE_TEST_SUITE_P(Kept, RemovalPoint, ::testing::Values(5, 6, 7, 8, 9, 10));

TEST(FailNth, TheDemosLastAllocationsFailCleanly)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const uint64_t count = wqn::fuzz::DemoAllocations();
    ASSERT_GT(count, 12u);
    for (uint64_t n = count - 12; n <= count; ++n)
        EXPECT_EXIT(std::exit((wqn::fuzz::DemoWithFailure(n), 0)), ::testing::ExitedWithCode(0), "") << "allocation " << n;
}

}  // namespace
