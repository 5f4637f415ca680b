// Bulk IN packet sizes through the whole machine at 115200: a small packet is the line's
// honest limit (one packet a frame cannot keep up, and the converter counts every byte it
// loses as an overrun); a packet larger than a frame can carry still receives everything.
#include <gtest/gtest.h>

#include <vector>

#include "device/cables.h"
#include "front/rig.h"
#include "host/machine.h"
#include "host/vcomm/client.h"
#include "platform/vcomm.h"

namespace wqn::front {
namespace {

struct Result {
    size_t received = 0;
    uint64_t overruns = 0;
    bool intact = false;
};

Result loopBack(uint16_t packet, size_t bytes) {
    Rig rig(RigOptions{});
    device::ConverterOptions o;
    for (auto& itf : o.descriptors.interfaces)
        for (auto& ep : itf.endpoints)
            if (ep.bmAttributes == device::kEndpointBulk) ep.wMaxPacketSize = packet;
    const size_t i = rig.addConverter(std::move(o));
    device::plugLoopback(rig.converter(i));
    const auto name = rig.plug(i);
    EXPECT_TRUE(name);
    if (!name) return {};
    auto call = [&](auto&& fn) { return rig.machine().Call(fn, "test"); };
    auto p = call([&] { return rig.vcomm().OpenComm(*name, nullptr); });
    EXPECT_NE(p, nullptr);
    if (!p) return {};
    EXPECT_TRUE(call([&] { return p->SetupComm(16384, 0); }));
    _DCB dcb{};
    dcb.DCBLength = sizeof dcb;
    dcb.BaudRate = 115200;
    dcb.ByteSize = 8;
    dcb.BitMask = fBinary;
    EXPECT_TRUE(call([&] { return p->SetCommState(dcb); }));
    _COMMTIMEOUTS to{};
    to.ReadIntervalTimeout = 0xFFFFFFFF;
    call([&] { p->SetCommTimeouts(to); });

    std::vector<uint8_t> data(bytes);
    for (size_t k = 0; k < bytes; ++k) data[k] = uint8_t(k * 7 + 3);
    std::vector<uint8_t> got;
    size_t sent = 0;
    for (int ms = 0; ms < 3000 && got.size() < bytes; ++ms) {
        if (sent < bytes) {
            uint32_t n = 0;
            call([&] { p->WriteComm(std::span(data).subspan(sent, std::min<size_t>(1024, bytes - sent)), n); });
            sent += n;
        }
        std::vector<uint8_t> buf(4096);
        uint32_t r = 0;
        call([&] { p->ReadComm(buf, r); });
        got.insert(got.end(), buf.begin(), buf.begin() + r);
        rig.machine().RunFor(kernel::kMs);
    }
    call([&] { p->CloseComm(); });
    p.reset();
    Result res{got.size(), rig.converter(i).counters().overruns, got == data};
    EXPECT_TRUE(rig.shutdown().empty());
    return res;
}

TEST(BulkPacket, OnePacketAFrameOfEightBytesLosesWhatTheConverterCountsAsOverruns) {
    // 8 bytes a millisecond is less than the 11520 bytes a second of the line.
    const Result r = loopBack(8, 3000);
    EXPECT_LT(r.received, 3000u);
    EXPECT_GT(r.overruns, 0u);
    EXPECT_EQ(r.received + r.overruns, 3000u) << "every lost byte is counted by the converter";
}

TEST(BulkPacket, PacketsLargerThanAFrameStillReceiveEverything) {
    for (uint16_t packet : {64, 1023, 1490, 2047}) {
        const Result r = loopBack(packet, 3000);
        EXPECT_TRUE(r.intact) << packet << ": received " << r.received;
        EXPECT_EQ(r.overruns, 0u) << packet;
    }
}

}  // namespace
}  // namespace wqn::front
