// The converter on the default pipe: descriptors, standard requests, the vendor command set
// and what it refuses.
#include "rig.h"

namespace wqn::device::test {
namespace {

using Bytes = std::vector<uint8_t>;

const Bytes kGoldenDevice{0x12, 0x01, 0x10, 0x01, 0x00, 0x00, 0x00, 0x08, 0x2F,
                          0x6A, 0x10, 0x44, 0x00, 0x01, 0x01, 0x02, 0x03, 0x01};
const Bytes kGoldenConfiguration{
    0x09, 0x02, 0x27, 0x00, 0x01, 0x01, 0x00, 0x80, 0x32, // configuration, wTotalLength 39
    0x09, 0x04, 0x00, 0x00, 0x03, 0xFF, 0x00, 0x00, 0x00, // interface 0, three endpoints
    0x07, 0x05, 0x81, 0x03, 0x02, 0x00, 0x01,             // interrupt IN, 2 bytes
    0x07, 0x05, 0x82, 0x02, 0x40, 0x00, 0x00,             // bulk IN, 64 bytes
    0x07, 0x05, 0x03, 0x02, 0x40, 0x00, 0x00,             // bulk OUT, 64 bytes
};

Bytes getDescriptor(Rig& r, uint8_t type, uint8_t index, uint16_t length, Handshake expect = Handshake::Ack) {
    Bytes in;
    EXPECT_EQ(r.request(0x80, 6, static_cast<uint16_t>(type << 8 | index), 0, length, {}, &in), expect);
    return in;
}

TEST(ConverterDescriptors, GoldenBytesAndTruncationToWLength) {
    Rig r({}, false);
    EXPECT_EQ(getDescriptor(r, 1, 0, 64), kGoldenDevice);
    EXPECT_EQ(getDescriptor(r, 1, 0, 8), Bytes(kGoldenDevice.begin(), kGoldenDevice.begin() + 8));
    EXPECT_EQ(getDescriptor(r, 2, 0, 255), kGoldenConfiguration);
    EXPECT_EQ(getDescriptor(r, 2, 0, 25), Bytes(kGoldenConfiguration.begin(), kGoldenConfiguration.begin() + 25));
    EXPECT_EQ(getDescriptor(r, 3, 0, 255), (Bytes{0x04, 0x03, 0x09, 0x04}));
    Bytes product = getDescriptor(r, 3, 2, 255);
    ASSERT_EQ(product.size(), 2u + 2 * std::string(kProduct).size());
    EXPECT_EQ(product[0], product.size());
    EXPECT_EQ(product[2], 'U');
    EXPECT_EQ(product[3], 0);
    EXPECT_EQ(getDescriptor(r, 3, 1, 2), (Bytes{0x08, 0x03})); // "WQN": length byte tells the whole
    getDescriptor(r, 3, 4, 255, Handshake::Stall);             // no fourth string
    getDescriptor(r, 2, 1, 255, Handshake::Stall);             // one configuration only
    getDescriptor(r, 6, 0, 10, Handshake::Stall);              // full-speed only: no qualifier
    EXPECT_EQ(r.dev.statusEndpoint(), 0x81);
    EXPECT_EQ(r.dev.dataInEndpoint(), 0x82);
    EXPECT_EQ(r.dev.dataOutEndpoint(), 0x03);
}

TEST(ConverterDescriptors, VariationsForTheConfigurationCode) {
    // A second interface, a lying wTotalLength, a configuration sent short.
    DescriptorSet set = DescriptorSet::standard("X1");
    set.interfaces.push_back({InterfaceDescriptor{.bInterfaceNumber = 1},
                              {EndpointDescriptor{.bEndpointAddress = 0x84, .bmAttributes = kEndpointBulk,
                                                  .wMaxPacketSize = 16}},
                              {}});
    {
        Rig r({.descriptors = set}, false);
        Bytes c = getDescriptor(r, 2, 0, 255);
        ASSERT_EQ(c.size(), 39u + 16);
        EXPECT_EQ(c[2] | c[3] << 8, 55);
        EXPECT_EQ(c[4], 2); // bNumInterfaces
        EXPECT_EQ(Bytes(c.begin() + 39, c.begin() + 48), (Bytes{0x09, 0x04, 0x01, 0x00, 0x01, 0xFF, 0x00, 0x00, 0x00}));
        EXPECT_EQ(r.dev.dataInEndpoint(), 0x82); // roles come from the first interface
    }
    set = DescriptorSet::standard();
    set.totalLengthClaim = 300;
    set.configurationLimit = 20;
    Rig r({.descriptors = set}, false);
    Bytes c = getDescriptor(r, 2, 0, 255);
    ASSERT_EQ(c.size(), 20u);
    EXPECT_EQ(c[2] | c[3] << 8, 300);
}

TEST(ConverterStandardRequests, AddressConfigurationStatusAndHalt) {
    Rig r({}, false);
    Bytes in;
    uint8_t buf[64];
    size_t n = 0;
    EXPECT_EQ(r.request(0x00, 5, 7), Handshake::Ack);
    EXPECT_EQ(r.dev.address(), 7);
    EXPECT_EQ(r.dev.in(0x82, buf, n), Handshake::Stall); // not configured yet
    EXPECT_EQ(r.request(0x00, 9, 2), Handshake::Stall);  // no such configuration
    EXPECT_EQ(r.request(0x00, 9, 1), Handshake::Ack);
    EXPECT_EQ(r.request(0x80, 8, 0, 0, 1, {}, &in), Handshake::Ack);
    EXPECT_EQ(in, Bytes{1});
    EXPECT_EQ(r.dev.in(0x82, buf, n), Handshake::Nak); // configured, nothing received

    in.clear();
    EXPECT_EQ(r.request(0x80, 0, 0, 0, 2, {}, &in), Handshake::Ack);
    EXPECT_EQ(in, (Bytes{0, 0})); // bus powered, no remote wake-up
    EXPECT_EQ(r.request(0x02, 3, 0, 0x82), Handshake::Ack); // SET_FEATURE ENDPOINT_HALT
    in.clear();
    EXPECT_EQ(r.request(0x82, 0, 0, 0x82, 2, {}, &in), Handshake::Ack);
    EXPECT_EQ(in, (Bytes{1, 0}));
    EXPECT_EQ(r.dev.in(0x82, buf, n), Handshake::Stall);
    EXPECT_EQ(r.request(0x02, 1, 0, 0x82), Handshake::Ack); // CLEAR_FEATURE ENDPOINT_HALT
    EXPECT_EQ(r.dev.in(0x82, buf, n), Handshake::Nak);
    EXPECT_EQ(r.request(0x02, 1, 0, 0x85), Handshake::Stall); // no such endpoint
    EXPECT_EQ(r.dev.out(0x05, Bytes{1}), Handshake::Stall);
    EXPECT_EQ(r.dev.out(0x03, Bytes(65, 0)), Handshake::Stall); // longer than a packet

    EXPECT_EQ(r.request(0x21, 0x20, 0, 0, 7, Bytes(7, 0)), Handshake::Stall); // class request
    EXPECT_EQ(r.request(0x00, 0x33, 0), Handshake::Stall);
    EXPECT_EQ(r.dev.trace().back().name, "UNKNOWN");
    EXPECT_EQ(r.dev.trace().back().result, Handshake::Stall);
    EXPECT_EQ(r.request(0x00, 9, 0), Handshake::Ack); // deconfigured: data endpoints stall again
    EXPECT_EQ(r.dev.in(0x82, buf, n), Handshake::Stall);
}

TEST(ConverterVendorRequests, EachRequestActsOnTheRegisters) {
    struct Case {
        const char* what;
        uint8_t type, request;
        uint16_t length;
        uint8_t data;
        Handshake result;
        std::function<void(const Uart&)> check;
    };
    const Case cases[] = {
        {"baud code 1", 0x40, 5, 1, 1, Handshake::Ack, [](const Uart& u) { EXPECT_EQ(u.baudRate(), 300u); }},
        {"baud code 5", 0x40, 5, 1, 5, Handshake::Ack, [](const Uart& u) { EXPECT_EQ(u.baudRate(), 3600u); }},
        {"baud code 12", 0x40, 5, 1, 12, Handshake::Ack, [](const Uart& u) { EXPECT_EQ(u.baudRate(), 115200u); }},
        {"baud code 0", 0x40, 5, 1, 0, Handshake::Stall, [](const Uart& u) { EXPECT_EQ(u.baudRate(), 9600u); }},
        {"baud code 13", 0x40, 5, 1, 13, Handshake::Stall, [](const Uart& u) { EXPECT_EQ(u.baudCode(), 8); }},
        {"8E1", 0x40, 7, 1, 0x1B, Handshake::Ack,
         [](const Uart& u) { EXPECT_EQ(toString(u.format()), "9600 8E1"); }},
        {"7N2", 0x40, 7, 1, 0x06, Handshake::Ack,
         [](const Uart& u) { EXPECT_EQ(toString(u.format()), "9600 7N2"); }},
        {"5N1.5", 0x40, 7, 1, 0x04, Handshake::Ack,
         [](const Uart& u) { EXPECT_EQ(toString(u.format()), "9600 5N1.5"); }},
        {"6O1", 0x40, 7, 1, 0x09, Handshake::Ack,
         [](const Uart& u) { EXPECT_EQ(toString(u.format()), "9600 6O1"); }},
        {"mark", 0x40, 7, 1, 0x2B, Handshake::Ack,
         [](const Uart& u) { EXPECT_EQ(toString(u.format()), "9600 8M1"); }},
        {"space", 0x40, 7, 1, 0x3B, Handshake::Ack,
         [](const Uart& u) { EXPECT_EQ(toString(u.format()), "9600 8S1"); }},
        {"break", 0x40, 7, 1, 0x43, Handshake::Ack, [](const Uart& u) { EXPECT_TRUE(u.breakOn()); }},
        {"DTR RTS OUT2", 0x40, 10, 1, 0x0B, Handshake::Ack,
         [](const Uart& u) { EXPECT_TRUE(u.dtr() && u.rts()); EXPECT_EQ(u.modemControl(), 0x0B); }},
        {"OUT2 only", 0x40, 10, 1, 0x08, Handshake::Ack, [](const Uart& u) { EXPECT_FALSE(u.dtr() || u.rts()); }},
        {"RTS only", 0x40, 10, 1, 0x0A, Handshake::Ack, [](const Uart& u) { EXPECT_TRUE(u.rts() && !u.dtr()); }},
        {"handshake on", 0x40, 12, 1, 1, Handshake::Ack, [](const Uart& u) { EXPECT_TRUE(u.ctsHandshake()); }},
        {"handshake off", 0x40, 12, 1, 0, Handshake::Ack, [](const Uart& u) { EXPECT_FALSE(u.ctsHandshake()); }},
        {"after baud", 0x40, 11, 1, 0, Handshake::Ack, [](const Uart& u) { EXPECT_EQ(u.aux(), 0); }},
        {"set request read", 0xC0, 5, 1, 0, Handshake::Stall, [](const Uart& u) { EXPECT_EQ(u.baudCode(), 8); }},
        {"no data stage", 0x40, 10, 0, 0x0B, Handshake::Stall, [](const Uart& u) { EXPECT_FALSE(u.dtr()); }},
        {"to the interface", 0x41, 10, 1, 0x0B, Handshake::Stall, [](const Uart& u) { EXPECT_FALSE(u.dtr()); }},
        {"unknown 3", 0x40, 3, 1, 0, Handshake::Stall, [](const Uart&) {}},
        {"unknown 9", 0xC0, 9, 1, 0, Handshake::Stall, [](const Uart&) {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Rig r;
        Bytes data = c.type & 0x80 ? Bytes{} : Bytes(c.length, c.data);
        Bytes in;
        EXPECT_EQ(r.request(c.type, c.request, 0, 0, c.length, data, &in), c.result);
        c.check(r.dev.uart());
        ASSERT_FALSE(r.dev.trace().empty());
        EXPECT_EQ(r.dev.trace().back().result, c.result);
    }
}

TEST(ConverterVendorRequests, TraceKeepsEveryRequestInOrder) {
    Rig r;
    r.vendorOut(7, 0x03);
    r.vendorOut(5, 12);
    r.vendorOut(11, 0);
    r.vendorOut(12, 0);
    r.vendorOut(10, 0x0B);
    Bytes in;
    r.request(0xC0, 2, 0, 0, 1, {}, &in);
    const std::vector<VendorCall> expected{
        {0x40, 7, 0, 0, 1, {0x03}}, {0x40, 5, 0, 0, 1, {12}},   {0x40, 11, 0, 0, 1, {0}},
        {0x40, 12, 0, 0, 1, {0}},   {0x40, 10, 0, 0, 1, {0x0B}}, {0xC0, 2, 0, 0, 1, {0x00}},
    };
    EXPECT_EQ(r.dev.vendorCalls(), expected);
    EXPECT_EQ(r.dev.trace().back().name, "GET_MODEM_STATUS");
    EXPECT_EQ(Converter::vendorCommandName(12), "SET_CTS_HANDSHAKE");

    // A read without a data stage returns nothing; an injected refusal stalls.
    in.clear();
    EXPECT_EQ(r.request(0xC0, 2, 0, 0, 0, {}, &in), Handshake::Ack);
    EXPECT_TRUE(in.empty());
    r.dev.faults().stallVendor.set(2);
    EXPECT_EQ(r.vendorIn(2), std::nullopt);
    EXPECT_EQ(r.dev.trace().back().result, Handshake::Stall);
    r.dev.faults().unresponsive = true;
    EXPECT_EQ(r.vendorOut(10, 0x08), Handshake::Nak);
    EXPECT_TRUE(r.dev.uart().dtr()); // a hung device changes nothing
}

// Every request of the command set's table is answered in its direction, under its name, and
// refused in the other direction.
TEST(ConverterVendorRequests, EveryRequestOfTheCommandSetIsAnsweredInItsDirection)
{
    for (const NC_VENDOR_REQUEST& v : NC_VendorRequests) {
        SCOPED_TRACE(v.Name);
        Rig r;
        r.setLine();
        const uint8_t type = v.DirectionIn ? NC_VENDOR_REQUEST_TYPE_IN : NC_VENDOR_REQUEST_TYPE_OUT;
        Bytes in;
        // A data byte every setting takes (12 is a baud code).
        const uint8_t byte = v.Request == NC_VENDOR_SET_BAUD_RATE ? 12 : 0x0B;
        Bytes data = v.DirectionIn ? Bytes{} : Bytes{byte};
        EXPECT_EQ(r.request(type, v.Request, 0, 0, 1, data, &in), Handshake::Ack);
        EXPECT_EQ(r.dev.trace().back().name, v.Name);
        EXPECT_EQ(in.size(), v.DirectionIn ? 1u : 0u);
        const uint8_t wrong = v.DirectionIn ? NC_VENDOR_REQUEST_TYPE_OUT : NC_VENDOR_REQUEST_TYPE_IN;
        EXPECT_EQ(r.request(wrong, v.Request, 0, 0, 1, Bytes(v.DirectionIn ? 1 : 0, 0), &in), Handshake::Stall);
    }
}

TEST(ConverterVendorRequests, ImmediateCharacterQueueIsBounded) {
    Rig r({.immediateQueueSize = 2});
    EXPECT_EQ(r.vendorOut(8, 0x13), Handshake::Ack);
    EXPECT_EQ(r.vendorOut(8, 0x11), Handshake::Ack);
    EXPECT_EQ(r.vendorOut(8, 0x41), Handshake::Stall);
    r.tick();
    r.tick();
    EXPECT_EQ(r.dev.counters().txChars, 2u);
}

} // namespace
} // namespace wqn::device::test
