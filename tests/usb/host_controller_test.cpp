// The host controller on its own: enumeration, frames, the completion rules of bulk and
// interrupt transfers, bandwidth, halts, faults, cancellation and unplug.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

#include "host/usb/host_controller.h"
#include "platform/usb.h"
#include "tests/usb/test_function.h"

namespace wqn::usb {
namespace {

using test::TestFunction;

struct Result {
    bool done = false;
    int calls = 0;
    int32_t status = 0;
    size_t actual = 0;
};

class HostControllerTest : public ::testing::Test {
protected:
    HostControllerTest() : hc({}, [this] { return nowNs; })
    {
        fn = TestFunction::serial();
        address = *hc.attach(1, fn);
        hc.openEndpoints(address, {{0x81, EndpointType::Interrupt, 8, 8}, {0x82, EndpointType::Bulk, 64, 0},
                                   {0x03, EndpointType::Bulk, 64, 0}});
    }

    std::shared_ptr<Result> submit(uint8_t ep, size_t size, bool shortOk = true, EndpointType type = EndpointType::Bulk)
    {
        auto r = std::make_shared<Result>();
        auto buf = std::make_shared<std::vector<uint8_t>>(size, 0xEE);
        auto t = std::make_unique<Transfer>();
        t->endpoint = ep;
        t->type = type;
        t->shortOk = shortOk;
        t->buffer = *buf;
        t->done = [r, buf, this](Transfer& x) {
            r->done = true;
            ++r->calls;
            r->status = x.status;
            r->actual = x.actual;
            lastData.assign(buf->begin(), buf->begin() + static_cast<ptrdiff_t>(x.actual));
        };
        lastId = hc.submit(address, std::move(t));
        return r;
    }

    void frames(unsigned n)
    {
        for (unsigned i = 0; i < n; ++i) {
            nowNs += 1'000'000;
            hc.runFrame(nowNs);
        }
    }

