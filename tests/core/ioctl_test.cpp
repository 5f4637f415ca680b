// The diagnostic device-control interface through the I/O manager: each of the five codes
// with good buffers, and every limit a client can break.
#include <gtest/gtest.h>

#include <cstring>

#include "core/driver.h"
#include "device/cables.h"
#include "host/usb/bus.h"
#include "tests/support/core_fixture.h"

namespace wqn::testing {
namespace {

// The interface information of the three-pipe interface: 76 bytes with 4-byte pointers.
constexpr ULONG kInfoSize = GET_USBD_INTERFACE_SIZE(3);
#if UINTPTR_MAX == 0xFFFFFFFF
static_assert(kInfoSize == 76);
#endif

struct Reply {
    NTSTATUS status = 0;
    ULONG_PTR information = 0;
    std::vector<uint8_t> out;
};

std::vector<uint8_t> Header(uint32_t value, std::vector<uint8_t> data = {})
{
    std::vector<uint8_t> v(4 + data.size());
    for (int i = 0; i < 4; ++i)
        v[i] = static_cast<uint8_t>(value >> (8 * i));
    std::copy(data.begin(), data.end(), v.begin() + 4);
    return v;
}

uint32_t HeaderOf(const std::vector<uint8_t>& out)
{
    uint32_t v = 0;
    if (out.size() >= 4)
        std::memcpy(&v, out.data(), 4);
    return v;
}

class CoreIoctl : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::tie(converter, port) = rig.plugConverter();
        ASSERT_NE(port, 0u);
        device::plugLoopback(*converter);
    }
    void TearDown() override
    {
        rig.unplug(port);
        auto stops = rig.unload();
        EXPECT_TRUE(stops.empty()) << CoreMachine::describe(stops);
    }

    // The request as a client sends it to the device's DOS-device name.
    Reply send(ULONG code, std::vector<uint8_t> in, size_t outLength)
    {
        Reply r;
        r.out.assign(outLength, 0xEE);
        r.status = rig.call([&] {
            PDEVICE_OBJECT device = rig.kernel().findDevice("\\DosDevices\\COMPORT001");
            if (!device)
                return STATUS_OBJECT_NAME_NOT_FOUND;
            return rig.kernel().deviceIoControl(device, code, in, r.out, &r.information);
        });
        return r;
    }

    CoreMachine rig;
    std::shared_ptr<device::Converter> converter;
    unsigned port = 0;
};

