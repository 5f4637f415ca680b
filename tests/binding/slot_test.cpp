// Pipe request slots: allocation and cancellation against a lower driver that holds every
// request, completing a cancelled one at once or never.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/driver.h"
#include "engine/engine.h"
#include "engine/pipe_slot.h"
#include "engine/request.h"
#include "host/kernel/kernel.h"
#include "host/kernel/verifier.h"
#include "host/machine.h"
#include "platform/image.h"
#include "records/device_extension.h"
#include "vcomm/port_record.h"

namespace {

// A field of a packed record, by value (the test macros bind references).
template <class T>
T Val(T value)
{
    return value;
}

namespace kernel = wqn::kernel;

class Slots : public ::testing::Test {
protected:
    enum class OnCancel { CompleteAtOnce, Never };

    Slots() : driver_(m.kernel(), "HoldingBus")
    {
        current_ = this;
        lower = driver_.createDevice("", 0, [this](PDEVICE_OBJECT, PIRP irp) { return Hold(irp); });
        lower->StackSize = 2;
        fdo = driver_.createDevice("", sizeof(DeviceExtension), [](PDEVICE_OBJECT, PIRP) { return STATUS_SUCCESS; });
        ext = NC_GetExtension(fdo);
        std::memset(ext, 0, sizeof(DeviceExtension));
        ext->LowerDevice = lower;
        port = static_cast<OurPort*>(std::calloc(1, sizeof(OurPort)));
        port->m_pDeviceObject = fdo;
        port->m_pEvents = &port->m_pd.dwDetectedEvents;
        ext->AttachedPort = port;
        m.Call([this] {
            for (PipeSlot* s : {&ext->InSlot, &ext->OutSlot, &ext->IntSlot}) {
                KeInitializeEvent(&s->Event, NotificationEvent, FALSE);
                s->Urb = static_cast<PURB>(ExAllocatePoolWithTag(NonPagedPool, NC_URB_BULK_SIZE, NC_POOL_TAG));
                std::memset(s->Urb, 0, NC_URB_BULK_SIZE);
            }
        });
    }

    ~Slots() override
    {
        CompleteHeld();
        m.Call([this] {
            for (PipeSlot* s : {&ext->InSlot, &ext->OutSlot, &ext->IntSlot}) {
                if (s->Irp)
                    IoFreeIrp(s->Irp);
                if (s->Urb)
                    ExFreePool(s->Urb);
            }
        });
        std::free(port);
        EXPECT_EQ(m.kernel().liveIrps(), 0u);
        auto stops = m.verifier().takeStops();
        EXPECT_TRUE(stops.empty()) << stops.size() << " verifier stops, first: "
                                   << (stops.empty() ? "" : stops[0].message);
        current_ = nullptr;
    }

    NTSTATUS Hold(PIRP irp)
    {
        if (irp->Cancel) {
            // A cancel asked for before the request arrived ends it at once, as at the bus.
            irp->IoStatus.Status = STATUS_CANCELLED;
            IoCompleteRequest(irp, IO_NO_INCREMENT);
            return STATUS_CANCELLED;
        }
        held.push_back(irp);
        IoMarkIrpPending(irp);
        if (onCancel == OnCancel::CompleteAtOnce)
            IoSetCancelRoutine(irp, &Slots::CancelAtOnce);
        return STATUS_PENDING;
    }
    static VOID CancelAtOnce(PDEVICE_OBJECT, PIRP irp)
    {
        IoReleaseCancelSpinLock(irp->CancelIrql);
        auto& h = current_->held;
        h.erase(std::remove(h.begin(), h.end(), irp), h.end());
        irp->IoStatus.Status = STATUS_CANCELLED;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
    }
    // The lower driver finally returns what it holds, as cancelled unless told otherwise.
    void CompleteHeld(NTSTATUS status = STATUS_CANCELLED)
    {
        m.Call([this, status] {
            auto all = held;
            held.clear();
            for (PIRP irp : all) {
                IoSetCancelRoutine(irp, nullptr);
                irp->IoStatus.Status = status;
                IoCompleteRequest(irp, IO_NO_INCREMENT);
            }
        });
    }

