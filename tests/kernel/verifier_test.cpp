// Every verifier stop, triggered once each: it names the rule, the object and the site,
// and the call that broke the rule does no harm.
#include <gtest/gtest.h>

#include <functional>

#include "platform/vmm.h"
#include "tests/kernel/test_drivers.h"
#include "tests/support/kernel_fixture.h"

namespace wqn::test {
namespace {

using kernel::StopKind;

class VerifierTest : public PassThroughTest {
protected:
    // Sends an IRP of our own to the bus, which holds it.
    PIRP sendHeld(PIO_COMPLETION_ROUTINE routine = Keep, PVOID context = nullptr)
    {
        bus->hold = true;
        PIRP irp = IoAllocateIrp(bus->pdo->StackSize, FALSE);
        IoGetNextIrpStackLocation(irp)->MajorFunction = IRP_MJ_DEVICE_CONTROL;
        IoSetCompletionRoutine(irp, routine, context, TRUE, TRUE, TRUE);
        EXPECT_EQ(IoCallDriver(bus->pdo, irp), STATUS_PENDING);
        return irp;
    }
    static NTSTATUS Keep(PDEVICE_OBJECT, PIRP, PVOID) { return STATUS_MORE_PROCESSING_REQUIRED; }
};

NTSTATUS WrongStatus(PDEVICE_OBJECT, PIRP, PVOID) { return STATUS_UNSUCCESSFUL; }

struct DpcJob {
    KDPC dpc;
    std::function<void()> fn;
    static VOID Run(PKDPC, PVOID ctx, PVOID, PVOID) { static_cast<DpcJob*>(ctx)->fn(); }
    void runAtDispatch(std::function<void()> f)
    {
        fn = std::move(f);
        KeInitializeDpc(&dpc, Run, this);
        KeInsertQueueDpc(&dpc, nullptr, nullptr);  // from PASSIVE_LEVEL: runs now
    }
};

TEST_F(VerifierTest, IrpStops)
{
    // Completed twice: after its originator has it back.
    PIRP irp = sendHeld();
    bus->completeOne(STATUS_SUCCESS);
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    expectOneStop(StopKind::IrpCompletedTwice);

    // Freed while the bus holds it: refused, so the bus can still complete it.
    IoReuseIrp(irp, STATUS_SUCCESS);
    IoFreeIrp(irp);
    irp = sendHeld();
    IoFreeIrp(irp);
    expectOneStop(StopKind::IrpFreedWhileHeld);
    bus->completeOne(STATUS_SUCCESS);
    IoFreeIrp(irp);
    EXPECT_TRUE(takeStops().empty());

    // Completed by a bus that forgot to take its cancel routine back.
    irp = sendHeld();
    PIRP held = bus->held.front();
    bus->held.clear();
    held->IoStatus.Status = STATUS_SUCCESS;
    IoCompleteRequest(held, IO_NO_INCREMENT);
    expectOneStop(StopKind::IrpCompletedWithCancelRoutine);
    IoFreeIrp(irp);

    // A completion routine returning neither MORE_PROCESSING_REQUIRED nor the IRP's status.
    call([&] {
        KEVENT ev;
        IO_STATUS_BLOCK iosb;
        KeInitializeEvent(&ev, NotificationEvent, FALSE);
        bus->hold = false;
        PIRP built = IoBuildDeviceIoControlRequest(kForward, bus->pdo, nullptr, 0, nullptr, 0, FALSE, &ev, &iosb);
        IoSetCompletionRoutine(built, WrongStatus, nullptr, TRUE, TRUE, TRUE);
        IoCallDriver(bus->pdo, built);
    });
    expectOneStop(StopKind::IllegalCompletionStatus);

    // No stack location left: a one-location IRP sent through the two-device stack.
    PIRP small = IoAllocateIrp(1, FALSE);
    IoGetNextIrpStackLocation(small)->MajorFunction = IRP_MJ_DEVICE_CONTROL;
    IoSetCompletionRoutine(small, Keep, nullptr, TRUE, TRUE, TRUE);
    EXPECT_EQ(IoCallDriver(fdo, small), STATUS_INVALID_PARAMETER);
    auto stops = takeStops();
    ASSERT_EQ(stops.size(), 1u);
    EXPECT_EQ(stops[0].kind, StopKind::IrpStackOverflow);
    EXPECT_NE(stops[0].site.find("test_drivers.cpp"), std::string::npos) << stops[0].message;
    IoCompleteRequest(small, IO_NO_INCREMENT);  // as the pass-through driver would have
    IoFreeIrp(small);

    // Still allocated at shutdown, reported with its allocation site.
    PIRP leaked = IoAllocateIrp(1, FALSE);
    ASSERT_NE(leaked, nullptr);
    IoDetachDevice(bus->pdo);
    IoDeleteDevice(fdo);
    fdo = nullptr;
    shutdown();
    stops = takeStops();
    ASSERT_EQ(stops.size(), 1u);
    EXPECT_EQ(stops[0].kind, StopKind::IrpLeaked);
    EXPECT_NE(stops[0].site.find("verifier_test.cpp"), std::string::npos) << stops[0].message;
}

TEST_F(VerifierTest, PoolStops)
{
    PVOID p = ExAllocatePoolWithTag(NonPagedPool, 16, 0x206D6457);
    ExFreePool(p);
    ExFreePool(p);
    expectOneStop(StopKind::BadPoolFree);

    DpcJob job;
    job.runAtDispatch([] { ExFreePool(ExAllocatePoolWithTag(PagedPool, 8, 0x206D6457)); });
    expectOneStop(StopKind::PagedPoolAtDispatch);

    // A timer armed inside a block that is freed: reported and disarmed.
    auto* timer = static_cast<PKTIMER>(ExAllocatePoolWithTag(NonPagedPool, sizeof(KTIMER), 0x206D6457));
    KeInitializeTimer(timer);
    LARGE_INTEGER due{.QuadPart = -10'000};
    KeSetTimer(timer, due, nullptr);
    ExFreePool(timer);
    expectOneStop(StopKind::BadPoolFree);
    sched().runFor(5 * kernel::kMs);

    // A DPC queued inside a block that is freed (queued at DISPATCH_LEVEL, where it waits):
    // reported and taken off the queue, so it never runs into the freed block.
    static int queuedRuns = 0;
    queuedRuns = 0;
    job.runAtDispatch([] {
        auto* dpc = static_cast<PKDPC>(ExAllocatePoolWithTag(NonPagedPool, sizeof(KDPC), 0x206D6457));
        KeInitializeDpc(
            dpc, [](PKDPC, PVOID, PVOID, PVOID) { ++queuedRuns; }, nullptr);
        KeInsertQueueDpc(dpc, nullptr, nullptr);
        ExFreePool(dpc);
    });
    expectOneStop(StopKind::BadPoolFree);
    sched().runFor(5 * kernel::kMs);
    EXPECT_EQ(queuedRuns, 0);

    ExAllocatePoolWithTag(NonPagedPool, 24, 0x206D6457);
    ExAllocatePoolWithTag(NonPagedPool, 8, 0x206D6457);
    shutdown();
    auto stops = takeStops();
    ASSERT_EQ(stops.size(), 2u);  // two sites
    EXPECT_EQ(stops[0].kind, StopKind::PoolLeaked);
    EXPECT_NE(stops[0].message.find("'Wdm '"), std::string::npos) << stops[0].message;
    EXPECT_NE(stops[0].site.find("verifier_test.cpp:"), std::string::npos) << stops[0].message;
}

TEST_F(VerifierTest, BlockingStops)
{
    KEVENT ev;
    KeInitializeEvent(&ev, NotificationEvent, FALSE);
    LARGE_INTEGER t{.QuadPart = -10'000};

    EXPECT_EQ(KeWaitForSingleObject(&ev, Executive, KernelMode, FALSE, &t), STATUS_TIMEOUT);
    expectOneStop(StopKind::BlockingOutsideThread);

    call([&] {
        DpcJob job;
        job.runAtDispatch([&] { KeWaitForSingleObject(&ev, Executive, KernelMode, FALSE, nullptr); });
        // A zero time-out only polls, which DISPATCH_LEVEL allows.
        LARGE_INTEGER zero{.QuadPart = 0};
        job.runAtDispatch([&] { KeWaitForSingleObject(&ev, Executive, KernelMode, FALSE, &zero); });
    });
    expectOneStop(StopKind::BlockingAtDispatch);

    call([&] {
        _disable();
        Time_Slice_Sleep(5);
        _enable();
    });
    expectOneStop(StopKind::BlockingWithInterruptsDisabled);

    call([] {
        _disable();
        _disable();
        _enable();
    });
    expectOneStop(StopKind::InterruptsDisabledTwice);

    call([] {
        KeLowerIrql(DISPATCH_LEVEL);
    });
    expectOneStop(StopKind::IrqlMismatch);
}

TEST_F(VerifierTest, ReinitialisingQueuedObjectsStops)
{
    KTIMER timer;
    KeInitializeTimer(&timer);
    LARGE_INTEGER due{.QuadPart = -10'000};
    KeSetTimer(&timer, due, nullptr);
    KeInitializeTimer(&timer);
    expectOneStop(StopKind::ReinitializedWhileQueued);
    sched().runFor(2 * kernel::kMs);
    EXPECT_EQ(KeReadStateTimer(&timer), FALSE);  // the re-initialisation disarmed it

    DpcJob outer;
    KDPC inner;
    KeInitializeDpc(&inner, [](PKDPC, PVOID, PVOID, PVOID) {}, nullptr);
    outer.runAtDispatch([&] {
        KeInsertQueueDpc(&inner, nullptr, nullptr);  // queued behind us
        KeInitializeDpc(&inner, [](PKDPC, PVOID, PVOID, PVOID) {}, nullptr);
    });
    expectOneStop(StopKind::ReinitializedWhileQueued);

    KEVENT ev;
    KeInitializeEvent(&ev, NotificationEvent, FALSE);
    sched().spawn("waiter", [&] { KeWaitForSingleObject(&ev, Executive, KernelMode, FALSE, nullptr); });
    sched().runFor(1 * kernel::kMs);
    KeInitializeEvent(&ev, NotificationEvent, FALSE);
    expectOneStop(StopKind::ReinitializedWhileQueued);
    KeSetEvent(&ev, IO_NO_INCREMENT, FALSE);
    sched().runFor(1 * kernel::kMs);
    EXPECT_EQ(sched().liveThreads(), 0u);
}

TEST_F(VerifierTest, ObjectAndHandleStops)
{
    WORK_QUEUE_ITEM item;
    ExInitializeWorkItem(&item, [](PVOID) {}, nullptr);
    ExQueueWorkItem(&item, DelayedWorkQueue);
    ExQueueWorkItem(&item, DelayedWorkQueue);
    expectOneStop(StopKind::WorkItemQueuedTwice);
    sched().runFor(1 * kernel::kMs);

    ZwClose(reinterpret_cast<HANDLE>(0x1234));
    expectOneStop(StopKind::BadHandle);

    IoDeleteDevice(fdo);  // still attached to the bus's device
    fdo = nullptr;
    expectOneStop(StopKind::DeviceDeletedWhileAttached);
    EXPECT_EQ(bus->pdo->AttachedDevice, nullptr);
}

TEST_F(VerifierTest, FailureInjectionFailsTheNthAllocationOrAtRandom)
{
    verifier().failNth(2);
    PVOID a = ExAllocatePoolWithTag(NonPagedPool, 4, 1);
    PVOID b = ExAllocatePoolWithTag(NonPagedPool, 4, 1);
    PVOID c = ExAllocatePoolWithTag(NonPagedPool, 4, 1);
    EXPECT_NE(a, nullptr);
    EXPECT_EQ(b, nullptr);
    EXPECT_NE(c, nullptr);
    ExFreePool(a);
    ExFreePool(c);

    auto pattern = [&](uint32_t seed) {
        verifier().failRandomly(0.5, seed);
        std::string s;
        for (int i = 0; i < 32; ++i) {
            PIRP irp = IoAllocateIrp(1, FALSE);
            s += irp ? '1' : '0';
            if (irp) IoFreeIrp(irp);
        }
        verifier().stopFailing();
        return s;
    };
    std::string first = pattern(7);
    EXPECT_EQ(first, pattern(7));
    EXPECT_NE(first.find('0'), std::string::npos);
    EXPECT_NE(first.find('1'), std::string::npos);
}

} // namespace
} // namespace wqn::test