TEST_F(CoreIoctl, InterfaceInformation)
{
    Reply r = send(IOCTL_NC_GET_INTERFACE_INFO, {}, kInfoSize);
    EXPECT_EQ(r.status, STATUS_SUCCESS);
    ASSERT_EQ(r.information, kInfoSize);
    PUSBD_INTERFACE_INFORMATION stored = rig.ext(port)->InterfaceInfo;
    EXPECT_EQ(std::memcmp(r.out.data(), stored, kInfoSize), 0);

    r = send(IOCTL_NC_GET_INTERFACE_INFO, {}, kInfoSize - 1);
    EXPECT_EQ(r.status, STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(r.information, 0u);
}

TEST_F(CoreIoctl, Descriptors)
{
    Reply r = send(IOCTL_NC_GET_DEVICE_DESCRIPTOR, {}, 18);
    EXPECT_EQ(r.status, STATUS_SUCCESS);
    ASSERT_EQ(r.information, 18u);
    EXPECT_EQ(r.out, device::deviceDescriptorBytes(converter->descriptors()));

    r = send(IOCTL_NC_GET_DEVICE_DESCRIPTOR, {}, 17);
    EXPECT_EQ(r.status, STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(r.information, 0u);

    r = send(IOCTL_NC_GET_CONFIG_DESCRIPTOR, {}, 9);
    EXPECT_EQ(r.status, STATUS_SUCCESS);
    EXPECT_EQ(r.information, 9u);
    auto config = device::configurationBytes(converter->descriptors());
    r = send(IOCTL_NC_GET_CONFIG_DESCRIPTOR, {}, 255);
    EXPECT_EQ(r.status, STATUS_SUCCESS);
    ASSERT_EQ(r.information, config.size());
    EXPECT_TRUE(std::equal(config.begin(), config.end(), r.out.begin()));
}

// A write of one byte on the bulk OUT pipe goes round the loopback plug and is read back
// on the bulk IN pipe; a read asks for at most the buffer after the header.
TEST_F(CoreIoctl, TransfersRoundTheLoopback)
{
    Reply w = send(IOCTL_NC_BULK_WRITE, Header(NC_PIPE_BULK_OUT, {'A'}), 4);
    EXPECT_EQ(w.status, STATUS_SUCCESS);
    EXPECT_EQ(w.information, 4u);
    EXPECT_EQ(HeaderOf(w.out), 1u);

    std::vector<uint8_t> ten(10);
    for (size_t i = 0; i < ten.size(); ++i)
        ten[i] = static_cast<uint8_t>('0' + i);
    w = send(IOCTL_NC_BULK_WRITE, Header(NC_PIPE_BULK_OUT, ten), 4);
    EXPECT_EQ(w.status, STATUS_SUCCESS);
    EXPECT_EQ(HeaderOf(w.out), 10u);
    rig.runFor(50 * kernel::kMs);

    Reply r = send(IOCTL_NC_BULK_READ, Header(NC_PIPE_BULK_IN), 68);
    EXPECT_EQ(r.status, STATUS_SUCCESS);
    uint32_t got = HeaderOf(r.out);
    EXPECT_EQ(got, 11u);
    EXPECT_EQ(r.information, got + 4);
    EXPECT_EQ(r.out[4], 'A');
    EXPECT_EQ(r.out[5], '0');
}

struct BadCase {
    const char* name;
    ULONG code;
    std::vector<uint8_t> in;
    size_t out;
    NTSTATUS status;
};

// Requests beyond the limits end with a status and Information 0, and nothing reaches the
// bus's data pipes.
TEST_F(CoreIoctl, LimitsTable)
{
    const BadCase cases[] = {
        {"unknown code", 0x222014, {}, 4, STATUS_INVALID_PARAMETER},
        {"read without buffers", IOCTL_NC_BULK_READ, {}, 0, STATUS_SUCCESS},
        {"read output shorter than header", IOCTL_NC_BULK_READ, Header(1), 3, STATUS_BUFFER_TOO_SMALL},
        {"read input shorter than header", IOCTL_NC_BULK_READ, {1, 0}, 64, STATUS_BUFFER_TOO_SMALL},
        {"read pipe index past the interface", IOCTL_NC_BULK_READ, Header(3), 68, STATUS_INVALID_PARAMETER},
        {"read huge pipe index", IOCTL_NC_BULK_READ, Header(0x80000001u), 68, STATUS_INVALID_PARAMETER},
        {"write header only, no output", IOCTL_NC_BULK_WRITE, Header(2), 0, STATUS_BUFFER_TOO_SMALL},
        {"write input shorter than header", IOCTL_NC_BULK_WRITE, {2}, 4, STATUS_BUFFER_TOO_SMALL},
        {"write pipe index past the interface", IOCTL_NC_BULK_WRITE, Header(9, {'x'}), 4,
         STATUS_INVALID_PARAMETER},
    };
    uint64_t outBefore = rig.bus().stats(port, converter->dataOutEndpoint()).transfers;
    for (const auto& c : cases) {
        Reply r = send(c.code, c.in, c.out);
        EXPECT_EQ(r.status, c.status) << c.name;
        EXPECT_EQ(r.information, 0u) << c.name;
    }
    EXPECT_EQ(rig.bus().stats(port, converter->dataOutEndpoint()).transfers, outBefore);
}

TEST_F(CoreIoctl, TransfersNeedAConfiguredDevice)
{
    ASSERT_EQ(rig.pnp().stop(*rig.node(port)), STATUS_SUCCESS);
    Reply r = send(IOCTL_NC_BULK_WRITE, Header(NC_PIPE_BULK_OUT, {'A'}), 4);
    EXPECT_EQ(r.status, STATUS_INVALID_DEVICE_STATE);
    EXPECT_EQ(r.information, 0u);
    r = send(IOCTL_NC_BULK_READ, Header(NC_PIPE_BULK_IN), 68);
    EXPECT_EQ(r.status, STATUS_INVALID_DEVICE_STATE);
    // The stored information is still reported.
    r = send(IOCTL_NC_GET_INTERFACE_INFO, {}, kInfoSize);
    EXPECT_EQ(r.information, kInfoSize);
}

// Each allocation of a transfer failing in turn: the request fails cleanly, nothing leaks.
TEST_F(CoreIoctl, TransferUnderAllocationFailure)
{
    uint64_t before = rig.verifier().allocations();
    Reply ok = send(IOCTL_NC_BULK_WRITE, Header(NC_PIPE_BULK_OUT, {'A'}), 4);
    ASSERT_EQ(ok.status, STATUS_SUCCESS);
    uint64_t sites = rig.verifier().allocations() - before;
    int failed = 0;
    for (uint64_t n = 1; n <= sites; ++n) {
        rig.verifier().failNth(n);
        Reply r = send(IOCTL_NC_BULK_WRITE, Header(NC_PIPE_BULK_OUT, {'B'}), 4);
        rig.verifier().stopFailing();
        if (r.status != STATUS_SUCCESS) {
            ++failed;
            EXPECT_EQ(r.information, 0u) << "allocation " << n;
        }
    }
    EXPECT_GT(failed, 0);
    EXPECT_TRUE(rig.verifier().stops().empty()) << CoreMachine::describe(rig.verifier().stops());
}

} // namespace
} // namespace wqn::testing
