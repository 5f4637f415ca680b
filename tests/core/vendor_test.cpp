// The vendor command channel, checked at the converter: every request of the command set
// with its setup packet and data stage, synchronously from a thread and queued to the
// system worker thread from DISPATCH_LEVEL.
#include <gtest/gtest.h>

#include "core/driver.h"
#include "host/usb/bus.h"
#include "tests/support/core_fixture.h"
#include "usb/vendor.h"
#include "vcomm/port_record.h"

namespace wqn::testing {
namespace {

struct CommandCase {
    const char* name;
    UCHAR request;
    bool in;
    UCHAR data;
};

// The command set as the port functions send it.
const CommandCase kCommandSet[] = {
    {"modemStatus", NC_VENDOR_GET_MODEM_STATUS, true, 0},
    {"baudCode", NC_VENDOR_SET_BAUD_RATE, false, 8},
    {"lineControl", NC_VENDOR_SET_LINE_CONTROL, false, 0x1B},
    {"immediate", NC_VENDOR_SEND_IMMEDIATE, false, 0x13},
    {"modemControl", NC_VENDOR_SET_MODEM_CONTROL, false, NC_MCR_DTR | NC_MCR_RTS | NC_MCR_OUT2},
    {"baudChanged", NC_VENDOR_SET_AUX, false, 0},
    {"ctsHandshake", NC_VENDOR_SET_CTS_HANDSHAKE, false, 1},
};

struct Completion {
    int calls = 0;
    OurPort* port = nullptr;
    PVOID context = nullptr;
    NTSTATUS status = 0;
    KIRQL irql = 0xFF;
};

VOID RecordCompletion(OurPort* Port, PVOID Context, NTSTATUS Status)
{
    auto* c = static_cast<Completion*>(Context);
    ++c->calls;
    c->port = Port;
    c->context = Context;
    c->status = Status;
    c->irql = KeGetCurrentIrql();
}

class CoreVendor : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::tie(converter, port) = rig.plugConverter();
        ASSERT_NE(port, 0u);
        record = rig.ext(port)->AttachedPort;
        ASSERT_NE(record, nullptr) << "the enumerator made no port";
        converter->clearTrace();
    }
    void TearDown() override
    {
        rig.unplug(port);
        auto stops = rig.unload();
        EXPECT_TRUE(stops.empty()) << CoreMachine::describe(stops);
    }

    static device::VendorCall Expected(const CommandCase& c, uint8_t returned)
    {
        uint8_t type = c.in ? NC_VENDOR_REQUEST_TYPE_IN : NC_VENDOR_REQUEST_TYPE_OUT;
        return {type, c.request, 0, 0, 1, {c.in ? returned : c.data}};
    }
    uint8_t modemStatus() const { return converter->uart().modemStatus(); }

    CoreMachine rig;
    std::shared_ptr<device::Converter> converter;
    unsigned port = 0;
    OurPort* record = nullptr;
};

TEST_F(CoreVendor, CommandSetFromAThread)
{
    for (const auto& c : kCommandSet) {
        SCOPED_TRACE(c.name);
        converter->clearTrace();
        uint8_t status = modemStatus();
        UCHAR data = c.in ? 0x5A : c.data;
        ULONG length = 1;
        Completion done;
        NTSTATUS result = rig.call([&] {
            return USBKDX_ControlVendorCommand(record, c.request, 0, 0, &data, &length, c.in, RecordCompletion, &done);
        });
        EXPECT_EQ(result, STATUS_SUCCESS);
        EXPECT_EQ(length, 1u);
        if (c.in) {
            EXPECT_EQ(data, status);
        }
        EXPECT_EQ(done.calls, 1);
        EXPECT_EQ(done.port, record);
        EXPECT_EQ(done.status, STATUS_SUCCESS);
        ASSERT_EQ(converter->vendorCalls().size(), 1u);
        EXPECT_EQ(converter->vendorCalls()[0], Expected(c, status));
    }
}