    uint64_t nowNs = 0;
    HostController hc;
    std::shared_ptr<TestFunction> fn;
    uint8_t address = 0;
    uint64_t lastId = 0;
    std::vector<uint8_t> lastData;
};

TEST_F(HostControllerTest, EnumerationGivesAddressesAndReadsTheDescriptors)
{
    EXPECT_EQ(address, 1);
    EXPECT_EQ(fn->address_, 1);
    EXPECT_EQ(fn->resets, 2u);  // plugged in, and again before SET_ADDRESS
    ASSERT_GE(fn->controls.size(), 5u);
    EXPECT_EQ(fn->controls[0].setup.bRequest, USB_REQUEST_GET_DESCRIPTOR);
    EXPECT_EQ(fn->controls[1].setup.bRequest, USB_REQUEST_SET_ADDRESS);
    EXPECT_EQ(fn->controls[1].setup.wValue, 1);
    EXPECT_EQ(hc.deviceDescriptor(address).size(), 18u);
    EXPECT_EQ(hc.configurationDescriptor(address).size(), 39u);

    auto second = TestFunction::serial();
    EXPECT_EQ(hc.attach(2, second), 2);
    EXPECT_THROW(hc.attach(2, TestFunction::serial()), std::logic_error);

    // A device that refuses its descriptor does not enumerate and leaves the port free.
    auto mute = std::make_shared<TestFunction>(std::vector<uint8_t>{}, std::vector<uint8_t>{});
    EXPECT_EQ(hc.attach(3, mute), std::nullopt);
    EXPECT_EQ(hc.addressOnPort(3), std::nullopt);
    EXPECT_EQ(mute->detaches, 1u);
}

TEST_F(HostControllerTest, NakingEndpointCompletesWhenTheDeviceAnswers)
{
    auto r = submit(0x82, 64);
    frames(20);
    EXPECT_FALSE(r->done);
    // One NAK parks the endpoint until the device wakes it: nothing left to do in a frame.
    EXPECT_EQ(hc.stats(address, 0x82).naks, 1u);
    EXPECT_FALSE(hc.active());
    fn->feed(0x82, {1, 2, 3});
    EXPECT_TRUE(hc.active());
    frames(1);
    ASSERT_TRUE(r->done);
    EXPECT_EQ(r->status, USBD_STATUS_SUCCESS);
    EXPECT_EQ(lastData, (std::vector<uint8_t>{1, 2, 3}));
    EXPECT_EQ(r->calls, 1);
}

TEST_F(HostControllerTest, InTransferCompletionRules)
{
    struct Case {
        const char* name;
        std::vector<size_t> packets;
        size_t buffer;
        bool shortOk;
        int32_t status;
        size_t actual;
    } cases[] = {
        {"short packet ends it", {64, 10}, 128, true, USBD_STATUS_SUCCESS, 74},
        {"full buffer ends it", {64, 64, 5}, 128, true, USBD_STATUS_SUCCESS, 128},
        {"short without SHORT_OK", {10}, 64, false, USBD_STATUS_ERROR_SHORT_TRANSFER, 10},
        {"exact fit without SHORT_OK", {2}, 2, false, USBD_STATUS_SUCCESS, 2},
        {"zero-length packet", {0}, 64, true, USBD_STATUS_SUCCESS, 0},
        {"babble beyond the packet size", {80}, 128, true, USBD_STATUS_DATA_OVERRUN, 0},
        {"more than the buffer holds", {64}, 32, true, USBD_STATUS_DATA_OVERRUN, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fn->inQueue.clear();
        for (size_t n : c.packets)
            fn->feed(0x82, std::vector<uint8_t>(n, 0x5A));
        auto r = submit(0x82, c.buffer, c.shortOk);
        frames(2);
        ASSERT_TRUE(r->done);
        EXPECT_EQ(r->status, c.status);
        EXPECT_EQ(r->actual, c.actual);
    }
}

// An endpoint whose packets are larger than a whole frame is read with the room the frame
// has left: the device may fill that room, and an answer longer than it is babble.
TEST(HostControllerOversizedPackets, AnInAnswerLongerThanTheFramesRoomIsBabble)
{
    struct Case {
        size_t answer;
        int32_t status;
        size_t actual;
    } cases[] = {
        {100, USBD_STATUS_SUCCESS, 100},
        {186, USBD_STATUS_SUCCESS, 186},  // 200 byte times less one transaction's overhead
        {187, USBD_STATUS_DATA_OVERRUN, 0},
        {512, USBD_STATUS_DATA_OVERRUN, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.answer);
        uint64_t nowNs = 0;
        HostController::Options o;
        o.frameBudget = 200;
        HostController hc(o, [&] { return nowNs; });
        auto fn = TestFunction::serial();
        const uint8_t address = *hc.attach(1, fn);
        hc.openEndpoints(address, {{0x82, EndpointType::Bulk, 512, 0}});
        fn->feed(0x82, std::vector<uint8_t>(c.answer, 0x5A));
        std::vector<uint8_t> buffer(1024, 0xEE);
        Result r;
        auto t = std::make_unique<Transfer>();
        t->endpoint = 0x82;
        t->buffer = buffer;
        t->done = [&r](Transfer& x) {
            r.done = true;
            r.status = x.status;
            r.actual = x.actual;
        };
        hc.submit(address, std::move(t));
        nowNs += 1'000'000;
        hc.runFrame(nowNs);
        ASSERT_TRUE(r.done);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.actual, c.actual);
        EXPECT_EQ(std::count(buffer.begin(), buffer.end(), 0x5A), static_cast<ptrdiff_t>(c.actual));
    }
}

TEST_F(HostControllerTest, OutTransferWaitsOutNaksInPackets)
{
    fn->outNaks[0x03] = 1;
    std::vector<uint8_t> data(100);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<uint8_t>(i);
    auto out = std::make_shared<Result>();
    auto t = std::make_unique<Transfer>();
    t->endpoint = 0x03;
    t->buffer = data;
    t->done = [out](Transfer& x) { out->done = true; out->status = x.status; out->actual = x.actual; };
    hc.submit(address, std::move(t));
    frames(5);
    EXPECT_FALSE(out->done);
    EXPECT_EQ(hc.stats(address, 0x03).naks, 1u);
    fn->wake(0x03);
    frames(1);
    ASSERT_TRUE(out->done);
    EXPECT_EQ(out->actual, 100u);
    EXPECT_EQ(fn->received[0x03], data);

    // A zero-length transfer is one empty packet.
    auto empty = submit(0x03, 0);
    frames(1);
    EXPECT_EQ(empty->status, USBD_STATUS_SUCCESS);
    EXPECT_EQ(fn->received[0x03].size(), 100u);
    EXPECT_EQ(hc.stats(address, 0x03).transfers, 2u);
    EXPECT_EQ(hc.stats(address, 0x03).bytes, 100u);
}

TEST_F(HostControllerTest, FrameBandwidthLimitsBulkAndServesControlFirst)
{
    for (int i = 0; i < 64; ++i)
        fn->feed(0x82, std::vector<uint8_t>(64, static_cast<uint8_t>(i)));
    auto bulk = submit(0x82, 4096);
    auto control = std::make_shared<Result>();
    auto t = std::make_unique<Transfer>();
    t->type = EndpointType::Control;
    t->setup = SetupPacket{0x40, 10, 0, 0, 0};
    t->done = [control](Transfer& x) { control->done = true; control->status = x.status; };
    hc.submit(address, std::move(t));
    frames(1);
    EXPECT_TRUE(control->done);
    EXPECT_FALSE(bulk->done);
    // 1500 byte times, minus the control transfer, at 78 per 64-byte packet.
    EXPECT_EQ(hc.stats(address, 0x82).bytes, 18u * 64);
    frames(3);
    ASSERT_TRUE(bulk->done);
    EXPECT_EQ(bulk->actual, 4096u);
}

TEST_F(HostControllerTest, InterruptEndpointIsPolledOncePerInterval)
{
    for (int i = 0; i < 10; ++i)
        fn->feed(0x81, {0x30, 0});
    int completed = 0;
    std::function<void()> again = [&] {
        auto t = std::make_unique<Transfer>();
        auto buf = std::make_shared<std::vector<uint8_t>>(2);
        t->endpoint = 0x81;
        t->type = EndpointType::Interrupt;
        t->shortOk = false;
        t->buffer = *buf;
        t->done = [&, buf](Transfer& x) {
            if (x.status == USBD_STATUS_SUCCESS) {
                ++completed;
                again();
            }
        };
        hc.submit(address, std::move(t));
    };
    again();
    frames(32);
    EXPECT_EQ(completed, 4);  // bInterval 8
}

TEST_F(HostControllerTest, StallHaltsTheEndpointUntilItIsCleared)
{
    hc.addFault(address, Fault::stall(0x82));
    auto first = submit(0x82, 64);
    frames(1);
    EXPECT_EQ(first->status, USBD_STATUS_STALL_PID);
    EXPECT_TRUE(hc.halted(address, 0x82));
    auto second = submit(0x82, 64);
    frames(1);
    EXPECT_EQ(second->status, USBD_STATUS_ENDPOINT_HALTED);
    hc.clearHalt(address, 0x82);
    fn->feed(0x82, {7});
    auto third = submit(0x82, 64);
    frames(1);
    EXPECT_EQ(third->status, USBD_STATUS_SUCCESS);
    const EndpointStats s = hc.stats(address, 0x82);
    EXPECT_EQ(s.stalls, 1u);
    EXPECT_EQ(s.errors, 2u);
    EXPECT_EQ(s.transfers, 1u);

    // The default pipe does not halt: a refused request leaves the next one working.
    fn->stallVendor = true;
    auto control = [&](uint8_t request) {
        auto r = std::make_shared<Result>();
        auto t = std::make_unique<Transfer>();
        t->type = EndpointType::Control;
        t->setup = SetupPacket{0x40, request, 0, 0, 0};
        t->done = [r](Transfer& x) { r->done = true; r->status = x.status; };
        hc.submit(address, std::move(t));
        frames(1);
        return r->status;
    };
    EXPECT_EQ(control(7), USBD_STATUS_STALL_PID);
    fn->stallVendor = false;
    EXPECT_EQ(control(7), USBD_STATUS_SUCCESS);
}

TEST_F(HostControllerTest, ErrorFaultsCountTransfersAndFilterRequests)
{
    hc.addFault(address, Fault::error(0x03, USBD_STATUS_CRC).after(1).times(2));
    std::vector<int32_t> statuses;
    for (int i = 0; i < 5; ++i) {
        auto r = submit(0x03, 4);
        frames(1);
        statuses.push_back(r->status);
    }
    EXPECT_EQ(statuses, (std::vector<int32_t>{USBD_STATUS_SUCCESS, USBD_STATUS_CRC, USBD_STATUS_CRC,
                                              USBD_STATUS_SUCCESS, USBD_STATUS_SUCCESS}));
    EXPECT_FALSE(hc.halted(address, 0x03));

    hc.addFault(address, Fault::stall(0).onRequest(5));
    auto control = [&](uint8_t request) {
        auto r = std::make_shared<Result>();
        auto t = std::make_unique<Transfer>();
        t->type = EndpointType::Control;
        t->setup = SetupPacket{0x40, request, 0, 0, 0};
        t->done = [r](Transfer& x) { r->status = x.status; };
        hc.submit(address, std::move(t));
        frames(1);
        return r->status;
    };
    EXPECT_EQ(control(7), USBD_STATUS_SUCCESS);
    EXPECT_EQ(control(5), USBD_STATUS_STALL_PID);
    EXPECT_EQ(control(5), USBD_STATUS_SUCCESS);
}

TEST_F(HostControllerTest, CancelEndsATransferUnlessTheFaultHoldsIt)
{
    auto r = submit(0x82, 64);
    frames(2);
    EXPECT_FALSE(hc.active());  // the endpoint NAKed: frames may pause
    EXPECT_TRUE(hc.cancel(lastId, USBD_STATUS_CANCELED));
    EXPECT_TRUE(hc.active());   // until the cancel has reached the frame boundary
    EXPECT_FALSE(r->done);
    fn->feed(0x82, {1, 2});
    frames(1);
    EXPECT_EQ(r->status, USBD_STATUS_CANCELED);
    EXPECT_EQ(r->actual, 0u);   // off the schedule before the frame's transactions
    EXPECT_EQ(r->calls, 1);
    EXPECT_FALSE(hc.cancel(lastId, USBD_STATUS_CANCELED));
    EXPECT_EQ(hc.stats(address, 0x82).cancels, 1u);
    auto next = submit(0x82, 64);  // the data waiting in the device goes to the next transfer
    frames(1);
    EXPECT_EQ(next->status, USBD_STATUS_SUCCESS);
    EXPECT_EQ(next->actual, 2u);

    // Whatever ends a transfer before the boundary wins over the cancel.
    auto aborted = submit(0x82, 64);
    EXPECT_TRUE(hc.cancel(lastId, USBD_STATUS_CANCELED));
    hc.abortEndpoint(address, 0x82, USBD_STATUS_DEV_NOT_RESPONDING);
    EXPECT_EQ(aborted->status, USBD_STATUS_DEV_NOT_RESPONDING);
    frames(1);
    EXPECT_EQ(aborted->calls, 1);

    hc.addFault(address, Fault::ignoreCancel(0x82));
    auto held = submit(0x82, 64);
    EXPECT_FALSE(hc.cancel(lastId, USBD_STATUS_CANCELED));
    fn->feed(0x82, {1});
    frames(5);
    EXPECT_FALSE(held->done);  // frozen, even though the device has data
    hc.releaseHeld(address);
    EXPECT_EQ(held->status, USBD_STATUS_CANCELED);
}

TEST_F(HostControllerTest, DetachFailsEverythingWithDeviceGone)
{
    hc.addFault(address, Fault::ignoreCancel(0x81));
    auto held = submit(0x81, 2, false, EndpointType::Interrupt);
    hc.cancel(lastId, USBD_STATUS_CANCELED);
    auto bulk = submit(0x82, 64);
    hc.detach(address);
    EXPECT_EQ(held->status, USBD_STATUS_DEVICE_GONE);
    EXPECT_EQ(bulk->status, USBD_STATUS_DEVICE_GONE);
    EXPECT_EQ(fn->detaches, 1u);
    EXPECT_EQ(hc.pending(), 0u);
    auto late = submit(0x82, 64);
    EXPECT_EQ(late->status, USBD_STATUS_DEVICE_GONE);
}

TEST_F(HostControllerTest, RemoveFaultUnplugsOnceTheTransferHasBegun)
{
    std::vector<unsigned> removed;
    hc.onRemoveRequested([&](unsigned port) {
        removed.push_back(port);
        hc.detach(*hc.addressOnPort(port));
    });
    hc.addFault(address, Fault::remove(0x03));
    fn->outNaks[0x03] = 0;
    auto r = submit(0x03, 16);
    frames(1);
    EXPECT_EQ(removed, std::vector<unsigned>{1});
    EXPECT_EQ(r->status, USBD_STATUS_DEVICE_GONE);
    EXPECT_TRUE(fn->received[0x03].empty());
}

} // namespace
} // namespace wqn::usb
