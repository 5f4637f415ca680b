// The device-tree lookup on device trees built node by node.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "binding/tolvek.h"
#include "core/driver.h"
#include "host/configmg/config_manager.h"
#include "host/kernel/registry.h"
#include "host/machine.h"

namespace {

using wqn::configmg::ConfigManager;

constexpr const char* kConverterId = "USB\\VID_6A2F&PID_4410&REV_0100,USB\\VID_6A2F&PID_4410";
constexpr ULONG kFresh = DN_HARDWARE_ENUM | DN_NEED_TO_ENUM;

// Stands in for the sibling enumerator: records what it is loaded as.
struct RecordingVxd : wqn::configmg::DlVxd {
    std::vector<ULONG> loads;
    bool refuseDriver = false;
    CONFIGRET Load(DEVNODE, ULONG loadType) override
    {
        loads.push_back(loadType);
        return loadType == DLVXD_LOAD_DRIVER && refuseDriver ? CR_FAILURE : CR_SUCCESS;
    }
};

class Lookup : public ::testing::Test {
protected:
    Lookup() : cm(m.add<ConfigManager>(wqn::configmg::Options{.standardTree = false}))
    {
        cm.RegisterDlVxd("WQNENUM.VXD", &vxd);
    }
    ~Lookup() override { cm.UnregisterDlVxd(&vxd); }

    DEVNODE Node(DEVNODE parent, const char* cls, const char* hwid, ULONG status = kFresh,
                 std::optional<std::string> portNumber = std::nullopt)
    {
        DEVNODE n = cm.AddNode(parent, "TEST\\NODE\\" + std::to_string(++serial), cls, hwid, status);
        if (portNumber)
            cm.SetValue(n, "PortNumber", *portNumber);
        return n;
    }
    DEVNODE Converter(DEVNODE parent, std::optional<std::string> portNumber, ULONG status = kFresh)
    {
        return Node(parent, "USB", kConverterId, status, std::move(portNumber));
    }
    DEVNODE Root() const { return cm.Root(); }

