// USB captures: the records of a plug, a vendor request and bulk and interrupt traffic,
// read back byte by byte and by tshark (skipped when tshark is not installed).
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <unistd.h>

#include "host/usb/host_controller.h"
#include "host/usb/usbpcap.h"
#include "platform/usb.h"
#include "tests/support/tshark.h"
#include "tests/usb/test_function.h"

namespace wqn::usb {
namespace {

namespace fs = std::filesystem;

class TempDir {
public:
    TempDir()
    {
        std::string t = (fs::temp_directory_path() / "wqn-usb-XXXXXX").string();
        path_ = mkdtemp(t.data());
    }
    ~TempDir() { fs::remove_all(path_); }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

std::vector<uint8_t> readFile(const fs::path& p)
{
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Plugs a device with the capture on, then one vendor request (device-to-host), one bulk
// OUT, one bulk IN and one interrupt IN transfer.
void captureSession(const fs::path& file)
{
    uint64_t now = 0;
    HostController hc({}, [&] { return now; });
    UsbPcapWriter writer(file);
    hc.setCapture(&writer);
    auto fn = test::TestFunction::serial();
    const uint8_t a = *hc.attach(1, fn);
    hc.openEndpoints(a, {{0x81, EndpointType::Interrupt, 8, 1}, {0x82, EndpointType::Bulk, 64, 0},
                         {0x03, EndpointType::Bulk, 64, 0}});
    std::vector<uint8_t> vendor(1), out{'h', 'e', 'l', 'l', 'o'}, in(64), status(2);
    auto submit = [&](EndpointType type, uint8_t ep, std::span<uint8_t> buf, uint16_t function, SetupPacket setup = {}) {
        auto t = std::make_unique<Transfer>();
        t->type = type;
        t->endpoint = ep;
        t->setup = setup;
        t->buffer = buf;
        t->urbFunction = function;
        hc.submit(a, std::move(t));
    };
    submit(EndpointType::Control, 0, vendor, URB_FUNCTION_VENDOR_DEVICE, SetupPacket{0xC0, 2, 0, 0, 1});
    submit(EndpointType::Bulk, 0x03, out, URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER);
    submit(EndpointType::Bulk, 0x82, in, URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER);
    submit(EndpointType::Interrupt, 0x81, status, URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER);
    fn->feed(0x82, {'w', 'o', 'r', 'l', 'd'});
    fn->feed(0x81, {0xB0, 0x00});
    for (int i = 0; i < 3; ++i) {
        now += 1'000'000;
        hc.runFrame(now);
    }
}

TEST(UsbCapture, RecordsHaveTheUsbPcapLayout)
{
    TempDir dir;
    const fs::path file = dir.path() / "session.pcap";
    captureSession(file);
    const std::vector<uint8_t> b = readFile(file);
    ASSERT_GE(b.size(), 24u);
    auto u16 = [&](size_t o) { return static_cast<unsigned>(b[o] | b[o + 1] << 8); };
    auto u32 = [&](size_t o) { return static_cast<uint32_t>(u16(o) | u16(o + 2) << 16); };
    EXPECT_EQ(u32(0), 0xA1B2C3D4u);
    EXPECT_EQ(u32(20), kLinkTypeUsbPcap);

    // Walk every record: its header length, and a data length that fits the record.
    size_t at = 24, records = 0, control = 0;
    while (at < b.size()) {
        ASSERT_LE(at + 16, b.size());
        const uint32_t length = u32(at + 8);
        const size_t p = at + 16;
        ASSERT_LE(p + length, b.size());
        const unsigned header = u16(p);
        const uint8_t transfer = b[p + 22];
        EXPECT_EQ(header, transfer == 2 ? 28u : 27u);
        EXPECT_EQ(header + u32(p + 23), length);
        control += transfer == 2;
        ++records;
        at = p + length;
    }
    // Enumeration (5 requests) and the vendor request: setup, then data and/or status.
    EXPECT_GE(control, 12u);
    EXPECT_EQ(records, control + 6);
}

TEST(UsbCapture, TsharkReadsItWithoutMalformedPackets)
{
    if (!testing::HaveTshark())
        GTEST_SKIP() << "tshark not installed";
    TempDir dir;
    const fs::path file = dir.path() / "session.pcap";
    captureSession(file);
    const std::string text = testing::RunTshark(file, "-V").text;
    EXPECT_EQ(text.find("Malformed"), std::string::npos) << text;
    EXPECT_NE(text.find("SET ADDRESS"), std::string::npos);
    EXPECT_NE(text.find("GET DESCRIPTOR"), std::string::npos);
    EXPECT_NE(text.find("Endpoint: 0x82"), std::string::npos);
    EXPECT_NE(text.find("Endpoint: 0x03"), std::string::npos);
    EXPECT_NE(text.find("Endpoint: 0x81"), std::string::npos);
    EXPECT_NE(text.find("URB_FUNCTION_VENDOR_DEVICE"), std::string::npos);
    EXPECT_NE(text.find("bRequest: 2"), std::string::npos);
    // The data moved: "hello" out, "world" in.
    const std::string hex = testing::RunTshark(file, "-x").text;
    EXPECT_NE(hex.find("68 65 6c 6c 6f"), std::string::npos) << hex;
    EXPECT_NE(hex.find("77 6f 72 6c 64"), std::string::npos) << hex;
}

} // namespace
} // namespace wqn::usb
