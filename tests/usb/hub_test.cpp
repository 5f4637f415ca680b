// The hub as a device: its descriptors, port power, connection and reset with their change
// bits, and the status change bitmap of its interrupt endpoint.
#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

#include "host/usb/hub.h"
#include "platform/usb.h"

namespace wqn::usb {
namespace {

struct Wakes final : BusPort {
    std::vector<uint8_t> woken;
    void wake(uint8_t endpoint) override { woken.push_back(endpoint); }
};

class HubTest : public ::testing::Test {
protected:
    HubTest() : hub(7) { hub.attached(bus); }

    std::vector<uint8_t> request(uint8_t type, uint8_t req, uint16_t value, uint16_t index, uint16_t length,
                                 Handshake expect = Handshake::Ack)
    {
        std::vector<uint8_t> in;
        EXPECT_EQ(hub.control(SetupPacket{type, req, value, index, length}, {}, in), expect)
            << "request " << int(type) << "/" << int(req) << " value " << value;
        return in;
    }
    void portFeature(bool set, uint16_t feature, uint16_t port, Handshake expect = Handshake::Ack)
    {
        request(0x23, set ? USB_REQUEST_SET_FEATURE : USB_REQUEST_CLEAR_FEATURE, feature, port, 0, expect);
    }
    // The status change bitmap, or nullopt for a NAK.
    std::optional<uint8_t> poll()
    {
        uint8_t b = 0;
        size_t n = 0;
        const Handshake hs = hub.in(hub::kStatusEndpoint, std::span(&b, 1), n);
        if (hs == Handshake::Nak)
            return std::nullopt;
        EXPECT_EQ(hs, Handshake::Ack);
        EXPECT_EQ(n, 1u);
        return b;
    }

    Wakes bus;
    HubFunction hub;
};

TEST_F(HubTest, DescriptorsSayHubWithOneStatusEndpoint)
{
    const auto device = request(0x80, USB_REQUEST_GET_DESCRIPTOR, USB_DEVICE_DESCRIPTOR_TYPE << 8, 0, 18);
    ASSERT_EQ(device.size(), 18u);
    EXPECT_EQ(device[4], 9);  // hub class
    const auto config = request(0x80, USB_REQUEST_GET_DESCRIPTOR, USB_CONFIGURATION_DESCRIPTOR_TYPE << 8, 0, 255);
    ASSERT_EQ(config.size(), 25u);
    EXPECT_EQ(config[9 + 5], 9);                     // interface class
    EXPECT_EQ(config[18 + 2], hub::kStatusEndpoint);  // interrupt IN
    EXPECT_EQ(config[18 + 3], 0x03);
    const auto desc = request(0xA0, USB_REQUEST_GET_DESCRIPTOR, hub::kDescriptorType << 8, 0, 9);
    ASSERT_EQ(desc.size(), 9u);
    EXPECT_EQ(desc[1], hub::kDescriptorType);
    EXPECT_EQ(desc[2], 7);
    EXPECT_EQ(HubFunction(4).portCount(), 4u);
    EXPECT_THROW(HubFunction(5), std::invalid_argument);
    // Unknown requests and ports are refused.
    request(0xA3, USB_REQUEST_GET_STATUS, 0, 8, 4, Handshake::Stall);
    portFeature(true, hub::kPortEnable, 1, Handshake::Stall);
    portFeature(true, hub::kPortPower, 0, Handshake::Stall);
}

TEST_F(HubTest, ConnectionPowerResetAndDisconnect)
{
    request(0x00, USB_REQUEST_SET_CONFIGURATION, 1, 0, 0);
    // A device on an unpowered port does not show.
    hub.connect(3);
    EXPECT_EQ(hub.portStatus(3), 0);
    EXPECT_EQ(poll(), std::nullopt);
    EXPECT_TRUE(bus.woken.empty());
    portFeature(true, hub::kPortPower, 3);
    EXPECT_EQ(hub.portStatus(3), hub::kStatusPower | hub::kStatusConnection);
    EXPECT_EQ(bus.woken, std::vector<uint8_t>{hub::kStatusEndpoint});
    EXPECT_EQ(poll(), 1 << 3);
    const auto st = request(0xA3, USB_REQUEST_GET_STATUS, 0, 3, 4);
    EXPECT_EQ(st, (std::vector<uint8_t>{0x01, 0x01, 0x01, 0x00}));
    portFeature(false, hub::kCPortConnection, 3);
    EXPECT_EQ(poll(), std::nullopt);

    // The reset runs 10 ms from the next frame, then the port is enabled.
    portFeature(true, hub::kPortReset, 3);
    EXPECT_FALSE(hub.idle());
    EXPECT_TRUE(hub.portStatus(3) & hub::kStatusReset);
    hub.frame(1'000'000);
    hub.frame(1'000'000 + HubFunction::kResetNs - 1);
    EXPECT_FALSE(hub.enabled(3));
    hub.frame(1'000'000 + HubFunction::kResetNs);
    EXPECT_TRUE(hub.enabled(3));
    EXPECT_TRUE(hub.idle());
    EXPECT_EQ(hub.portChange(3), hub::kChangeReset);
    EXPECT_EQ(poll(), 1 << 3);
    portFeature(false, hub::kCPortReset, 3);

    // Pulled out: connection and enable changes; power off forgets the port's state.
    hub.disconnect(3);
    EXPECT_EQ(hub.portStatus(3), hub::kStatusPower);
    EXPECT_EQ(hub.portChange(3), hub::kChangeConnection | hub::kChangeEnable);
    hub.connect(5);  // unpowered: no change
    EXPECT_EQ(poll(), 1 << 3);
    portFeature(false, hub::kPortPower, 3);
    EXPECT_EQ(hub.portStatus(3), 0);
    EXPECT_EQ(hub.portChange(3), 0);
    EXPECT_EQ(poll(), std::nullopt);
}

} // namespace
} // namespace wqn::usb