    // Starts fn in a kernel thread after delay; the result and the virtual time at which it
    // returned land in results.
    template <class F>
    void StartAfter(kernel::Nanos delay, F fn)
    {
        m.scheduler().spawn("canceller", [this, delay, fn] {
            LARGE_INTEGER due;
            due.QuadPart = -static_cast<LONGLONG>(delay / 100);
            KeDelayExecutionThread(KernelMode, FALSE, &due);
            BOOLEAN r = fn();
            results.emplace_back(r, m.scheduler().now());
        });
    }

    // Sends the slot's request, allocated first unless one rests in the slot.
    void Send(PipeSlot* slot, BOOLEAN spare, PIO_COMPLETION_ROUTINE completion, OurPort* context = nullptr)
    {
        OurPort* ctx = context ? context : port;
        m.Call([&] {
            if (!slot->Irp) {
                ASSERT_TRUE(NC_AllocateSlotRequest(ext, slot, spare));
            }
            static UCHAR buffer[64];
            NC_SendPipeRequest(ext, slot, reinterpret_cast<USBD_PIPE_HANDLE>(uintptr_t{0x101}),
                               USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK, buffer, sizeof buffer,
                               completion, ctx);
        });
    }

    // Runs fn in a kernel thread; returns its result and the virtual time it took.
    template <class F>
    std::pair<BOOLEAN, kernel::Nanos> Timed(F fn)
    {
        const kernel::Nanos start = m.scheduler().now();
        BOOLEAN r = m.Call(fn);
        return {r, m.scheduler().now() - start};
    }

