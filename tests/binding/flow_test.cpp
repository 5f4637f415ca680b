// COM numbering and binding through the whole machine: PnP manager, bus, CONFIGMG, the
// sibling enumerator and the driver's exports.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <unistd.h>
#include <string>
#include <vector>

#include "binding/com_list.h"
#include "core/driver.h"
#include "engine/engine.h"
#include "engine/request.h"
#include "host/configmg/config_manager.h"
#include "host/enumerator/enumerator.h"
#include "host/kernel/registry.h"
#include "device/converter.h"
#include "host/usb/bus.h"
#include "host/vcomm/client.h"
#include "host/vcomm/port_registry.h"
#include "tests/support/core_fixture.h"
#include "platform/image.h"
#include "vcomm/port_record.h"

namespace {

// A field of a packed record, by value (the test macros bind references).
template <class T>
T Val(T value)
{
    return value;
}

using wqn::testing::CoreMachine;
namespace kernel = wqn::kernel;

// Opens COM3 on the converter at busPort, the bus ignoring every cancellation of its pipe
// requests, sets it up and closes it: the closed record still has requests with the bus.
OurPort* CloseWithRequestsHeld(CoreMachine& rig, const wqn::device::Converter& c, unsigned busPort)
{
    wqn::vcomm::Vcomm vcomm(rig.machine().get<wqn::vcomm::PortRegistry>());
    for (uint8_t ep : {c.statusEndpoint(), c.dataInEndpoint(), c.dataOutEndpoint()})
        rig.bus().addFault(busPort, wqn::usb::Fault::ignoreCancel(ep).times(100));
    auto p = rig.call([&] { return vcomm.OpenComm("COM3"); });
    EXPECT_NE(p, nullptr);
    if (!p)
        return nullptr;
    OurPort* record = rig.ext(busPort)->AttachedPort;
    EXPECT_TRUE(rig.call([&] { return p->SetupComm(1024, 0); }));
    rig.runFor(5 * kernel::kMs);
    EXPECT_TRUE(rig.call([&] { return p->CloseComm(); }));
    EXPECT_NE(rig.bus().pendingIrps(), 0u);
    p.reset();
    return record;
}

class Binding : public ::testing::Test {
protected:
    wqn::enumerator::Enumerator& en() { return rig.machine().get<wqn::enumerator::Enumerator>(); }
    wqn::configmg::ConfigManager& cm() { return rig.machine().get<wqn::configmg::ConfigManager>(); }
    wqn::vcomm::PortRegistry& ports() { return rig.machine().get<wqn::vcomm::PortRegistry>(); }
    DEVNODE node(unsigned busPort) { return cm().NodeOfPdo(rig.bus().pdo(busPort)); }
    std::string comName(unsigned busPort) { return en().NameOf(node(busPort)).value_or(""); }

    // The names of the COM name list, in list order.
    static std::vector<std::string> ListNames()
    {
        std::vector<std::string> names;
        for (UsbCom* e = pUsbCom ? pUsbCom->pNextCom : nullptr; e; e = e->pNextCom)
            names.emplace_back(e->szComName);
        return names;
    }
    static size_t PortCount()
    {
        size_t n = 0;
        for (OurPort* p = pOurPort; p; p = p->pNext)
            ++n;
        return n;
    }
    unsigned replug(std::shared_ptr<wqn::device::Converter> c, unsigned busPort)
    {
        auto p = rig.bus().plug(std::move(c), busPort);
        rig.runFor(20 * kernel::kMs);
        return p.value_or(0);
    }
    void ExpectCleanUnload()
    {
        auto stops = rig.unload();
        EXPECT_TRUE(stops.empty()) << CoreMachine::describe(stops);
        EXPECT_EQ(pUsbCom, nullptr);
        EXPECT_EQ(pOurPort, nullptr);
        EXPECT_EQ(gcDeviceCount, 0);
        EXPECT_EQ(gcCommCount, 0);
    }

