/*
 * Builds the emulated machine, loads one driver into it and takes both down again. The constructor
 * creates the parts in order of dependence and makes the machine the current one. LoadDriver()
 * runs the driver's entry routine and hands the driver to the PnP manager, which adds and starts
 * the devices already present; UnloadDriver() reverses this and reports what the driver left
 * behind. shutdown() unloads the driver, then destroys the components and reports leaks, and the
 * destructor calls it before freeing the rest.
 */
#include "host/machine.h"

#include <cstdio>

#include "host/kernel/kernel.h"
#include "host/pnp/pnp_manager.h"

namespace wqn {

namespace {
Machine* gMachine = nullptr;
}

Machine::Machine(MachineOptions options) : options_(std::move(options))
{
    verifier_ = std::make_unique<kernel::Verifier>();
    registry_ = std::make_unique<kernel::Registry>();
    debug_ = std::make_unique<kernel::DebugOutput>();
    verifier_->setRecording(options_.recordStops);
    debug_->echoToStderr = options_.echoDebugOutput;
    debug_->keep = options_.keepDebugOutput;
    if (!options_.registryFile.empty() && std::filesystem::exists(options_.registryFile))
        registry_->load(options_.registryFile);
    // Made before the kernel, which takes references to the scheduler, verifier, registry and
    // debug output.
    scheduler_ = std::make_unique<kernel::Scheduler>(options_.clock);
    if (options_.explore) scheduler_->explore(*options_.explore);
    kernel_ = std::make_unique<kernel::Kernel>(*scheduler_, *verifier_, *registry_, *debug_);
    pnp_ = std::make_unique<pnp::PnpManager>(*kernel_);
    // Remembered so that the destructor can make the earlier machine current again.
    previous_ = gMachine;
    gMachine = this;
}

Machine::~Machine()
{
    try {
        shutdown();
    } catch (const std::exception& e) {
        // An exception leaving a destructor would end the process, so it is only printed.
        std::fprintf(stderr, "machine shutdown failed: %s\n", e.what());
    }
    components_.clear();
    pnp_.reset();
    kernel_.reset();
    scheduler_.reset();
    gMachine = previous_;
}

void Machine::shutdown()
{
    if (shutDown_) return;
    // Set before the work, so the destructor does not repeat a shutdown that threw halfway.
    shutDown_ = true;
    // Teardown goes on whatever a step throws (a driver that hangs in its removal, say):
    // the failure becomes a stop.
    auto guarded = [&](const char* step, auto&& fn) {
        try {
            fn();
        } catch (const std::exception& e) {
            verifier_->stop(kernel::StopKind::ThreadDeadlocked, step, std::string("machine shutdown"), e.what());
        }
    };
    if (driver_) guarded("driver unload", [&] { UnloadDriver(); });
    // UnloadDriver() clears driver_ as its last act, so a driver still set here means that it
    // threw.
    if (driver_) {
        // Unload did not finish: forget the driver without calling into it again.
        pnp_->setDriver(nullptr);
        driver_ = nullptr;
        image_ = nullptr;
    }
    scheduler_->shutdown();
    while (!components_.empty()) guarded("component teardown", [&] { components_.pop_back(); });
    scheduler_->shutdown();
    // Checked after the components are gone, so what their destructors free is not reported.
    kernel_->reportIrpLeaks("machine shutdown");
    kernel_->reportPoolLeaks("machine shutdown");
    if (!registrySaved_) saveRegistry();
}

void Machine::saveRegistry()
{
    if (options_.registryFile.empty()) return;
    registrySaved_ = true;
    registry().save(options_.registryFile);
}

Machine* Machine::current() { return gMachine; }

PDRIVER_OBJECT Machine::driverObject() const { return driver_; }

NTSTATUS Machine::LoadDriver(const WQN_DRIVER_IMAGE& image)
{
    if (driver_) throw std::logic_error("a driver is already loaded");
    std::string file = image.FileName ? image.FileName : "DRIVER.SYS";
    // "DRIVER.SYS" gives "DRIVER"; a name without a dot is kept whole.
    std::string name = file.substr(0, file.find('.'));
    PDRIVER_OBJECT drv = kernel_->createDriverObject(name);
    std::u16string path = u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\";
    for (char c : name) path += static_cast<char16_t>(static_cast<unsigned char>(c));
    // The lengths are in bytes, two for each char16_t. The buffer is the local path, so the string
    // is valid only while DriverEntry runs.
    UNICODE_STRING registryPath{static_cast<USHORT>(path.size() * 2), static_cast<USHORT>(path.size() * 2), path.data()};
    NTSTATUS s = Call([&] { return image.DriverEntry(drv, &registryPath); }, "driver entry");
    if (!NT_SUCCESS(s)) {
        kernel_->deleteDriverObject(drv);
        return s;
    }
    driver_ = drv;
    image_ = &image;
    pnp_->setDriver(drv);
    return s;
}

void Machine::UnloadDriver()
{
    if (!driver_) return;
    // remove() leaves the node in the manager's list; only the driver's device on it goes.
    for (pnp::DeviceNode* n : pnp_->nodes())
        if (n->fdo) pnp_->remove(*n);
    // From here on a newly reported device is no longer offered to the driver being unloaded.
    pnp_->setDriver(nullptr);
    PDRIVER_OBJECT drv = driver_;
    if (drv->DriverUnload) Call([&] { drv->DriverUnload(drv); }, "driver unload");
    std::string when = std::string("unload of ") + (image_ && image_->FileName ? image_->FileName : "the driver");
    // Devices left behind are reported and deleted so that nothing calls into the driver.
    kernel_->reportDeviceLeaks(drv, when);
    for (PDEVICE_OBJECT d : kernel_->devicesOf(drv)) {
        // IoDetachDevice takes the lower device: this call frees d from the one below, the next
        // frees the one above from d.
        IoDetachDevice(kernel::Kernel::host(d).AttachedTo);
        if (d->AttachedDevice) IoDetachDevice(d);
        kernel_->deleteDevice(d, std::source_location::current());
    }
    if (kernel_->openHandles())
        verifier().stop(kernel::StopKind::BadHandle, "registry handles", when,
                        std::to_string(kernel_->openHandles()) + " registry handle(s) left open");
    kernel_->reportPoolLeaks(when);
    kernel_->deleteDriverObject(drv);
    driver_ = nullptr;
    image_ = nullptr;
}

} // namespace wqn