// From DISPATCH_LEVEL the request is queued: the caller gets STATUS_PENDING at once, its
// length word says nothing moved yet, and the worker sends the data byte as it was when the
// request was made, whatever the caller's storage holds afterwards.
TEST_F(CoreVendor, CommandSetFromDispatchLevelThroughTheWorker)
{
    for (const auto& c : kCommandSet) {
        SCOPED_TRACE(c.name);
        converter->clearTrace();
        uint8_t status = modemStatus();
        Completion done;
        UCHAR data = c.in ? 0x5A : c.data;
        ULONG length = 1;
        NTSTATUS result = rig.call([&] {
            KIRQL old;
            KeRaiseIrql(DISPATCH_LEVEL, &old);
            NTSTATUS s = USBKDX_ControlVendorCommand(record, c.request, 0, 0, &data, &length, c.in, RecordCompletion,
                                                     &done);
            data = 0xA5;  // the caller's storage is reused at once
            KeLowerIrql(old);
            return s;
        });
        EXPECT_EQ(result, STATUS_PENDING);
        EXPECT_EQ(length, 0u);
        rig.runFor(20 * kernel::kMs);
        EXPECT_EQ(data, 0xA5);  // never written by the queued request
        EXPECT_EQ(done.calls, 1);
        EXPECT_EQ(done.status, STATUS_SUCCESS);
        EXPECT_EQ(done.irql, PASSIVE_LEVEL);
        ASSERT_EQ(converter->vendorCalls().size(), 1u);
        EXPECT_EQ(converter->vendorCalls()[0], Expected(c, status));
    }
}

// Requests queued one after another reach the device in order.
TEST_F(CoreVendor, QueuedRequestsKeepTheirOrder)
{
    rig.call([&] {
        KIRQL old;
        KeRaiseIrql(DISPATCH_LEVEL, &old);
        for (UCHAR v : {UCHAR(0x03), UCHAR(0x1B), UCHAR(0x07)})
            EXPECT_EQ(VendorWriteByte(record, NC_VENDOR_SET_LINE_CONTROL, v), STATUS_PENDING);
        KeLowerIrql(old);
    });
    rig.runFor(30 * kernel::kMs);
    auto calls = converter->vendorCalls();
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0].data, std::vector<uint8_t>{0x03});
    EXPECT_EQ(calls[1].data, std::vector<uint8_t>{0x1B});
    EXPECT_EQ(calls[2].data, std::vector<uint8_t>{0x07});
}

// The converter refuses request 11 without its data byte, but the request it saw had no
// data stage.
TEST_F(CoreVendor, NoLengthWordMeansNoDataStage)
{
    NTSTATUS result = rig.call([&] {
        return USBKDX_ControlVendorCommand(record, NC_VENDOR_SET_AUX, 0, 0, nullptr, nullptr, 0, nullptr, nullptr);
    });
    EXPECT_FALSE(NT_SUCCESS(result));
    ASSERT_EQ(converter->vendorCalls().size(), 1u);
    EXPECT_EQ(converter->vendorCalls()[0],
              (device::VendorCall{NC_VENDOR_REQUEST_TYPE_OUT, NC_VENDOR_SET_AUX, 0, 0, 0, {}}));
}

// A refused request returns its failure and leaves the caller's length and byte alone.
TEST_F(CoreVendor, StalledRequestWritesNothingBack)
{
    converter->faults().stallVendor.set(NC_VENDOR_GET_MODEM_STATUS);
    UCHAR data = 0x5A;
    ULONG length = 1;
    NTSTATUS result = rig.call([&] {
        return USBKDX_ControlVendorCommand(record, NC_VENDOR_GET_MODEM_STATUS, 0, 0, &data, &length, 1, nullptr,
                                           nullptr);
    });
    EXPECT_FALSE(NT_SUCCESS(result));
    EXPECT_EQ(length, 1u);
    EXPECT_EQ(data, 0x5A);
}

