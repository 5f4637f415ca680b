// The core test machine: bus, CONFIGMG, port registry, enumerator and the driver.
#include "tests/support/core_fixture.h"

#include <gtest/gtest.h>

#include <cstring>
#include <sstream>

#include "core/driver.h"
#include "engine/engine.h"
#include "host/configmg/config_manager.h"
#include "host/enumerator/enumerator.h"
#include "host/usb/bus.h"
#include "host/vcomm/port_registry.h"
#include "platform/image.h"

namespace wqn::testing {

CoreMachine::CoreMachine() : CoreMachine(Options{}) {}

CoreMachine::CoreMachine(Options options) : machine_(std::make_unique<Machine>())
{
    machine_->add<usb::Bus>();
    machine_->add<configmg::ConfigManager>();
    machine_->add<vcomm::PortRegistry>();
    machine_->add<enumerator::Enumerator>();
    if (options.loadDriver) {
        EXPECT_EQ(load(), STATUS_SUCCESS);
    }
}

CoreMachine::~CoreMachine()
{
    if (loaded_)
        unload();
}

usb::Bus& CoreMachine::bus() { return machine_->get<usb::Bus>(); }

NTSTATUS CoreMachine::load()
{
    NTSTATUS status = machine_->LoadDriver(WqnDriverImage);
    loaded_ = NT_SUCCESS(status);
    machine_->RunFor(10 * kernel::kMs);
    return status;
}

std::vector<kernel::Stop> CoreMachine::unload()
{
    if (loaded_) {
        loaded_ = false;
        machine_->Call([&] { machine_->get<enumerator::Enumerator>().Shutdown(); }, "shutdown");
        machine_->UnloadDriver();
    }
    return verifier().takeStops();
}

unsigned CoreMachine::plug(std::shared_ptr<usb::Function> function)
{
    auto port = bus().plug(std::move(function));
    if (!port) {
        ADD_FAILURE() << "the device did not enumerate";
        return 0;
    }
    machine_->RunFor(20 * kernel::kMs);
    return *port;
}

std::pair<std::shared_ptr<device::Converter>, unsigned> CoreMachine::plugConverter(device::ConverterOptions options)
{
    auto converter = std::make_shared<device::Converter>(std::move(options));
    unsigned port = plug(converter);
    return {converter, port};
}

void CoreMachine::unplug(unsigned port)
{
    bus().unplug(port);
    machine_->RunFor(20 * kernel::kMs);
}

pnp::DeviceNode* CoreMachine::node(unsigned port)
{
    PDEVICE_OBJECT pdo = bus().pdo(port);
    return pdo ? pnp().nodeOf(pdo) : nullptr;
}

PDEVICE_OBJECT CoreMachine::fdo(unsigned port)
{
    pnp::DeviceNode* n = node(port);
    return n ? n->fdo : nullptr;
}

DeviceExtension* CoreMachine::ext(unsigned port)
{
    PDEVICE_OBJECT d = fdo(port);
    return d ? NC_GetExtension(d) : nullptr;
}

ExtensionView CoreMachine::view(unsigned port)
{
    DeviceExtension* e = ext(port);
    return e ? View(*e) : ExtensionView{};
}

ExtensionView View(const DeviceExtension& ext)
{
    ExtensionView v;
    v.PhysicalDevice = ext.PhysicalDevice;
    v.LowerDevice = ext.LowerDevice;
    v.Started = ext.Started;
    v.ConfigDesc = ext.ConfigDesc;
    v.DeviceDesc = ext.DeviceDesc;
    v.InterfaceInfo = ext.InterfaceInfo;
    v.AttachedPort = ext.AttachedPort;
    v.InIrp = ext.InSlot.Irp;
    v.OutIrp = ext.OutSlot.Irp;
    v.IntIrp = ext.IntSlot.Irp;
    v.InUrb = ext.InSlot.Urb;
    v.OutUrb = ext.OutSlot.Urb;
    v.IntUrb = ext.IntSlot.Urb;
    v.ComNumber.assign(ext.ComNumber, strnlen(ext.ComNumber, sizeof ext.ComNumber));
    return v;
}

std::string CoreMachine::hardwareKey(unsigned port)
{
    pnp::DeviceNode* n = node(port);
    return n ? n->hardwareKey : std::string();
}

std::string CoreMachine::describe(const std::vector<kernel::Stop>& stops)
{
    std::ostringstream os;
    for (const auto& s : stops)
        os << kernel::StopKindName(s.kind) << " " << s.object << " at " << s.site << ": " << s.message << "\n";
    return os.str();
}

size_t DriverBlocks(kernel::Kernel& kernel, size_t size)
{
    size_t n = 0;
    for (const auto& [p, block] : kernel.poolBlocks())
        if (block.tag == NC_POOL_TAG && block.size == size)
            ++n;
    return n;
}

} // namespace wqn::testing