    wqn::Machine m;
    ConfigManager& cm;
    RecordingVxd vxd;
    int serial = 0;
};

TEST_F(Lookup, PortNumberTextBecomesBcd)
{
    struct Case {
        std::optional<std::string> text;
        ULONG expected;
    };
    const Case cases[] = {
        {"7", 0x7},    {"12", 0x12},  {"123", 0x123}, {"0", 0x0},
        {"1234", 255},                // does not fit three digits
        {std::nullopt, 255},          // no number stored yet
        {"", 255},                    // an empty text carries no digits
        {"1A", 0x10 + ('A' & 0xCF)},  // every character is taken as c AND 0xCF
    };
    for (const Case& c : cases) {
        DEVNODE node = Converter(Root(), c.text);
        vxd.loads.clear();
        EXPECT_EQ(TOLVEK_Init_VxD(), c.expected) << (c.text ? "\"" + *c.text + "\"" : "absent");
        EXPECT_EQ(vxd.loads, (std::vector<ULONG>{DLVXD_LOAD_ENUMERATOR, DLVXD_LOAD_DRIVER}));
        cm.RemoveNode(node);
    }
}

TEST_F(Lookup, PortNumberThatIsNotTextMeansNoNumberKnown)
{
    DEVNODE node = Node(Root(), "USB", kConverterId);
    m.registry().setDword(cm.Node(node)->hardwareKey, "PortNumber", 7);
    EXPECT_EQ(TOLVEK_Init_VxD(), NC_PORT_NUMBER_UNKNOWN);
}

TEST_F(Lookup, NodesThatDoNotQualifyStillHaveTheirChildrenSearched)
{
    struct Case {
        const char* what;
        const char* cls;
        const char* hwid;
        ULONG status;
    };
    const Case cases[] = {
        {"other vendor digits", "USB", "USB\\VID_6A2E&PID_4410", kFresh},
        {"other product digits", "USB", "USB\\VID_6A2F&PID_4411", kFresh},
        {"class not USB", "Ports", kConverterId, kFresh},
        {"class in lower case", "usb", kConverterId, kFresh},
        {"configured before", "USB", kConverterId, kFresh | DN_NOT_FIRST_TIME},
        {"not due for enumeration", "USB", kConverterId, DN_HARDWARE_ENUM},
        {"no hardware ID", "USB", "", kFresh},
    };
    for (const Case& c : cases) {
        DEVNODE parent = Node(Root(), c.cls, c.hwid, c.status, "3");
        Converter(parent, "4");
        EXPECT_EQ(TOLVEK_Init_VxD(), 0x4u) << c.what;
        cm.RemoveNode(parent);
    }
}

TEST_F(Lookup, ClassIsComparedOnItsFirstThreeCharactersOnly)
{
    Node(Root(), "USBX", kConverterId, kFresh, "5");
    EXPECT_EQ(TOLVEK_Init_VxD(), 0x5u);
}

TEST_F(Lookup, StatusReadFailureSkipsTheNodeAndItsChildren)
{
    DEVNODE unreadable = Converter(Root(), "3");
    Converter(unreadable, "4");
    Converter(Root(), "6");
    cm.FailStatus(unreadable, true);
    EXPECT_EQ(TOLVEK_Init_VxD(), 0x6u);
}

TEST_F(Lookup, FirstQualifyingNodeInDepthFirstPreOrderWins)
{
    DEVNODE a = Node(Root(), "System", "ROOT\\A");
    DEVNODE a1 = Node(a, "System", "ROOT\\A1");
    Node(a1, "USB", "USB\\ROOT_HUB");
    DEVNODE b = Node(Root(), "USB", "USB\\VID_0000&PID_0000");
    Converter(b, "8");   // below b: before c in pre-order
    Converter(Root(), "9");
    EXPECT_EQ(TOLVEK_Init_VxD(), 0x8u);
}

TEST_F(Lookup, TwoQualifyingNodesGiveTheFirst)
{
    Converter(Root(), "3");
    Converter(Root(), "4");
    EXPECT_EQ(TOLVEK_Init_VxD(), 0x3u);
}

TEST_F(Lookup, OnePassWithoutMatchMeansNoNumberKnown)
{
    DEVNODE hub = Node(Root(), "USB", "USB\\ROOT_HUB");
    Node(hub, "USB", "USB\\VID_046D&PID_C00E");
    Converter(hub, "3", kFresh | DN_NOT_FIRST_TIME);
    EXPECT_EQ(TOLVEK_Init_VxD(), NC_PORT_NUMBER_UNKNOWN);
    EXPECT_TRUE(vxd.loads.empty());
}

TEST_F(Lookup, RootThatCannotBeLocatedMeansNoNumberKnown)
{
    Converter(Root(), "3");
    cm.FailLocate(true);
    EXPECT_EQ(TOLVEK_Init_VxD(), NC_PORT_NUMBER_UNKNOWN);
    EXPECT_TRUE(vxd.loads.empty());
}

TEST_F(Lookup, EnumeratorThatLoadsOnlyAsEnumeratorGivesZero)
{
    Converter(Root(), "7");
    vxd.refuseDriver = true;
    EXPECT_EQ(TOLVEK_Init_VxD(), 0u);
    EXPECT_EQ(vxd.loads, (std::vector<ULONG>{DLVXD_LOAD_ENUMERATOR, DLVXD_LOAD_DRIVER}));
}

TEST_F(Lookup, FailedEnumeratorLoadIsIgnored)
{
    Converter(Root(), "7");
    cm.FailLoad(DLVXD_LOAD_ENUMERATOR, true);
    EXPECT_EQ(TOLVEK_Init_VxD(), 0x7u);
}

TEST_F(Lookup, ShortHardwareIdIsNotMatchedAgainstAnEarlierLongerOne)
{
    // The first node leaves its whole hardware ID in the read buffer, then fails the status
    // test; the second one's ID ends before the product digits.
    Converter(Root(), "3", kFresh | DN_NOT_FIRST_TIME);
    Node(Root(), "USB", "USB\\VID_6A2F", kFresh, "4");
    EXPECT_EQ(TOLVEK_Init_VxD(), NC_PORT_NUMBER_UNKNOWN);
}

TEST(Tolvek, DescriptorBlockAndControlProcedure)
{
    EXPECT_EQ(std::string(TOLVEK_DDB.DDB_Name, 8), "TOLVEK  ");
    EXPECT_EQ(TOLVEK_DDB.DDB_SDK_Version, 0x045A);
    EXPECT_NE(TOLVEK_DDB.DDB_Req_Device_Number, UNDEFINED_DEVICE_ID);
    EXPECT_EQ(TOLVEK_DDB.DDB_Dev_Major_Version, 1);
    EXPECT_EQ(TOLVEK_DDB.DDB_Dev_Minor_Version, 0);
    EXPECT_EQ(TOLVEK_DDB.DDB_Init_Order, UNDEFINED_INIT_ORDER);
    EXPECT_EQ(TOLVEK_DDB.DDB_Size, 80u);
    EXPECT_EQ(TOLVEK_DDB.DDB_Service_Table_Size, 0u);
    ASSERT_EQ(TOLVEK_DDB.DDB_Control_Proc, &TOLVEK_Control);
    for (ULONG msg : {SYS_DYNAMIC_DEVICE_INIT, 0x1234u, PNP_NEW_DEVNODE}) {
        EXPECT_TRUE(TOLVEK_DDB.DDB_Control_Proc(msg));
        EXPECT_EQ(current_msg, msg & 0xFF);
    }
}

} // namespace
