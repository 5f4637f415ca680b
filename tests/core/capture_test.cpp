// A USB capture of a converter's plug, configuration and one vendor request, read back by
// tshark without a malformed-packet warning.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include <unistd.h>

#include "host/usb/bus.h"
#include "tests/support/core_fixture.h"
#include "tests/support/tshark.h"
#include "usb/vendor.h"
#include "vcomm/port_record.h"

namespace wqn::testing {
namespace {

TEST(CoreCapture, TsharkReadsPlugConfigureAndVendorRequest)
{
    if (!HaveTshark())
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
        const UCHAR lines = NC_MCR_DTR | NC_MCR_OUT2;
        EXPECT_EQ(rig.call([&] { return VendorWriteByte(record, NC_VENDOR_SET_MODEM_CONTROL, lines); }),
                  STATUS_SUCCESS);
        rig.bus().stopCapture();
        rig.unplug(port);
    }

    const auto [status, text] = RunTshark(path, "-V");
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
