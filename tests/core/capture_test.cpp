// A USB capture of a converter's plug, configuration and one vendor request, read back by
// tshark without a malformed-packet warning.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include <unistd.h>

#include "host/usb/bus.h"
#include "tests/support/core_fixture.h"
#include "usb/vendor.h"
#include "vcomm/port_record.h"

namespace wqn::testing {
namespace {

std::string RunCommand(const std::string& command, int& status)
{
    std::string out;
    FILE* p = popen(command.c_str(), "r");
    if (!p) {
        status = -1;
        return out;
    }
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    status = pclose(p);
    return out;
}

TEST(CoreCapture, TsharkReadsPlugConfigureAndVendorRequest)
{
    int status = 0;
    RunCommand("command -v tshark >/dev/null 2>&1", status);
    if (status != 0)
        GTEST_SKIP() << "tshark is not installed";

    auto path = std::filesystem::temp_directory_path() /
                ("wqn_core_capture_" + std::to_string(::getpid()) + ".pcap");
    {
        CoreMachine rig;
        rig.bus().startCapture(path);
        auto [converter, port] = rig.plugConverter();
        ASSERT_NE(port, 0u);
        OurPort* record = rig.ext(port)->AttachedPort;
        ASSERT_NE(record, nullptr);
        EXPECT_EQ(rig.call([&] { return VendorWriteByte(record, VENDOR_SET_MODEM_CONTROL, MCR_DTR | MCR_OUT2); }),
                  STATUS_SUCCESS);
        rig.bus().stopCapture();
        rig.unplug(port);
    }

    std::string text = RunCommand("tshark -r '" + path.string() + "' -V 2>&1", status);
    std::filesystem::remove(path);
    EXPECT_EQ(status, 0) << text;
    EXPECT_EQ(text.find("Malformed"), std::string::npos) << text;
    EXPECT_EQ(text.find("xpert"), std::string::npos) << text;
    // The vendor request is there with its setup packet.
    EXPECT_NE(text.find("URB_FUNCTION_VENDOR_DEVICE"), std::string::npos);
    EXPECT_NE(text.find("URB_FUNCTION_SELECT_CONFIGURATION"), std::string::npos);
    EXPECT_NE(text.find("bRequest: 10"), std::string::npos);
}

} // namespace
} // namespace wqn::testing
