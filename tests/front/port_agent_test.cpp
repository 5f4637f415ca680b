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

// A Drain sends what the port's queue takes of the bytes before it, drops the rest, and holds
// later requests and bytes until the line is quiet: the rate change behind it finds nothing of
// the old bytes still going out, and the bytes after it arrive whole at the new rate.
TEST_F(AgentOnLoopback, DrainSendsWhatTheQueueTakesDropsTheRestAndHoldsWhatFollows) {
    std::vector<uint8_t> before(20000, 0xA5);
    agent->write(std::span(before).first(agent->writable()));
    std::optional<uint64_t> txAtRateChange;
    bool drainDone = false;
    agent->submit({RequestKind::Drain}, [&](const PortState&) { drainDone = true; });
    agent->submit({RequestKind::SetBaud, 9600}, [&](const PortState& st) {
        EXPECT_TRUE(st.accepted);
        txAtRateChange = rig.converter(0).counters().txChars;
    });
    const uint8_t after[] = "after the drain";
    agent->write(std::span(after, sizeof after));
    ASSERT_TRUE(rig.machine().RunUntil([&] { return txAtRateChange.has_value(); }, 10 * kernel::kSec));
    EXPECT_TRUE(drainDone);
    EXPECT_GT(*txAtRateChange, 0u);
    EXPECT_LE(*txAtRateChange, 4096u + 256u);  // what the queue took, not the 16 KiB behind it
    ASSERT_TRUE(rig.machine().RunUntil([&] { return sink.got.size() >= *txAtRateChange + sizeof after; }, 10 * kernel::kSec));
    EXPECT_EQ(rig.converter(0).lineFormat().baud, 9600u);
    EXPECT_EQ(std::vector<uint8_t>(sink.got.begin(), sink.got.begin() + ptrdiff_t(*txAtRateChange)),
              std::vector<uint8_t>(size_t(*txAtRateChange), 0xA5));
    EXPECT_EQ(std::vector<uint8_t>(sink.got.end() - ptrdiff_t(sizeof after), sink.got.end()),
              std::vector<uint8_t>(after, after + sizeof after));
}

// Every request queue has a bound: past it a request is refused at once, and answered later.
TEST_F(AgentOnLoopback, RequestsBeyondTheBoundAreRefused) {
    size_t accepted = 0, refused = 0;
    for (size_t i = 0; i < PortAgent::kMaxRequests + 20; ++i) {
        agent->submit({RequestKind::Query}, [&](const PortState& st) { ++(st.accepted ? accepted : refused); });
        EXPECT_LE(agent->requestsWaiting(), PortAgent::kMaxRequests);
    }
    EXPECT_EQ(accepted + refused, 0u);  // never answered inside submit()
    ASSERT_TRUE(rig.machine().RunUntil([&] { return accepted + refused == PortAgent::kMaxRequests + 20; }, 5 * kernel::kSec));
    EXPECT_GE(refused, 20u - 1);
    EXPECT_GE(accepted, PortAgent::kMaxRequests);
}

}  // namespace
}  // namespace wqn::front
