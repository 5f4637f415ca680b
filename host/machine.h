// The emulated Windows 98 machine: the composition root that owns the processor
// (Scheduler), the kernel (pool and verifier, objects, I/O manager, registry, debugger
// output), the Plug and Play manager and, as components, the subsystems built on them.
//
// One Machine exists at a time in a process: the driver's kernel calls reach it through
// the kernel's current instance. A Machine without a bus or VCOMM is complete for kernel
// tests.
//
// Components. The other subsystems attach themselves as components, constructed with the
// Machine and destroyed (in reverse order of attachment) before the kernel is checked and
// torn down:
//   - the USB bus, host controller and root hub (host/usb/)        machine.add<usb::Bus>(...)
//   - CONFIGMG's device tree (host/configmg/)        machine.add<configmg::ConfigManager>()
//   - VCOMM's port registry (host/vcomm/port_registry.h)  machine.add<vcomm::PortRegistry>()
//   - the sibling enumerator (host/enumerator/), after those two
//                                                    machine.add<enumerator::Enumerator>()
//     (call Enumerator::Shutdown in a kernel thread before UnloadDriver)
//   - VCOMM's client side (host/vcomm/client.h)
// A component type T is constructed as T(Machine&, args...) and found again with get<T>().
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <typeindex>
#include <utility>
#include <vector>

#include "host/kernel/scheduler.h"
#include "platform/image.h"
#include "platform/wdm.h"

namespace wqn {

namespace kernel {
class Kernel;
class Registry;
class DebugOutput;
class Verifier;
}  // namespace kernel
namespace pnp {
class PnpManager;
}

struct MachineOptions {
    kernel::ClockMode clock = kernel::ClockMode::Virtual;
    // Verifier stops are recorded (tests read and clear them) instead of aborting.
    bool recordStops = true;
    // When set, the registry is loaded from this file at boot (if it exists) and saved to
    // it at shutdown.
    std::filesystem::path registryFile;
    // Echo debugger output to stderr.
    bool echoDebugOutput = false;
    // Keep debugger output for DebugOutput::text() (off: only echoed and passed on).
    bool keepDebugOutput = true;
    // An explored schedule (virtual time): see kernel::Exploration.
    std::optional<kernel::Exploration> explore = std::nullopt;
};

class Machine {
public:
    explicit Machine(MachineOptions options = {});
    // Unloads the driver if loaded, ends kernel threads, destroys the components, reports
    // IRPs and pool still allocated (verifier stops) and saves the registry. The verifier's
    // stops can be read afterwards, until the Machine is destroyed. Idempotent.
    void shutdown();
    // Saves the registry to MachineOptions::registryFile now (shutdown() then does not save
    // it again). Throws std::runtime_error when the file cannot be written; the old file is
    // left whole.
    void saveRegistry();
    ~Machine();  // shutdown(), then frees everything
    Machine(const Machine&) = delete;
    Machine& operator=(const Machine&) = delete;

    kernel::Scheduler& scheduler() { return *scheduler_; }
    kernel::Kernel& kernel() { return *kernel_; }
    kernel::Registry& registry() { return *registry_; }
    kernel::DebugOutput& debug() { return *debug_; }
    kernel::Verifier& verifier() { return *verifier_; }
    pnp::PnpManager& pnp() { return *pnp_; }
    const MachineOptions& options() const { return options_; }

    // Loads the driver: makes its DRIVER_OBJECT and calls DriverEntry in a kernel thread.
    // Devices that a bus reports afterwards are given to it by the PnP manager (devices
    // already reported are added and started now). Returns DriverEntry's status; on failure
    // the driver is not loaded. One driver at a time.
    NTSTATUS LoadDriver(const WQN_DRIVER_IMAGE& image);
    // Removes every device of the driver (IRP_MN_REMOVE_DEVICE), calls its unload routine
    // and reports the pool it still holds as leaks.
    void UnloadDriver();
    const WQN_DRIVER_IMAGE* driverImage() const { return image_; }
    PDRIVER_OBJECT driverObject() const;

    // Runs fn in a fresh kernel thread and drives the machine until it returns.
    template <class F>
    auto Call(F&& fn, std::string name = "caller")
    {
        return scheduler_->call(std::forward<F>(fn), std::move(name));
    }
    void RunFor(kernel::Nanos d) { scheduler_->runFor(d); }
    bool RunUntil(const std::function<bool()>& done, kernel::Nanos timeout = kernel::kForever)
    {
        return scheduler_->runUntil(done, timeout == kernel::kForever ? kernel::kForever : scheduler_->now() + timeout);
    }

    // Components.
    template <class T, class... A>
    T& add(A&&... args)
    {
        auto p = std::make_unique<Holder<T>>(*this, std::forward<A>(args)...);
        T& ref = p->value;
        components_.push_back({std::type_index(typeid(T)), std::move(p)});
        return ref;
    }
    template <class T>
    T* find()
    {
        for (auto& c : components_)
            if (c.type == std::type_index(typeid(T))) return &static_cast<Holder<T>*>(c.holder.get())->value;
        return nullptr;
    }
    template <class T>
    T& get()
    {
        if (T* p = find<T>()) return *p;
        throw std::logic_error(std::string("machine has no component ") + typeid(T).name());
    }

    // The machine that is running now (the one most recently constructed and still alive).
    static Machine* current();

private:
    struct HolderBase {
        virtual ~HolderBase() = default;
    };
    template <class T>
    struct Holder : HolderBase {
        template <class... A>
        explicit Holder(Machine& m, A&&... args) : value(m, std::forward<A>(args)...) {}
        T value;
    };
    struct Component {
        std::type_index type;
        std::unique_ptr<HolderBase> holder;
    };

    MachineOptions options_;
    std::unique_ptr<kernel::Verifier> verifier_;
    std::unique_ptr<kernel::Registry> registry_;
    std::unique_ptr<kernel::DebugOutput> debug_;
    std::unique_ptr<kernel::Scheduler> scheduler_;
    std::unique_ptr<kernel::Kernel> kernel_;
    std::unique_ptr<pnp::PnpManager> pnp_;
    std::vector<Component> components_;
    const WQN_DRIVER_IMAGE* image_ = nullptr;
    PDRIVER_OBJECT driver_ = nullptr;
    Machine* previous_ = nullptr;
    bool shutDown_ = false;
    bool registrySaved_ = false;
};

} // namespace wqn
