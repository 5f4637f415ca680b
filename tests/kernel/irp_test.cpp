// IRPs through a two-device stack: forwarding, completion routines, cancellation and the
// I/O manager's buffered device control.
#include <gtest/gtest.h>

#include "tests/kernel/test_drivers.h"
#include "tests/support/kernel_fixture.h"

namespace wqn::test {
namespace {

using kernel::kMs;

class IrpTest : public PassThroughTest {};

struct ForwardCase {
    ULONG code;
    bool hold;
    NTSTATUS status;
    ULONG_PTR expectInformation;
};

TEST_F(IrpTest, ForwardAndForwardAndWaitReturnTheLowerDriversResult)
{
    const ForwardCase cases[] = {
        {kForward, false, STATUS_SUCCESS, 7},
        {kForward, false, STATUS_INVALID_PARAMETER, 7},
        {kForward, true, STATUS_SUCCESS, 7},
        {kForwardAndWait, false, STATUS_SUCCESS, 1007},
        {kForwardAndWait, true, STATUS_SUCCESS, 1007},
        {kForwardAndWait, true, STATUS_CANCELLED, 1007},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "code " << std::hex << c.code << " hold " << c.hold << " status " << c.status);
        bus->hold = c.hold;
        bus->status = c.status;
        bus->information = 7;
        ext().completions = 0;
        kernel::Nanos start = sched().now();
        if (c.hold) sched().after(5 * kMs, [&] { bus->completeOne(c.status, 7); });
        ULONG_PTR info = 0;
        NTSTATUS s = call([&] { return kernel().deviceIoControl(fdo, c.code, {}, {}, &info); });
        EXPECT_EQ(s, c.status);
        EXPECT_EQ(info, c.expectInformation);
        EXPECT_EQ(ext().completions, c.code == kForwardAndWait ? 1 : 0);
        EXPECT_EQ(sched().now() - start, c.hold ? 5 * kMs : 0);
        EXPECT_EQ(kernel().liveIrps(), 0u);
    }
}

struct FlagCase {
    bool onSuccess, onError, onCancel;
    NTSTATUS final;
    bool cancelled;
    bool invoked;
};

NTSTATUS Record(PDEVICE_OBJECT, PIRP, PVOID context)
{
    *static_cast<bool*>(context) = true;
    return STATUS_SUCCESS;  // completion goes on to the I/O manager
}

TEST_F(IrpTest, CompletionRoutineRunsOnlyForItsInvokeFlags)
{
    const FlagCase cases[] = {
        {true, false, false, STATUS_SUCCESS, false, true},
        {true, false, false, STATUS_UNSUCCESSFUL, false, false},
        {false, true, false, STATUS_UNSUCCESSFUL, false, true},
        {false, true, false, STATUS_SUCCESS, false, false},
        {false, false, true, STATUS_CANCELLED, true, true},
        {false, false, true, STATUS_CANCELLED, false, false},
        {false, true, false, STATUS_TIMEOUT, false, false},  // informational counts as success
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.onSuccess << c.onError << c.onCancel << " status " << std::hex << c.final);
        bus->status = c.final;
        bool invoked = false;
        call([&] {
            KEVENT ev;
            IO_STATUS_BLOCK iosb{};
            KeInitializeEvent(&ev, NotificationEvent, FALSE);
            PIRP irp = IoBuildDeviceIoControlRequest(kForward, bus->pdo, nullptr, 0, nullptr, 0, TRUE, &ev, &iosb);
            ASSERT_NE(irp, nullptr);
            irp->Cancel = c.cancelled;
            IoSetCompletionRoutine(irp, Record, &invoked, c.onSuccess, c.onError, c.onCancel);
            IoCallDriver(bus->pdo, irp);
            EXPECT_EQ(KeReadStateEvent(&ev), 1);
            EXPECT_EQ(iosb.Status, c.final);
        });
        EXPECT_EQ(invoked, c.invoked);
    }
}

struct Trace {
    std::vector<std::string> steps;
    KEVENT done;
};

