// The USBD configuration routines and the URB layouts the driver depends on.
#include <gtest/gtest.h>

#include <cstddef>
#include <vector>

#include "host/kernel/verifier.h"
#include "host/machine.h"
#include "platform/usb.h"
#include "tests/usb/test_function.h"

namespace wqn::usb {
namespace {

using test::EndpointSpec;
using test::InterfaceSpec;

PUSB_CONFIGURATION_DESCRIPTOR asConfig(std::vector<uint8_t>& d)
{
    return reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(d.data());
}

TEST(UsbLayout, UrbSizesMatchThePlatform)
{
#if UINTPTR_MAX == 0xFFFFFFFF
    EXPECT_EQ(GET_SELECT_CONFIGURATION_REQUEST_SIZE(1, 3), 100u);
#endif
    EXPECT_EQ(GET_USBD_INTERFACE_SIZE(3), offsetof(USBD_INTERFACE_INFORMATION, Pipes) + 3 * sizeof(USBD_PIPE_INFORMATION));
    EXPECT_EQ(sizeof(USB_DEVICE_DESCRIPTOR), 18u);
    EXPECT_EQ(sizeof(USB_ENDPOINT_DESCRIPTOR), 7u);
}

class UsbdTest : public ::testing::Test {
protected:
    ~UsbdTest() override { EXPECT_TRUE(machine.verifier().stops().empty()); }
    Machine machine;
};

TEST_F(UsbdTest, ParseFindsInterfacesByEveryCriterion)
{
    InterfaceSpec a{0, 0xFF, {{0x81, 3, 8}}};
    InterfaceSpec b{1, 0x0A, {{0x82, 2, 64}, {0x02, 2, 64}}};
    auto d = test::configurationDescriptor({a, b});
    auto* cfg = asConfig(d);
    auto* first = USBD_ParseConfigurationDescriptorEx(cfg, cfg, -1, -1, -1, -1, -1);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->bInterfaceNumber, 0);
    auto* byNumber = USBD_ParseConfigurationDescriptorEx(cfg, cfg, 1, -1, -1, -1, -1);
    ASSERT_NE(byNumber, nullptr);
    EXPECT_EQ(byNumber->bInterfaceClass, 0x0A);
    EXPECT_EQ(USBD_ParseConfigurationDescriptorEx(cfg, cfg, -1, -1, 0x0A, -1, -1), byNumber);
    // From a start position past the first interface.
    EXPECT_EQ(USBD_ParseConfigurationDescriptorEx(cfg, reinterpret_cast<UCHAR*>(first) + first->bLength, -1, -1, -1, -1, -1),
              byNumber);
    EXPECT_EQ(USBD_ParseConfigurationDescriptorEx(cfg, cfg, 2, -1, -1, -1, -1), nullptr);
    EXPECT_EQ(USBD_ParseConfigurationDescriptorEx(cfg, cfg, -1, 1, -1, -1, -1), nullptr);
}

TEST_F(UsbdTest, ParseStaysInsideWTotalLengthAndStopsOnBrokenDescriptors)
{
    auto d = test::configurationDescriptor({test::serialInterface()});
    auto* cfg = asConfig(d);
    // wTotalLength says the interface is not part of the configuration.
    cfg->wTotalLength = 9;
    EXPECT_EQ(USBD_ParseConfigurationDescriptorEx(cfg, cfg, -1, -1, -1, -1, -1), nullptr);
    // Cut in the middle of the interface descriptor.
    cfg->wTotalLength = 14;
    EXPECT_EQ(USBD_ParseConfigurationDescriptorEx(cfg, cfg, -1, -1, -1, -1, -1), nullptr);
    // A zero bLength before the interface ends the walk instead of looping.
    auto z = std::vector<uint8_t>{9, 2, 25, 0, 1, 1, 0, 0x80, 50, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(USBD_ParseConfigurationDescriptorEx(asConfig(z), z.data(), -1, -1, -1, -1, -1), nullptr);
}

TEST_F(UsbdTest, CreateBuildsTheSelectionForEachListedInterface)
{
    InterfaceSpec a = test::serialInterface(0);
    InterfaceSpec b{1, 0x0A, {{0x84, 2, 64}, {0x05, 2, 64}}};
    auto d = test::configurationDescriptor({a, b});
    auto* cfg = asConfig(d);
    struct Case {
        const char* name;
        std::vector<int> interfaces;
        ULONG size;
    } cases[] = {
        {"one interface", {0}, GET_SELECT_CONFIGURATION_REQUEST_SIZE(1, 3)},
        {"two interfaces", {0, 1}, GET_SELECT_CONFIGURATION_REQUEST_SIZE(2, 5)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<USBD_INTERFACE_LIST_ENTRY> list(c.interfaces.size() + 1);
        for (size_t i = 0; i < c.interfaces.size(); ++i)
            list[i].InterfaceDescriptor = USBD_ParseConfigurationDescriptorEx(cfg, cfg, c.interfaces[i], -1, -1, -1, -1);
        PURB urb = USBD_CreateConfigurationRequestEx(cfg, list.data());
        ASSERT_NE(urb, nullptr);
        EXPECT_EQ(urb->UrbHeader.Function, URB_FUNCTION_SELECT_CONFIGURATION);
        EXPECT_EQ(urb->UrbHeader.Length, c.size);
        EXPECT_EQ(urb->UrbSelectConfiguration.ConfigurationDescriptor, cfg);
        auto* expected = reinterpret_cast<UCHAR*>(&urb->UrbSelectConfiguration.Interface);
        for (size_t i = 0; i < c.interfaces.size(); ++i) {
            PUSBD_INTERFACE_INFORMATION info = list[i].Interface;
            EXPECT_EQ(reinterpret_cast<UCHAR*>(info), expected);
            const ULONG pipes = list[i].InterfaceDescriptor->bNumEndpoints;
            EXPECT_EQ(info->NumberOfPipes, pipes);
            EXPECT_EQ(info->Length, GET_USBD_INTERFACE_SIZE(pipes));
            EXPECT_EQ(info->InterfaceNumber, c.interfaces[i]);
            for (ULONG p = 0; p < pipes; ++p) {
                EXPECT_EQ(info->Pipes[p].MaximumTransferSize, USBD_DEFAULT_MAXIMUM_TRANSFER_SIZE);
                EXPECT_EQ(info->Pipes[p].PipeHandle, nullptr);
            }
            expected += info->Length;
        }
        EXPECT_EQ(expected, reinterpret_cast<UCHAR*>(urb) + c.size);
        ExFreePool(urb);
    }
}

TEST_F(UsbdTest, CreateRefusesForeignDescriptorsAndReportsPoolExhaustion)
{
    auto d = test::configurationDescriptor({test::serialInterface()});
    auto* cfg = asConfig(d);
    USBD_INTERFACE_LIST_ENTRY list[2] = {};
    // An interface descriptor that is not inside this configuration.
    USB_INTERFACE_DESCRIPTOR elsewhere{9, 4, 0, 0, 3, 0xFF, 0, 0, 0};
    list[0].InterfaceDescriptor = &elsewhere;
    EXPECT_EQ(USBD_CreateConfigurationRequestEx(cfg, list), nullptr);

    list[0].InterfaceDescriptor = USBD_ParseConfigurationDescriptorEx(cfg, cfg, -1, -1, -1, -1, -1);
    machine.verifier().failNth(1);
    EXPECT_EQ(USBD_CreateConfigurationRequestEx(cfg, list), nullptr);
    machine.verifier().stopFailing();
}

} // namespace
} // namespace wqn::usb
