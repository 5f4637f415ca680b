// Two small drivers for the kernel tests: a bus device that holds or completes what it
// gets, and a pass-through function driver above it that forwards requests in the two
// ways a WDM driver does (forward; forward and wait).
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <vector>

#include "host/kernel/kernel.h"
#include "host/pnp/pnp_manager.h"
#include "platform/wdm.h"
#include "tests/support/kernel_fixture.h"

namespace wqn::test {

inline constexpr ULONG kForward = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x900, METHOD_BUFFERED, FILE_ANY_ACCESS);
inline constexpr ULONG kForwardAndWait = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x901, METHOD_BUFFERED, FILE_ANY_ACCESS);

// The bottom of a stack. Completes each IRP at once with `status`/`information`, or, with
// hold set, keeps it (cancelable: with a cancel routine that completes it STATUS_CANCELLED).
class HoldingBus {
public:
    explicit HoldingBus(kernel::Kernel& k);
    PDEVICE_OBJECT pdo = nullptr;
    bool hold = false;
    bool cancelable = true;
    NTSTATUS status = STATUS_SUCCESS;
    ULONG_PTR information = 0;
    std::deque<PIRP> held;
    std::vector<UCHAR> majors;  // every major function received
    std::function<void(PIRP)> onIrp;  // sees each IRP before it is completed or held
    // Completes the oldest held IRP (if its cancel routine has not taken it).
    bool completeOne(NTSTATUS s, ULONG_PTR info = 0);

private:
    NTSTATUS dispatch(PIRP irp);
    static VOID Cancel(PDEVICE_OBJECT, PIRP irp);
    kernel::HostDriver driver_;
};

// The pass-through driver: DriverEntry, AddDevice and one dispatch routine for all.
namespace passthrough {
struct Extension {
    PDEVICE_OBJECT lower;
    LONG completions;      // calls of its forward-and-wait completion routine
};
NTSTATUS DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING path);
// The function driver's device above pdo.
PDEVICE_OBJECT AddTo(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo);
} // namespace passthrough

// A kernel test with the pass-through driver's device on a holding bus. A test that
// deletes the device itself sets fdo to nullptr.
class PassThroughTest : public KernelTest {
protected:
    void SetUp() override
    {
        KernelTest::SetUp();
        bus = std::make_unique<HoldingBus>(kernel());
        driver = kernel().createDriverObject("passthru");
        passthrough::DriverEntry(driver, nullptr);
        fdo = passthrough::AddTo(driver, bus->pdo);
    }
    void TearDown() override
    {
        if (fdo) {
            IoDetachDevice(bus->pdo);
            IoDeleteDevice(fdo);
        }
        bus.reset();
        kernel().deleteDriverObject(driver);
        KernelTest::TearDown();
    }
    passthrough::Extension& ext() { return *static_cast<passthrough::Extension*>(fdo->DeviceExtension); }

    std::unique_ptr<HoldingBus> bus;
    PDRIVER_OBJECT driver = nullptr;
    PDEVICE_OBJECT fdo = nullptr;
};

} // namespace wqn::test