NTSTATUS OriginatorDone(PDEVICE_OBJECT device, PIRP irp, PVOID context)
{
    auto* t = static_cast<Trace*>(context);
    t->steps.push_back(std::string("originator:") + (device ? "device" : "top") + ":" + std::to_string(irp->IoStatus.Information));
    KeSetEvent(&t->done, IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

TEST_F(IrpTest, OwnIrpComesBackThroughEveryRoutineAndCanBeResent)
{
    bus->hold = true;
    call([&] {
        Trace t;
        KeInitializeEvent(&t.done, NotificationEvent, FALSE);
        PIRP irp = IoAllocateIrp(fdo->StackSize, FALSE);
        ASSERT_NE(irp, nullptr);
        for (int round = 0; round < 2; ++round) {
            KeClearEvent(&t.done);
            PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
            next->MajorFunction = IRP_MJ_DEVICE_CONTROL;
            next->Parameters.DeviceIoControl.IoControlCode = kForwardAndWait;
            IoSetCompletionRoutine(irp, OriginatorDone, &t, TRUE, TRUE, TRUE);
            sched().after(2 * kMs, [&] { bus->completeOne(STATUS_SUCCESS, 5); });
            // The pass-through driver waits in this thread for the bus, then completes.
            EXPECT_EQ(IoCallDriver(fdo, irp), STATUS_SUCCESS);
            EXPECT_EQ(KeWaitForSingleObject(&t.done, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
            IoReuseIrp(irp, STATUS_SUCCESS);
        }
        IoFreeIrp(irp);
        EXPECT_EQ(t.steps, (std::vector<std::string>{"originator:top:1005", "originator:top:1005"}));
    });
    EXPECT_EQ(ext().completions, 2);
}

enum class Race { CancelFirst, CompletedFirst, CompletionTookRoutineThenCancel, NotCancelable };

TEST_F(IrpTest, CancellationRacingCompletionEndsTheIrpExactlyOnce)
{
    struct Case {
        Race race;
        NTSTATUS expect;
        BOOLEAN cancelReturns;
    };
    const Case cases[] = {
        {Race::CancelFirst, STATUS_CANCELLED, TRUE},
        {Race::CompletedFirst, STATUS_SUCCESS, FALSE},
        {Race::CompletionTookRoutineThenCancel, STATUS_SUCCESS, FALSE},
        {Race::NotCancelable, STATUS_SUCCESS, FALSE},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.race));
        bus->hold = true;
        bus->cancelable = c.race != Race::NotCancelable;
        call([&] {
            Trace t;
            KeInitializeEvent(&t.done, NotificationEvent, FALSE);
            PIRP irp = IoAllocateIrp(bus->pdo->StackSize, FALSE);
            IoGetNextIrpStackLocation(irp)->MajorFunction = IRP_MJ_DEVICE_CONTROL;
            IoSetCompletionRoutine(irp, OriginatorDone, &t, TRUE, TRUE, TRUE);
            EXPECT_EQ(IoCallDriver(bus->pdo, irp), STATUS_PENDING);
            BOOLEAN cancelled = FALSE;
            switch (c.race) {
            case Race::CancelFirst:
                cancelled = IoCancelIrp(irp);
                EXPECT_FALSE(bus->completeOne(STATUS_SUCCESS));  // the cancel routine had it
                break;
            case Race::CompletedFirst:
                sched().after(1 * kMs, [&] { bus->completeOne(STATUS_SUCCESS); });
                KeWaitForSingleObject(&t.done, Executive, KernelMode, FALSE, nullptr);
                cancelled = IoCancelIrp(irp);
                break;
            case Race::CompletionTookRoutineThenCancel:
                EXPECT_NE(IoSetCancelRoutine(irp, nullptr), nullptr);
                bus->cancelable = false;
                cancelled = IoCancelIrp(irp);
                bus->completeOne(STATUS_SUCCESS);
                break;
            case Race::NotCancelable:
                cancelled = IoCancelIrp(irp);
                sched().after(1 * kMs, [&] { bus->completeOne(STATUS_SUCCESS); });
                break;
            }
            LARGE_INTEGER timeout{.QuadPart = -5'000'000};
            EXPECT_EQ(KeWaitForSingleObject(&t.done, Executive, KernelMode, FALSE, &timeout), STATUS_SUCCESS);
            EXPECT_EQ(cancelled, c.cancelReturns);
            EXPECT_EQ(irp->IoStatus.Status, c.expect);
            EXPECT_TRUE(irp->Cancel);
            EXPECT_EQ(t.steps.size(), 1u);
            IoFreeIrp(irp);
        });
        EXPECT_TRUE(bus->held.empty());
    }
}

TEST_F(IrpTest, BufferedDeviceControlCopiesInputInAndOnlyInformationBytesBack)
{
    bus->information = 3;
    bus->onIrp = [](PIRP irp) {
        PIO_STACK_LOCATION st = IoGetCurrentIrpStackLocation(irp);
        EXPECT_EQ(st->MajorFunction, IRP_MJ_DEVICE_CONTROL);
        EXPECT_EQ(st->Parameters.DeviceIoControl.InputBufferLength, 2u);
        EXPECT_EQ(st->Parameters.DeviceIoControl.OutputBufferLength, 6u);
        auto* b = static_cast<uint8_t*>(irp->AssociatedIrp.SystemBuffer);
        EXPECT_EQ(b[0], 0x11);
        EXPECT_EQ(b[1], 0x22);
        for (int i = 0; i < 6; ++i) b[i] = static_cast<uint8_t>(0xA0 + i);
    };
    uint8_t in[2] = {0x11, 0x22};
    uint8_t out[6] = {0, 0, 0, 0, 0, 0};
    ULONG_PTR info = 0;
    EXPECT_EQ(call([&] { return kernel().deviceIoControl(fdo, kForward, in, out, &info); }), STATUS_SUCCESS);
    EXPECT_EQ(info, 3u);
    EXPECT_EQ(std::vector<uint8_t>(out, out + 6), (std::vector<uint8_t>{0xA0, 0xA1, 0xA2, 0, 0, 0}));
}

} // namespace
} // namespace wqn::test
