// The port holder on a real machine in virtual time: requests reach the converter, data
// moves without the port ever reporting a full queue, and line choices survive new settings.
#include <gtest/gtest.h>

#include "device/cables.h"
#include "front/port_agent.h"
#include "front/rig.h"
#include "host/machine.h"
#include "platform/vcomm.h"

namespace wqn::front {
namespace {

struct Collector : BackEnd {
    std::vector<uint8_t> got;
    std::vector<std::pair<PortState, uint32_t>> events;
    size_t roomLeft = 1 << 20;
    size_t room() const override { return roomLeft - got.size(); }
    void deliver(std::span<const uint8_t> d) override { got.insert(got.end(), d.begin(), d.end()); }
    void lineEvent(const PortState& s, uint32_t ev) override { events.emplace_back(s, ev); }
};

struct AgentOnLoopback : ::testing::Test {
    Rig rig{RigOptions{}};
    std::optional<PortAgent> agent;
    Collector sink;
    void SetUp() override {
        const size_t c = rig.addConverter();
        device::plugLoopback(rig.converter(c));
        auto name = rig.plug(c);
        ASSERT_TRUE(name);
        PortAgentOptions o;
        o.initial.baud = 115200;
        agent.emplace(rig.scheduler(), rig.vcomm(), *name, o);
        agent->attach(&sink);
        agent->start();
        ASSERT_TRUE(rig.machine().RunUntil([&] { return agent->opened(); }, kernel::kSec));
    }
    PortState request(PortRequest r) {
        std::optional<PortState> st;
        agent->submit(r, [&](const PortState& s) { st = s; });
        EXPECT_TRUE(rig.machine().RunUntil([&] { return st.has_value(); }, kernel::kSec));
        return st.value_or(PortState{});
    }
    void TearDown() override {
        agent->stop();
        rig.machine().RunUntil([&] { return agent->finished(); }, kernel::kSec);
        EXPECT_TRUE(agent->closedCleanly());
        agent.reset();
        EXPECT_TRUE(rig.shutdown().empty());
    }
};

TEST_F(AgentOnLoopback, LowLinesStayLowAcrossNewSettingsAndRefusalsLeaveStateAlone) {
    EXPECT_TRUE(request({RequestKind::SetDtr, 0}).accepted);
    EXPECT_TRUE(request({RequestKind::SetBaud, 9600}).accepted);
    EXPECT_FALSE(rig.converter(0).outputs().dtr);  // the new settings raised it; we lowered it again
    EXPECT_TRUE(rig.converter(0).outputs().rts);
    EXPECT_EQ(rig.converter(0).lineFormat().baud, 9600u);

    const PortState refused = request({RequestKind::SetBaud, 1'000'000});
    EXPECT_FALSE(refused.accepted);
    EXPECT_EQ(refused.line.baud, 9600u);

    const PortState modem = request({RequestKind::ReadModem});
    EXPECT_EQ(modem.modem & 0xB0, 0x10);  // CTS from RTS; DSR and DCD follow the low DTR
}

TEST_F(AgentOnLoopback, DataLoopsBackIntactWithoutAFullQueue) {
    std::vector<uint8_t> data(20000);
    for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i * 7 + (i >> 8));
    size_t sent = 0;
    auto pump = [&] {
        const size_t n = std::min(agent->writable(), data.size() - sent);
        agent->write(std::span(data).subspan(sent, n));
        sent += n;
    };
    // The receiver takes a little at a time: the holder must not read more than that.
    sink.roomLeft = 100;
    rig.machine().RunUntil([&] { pump(); return sink.got.size() >= 100; }, 2 * kernel::kSec);
    EXPECT_EQ(sink.got.size(), 100u);
    sink.roomLeft = 1 << 20;
    rig.machine().RunUntil([&] { pump(); return sink.got.size() >= data.size(); }, 10 * kernel::kSec);
    EXPECT_EQ(sink.got, data);
    EXPECT_EQ(agent->counters().errors & CE_TXFULL, 0u);
    EXPECT_EQ(agent->counters().errorReports, 0u);
}

}  // namespace
}  // namespace wqn::front