    CoreMachine rig;
};

TEST_F(Binding, FirstTimeConverterWaitsThenIsNumberedCom3AndGetsItsPort)
{
    auto [c, port] = rig.plugConverter();
    ASSERT_EQ(en().History().size(), 1u);
    const auto& rec = en().History()[0];
    EXPECT_FALSE(rec.namedAtStart);
    EXPECT_TRUE(rec.setCommPort);
    EXPECT_TRUE(rec.portCreated);
    EXPECT_EQ(rec.portNumber, 0x3u);
    EXPECT_EQ(KDXUSB_GetComPortNumber(), 0u);  // no start has found a number
    EXPECT_EQ(comName(port), "COM3");
    EXPECT_EQ(cm().Value(node(port), "PortNumber"), "3");

    DeviceExtension* ext = rig.ext(port);
    EXPECT_STREQ(ext->ComNumber, "3");
    EXPECT_EQ(ListNames(), std::vector<std::string>{"COM3"});
    ASSERT_NE(Val(ext->AttachedPort), nullptr);
    EXPECT_EQ(Val(ext->AttachedPort->m_pDeviceObject), rig.fdo(port));
    EXPECT_STREQ(ext->AttachedPort->m_szName, "COM3");
    for (PipeSlot* s : {&ext->InSlot, &ext->OutSlot, &ext->IntSlot})
        EXPECT_NE(Val(s->Urb), nullptr);
    EXPECT_TRUE(ports().Contains("COM3"));
    EXPECT_EQ(gcDeviceCount, 0);
    ExpectCleanUnload();
}

TEST_F(Binding, ConverterPluggedInAgainIsNamedAtStartWithItsStoredNumber)
{
    auto [c, port] = rig.plugConverter();
    OurPort* record = rig.ext(port)->AttachedPort;
    rig.unplug(port);
    EXPECT_FALSE(ports().Contains("COM3"));
    EXPECT_EQ(Val(record->m_pDeviceObject), nullptr);  // the record stays, unbound

    ASSERT_EQ(replug(c, port), port);
    ASSERT_EQ(en().History().size(), 2u);
    EXPECT_TRUE(en().History()[1].namedAtStart);
    EXPECT_EQ(comName(port), "COM3");
    EXPECT_EQ(KDXUSB_GetComPortNumber(), 0x3u);
    EXPECT_STREQ(rig.ext(port)->ComNumber, "3");
    // The returning converter gets its old record back, the only one of that name.
    EXPECT_EQ(Val(rig.ext(port)->AttachedPort), record);
    EXPECT_EQ(Val(record->m_pDeviceObject), rig.fdo(port));
    EXPECT_EQ(PortCount(), 1u);

    // A stored three-digit number names it at start just the same.
    const std::string key = cm().Node(node(port))->hardwareKey;
    rig.unplug(port);
    rig.machine().registry().setString(key, "PortNumber", "123");
    ASSERT_EQ(replug(c, port), port);
    EXPECT_TRUE(en().History().back().namedAtStart);
    EXPECT_EQ(KDXUSB_GetComPortNumber(), 0x123u);
    EXPECT_STREQ(rig.ext(port)->ComNumber, "123");
    EXPECT_EQ(ListNames(), std::vector<std::string>{"COM123"});
    EXPECT_EQ(comName(port), "COM123");
    ExpectCleanUnload();
}

TEST_F(Binding, UnusableStoredNumbersAreRepairedAtTheStartThatFindsThem)
{
    // Each stored value gets the converter the lowest free number at once (COM3 here; COM1
    // and COM2 are the system board's), and the next start finds the repaired value.
    auto [c, port] = rig.plugConverter();
    const std::string key = cm().Node(node(port))->hardwareKey;
    wqn::vcomm::Vcomm vcomm(ports());
    struct Case {
        const char* what;
        kernel::RegistryValue value;
    } cases[] = {
        {"no terminating NUL", {1, {'3'}}},
        {"letters", {1, {'a', 'b', 'c', 0}}},
        {"a sign", {1, {'-', '3', 0}}},
        {"a trailing letter", {1, {'3', 'x', 0}}},
        {"COM0", {1, {'0', 0}}},
        {"the system board's COM1", {1, {'1', 0}}},
        {"empty", {1, {0}}},
        {"five digits", {1, {'1', '2', '3', '4', '5', 0}}},
        {"not text", {4, {3, 0, 0, 0}}},
        {"text after the NUL", {1, {'3', 0, '9', 0}}},
    };
    for (const auto& k : cases) {
        rig.unplug(port);
        rig.machine().registry().set(key, "PortNumber", k.value);
        ASSERT_EQ(replug(c, port), port) << k.what;
        EXPECT_EQ(comName(port), "COM3") << k.what;
        EXPECT_FALSE(en().History().back().repaired.empty()) << k.what;
        EXPECT_EQ(rig.machine().registry().get(key, "PortNumber")->data, (std::vector<uint8_t>{'3', 0})) << k.what;
        auto p = rig.call([&] { return vcomm.OpenComm("COM3"); });
        EXPECT_NE(p, nullptr) << k.what;
        if (p)
            rig.call([&] { p->CloseComm(); });
        // Repaired for good: the next start takes the number as stored.
        rig.unplug(port);
        ASSERT_EQ(replug(c, port), port);
        EXPECT_EQ(comName(port), "COM3");
        EXPECT_TRUE(en().History().back().repaired.empty()) << k.what;
    }
    // A usable number is kept as it is.
    rig.unplug(port);
    rig.machine().registry().setString(key, "PortNumber", "7");
    ASSERT_EQ(replug(c, port), port);
    EXPECT_EQ(comName(port), "COM7");
    EXPECT_TRUE(en().History().back().repaired.empty());
    ExpectCleanUnload();
}

TEST_F(Binding, TwoConvertersStoringOneNumberGetTwoPorts)
{
    // The first to start keeps the number; the second is given the lowest free one.
    auto [a, pa] = rig.plugConverter();
    auto [b, pb] = rig.plugConverter();
    const std::string keyA = cm().Node(node(pa))->hardwareKey, keyB = cm().Node(node(pb))->hardwareKey;
    rig.unplug(pa);
    rig.unplug(pb);
    rig.machine().registry().setString(keyA, "PortNumber", "5");
    rig.machine().registry().setString(keyB, "PortNumber", "5");
    ASSERT_EQ(replug(b, pb), pb);
    ASSERT_EQ(replug(a, pa), pa);
    EXPECT_EQ(comName(pb), "COM5");
    EXPECT_EQ(comName(pa), "COM3");
    EXPECT_NE(en().History().back().repaired.find("COM5 is taken"), std::string::npos) << en().History().back().repaired;
    EXPECT_EQ(rig.machine().registry().getString(keyA, "PortNumber"), "3");
    wqn::vcomm::Vcomm vcomm(ports());
    for (const char* name : {"COM3", "COM5"}) {
        auto p = rig.call([&] { return vcomm.OpenComm(name); });
        EXPECT_NE(p, nullptr) << name;
        if (p)
            rig.call([&] { p->CloseComm(); });
    }
    ExpectCleanUnload();
}

TEST_F(Binding, TwoFirstTimeConvertersAreNumberedInStartOrder)
{
    auto [a, pa] = rig.plugConverter();
    auto [b, pb] = rig.plugConverter();
    EXPECT_EQ(comName(pa), "COM3");
    EXPECT_EQ(comName(pb), "COM4");
    EXPECT_EQ(ListNames(), (std::vector<std::string>{"COM3", "COM4"}));
    ExpectCleanUnload();
}

TEST_F(Binding, QueueNumbersTheLongestWaitingAndStartsAgainWhenEmpty)
{
    en().SetPassive(true);
    const ULONG currentBefore = KDXUSB_GetComPortNumber();
    auto [a, pa] = rig.plugConverter();
    auto [b, pb] = rig.plugConverter();
    ASSERT_EQ(gcDeviceCount, 2);
    EXPECT_EQ(gpDeviceObject[0], rig.fdo(pa));
    EXPECT_EQ(gpDeviceObject[1], rig.fdo(pb));

    EXPECT_FALSE(rig.call([] { return KDXUSB_SetCommPort(0x12345); }));  // five digits: refused
    EXPECT_EQ(gcCommCount, 0);
    EXPECT_TRUE(rig.call([] { return KDXUSB_SetCommPort(0x5); }));
    EXPECT_STREQ(rig.ext(pa)->ComNumber, "5");
    EXPECT_EQ(gcCommCount, 1);
    EXPECT_EQ(gcDeviceCount, 2);
    EXPECT_TRUE(rig.call([] { return KDXUSB_SetCommPort(0x12); }));
    EXPECT_STREQ(rig.ext(pb)->ComNumber, "12");
    EXPECT_EQ(gcCommCount, 0);
    EXPECT_EQ(gcDeviceCount, 0);
    EXPECT_EQ(KDXUSB_GetComPortNumber(), currentBefore);
    EXPECT_FALSE(rig.call([] { return KDXUSB_SetCommPort(0x7); }));
    EXPECT_EQ(ListNames(), (std::vector<std::string>{"COM5", "COM12"}));

    auto [c, pc] = rig.plugConverter();
    EXPECT_EQ(gpDeviceObject[0], rig.fdo(pc));
    EXPECT_EQ(gcDeviceCount, 1);
    EXPECT_TRUE(rig.call([] { return KDXUSB_SetCommPort(0x6); }));
    EXPECT_EQ(ListNames(), (std::vector<std::string>{"COM5", "COM12", "COM6"}));

    // Deleting the middle entry keeps the others reachable.
    rig.unplug(pb);
    EXPECT_EQ(ListNames(), (std::vector<std::string>{"COM5", "COM6"}));
    for (auto [name, busPort] : {std::pair{"COM5", pa}, std::pair{"COM6", pc}}) {
        auto* port = rig.call([n = name] { return KDXUSB_CreatePort(const_cast<PCHAR>(n), 1, 2, 3); });
        ASSERT_NE(port, nullptr) << name;
        EXPECT_EQ(Val(port->m_pDeviceObject), rig.fdo(busPort));
        EXPECT_EQ(Val(rig.ext(busPort)->AttachedPort), port);
        EXPECT_EQ(Val(port->m_dwParam2), 2u);
    }
    // No converter carries COM12 any more: creation fails and the list stays as it was.
    OurPort* head = pOurPort;
    EXPECT_EQ(rig.call([] { return KDXUSB_CreatePort(const_cast<PCHAR>("COM12"), 0, 0, 0); }), nullptr);
    EXPECT_EQ(pOurPort, head);
    EXPECT_EQ(PortCount(), 2u);
    ExpectCleanUnload();
}

TEST_F(Binding, TwoEntriesWithTheSameNameBindTheFirstAdded)
{
    en().SetPassive(true);
    auto [a, pa] = rig.plugConverter();
    auto [b, pb] = rig.plugConverter();
    rig.call([] {
        KDXUSB_SetCommPort(0x5);
        KDXUSB_SetCommPort(0x5);
    });
    EXPECT_EQ(ListNames(), (std::vector<std::string>{"COM5", "COM5"}));
    auto* port = rig.call([] { return KDXUSB_CreatePort(const_cast<PCHAR>("COM5"), 0, 0, 0); });
    ASSERT_NE(port, nullptr);
    EXPECT_EQ(Val(port->m_pDeviceObject), rig.fdo(pa));
    // Removing the first converter leaves the second reachable under the name.
    rig.unplug(pa);
    EXPECT_EQ(Val(port->m_pDeviceObject), nullptr);
    EXPECT_EQ(ListNames(), std::vector<std::string>{"COM5"});
    auto* again = rig.call([] { return KDXUSB_CreatePort(const_cast<PCHAR>("COM5"), 0, 0, 0); });
    EXPECT_EQ(again, port);
    EXPECT_EQ(Val(port->m_pDeviceObject), rig.fdo(pb));
    ExpectCleanUnload();
}

TEST_F(Binding, StopWhileBoundCutsTheLinkAndAStartBindsAgain)
{
    auto [c, port] = rig.plugConverter();
    DeviceExtension* ext = rig.ext(port);
    OurPort* record = ext->AttachedPort;
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(rig.pnp().stop(*rig.node(port)), STATUS_SUCCESS);
    EXPECT_EQ(Val(record->m_pDeviceObject), nullptr);
    EXPECT_TRUE(ListNames().empty());
    for (PipeSlot* s : {&ext->InSlot, &ext->OutSlot, &ext->IntSlot})
        EXPECT_EQ(Val(s->Urb), nullptr);
    EXPECT_FALSE(ports().Contains("COM3"));

    // The node has been configured before: the lookup passes it by, the converter waits and
    // the enumerator numbers it again with its stored number.
    EXPECT_EQ(rig.pnp().start(*rig.node(port)), STATUS_SUCCESS);
    ASSERT_EQ(en().History().size(), 2u);
    EXPECT_FALSE(en().History()[1].namedAtStart);
    EXPECT_EQ(comName(port), "COM3");
    EXPECT_EQ(Val(ext->AttachedPort), record);
    EXPECT_EQ(Val(record->m_pDeviceObject), rig.fdo(port));
    ExpectCleanUnload();
}

TEST_F(Binding, RemovedWaitingConverterLeavesTheQueue)
{
    en().SetPassive(true);
    auto [a, pa] = rig.plugConverter();
    auto [b, pb] = rig.plugConverter();
    ASSERT_EQ(gcDeviceCount, 2);
    rig.unplug(pa);
    EXPECT_EQ(gcDeviceCount, 1);
    EXPECT_EQ(gpDeviceObject[0], rig.fdo(pb));
    rig.unplug(pb);
    EXPECT_EQ(gcDeviceCount, 0);
    EXPECT_FALSE(rig.call([] { return KDXUSB_SetCommPort(0x3); }));
    EXPECT_TRUE(ListNames().empty());
    ExpectCleanUnload();
}

TEST_F(Binding, StoppedWaitingConverterLeavesTheQueue)
{
    en().SetPassive(true);
    auto [a, pa] = rig.plugConverter();
    ASSERT_EQ(gcDeviceCount, 1);
    EXPECT_EQ(rig.pnp().stop(*rig.node(pa)), STATUS_SUCCESS);
    EXPECT_EQ(gcDeviceCount, 0);
    EXPECT_FALSE(rig.call([] { return KDXUSB_SetCommPort(0x3); }));
    ExpectCleanUnload();
}

TEST_F(Binding, CreatePortWithoutConverterAndDeleteAllOnEmptyList)
{
    EXPECT_EQ(rig.call([] { return KDXUSB_CreatePort(const_cast<PCHAR>("COM9"), 0, 0, 0); }), nullptr);
    EXPECT_EQ(pOurPort, nullptr);
    HaveTimer = HaveWrite = 1;  // marked armed: an empty list still has its timers stopped
    rig.call([] { KDXUSB_DeleteAll(); });
    EXPECT_EQ(pOurPort, nullptr);
    EXPECT_EQ(HaveTimer, 0);
    EXPECT_EQ(HaveWrite, 0);
    ExpectCleanUnload();
}

TEST_F(Binding, LongPortNamesAreComparedWithinTheirEightBytes)
{
    auto [c, port] = rig.plugConverter();
    for (const char* name : {"COM3XXXX", "COM3XXXXYYYY", "COM33"}) {
        EXPECT_EQ(rig.call([name] { return KDXUSB_CreatePort(const_cast<PCHAR>(name), 0, 0, 0); }), nullptr)
            << name;
    }
    EXPECT_EQ(PortCount(), 1u);
    ExpectCleanUnload();
}

TEST_F(Binding, EnumeratorLoadedOnlyAsEnumeratorNamesTheConverterCom0WithoutPort)
{
    cm().FailLoad(DLVXD_LOAD_DRIVER, true);
    auto [c, port] = rig.plugConverter();
    EXPECT_STREQ(rig.ext(port)->ComNumber, "0");
    EXPECT_EQ(ListNames(), std::vector<std::string>{"COM0"});
    EXPECT_EQ(Val(rig.ext(port)->AttachedPort), nullptr);
    EXPECT_FALSE(en().NameOf(node(port)));
    ULONG status = 0, problem = 0;
    ASSERT_EQ(cm().GetStatus(&status, &problem, node(port)), CR_SUCCESS);
    EXPECT_TRUE(status & DN_ENUM_LOADED);
    EXPECT_FALSE(status & DN_DRIVER_LOADED);
    ExpectCleanUnload();
}

TEST_F(Binding, NodeFlagsFollowTheNodesLife)
{
    auto [c, port] = rig.plugConverter();
    ULONG status = 0, problem = 0;
    ASSERT_EQ(cm().GetStatus(&status, &problem, node(port)), CR_SUCCESS);
    EXPECT_TRUE(status & DN_STARTED);
    EXPECT_TRUE(status & DN_NOT_FIRST_TIME);
    EXPECT_FALSE(status & DN_NEED_TO_ENUM);
    EXPECT_TRUE(status & (DN_ENUM_LOADED | DN_DRIVER_LOADED));
    EXPECT_EQ(cm().Value(node(port), "Class"), "USB");
    EXPECT_EQ(cm().Value(node(port), "HardwareID")->substr(0, 21), "USB\\VID_6A2F&PID_4410");
    rig.unplug(port);
    EXPECT_EQ(node(port), 0u);
    ExpectCleanUnload();
}

// An application keeps the port open while its converter is away: its calls fail cleanly,
// the name is not offered, and the converter that comes back brings the same port back.
TEST_F(Binding, PortHeldOpenAcrossDepartureAndReturn)
{
    wqn::vcomm::Vcomm vcomm(ports());
    auto [c, port] = rig.plugConverter();
    auto held = rig.call([&] { return vcomm.OpenComm("COM3"); });
    ASSERT_NE(held, nullptr);
    EXPECT_TRUE(rig.call([&] { return held->SetupComm(1024, 0); }));
    rig.runFor(50 * kernel::kMs);

    rig.unplug(port);
    int32_t error = 0;
    EXPECT_EQ(rig.call([&] { return vcomm.OpenComm("COM3", &error); }), nullptr);
    EXPECT_EQ(error, IE_HARDWARE);
    uint8_t bytes[4] = {1, 2, 3, 4};
    uint32_t moved = 0;
    rig.call([&] {
        held->WriteComm(bytes, moved);
        held->ReadComm(bytes, moved);
    });
    EXPECT_FALSE(rig.call([&] { return held->CloseComm(); }));

    ASSERT_EQ(replug(c, port), port);
    EXPECT_EQ(comName(port), "COM3");
    EXPECT_TRUE(rig.call([&] { return held->CloseComm(); }));
    auto again = rig.call([&] { return vcomm.OpenComm("COM3"); });
    ASSERT_NE(again, nullptr);
    EXPECT_TRUE(rig.call([&] { return again->CloseComm(); }));
    held.reset();
    again.reset();
    ExpectCleanUnload();
}

// A port closed before its converter goes has lost the back-link; it still loses its
// device link when the converter goes.
TEST_F(Binding, PortClosedBeforeDepartureCannotReachTheDepartedConverter)
{
    wqn::vcomm::Vcomm vcomm(ports());
    auto [c, port] = rig.plugConverter();
    OurPort* record = rig.ext(port)->AttachedPort;
    auto p = rig.call([&] { return vcomm.OpenComm("COM3"); });
    ASSERT_NE(p, nullptr);
    EXPECT_TRUE(rig.call([&] { return p->CloseComm(); }));
    EXPECT_EQ(Val(rig.ext(port)->AttachedPort), nullptr);
    EXPECT_EQ(Val(record->m_pDeviceObject), rig.fdo(port));
    rig.unplug(port);
    EXPECT_EQ(Val(record->m_pDeviceObject), nullptr);
    p.reset();
    ExpectCleanUnload();
}

// A full queue refuses a further waiting converter: it is configured but never named.
TEST_F(Binding, WaitingConverterBeyondTheQueuesRoomIsRefused)
{
    en().SetPassive(true);
    auto [a, pa] = rig.plugConverter();
    ASSERT_EQ(gcDeviceCount, 1);
    for (ULONG i = 1; i < NC_MAX_WAITING_DEVICES; ++i)
        gpDeviceObject[i] = rig.fdo(pa);
    gcDeviceCount = NC_MAX_WAITING_DEVICES;
    auto [b, pb] = rig.plugConverter();
    EXPECT_EQ(gcDeviceCount, NC_MAX_WAITING_DEVICES);
    for (ULONG i = 0; i < NC_MAX_WAITING_DEVICES; ++i)
        EXPECT_NE(gpDeviceObject[i], rig.fdo(pb));
    gcDeviceCount = 1;
    EXPECT_TRUE(rig.call([] { return KDXUSB_SetCommPort(0x3); }));
    EXPECT_FALSE(rig.call([] { return KDXUSB_SetCommPort(0x4); }));
    EXPECT_EQ(ListNames(), std::vector<std::string>{"COM3"});
    ExpectCleanUnload();
}

// A stop while the port's three chains run and the bus ignores their cancellation: no URB
// is released under a request the bus still holds; the late completions release them all.
TEST_F(Binding, StopWithRequestsTheBusWillNotCancel)
{
    wqn::vcomm::Vcomm vcomm(ports());
    auto [c, port] = rig.plugConverter();
    for (uint8_t ep : {c->statusEndpoint(), c->dataInEndpoint(), c->dataOutEndpoint()})
        rig.bus().addFault(port, wqn::usb::Fault::ignoreCancel(ep).times(100));
    auto held = rig.call([&] { return vcomm.OpenComm("COM3"); });
    ASSERT_NE(held, nullptr);
    EXPECT_TRUE(rig.call([&] { return held->SetupComm(1024, 0); }));
    rig.runFor(5 * kernel::kMs);

    DeviceExtension* ext = rig.ext(port);
    std::vector<PURB> carried;
    for (PipeSlot* s : {&ext->InSlot, &ext->OutSlot, &ext->IntSlot})
        if (s->Irp && NC_RequestWithLowerDriver(s->Irp))
            carried.push_back(Val(s->Urb));
    EXPECT_FALSE(carried.empty());
    EXPECT_EQ(rig.pnp().stop(*rig.node(port)), STATUS_SUCCESS);
    // What the bus still holds keeps its URB; the slots hold nothing that could dangle.
    for (PipeSlot* s : {&ext->InSlot, &ext->OutSlot, &ext->IntSlot}) {
        EXPECT_EQ(Val(s->Urb), nullptr);
        EXPECT_TRUE(!Val(s->Irp) || !NC_RequestWithLowerDriver(s->Irp));
    }

    rig.bus().releaseHeld(port);
    rig.runFor(5 * kernel::kMs);
    for (PURB urb : carried)
        EXPECT_FALSE(rig.kernel().isPoolBlock(urb)) << "a URB outlived its request";
    EXPECT_EQ(rig.bus().pendingIrps(), 0u);
    EXPECT_FALSE(rig.call([&] { return held->CloseComm(); }));  // bound to no converter
    held.reset();
    rig.unplug(port);
    ExpectCleanUnload();
}

// KDXUSB_DeleteAll meets a closed record that requests still carry, the bus ignoring their
// cancellation. The record leaves the list but stays until the last of those requests comes
// back, whose completion releases it; the converter's slots keep nothing of it.
TEST_F(Binding, RecordWithRequestsOutGoesWithTheLastOfThem)
{
    auto [c, port] = rig.plugConverter();
    OurPort* record = CloseWithRequestsHeld(rig, *c, port);
    ASSERT_NE(record, nullptr);

    rig.call([] { KDXUSB_DeleteAll(); });
    EXPECT_EQ(pOurPort, nullptr);
    ASSERT_TRUE(rig.kernel().isPoolBlock(record));
    EXPECT_EQ(Val(record->m_pDeviceObject), nullptr);
    DeviceExtension* ext = rig.ext(port);
    EXPECT_EQ(Val(ext->AttachedPort), nullptr);
    for (PipeSlot* s : {&ext->InSlot, &ext->OutSlot, &ext->IntSlot})
        EXPECT_TRUE(!Val(s->Irp) || !NC_RequestWithLowerDriver(s->Irp));

    rig.bus().releaseHeld(port);
    rig.runFor(5 * kernel::kMs);
    EXPECT_FALSE(rig.kernel().isPoolBlock(record));
    EXPECT_EQ(rig.bus().pendingIrps(), 0u);
    ExpectCleanUnload();
}

// A converter goes while KDXUSB_DeleteAll waits for the requests of an earlier record: the
// record of that converter, closed and still to be released, loses its device link too, and
// its release reaches nothing of the converter that went.
TEST_F(Binding, ConverterRemovedWhileDeleteAllWaits)
{
    auto [a, pa] = rig.plugConverter();
    auto [b, pb] = rig.plugConverter();
    ASSERT_EQ(comName(pb), "COM4");
    OurPort* waiting = CloseWithRequestsHeld(rig, *a, pa);
    ASSERT_NE(waiting, nullptr);
    {
        // Opened and closed: the record of COM4 has lost the back-link and names its converter.
        wqn::vcomm::Vcomm vcomm(ports());
        auto p = rig.call([&] { return vcomm.OpenComm("COM4"); });
        ASSERT_NE(p, nullptr);
        EXPECT_TRUE(rig.call([&] { return p->CloseComm(); }));
    }
    ASSERT_EQ(PortCount(), 2u);
    ASSERT_EQ(pOurPort, waiting);
    OurPort* later = pOurPort->pNext;
    ASSERT_EQ(Val(later->m_pDeviceObject), rig.fdo(pb));

    rig.machine().scheduler().after(100 * kernel::kMs, [&, pb = pb] { rig.bus().unplug(pb); });
    const kernel::Nanos start = rig.machine().scheduler().now();
    rig.call([] { KDXUSB_DeleteAll(); });
    EXPECT_GE(rig.machine().scheduler().now() - start, 500 * kernel::kMs) << "DeleteAll did not wait";
    EXPECT_EQ(rig.node(pb), nullptr);
    EXPECT_FALSE(rig.kernel().isPoolBlock(later));
    EXPECT_EQ(pOurPort, nullptr);

    rig.bus().releaseHeld(pa);
    rig.runFor(5 * kernel::kMs);
    EXPECT_FALSE(rig.kernel().isPoolBlock(waiting));
    ExpectCleanUnload();
}

// Converters plugged in before the driver loads are started, and numbered, in plug order.
TEST(BindingLateDriver, ConvertersPresentAtLoadAreNumberedInStartOrder)
{
    CoreMachine rig(CoreMachine::Options{.loadDriver = false});
    auto [a, pa] = rig.plugConverter();
    auto [b, pb] = rig.plugConverter();
    ASSERT_EQ(rig.load(), STATUS_SUCCESS);
    auto& en = rig.machine().get<wqn::enumerator::Enumerator>();
    auto& cm = rig.machine().get<wqn::configmg::ConfigManager>();
    EXPECT_EQ(en.NameOf(cm.NodeOfPdo(rig.bus().pdo(pa))), "COM3");
    EXPECT_EQ(en.NameOf(cm.NodeOfPdo(rig.bus().pdo(pb))), "COM4");
    auto stops = rig.unload();
    EXPECT_TRUE(stops.empty()) << CoreMachine::describe(stops);
}

// Numbers survive a restart of the machine with its registry: the converter in the same
// hub port gets its COM name back, one in another port does not take it.
TEST(BindingRestart, StoredNumbersComeBackAfterARestart)
{
    const auto file = std::filesystem::temp_directory_path() / ("wqn-binding-" + std::to_string(::getpid()) + ".json");
    std::filesystem::remove(file);
    auto boot = [&](const std::vector<unsigned>& busPorts) {
        wqn::Machine m(wqn::MachineOptions{.registryFile = file});
        m.add<wqn::usb::Bus>();
        auto& cm = m.add<wqn::configmg::ConfigManager>();
        m.add<wqn::vcomm::PortRegistry>();
        auto& en = m.add<wqn::enumerator::Enumerator>();
        EXPECT_EQ(m.LoadDriver(WqnDriverImage), STATUS_SUCCESS);
        std::vector<std::string> names;
        for (unsigned p : busPorts) {
            m.get<wqn::usb::Bus>().plug(std::make_shared<wqn::device::Converter>(), p);
            m.RunFor(20 * kernel::kMs);
            names.push_back(en.NameOf(cm.NodeOfPdo(m.get<wqn::usb::Bus>().pdo(p))).value_or(""));
        }
        m.Call([&] { en.Shutdown(); });
        m.UnloadDriver();
        auto stops = m.verifier().takeStops();
        EXPECT_TRUE(stops.empty()) << CoreMachine::describe(stops);
        return names;
    };
    EXPECT_EQ(boot({2}), std::vector<std::string>{"COM3"});
    EXPECT_EQ(boot({1, 2}), (std::vector<std::string>{"COM4", "COM3"}));
    std::filesystem::remove(file);
}

// Pool exhaustion at each allocation of naming and port creation: a clean refusal, nothing
// leaked, nothing misused.
TEST(BindingAllocation, FailureAtEachSiteOfNamingAndCreation)
{
    for (uint64_t n = 1;; ++n) {
        CoreMachine rig;
        rig.machine().get<wqn::enumerator::Enumerator>().SetPassive(true);
        auto [c, port] = rig.plugConverter();
        ASSERT_EQ(gcDeviceCount, 1);
        rig.verifier().failNth(n);
        const uint64_t before = rig.verifier().injectedFailures();
        OurPort* created = rig.call([] {
            if (!KDXUSB_SetCommPort(0x3))
                return static_cast<OurPort*>(nullptr);
            return KDXUSB_CreatePort(const_cast<PCHAR>("COM3"), 0, 0, 0);
        });
        rig.verifier().stopFailing();
        const bool injected = rig.verifier().injectedFailures() != before;
        if (injected) {
            EXPECT_EQ(created, nullptr) << "allocation " << n;
        }
        auto stops = rig.unload();
        EXPECT_TRUE(stops.empty()) << "allocation " << n << ":\n" << CoreMachine::describe(stops);
        EXPECT_EQ(pUsbCom, nullptr);
        EXPECT_EQ(pOurPort, nullptr);
        if (!injected) {
            EXPECT_NE(created, nullptr);
            EXPECT_GE(n, 7u);  // anchor, entry, three URBs, record, staging buffer
            break;
        }
    }
}

} // namespace
