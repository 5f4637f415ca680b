#include "tests/support/kernel_fixture.h"

namespace wqn::test {

void KernelTest::SetUp()
{
    options.recordStops = true;
    machine_ = std::make_unique<Machine>(options);
}

void KernelTest::TearDown()
{
    machine_->shutdown();
    for (const kernel::Stop& s : verifier().stops()) ADD_FAILURE() << s.message;
    machine_.reset();
}

void KernelTest::expectOneStop(kernel::StopKind kind)
{
    auto stops = takeStops();
    ASSERT_EQ(stops.size(), 1u) << [&] {
        std::string all;
        for (auto& s : stops) all += s.message + "\n";
        return all;
    }();
    EXPECT_EQ(stops[0].kind, kind) << stops[0].message;
}

} // namespace wqn::test
