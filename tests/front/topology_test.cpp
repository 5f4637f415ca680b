// The front end's machine with 32 converters: spread over the controllers behind hubs, they
// enumerate and get COM3 to COM34 in order; pulling out a hub takes just its converters.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <set>

#include "device/cables.h"
#include "front/rig.h"
#include "host/usb/bus.h"

namespace wqn::front {
namespace {

TEST(Topology, ThirtyTwoConvertersBehindHubsGetCom3ToCom34) {
    RigOptions o;
    o.controllers = defaultControllers(32);
    EXPECT_EQ(o.controllers, 4u);
    EXPECT_EQ(defaultControllers(2), 2u);
    Rig rig(o);
    for (unsigned i = 0; i < 32; ++i) device::plugLoopback(rig.converter(rig.addConverter()));
    const std::vector<unsigned> at = rig.spread(32);
    ASSERT_EQ(at.size(), 32u);
    std::vector<unsigned> perBus(4);
    for (unsigned i = 0; i < 32; ++i) {
        EXPECT_GE(at[i], 100u) << "converter " << i << " is behind a hub";
        EXPECT_EQ(rig.plug(i, 10 * kernel::kSec, {}, at[i]), fmt::format("COM{}", i + 3));
        ++perBus.at(*rig.bus().controllerOf(at[i]));
    }
    EXPECT_EQ(perBus, (std::vector<unsigned>{8, 8, 8, 8}));
    // Two 4-port hubs on each controller's two root ports.
    for (unsigned root : rig.bus().rootPorts()) {
        EXPECT_TRUE(rig.bus().isHub(root));
        EXPECT_EQ(rig.bus().hubPorts(root).size(), 4u);
    }

    // The hub in root port 3 carries converters 9 to 12.
    rig.unplugHub(3);
    for (unsigned i = 0; i < 32; ++i) EXPECT_EQ(rig.plugged(i), i < 8 || i >= 12) << "converter " << i;
    EXPECT_FALSE(rig.bus().isHub(3));
    EXPECT_TRUE(rig.bus().isHub(4));
    const auto stops = rig.shutdown();
    EXPECT_TRUE(stops.empty()) << stops.size() << " stops, the first: " << stops.front().message;
}

// With more converters than hubs on the root ports hold, they go behind 7-port hubs behind
// one 7-port hub; converters on root ports while every one has its own.
TEST(Topology, SpreadOverOneControllerAndOverRootPorts) {
    {
        RigOptions o;
        o.controllers = 1;
        Rig rig(o);
        const auto at = rig.spread(20);
        ASSERT_EQ(at.size(), 20u);
        EXPECT_TRUE(rig.bus().isHub(1));
        EXPECT_FALSE(rig.bus().plugged(2));
        std::set<unsigned> hubs;
        for (unsigned p : at) hubs.insert(p / 100);
        EXPECT_EQ(hubs.size(), 3u);  // 7, 7 and 6 behind three hubs behind the first
        EXPECT_EQ(std::set<unsigned>(at.begin(), at.end()).size(), 20u);
    }
    {
        Rig rig(RigOptions{});
        EXPECT_EQ(rig.spread(3), (std::vector<unsigned>{1, 2, 3}));
        EXPECT_TRUE(rig.bus().ports().empty());
    }
}

}  // namespace
}  // namespace wqn::front