    wqn::Machine m;
    kernel::HostDriver driver_;
    PDEVICE_OBJECT lower = nullptr;
    PDEVICE_OBJECT fdo = nullptr;
    DeviceExtension* ext = nullptr;
    OurPort* port = nullptr;
    std::vector<PIRP> held;
    std::vector<std::pair<BOOLEAN, kernel::Nanos>> results;
    OnCancel onCancel = OnCancel::Never;
    static inline Slots* current_ = nullptr;
};

TEST_F(Slots, BulkInRequestKeepsOneSpareStackLocation)
{
    m.Call([this] {
        ASSERT_TRUE(NC_AllocateSlotRequest(ext, &ext->InSlot, TRUE));
        ASSERT_TRUE(NC_AllocateSlotRequest(ext, &ext->OutSlot, FALSE));
    });
    EXPECT_EQ(ext->InSlot.Irp->StackCount, lower->StackSize);
    EXPECT_EQ(ext->OutSlot.Irp->StackCount, lower->StackSize);
    EXPECT_EQ(ext->InSlot.Irp->Size, IoSizeOfIrp(lower->StackSize + 1));
    EXPECT_EQ(ext->OutSlot.Irp->Size, IoSizeOfIrp(lower->StackSize));
}

TEST_F(Slots, NothingToCancelReturnsTrueAtOnce)
{
    auto [r, took] = Timed([this] { return CancelIrp(&ext->InSlot); });
    EXPECT_TRUE(r);
    EXPECT_EQ(took, 0u);

    // A request resting in its slot (never sent) has nothing to end either.
    m.Call([this] { ASSERT_TRUE(NC_AllocateSlotRequest(ext, &ext->IntSlot, FALSE)); });
    std::tie(r, took) = Timed([this] { return CancelIntIrp(port); });
    EXPECT_TRUE(r);
    EXPECT_EQ(took, 0u);
    EXPECT_NE(Val(ext->IntSlot.Irp), nullptr);

    // A port bound to no converter has no request to cancel.
    port->m_pDeviceObject = nullptr;
    std::tie(r, took) = Timed([this] { return CancelInIrp(port) && CancelOutIrp(port) && CancelIntIrp(port); });
    EXPECT_TRUE(r);
    EXPECT_EQ(took, 0u);
    port->m_pDeviceObject = fdo;
}

TEST_F(Slots, RequestCompletedDuringTheCancelCall)
{
    onCancel = OnCancel::CompleteAtOnce;
    Send(&ext->InSlot, TRUE, NC_InFifo_Complete);
    Send(&ext->OutSlot, FALSE, NC_OutFifo_Complete);
    PURB outUrb = ext->OutSlot.Urb;
    auto [r, took] = Timed([this] { return CancelInIrp(port) && CancelOutIrp(port); });
    EXPECT_TRUE(r);
    EXPECT_EQ(took, 0u);
    EXPECT_EQ(Val(ext->InSlot.Irp), nullptr);
    EXPECT_EQ(Val(ext->OutSlot.Irp), nullptr);
    EXPECT_EQ(Val(ext->OutSlot.Urb), outUrb);  // an ended request leaves the URB to its slot
    EXPECT_EQ(m.kernel().liveIrps(), 0u);
}

TEST_F(Slots, LowerDriverThatNeverCompletesACancelledRequest)
{
    Send(&ext->InSlot, TRUE, NC_InFifo_Complete);
    Send(&ext->OutSlot, FALSE, NC_OutFifo_Complete);
    Send(&ext->IntSlot, FALSE, NC_Interrupt_Complete);
    PIRP inIrp = ext->InSlot.Irp;
    PURB outUrb = ext->OutSlot.Urb;

    auto [r, took] = Timed([this] { return CancelInIrp(port); });
    EXPECT_FALSE(r);
    EXPECT_GE(took, 500 * kernel::kMs);
    EXPECT_LT(took, 510 * kernel::kMs);
    EXPECT_EQ(Val(ext->InSlot.Irp), inIrp);  // kept: its completion releases it

    std::tie(r, took) = Timed([this] { return CancelOutIrp(port); });
    EXPECT_FALSE(r);
    EXPECT_GE(took, 500 * kernel::kMs);
    EXPECT_EQ(Val(ext->OutSlot.Irp), nullptr);          // forgotten
    ASSERT_NE(Val(ext->OutSlot.Urb), nullptr);
    EXPECT_NE(Val(ext->OutSlot.Urb), outUrb);           // the next request gets a URB of its own
    EXPECT_TRUE(m.kernel().isPoolBlock(outUrb));   // still carried by the held request

    std::tie(r, took) = Timed([this] { return CancelIntIrp(port); });
    EXPECT_FALSE(r);
    EXPECT_NE(Val(ext->IntSlot.Irp), nullptr);

    // The late completions release every request, and the forgotten one its URB.
    CompleteHeld();
    EXPECT_EQ(Val(ext->InSlot.Irp), nullptr);
    EXPECT_EQ(Val(ext->IntSlot.Irp), nullptr);
    EXPECT_FALSE(m.kernel().isPoolBlock(outUrb));
    EXPECT_EQ(m.kernel().liveIrps(), 0u);
}

// A close and a stop cancelling the same request at once: the second joins the first's wait
// (the event is not initialised again under its waiter), and both end with the request.
TEST_F(Slots, SecondCancellerJoinsTheWaitOfTheFirst)
{
    Send(&ext->InSlot, TRUE, NC_InFifo_Complete);
    const kernel::Nanos start = m.scheduler().now();
    StartAfter(0, [this] { return CancelInIrp(port); });
    StartAfter(100 * kernel::kMs, [this] { return CancelInIrp(port); });
    m.RunFor(300 * kernel::kMs);
    CompleteHeld();
    m.RunFor(kernel::kMs);
    ASSERT_EQ(results.size(), 2u);
    for (auto [r, at] : results) {
        EXPECT_TRUE(r);
        EXPECT_EQ(at - start, 300 * kernel::kMs);
    }
    EXPECT_EQ(Val(ext->InSlot.Irp), nullptr);
}

// A bulk OUT request that comes back during the wait with a status that keeps it in its
// slot. CancelOutIrp empties the slot at the time-out and releases it; the plain cancel of a
// stop or of KDXUSB_DeleteAll leaves it resting in the slot, and the cancel that is over
// does not cling to it: its next send goes out and stays out.
TEST_F(Slots, OutRequestBackStalledDuringTheWait)
{
    for (bool plain : {false, true}) {
        SCOPED_TRACE(plain ? "CancelIrp" : "CancelOutIrp");
        results.clear();
        Send(&ext->OutSlot, FALSE, NC_OutFifo_Complete);
        StartAfter(0, [this, plain] { return plain ? CancelIrp(&ext->OutSlot) : CancelOutIrp(port); });
        m.RunFor(100 * kernel::kMs);
        CompleteHeld(static_cast<NTSTATUS>(0x00000001));
        m.RunFor(500 * kernel::kMs);
        ASSERT_EQ(results.size(), 1u);
        EXPECT_FALSE(results[0].first);
        if (!plain) {
            EXPECT_EQ(Val(ext->OutSlot.Irp), nullptr);
            EXPECT_EQ(m.kernel().liveIrps(), 0u);
            continue;
        }
        PIRP resting = ext->OutSlot.Irp;
        ASSERT_NE(resting, nullptr);
        Send(&ext->OutSlot, FALSE, NC_OutFifo_Complete);
        EXPECT_EQ(held, std::vector<PIRP>{resting}) << "the resent request was cancelled at once";
    }
}

// A request its slot has let go of (a cancel that timed out) comes back with a status below
// the failure range, one that would stall the chain of the slot's own request: each path
// only releases it, with the URB it carries, and leaves the chain that runs without it alone.
TEST_F(Slots, LetGoRequestBackWithAStallStatusIsOnlyReleased)
{
    struct Case {
        const char* name;
        PipeSlot DeviceExtension::*slot;
        BOOLEAN spare;
        PIO_COMPLETION_ROUTINE completion;
    };
    const Case cases[] = {
        {"bulk in", &DeviceExtension::InSlot, TRUE, NC_InFifo_Complete},
        {"bulk out", &DeviceExtension::OutSlot, FALSE, NC_OutFifo_Complete},
        {"interrupt in", &DeviceExtension::IntSlot, FALSE, NC_Interrupt_Complete},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PipeSlot* slot = &(ext->*c.slot);
        Send(slot, c.spare, c.completion);
        PURB carried = slot->Urb;
        slot->Irp = nullptr;
        slot->Urb = m.Call([] {
            auto* urb = static_cast<PURB>(ExAllocatePoolWithTag(NonPagedPool, NC_URB_BULK_SIZE, NC_POOL_TAG));
            std::memset(urb, 0, NC_URB_BULK_SIZE);
            return urb;
        });
        port->m_bInRunning = 1;  // the chains run on
        port->m_bInBusy = 0;
        port->m_bOutBusy = 1;
        CompleteHeld(static_cast<NTSTATUS>(0x00000001));
        EXPECT_EQ(m.kernel().liveIrps(), 0u);
        EXPECT_FALSE(m.kernel().isPoolBlock(carried));
        EXPECT_EQ(Val(port->m_bInRunning), 1);
        EXPECT_EQ(Val(port->m_bInBusy), 0);
        EXPECT_EQ(Val(port->m_bOutBusy), 1);
    }
}

// A record in the port list whose converter went while two of its requests stayed with the
// lower driver (their slots let go of them and of their URBs): KDXUSB_DeleteAll takes it off
// the list, and the completion of its last request releases it, never one before.
TEST_F(Slots, UnboundRecordReleasedByDeleteAllGoesWithItsLastRequest)
{
    OurPort* record = m.Call([] {
        auto* r = static_cast<OurPort*>(ExAllocatePoolWithTag(NonPagedPool, sizeof(OurPort), NC_POOL_TAG));
        RtlZeroMemory(r, sizeof(OurPort));
        return r;
    });
    record->m_pDeviceObject = fdo;
    record->m_pEvents = &record->m_pd.dwDetectedEvents;
    Send(&ext->InSlot, TRUE, NC_InFifo_Complete, record);
    Send(&ext->IntSlot, FALSE, NC_Interrupt_Complete, record);
    std::vector<PURB> carried;
    for (PipeSlot* s : {&ext->InSlot, &ext->IntSlot}) {
        carried.push_back(Val(s->Urb));
        s->Irp = nullptr;
        s->Urb = nullptr;
    }
    record->m_pDeviceObject = nullptr;
    pOurPort = record;
    HaveWrite = HaveTimer = 0;

    m.Call([] { KDXUSB_DeleteAll(); });
    EXPECT_EQ(pOurPort, nullptr);
    ASSERT_TRUE(m.kernel().isPoolBlock(record));
    m.Call([this] {
        PIRP first = held.front();
        held.erase(held.begin());
        first->IoStatus.Status = STATUS_CANCELLED;
        IoCompleteRequest(first, IO_NO_INCREMENT);
    });
    EXPECT_TRUE(m.kernel().isPoolBlock(record));
    CompleteHeld();
    EXPECT_FALSE(m.kernel().isPoolBlock(record));
    for (PURB urb : carried)
        EXPECT_FALSE(m.kernel().isPoolBlock(urb));
    EXPECT_EQ(m.kernel().liveIrps(), 0u);
}

// A load of the image ends with a record waiting aside for requests the lower driver never
// returns (the machine reports it as a leak of that load). A fresh load starts without such
// records: a late completion finds none of its own to release.
TEST_F(Slots, FreshLoadStartsWithoutRecordsAnEarlierLoadLeftWaiting)
{
    OurPort* record = m.Call([] {
        auto* r = static_cast<OurPort*>(ExAllocatePoolWithTag(NonPagedPool, sizeof(OurPort), NC_POOL_TAG));
        RtlZeroMemory(r, sizeof(OurPort));
        return r;
    });
    record->m_pDeviceObject = fdo;
    record->m_pEvents = &record->m_pd.dwDetectedEvents;
    ext->AttachedPort = record;
    pOurPort = record;
    HaveWrite = HaveTimer = 0;
    Send(&ext->IntSlot, FALSE, NC_Interrupt_Complete, record);
    m.Call([] { KDXUSB_DeleteAll(); });
    ASSERT_TRUE(m.kernel().isPoolBlock(record));
    ext->AttachedPort = port;

    ASSERT_EQ(m.LoadDriver(WqnDriverImage), STATUS_SUCCESS);
    CompleteHeld();
    EXPECT_TRUE(m.kernel().isPoolBlock(record)) << "the fresh load released a record of the earlier one";
    EXPECT_EQ(m.kernel().liveIrps(), 0u);
    if (m.kernel().isPoolBlock(record))
        m.Call([record] { ExFreePool(record); });
}

TEST_F(Slots, OutSlotWithoutAFreshUrbStaysStopped)
{
    Send(&ext->OutSlot, FALSE, NC_OutFifo_Complete);
    PURB outUrb = ext->OutSlot.Urb;
    m.verifier().failNth(1);
    auto [r, took] = Timed([this] { return CancelOutIrp(port); });
    m.verifier().stopFailing();
    EXPECT_FALSE(r);
    EXPECT_EQ(Val(ext->OutSlot.Irp), nullptr);
    EXPECT_EQ(Val(ext->OutSlot.Urb), nullptr);  // no URB: the transmit start refuses
    CompleteHeld();
    EXPECT_FALSE(m.kernel().isPoolBlock(outUrb));
}

} // namespace