// A port bound to no converter reaches no device, from a thread or through the worker.
TEST_F(CoreVendor, UnboundPortIsRefused)
{
    PDEVICE_OBJECT device = record->m_pDeviceObject;
    record->m_pDeviceObject = nullptr;
    UCHAR data = 1;
    ULONG length = 1;
    EXPECT_EQ(rig.call([&] { return VendorWriteByte(record, NC_VENDOR_SET_CTS_HANDSHAKE, 1); }),
              STATUS_INSUFFICIENT_RESOURCES);
    Completion done;
    rig.call([&] {
        KIRQL old;
        KeRaiseIrql(DISPATCH_LEVEL, &old);
        USBKDX_ControlVendorCommand(record, NC_VENDOR_SET_CTS_HANDSHAKE, 0, 0, &data, &length, 0, RecordCompletion,
                                    &done);
        KeLowerIrql(old);
    });
    rig.runFor(20 * kernel::kMs);
    EXPECT_EQ(done.calls, 1);
    EXPECT_EQ(done.status, STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_TRUE(converter->vendorCalls().empty());
    record->m_pDeviceObject = device;
}

// KDXUSB_DeleteAll releases the port while a request for it waits for the worker thread,
// and a new record of the same name is made at once: the queued request keeps its record
// until it has run, reaches no device (its port is gone; the new record is another one) and
// then lets the record go.
TEST_F(CoreVendor, PortDeletedWhileARequestWaitsForTheWorker)
{
    Completion done;
    OurPort* fresh = rig.call([&] {
        UCHAR data = 1;
        ULONG length = 1;
        KIRQL old;
        KeRaiseIrql(DISPATCH_LEVEL, &old);
        USBKDX_ControlVendorCommand(record, NC_VENDOR_SET_CTS_HANDSHAKE, 0, 0, &data, &length, 0, RecordCompletion,
                                    &done);
        KeLowerIrql(old);
        KDXUSB_DeleteAll();
        return KDXUSB_CreatePort(const_cast<PCHAR>("COM3"), 0, 0, 0);
    });
    ASSERT_NE(fresh, nullptr);
    EXPECT_NE(fresh, record) << "a new record took the address of one still in use";
    EXPECT_TRUE(rig.kernel().isPoolBlock(record)) << "released under the queued request";
    rig.runFor(20 * kernel::kMs);
    EXPECT_EQ(done.calls, 1);
    EXPECT_EQ(done.port, record);
    EXPECT_EQ(done.status, STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_TRUE(converter->vendorCalls().empty());
    EXPECT_FALSE(rig.kernel().isPoolBlock(record));
}

// A converter that answers every device-to-host vendor request with no data.
class SilentVendorReplies : public usb::Function {
public:
    void attached(usb::BusPort& port) override { inner_.attached(port); }
    void detached() override { inner_.detached(); }
    usb::Handshake control(const usb::SetupPacket& setup, std::span<const uint8_t> out,
                           std::vector<uint8_t>& in) override
    {
        usb::Handshake h = inner_.control(setup, out, in);
        if (setup.bmRequestType == NC_VENDOR_REQUEST_TYPE_IN)
            in.clear();
        return h;
    }
    usb::Handshake in(uint8_t ep, std::span<uint8_t> buf, size_t& length) override { return inner_.in(ep, buf, length); }
    usb::Handshake out(uint8_t ep, std::span<const uint8_t> data) override { return inner_.out(ep, data); }
    void frame(uint64_t nowNs) override { inner_.frame(nowNs); }

private:
    device::Converter inner_;
};

// A one-byte read that comes back empty succeeds with the length word 0 and leaves the
// caller's byte as it was.
TEST(CoreVendorShort, EmptyAnswerLeavesTheByte)
{
    CoreMachine rig;
    unsigned port = rig.plug(std::make_shared<SilentVendorReplies>());
    ASSERT_NE(port, 0u);
    OurPort* record = rig.ext(port)->AttachedPort;
    ASSERT_NE(record, nullptr) << "the enumerator made no port";
    UCHAR data = 0x5A;
    ULONG length = 1;
    NTSTATUS result = rig.call([&] {
        return USBKDX_ControlVendorCommand(record, NC_VENDOR_GET_MODEM_STATUS, 0, 0, &data, &length, 1, nullptr,
                                           nullptr);
    });
    EXPECT_EQ(result, STATUS_SUCCESS);
    EXPECT_EQ(length, 0u);
    EXPECT_EQ(data, 0x5A);
    rig.unplug(port);
    auto stops = rig.unload();
    EXPECT_TRUE(stops.empty()) << CoreMachine::describe(stops);
}

TEST(CoreVendorTable, BaudCodes)
{
    EXPECT_EQ(VendorBaudCodeFromDivisor(384), 1);
    EXPECT_EQ(VendorBaudCodeFromDivisor(12), 8);
    EXPECT_EQ(VendorBaudCodeFromDivisor(1), 12);
    EXPECT_EQ(VendorBaudCodeFromDivisor(5), 12);
    EXPECT_EQ(VendorBaudCodeFromDivisor(0), 12);
}

} // namespace
} // namespace wqn::testing
