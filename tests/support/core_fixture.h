// A machine for the driver core's tests: kernel, USB bus, CONFIGMG, VCOMM's port registry,
// the sibling enumerator and the driver, with converters plugged in through the bus and
// reached the way the PnP manager sees them (node, functional device object, extension).
//
//   CoreMachine rig;
//   auto [converter, port] = rig.plugConverter();
//   DeviceExtension* ext = rig.ext(port);
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "device/converter.h"
#include "host/kernel/kernel.h"
#include "host/kernel/verifier.h"
#include "host/machine.h"
#include "host/pnp/pnp_manager.h"
#include "host/usb/function.h"
#include "records/device_extension.h"

namespace wqn::usb {
class Bus;
}

namespace wqn::testing {

// A copy of a DeviceExtension's fields with their natural alignment: the record is
// byte-packed, and test assertions bind references to what they compare.
struct ExtensionView {
    PDEVICE_OBJECT PhysicalDevice = nullptr;
    PDEVICE_OBJECT LowerDevice = nullptr;
    UCHAR Started = 0;
    PUSB_CONFIGURATION_DESCRIPTOR ConfigDesc = nullptr;
    PUSB_DEVICE_DESCRIPTOR DeviceDesc = nullptr;
    PUSBD_INTERFACE_INFORMATION InterfaceInfo = nullptr;
    OurPort* AttachedPort = nullptr;
    PIRP InIrp = nullptr, OutIrp = nullptr, IntIrp = nullptr;
    PURB InUrb = nullptr, OutUrb = nullptr, IntUrb = nullptr;
    std::string ComNumber;
};
ExtensionView View(const DeviceExtension& ext);

class CoreMachine {
public:
    struct Options {
        bool loadDriver = true;  // false: load() later (devices plugged before are started then)
    };
    CoreMachine();
    explicit CoreMachine(Options options);
    // Shuts the enumerator down and unloads the driver if still loaded.
    ~CoreMachine();
    CoreMachine(const CoreMachine&) = delete;
    CoreMachine& operator=(const CoreMachine&) = delete;

    Machine& machine() { return *machine_; }
    usb::Bus& bus();
    kernel::Kernel& kernel() { return machine_->kernel(); }
    kernel::Verifier& verifier() { return machine_->verifier(); }
    kernel::Registry& registry() { return machine_->registry(); }
    pnp::PnpManager& pnp() { return machine_->pnp(); }

    NTSTATUS load();
    // Shuts the enumerator down, unloads the driver and returns the verifier's stops
    // (leaks included), clearing them.
    std::vector<kernel::Stop> unload();

    // Plugs a device and lets the machine handle its start; returns the bus port, 0 if it did
    // not enumerate.
    unsigned plug(std::shared_ptr<usb::Function> function);
    std::pair<std::shared_ptr<device::Converter>, unsigned> plugConverter(device::ConverterOptions options = {});
    // Unplugs and lets the removal run.
    void unplug(unsigned port);

    pnp::DeviceNode* node(unsigned port);
    PDEVICE_OBJECT fdo(unsigned port);
    DeviceExtension* ext(unsigned port);
    // The converter's extension as it is now; a default view when it has none.
    ExtensionView view(unsigned port);
    // The device's hardware registry key (for "MultiportDevice").
    std::string hardwareKey(unsigned port);

    // Runs fn in a kernel thread at PASSIVE_LEVEL.
    template <class F>
    auto call(F&& fn)
    {
        return machine_->Call(std::forward<F>(fn), "test");
    }
    void runFor(kernel::Nanos d) { machine_->RunFor(d); }

    // Names of the verifier's stops, for failure messages.
    static std::string describe(const std::vector<kernel::Stop>& stops);

private:
    std::unique_ptr<Machine> machine_;
    bool loaded_ = false;
};

// Pool blocks of the driver's tag now allocated with the given size.
size_t DriverBlocks(kernel::Kernel& kernel, size_t size);

} // namespace wqn::testing
