// Dispatcher objects and the processor: events, waits, timers, DPCs, IRQL, the
// interrupts-disabled section, the system worker thread, system time and the VMM services.
#include <algorithm>
#include <cstring>

#include "host/kernel/kernel.h"
#include "platform/vmm.h"

namespace wqn::kernel {

namespace {
constexpr UCHAR kTimerNotificationObject = 8;
constexpr UCHAR kTimerSynchronizationObject = 9;

bool AutoReset(const DISPATCHER_HEADER& h) { return h.Type == SynchronizationEvent || h.Type == kTimerSynchronizationObject; }

// A timer's pending expiry and a DPC's place in the queue are scheduler handles kept in the
// object's own links, which belong to the kernel (TimerListEntry, DpcListEntry). A handle
// found there counts only if the scheduler has it pending for that object.
EventHandle HandleIn(const LIST_ENTRY& links)
{
    uint32_t v[2];
    std::memcpy(v, &links, sizeof v);
    return EventHandle{v[0], v[1]};
}
void KeepHandle(LIST_ENTRY& links, EventHandle h)
{
    const uint32_t v[2] = {h.slot, h.generation};
    std::memcpy(&links, v, sizeof v);
}
static_assert(sizeof(LIST_ENTRY) >= 2 * sizeof(uint32_t));
}  // namespace

bool Kernel::mayBlock(const char* what, const void* object, const std::source_location& site)
{
    std::string obj = object ? PointerText(object) : std::string(what);
    // A DPC runs on whatever stack the interrupt came on: its level is what it breaks.
    if (sched_.irql() >= DISPATCH_LEVEL) {
        verifier_.stop(StopKind::BlockingAtDispatch, obj, site,
                       std::string(what) + " at IRQL " + std::to_string(sched_.irql()));
        return false;
    }
    if (!sched_.inKernelThread()) {
        verifier_.stop(StopKind::BlockingOutsideThread, obj, site,
                       std::string(what) + " outside a kernel thread (run the caller through Machine::Call)");
        return false;
    }
    if (interruptsDisabled_) {
        verifier_.stop(StopKind::BlockingWithInterruptsDisabled, obj, site,
                       std::string(what) + " inside the interrupts-disabled section entered at " + disabledSite_.text());
        return false;
    }
    return true;
}

void Kernel::sleepUntil(Nanos deadline, const std::source_location& site)
{
    if (!mayBlock("sleep", nullptr, site)) {
        if (deadline > sched_.now()) sched_.spin(deadline - sched_.now());  // a busy wait instead
        return;
    }
    if (deadline <= sched_.now()) {
        sched_.yield();
        return;
    }
    while (sched_.block(deadline) || sched_.now() < deadline) {
    }
}

void Kernel::initializeEvent(PRKEVENT e, EVENT_TYPE type, BOOLEAN state, const std::source_location& site)
{
    auto it = waiters_.find(e);
    if (it != waiters_.end() && !it->second.empty())
        verifier_.stop(StopKind::ReinitializedWhileQueued, "event " + PointerText(e), site,
                       "KeInitializeEvent while " + std::to_string(it->second.size()) + " thread(s) wait on it");
    e->Header.Type = static_cast<UCHAR>(type);
    e->Header.Absolute = 0;
    e->Header.Size = sizeof(KEVENT) / sizeof(LONG);
    e->Header.Inserted = 0;
    e->Header.SignalState = state ? 1 : 0;
    InitializeListHead(&e->Header.WaitListHead);
}

void Kernel::wakeWaiters(void* object, bool all)
{
    if (waiters_.empty()) return;
    auto it = waiters_.find(object);
    if (it == waiters_.end()) return;
    auto& q = it->second;
    while (!q.empty()) {
        KernelThread* t = q.front();
        q.pop_front();
        sched_.wake(t);
        if (!all) break;
    }
    if (q.empty()) waiters_.erase(it);
}

void Kernel::signalWaiters(void* object)
{
    auto* h = static_cast<DISPATCHER_HEADER*>(object);
    if (AutoReset(*h)) {
        auto it = waiters_.find(object);
        if (it != waiters_.end() && !it->second.empty()) {
            h->SignalState = 0;  // handed to the one waiter it releases
            wakeWaiters(object, false);
        }
    } else {
        wakeWaiters(object, true);
    }
}

LONG Kernel::setEvent(PRKEVENT e)
{
    LONG previous = e->Header.SignalState;
    e->Header.SignalState = 1;
    signal(e);
    return previous;
}

NTSTATUS Kernel::wait(PVOID object, PLARGE_INTEGER timeout, const std::source_location& site)
{
    auto* h = static_cast<DISPATCHER_HEADER*>(object);
    if (h->SignalState > 0) {
        if (AutoReset(*h)) h->SignalState = 0;
        return STATUS_SUCCESS;
    }
    if (timeout && timeout->QuadPart == 0) return STATUS_TIMEOUT;
    if (!mayBlock("KeWaitForSingleObject", object, site)) return STATUS_TIMEOUT;
    KernelThread* self = sched_.currentThread();
    waiters_[object].push_back(self);
    Nanos deadline = timeout ? deadlineOf(timeout->QuadPart) : kForever;
    bool woken = false;
    try {
        woken = sched_.block(deadline);
    } catch (...) {
        auto it = waiters_.find(object);
        if (it != waiters_.end()) std::erase(it->second, self);
        throw;
    }
    if (woken) return STATUS_SUCCESS;
    auto it = waiters_.find(object);
    if (it != waiters_.end()) {
        std::erase(it->second, self);
        if (it->second.empty()) waiters_.erase(it);
    }
    return STATUS_TIMEOUT;
}

void Kernel::initializeTimer(PKTIMER t, TIMER_TYPE type, const std::source_location& site)
{
    EventHandle expiry = HandleIn(t->TimerListEntry);
    if (sched_.pendingFor(expiry, t)) {
        verifier_.stop(StopKind::ReinitializedWhileQueued, "timer " + PointerText(t), site, "KeInitializeTimer while the timer is armed");
        sched_.cancel(expiry);
    }
    auto w = waiters_.empty() ? waiters_.end() : waiters_.find(t);
    if (w != waiters_.end() && !w->second.empty())
        verifier_.stop(StopKind::ReinitializedWhileQueued, "timer " + PointerText(t), site, "KeInitializeTimer while threads wait on it");
    t->Header.Type = type == SynchronizationTimer ? kTimerSynchronizationObject : kTimerNotificationObject;
    t->Header.Absolute = 0;
    t->Header.Size = sizeof(KTIMER) / sizeof(LONG);
    t->Header.Inserted = 0;
    t->Header.SignalState = 0;
    InitializeListHead(&t->Header.WaitListHead);
    t->DueTime.QuadPart = 0;
    t->TimerListEntry.Flink = t->TimerListEntry.Blink = nullptr;
    t->Dpc = nullptr;
    t->Period = 0;
}

BOOLEAN Kernel::setTimer(PKTIMER t, LARGE_INTEGER due, LONG period, PKDPC dpc)
{
    const BOOLEAN was = sched_.cancelFor(HandleIn(t->TimerListEntry), t) ? TRUE : FALSE;
    Nanos deadline = deadlineOf(due.QuadPart);
    t->Header.SignalState = 0;
    t->Header.Inserted = 1;
    t->Dpc = dpc;
    t->Period = period;
    t->DueTime.QuadPart = static_cast<ULONGLONG>(kBootSystemTime) + ticks(deadline);
    KeepHandle(t->TimerListEntry, sched_.atFor(deadline, t, kTimerEvent));
    return was;
}

void Kernel::expireTimer(PKTIMER t)
{
    t->Header.Inserted = 0;
    t->Header.SignalState = 1;
    signal(t);
    PKDPC dpc = t->Dpc;
    if (t->Period > 0) rearmPeriodic(t);
    if (dpc) {
        const auto now = static_cast<ULONGLONG>(systemTime());
        PVOID low = reinterpret_cast<PVOID>(static_cast<uintptr_t>(static_cast<ULONG>(now)));
        PVOID high = reinterpret_cast<PVOID>(static_cast<uintptr_t>(static_cast<ULONG>(now >> 32)));
        // With nothing queued (so not this DPC either) and nobody looking before its turn,
        // the DPC runs right here as it would next.
        if (sched_.takeNextTurn()) {
            dpc->SystemArgument1 = low;
            dpc->SystemArgument2 = high;
            runDpc(dpc);
            return;
        }
        insertQueueDpc(dpc, low, high);
    }
}

void Kernel::rearmPeriodic(PKTIMER t)
{
    Nanos next = sched_.now() + static_cast<Nanos>(t->Period) * kMs;
    t->Header.Inserted = 1;
    KeepHandle(t->TimerListEntry, sched_.atFor(next, t, kTimerEvent));
}

BOOLEAN Kernel::cancelTimer(PKTIMER t)
{
    if (!sched_.cancelFor(HandleIn(t->TimerListEntry), t)) return FALSE;
    t->Header.Inserted = 0;
    return TRUE;
}

void Kernel::initializeDpc(PRKDPC d, PKDEFERRED_ROUTINE routine, PVOID context, const std::source_location& site)
{
    EventHandle queued = HandleIn(d->DpcListEntry);
    if (sched_.pendingFor(queued, d)) {
        verifier_.stop(StopKind::ReinitializedWhileQueued, "DPC " + PointerText(d), site, "KeInitializeDpc while the DPC is queued");
        sched_.cancel(queued);
    }
    d->Type = 0x13;
    d->Number = 0;
    d->Importance = 1;
    d->DpcListEntry.Flink = d->DpcListEntry.Blink = nullptr;
    d->DeferredRoutine = routine;
    d->DeferredContext = context;
    d->SystemArgument1 = d->SystemArgument2 = nullptr;
    d->Lock = nullptr;
}

BOOLEAN Kernel::insertQueueDpc(PRKDPC d, PVOID a1, PVOID a2)
{
    if (sched_.pendingFor(HandleIn(d->DpcListEntry), d)) return FALSE;
    d->SystemArgument1 = a1;
    d->SystemArgument2 = a2;
    KeepHandle(d->DpcListEntry, sched_.soonFor(d, kDpcEvent));
    deliverDpcs();
    return TRUE;
}

void Kernel::runDpc(PRKDPC d)
{
    PKDEFERRED_ROUTINE routine = d->DeferredRoutine;
    if (routine) routine(d, d->DeferredContext, d->SystemArgument1, d->SystemArgument2);
    if (interruptsDisabled_) dpcLeftDisabled(d);
}

void Kernel::dpcLeftDisabled(PRKDPC d)
{
    verifier_.stop(StopKind::InterruptsDisabledTwice, "DPC " + PointerText(d), disabledSite_.text(),
                   "the DPC routine returned with interrupts disabled");
    interruptsDisabled_ = false;
}

BOOLEAN Kernel::removeQueueDpc(PRKDPC d)
{
    return sched_.cancelFor(HandleIn(d->DpcListEntry), d) ? TRUE : FALSE;
}

void Kernel::disabledTwice(const std::source_location& site)
{
    verifier_.stop(StopKind::InterruptsDisabledTwice, "_disable", site,
                   "interrupts are already disabled (since " + disabledSite_.text() + ")");
}

void Kernel::notDisabled(const std::source_location& site)
{
    verifier_.stop(StopKind::InterruptsDisabledTwice, "_enable", site, "interrupts are not disabled");
}

void Kernel::raiseIrql(KIRQL level, PKIRQL old, const std::source_location& site)
{
    KIRQL cur = sched_.irql();
    if (level < cur) {
        verifier_.stop(StopKind::IrqlMismatch, "KeRaiseIrql", site,
                       "raising to " + std::to_string(level) + " from " + std::to_string(cur));
        level = cur;
    }
    *old = cur;
    sched_.setIrql(level);
}

void Kernel::lowerIrql(KIRQL level, const std::source_location& site)
{
    KIRQL cur = sched_.irql();
    if (level > cur) {
        verifier_.stop(StopKind::IrqlMismatch, "KeLowerIrql", site,
                       "lowering to " + std::to_string(level) + " from " + std::to_string(cur));
        return;
    }
    sched_.setIrql(level);
    deliverDpcs();
}

void Kernel::queueWorkItem(PWORK_QUEUE_ITEM item, const std::source_location& site)
{
    if (queuedItems_.count(item)) {
        verifier_.stop(StopKind::WorkItemQueuedTwice, "work item " + PointerText(item), site,
                       "queued again before its routine started");
        return;
    }
    queuedItems_.insert(item);
    workQueue_.push_back(item);
    if (!workerSpawned_) {
        workerSpawned_ = true;
        sched_.spawn("system worker", [this] { workerLoop(); });
    } else if (workerIdle_) {
        workerIdle_ = false;
        sched_.wake(worker_);
    }
}

void Kernel::workerLoop()
{
    worker_ = sched_.currentThread();
    struct Reset {
        Kernel* k;
        ~Reset()
        {
            k->worker_ = nullptr;
            k->workerSpawned_ = false;
        }
    } reset{this};
    for (;;) {
        while (workQueue_.empty()) {
            workerIdle_ = true;
            sched_.block();
        }
        workerIdle_ = false;
        PWORK_QUEUE_ITEM item = workQueue_.front();
        workQueue_.pop_front();
        queuedItems_.erase(item);
        PWORKER_THREAD_ROUTINE routine = item->WorkerRoutine;
        PVOID parameter = item->Parameter;
        routine(parameter);
        if (sched_.irql() != PASSIVE_LEVEL || interruptsDisabled_) {
            verifier_.stop(StopKind::IrqlMismatch, "work item " + PointerText(item), std::string("system worker"),
                           "routine returned at IRQL " + std::to_string(sched_.irql()) +
                               (interruptsDisabled_ ? " with interrupts disabled" : ""));
            sched_.setIrql(PASSIVE_LEVEL);
            interruptsDisabled_ = false;
        }
    }
}

} // namespace wqn::kernel

// --- wdm.h and vmm.h entry points ----------------------------------------------------------

using wqn::kernel::Kernel;
using wqn::kernel::ServiceCall;

VOID KeInitializeEvent(PRKEVENT Event, EVENT_TYPE Type, BOOLEAN State, const WQN_SITE& Site)
{
    ServiceCall service;
    Kernel::get().initializeEvent(Event, Type, State, Site);
}

LONG KeSetEvent(PRKEVENT Event, KPRIORITY, BOOLEAN)
{
    ServiceCall service;
    return Kernel::get().setEvent(Event);
}

LONG KeResetEvent(PRKEVENT Event)
{
    ServiceCall service;
    LONG previous = Event->Header.SignalState;
    Event->Header.SignalState = 0;
    return previous;
}

VOID KeClearEvent(PRKEVENT Event)
{
    ServiceCall service;
    Event->Header.SignalState = 0;
}
LONG KeReadStateEvent(PRKEVENT Event)
{
    ServiceCall service;
    return Event->Header.SignalState;
}

NTSTATUS KeWaitForSingleObject(PVOID Object, KWAIT_REASON, KPROCESSOR_MODE, BOOLEAN, PLARGE_INTEGER Timeout, const WQN_SITE& Site)
{
    ServiceCall service;
    return Kernel::get().wait(Object, Timeout, Site);
}

NTSTATUS KeDelayExecutionThread(KPROCESSOR_MODE, BOOLEAN, PLARGE_INTEGER Interval, const WQN_SITE& Site)
{
    ServiceCall service;
    Kernel& k = Kernel::get();
    k.sleepUntil(k.deadlineOf(Interval ? Interval->QuadPart : 0), Site);
    return STATUS_SUCCESS;
}

VOID KeInitializeTimer(PKTIMER Timer, const WQN_SITE& Site)
{
    ServiceCall service;
    Kernel::get().initializeTimer(Timer, NotificationTimer, Site);
}
VOID KeInitializeTimerEx(PKTIMER Timer, TIMER_TYPE Type, const WQN_SITE& Site)
{
    ServiceCall service;
    Kernel::get().initializeTimer(Timer, Type, Site);
}
BOOLEAN KeSetTimer(PKTIMER Timer, LARGE_INTEGER DueTime, PKDPC Dpc)
{
    ServiceCall service;
    return Kernel::get().setTimer(Timer, DueTime, 0, Dpc);
}
BOOLEAN KeSetTimerEx(PKTIMER Timer, LARGE_INTEGER DueTime, LONG Period, PKDPC Dpc)
{
    ServiceCall service;
    return Kernel::get().setTimer(Timer, DueTime, Period, Dpc);
}
BOOLEAN KeCancelTimer(PKTIMER Timer)
{
    ServiceCall service;
    return Kernel::get().cancelTimer(Timer);
}
BOOLEAN KeReadStateTimer(PKTIMER Timer)
{
    ServiceCall service;
    return Timer->Header.SignalState ? TRUE : FALSE;
}

VOID KeInitializeDpc(PRKDPC Dpc, PKDEFERRED_ROUTINE DeferredRoutine, PVOID DeferredContext, const WQN_SITE& Site)
{
    ServiceCall service;
    Kernel::get().initializeDpc(Dpc, DeferredRoutine, DeferredContext, Site);
}
BOOLEAN KeInsertQueueDpc(PRKDPC Dpc, PVOID SystemArgument1, PVOID SystemArgument2)
{
    ServiceCall service;
    return Kernel::get().insertQueueDpc(Dpc, SystemArgument1, SystemArgument2);
}
BOOLEAN KeRemoveQueueDpc(PRKDPC Dpc)
{
    ServiceCall service;
    return Kernel::get().removeQueueDpc(Dpc);
}

VOID KeQuerySystemTime(PLARGE_INTEGER CurrentTime)
{
    ServiceCall service;
    CurrentTime->QuadPart = Kernel::get().systemTime();
}

ULONGLONG KeQueryInterruptTime(VOID)
{
    ServiceCall service;
    return Kernel::get().interruptTime();
}

KIRQL KeGetCurrentIrql(VOID)
{
    ServiceCall service;
    return Kernel::get().scheduler().irql();
}
VOID KeRaiseIrql(KIRQL NewIrql, PKIRQL OldIrql, const WQN_SITE& Site)
{
    ServiceCall service;
    Kernel::get().raiseIrql(NewIrql, OldIrql, Site);
}
VOID KeLowerIrql(KIRQL NewIrql, const WQN_SITE& Site)
{
    ServiceCall service;
    Kernel::get().lowerIrql(NewIrql, Site);
}
KIRQL KeRaiseIrqlToDpcLevel(VOID)
{
    ServiceCall service;
    KIRQL old;
    Kernel::get().raiseIrql(DISPATCH_LEVEL, &old, std::source_location::current());
    return old;
}

VOID _disable(const WQN_SITE& Site)
{
    ServiceCall service;
    Kernel::get().disableInterrupts(Site);
}
VOID _enable(const WQN_SITE& Site)
{
    ServiceCall service;
    Kernel::get().enableInterrupts(Site);
}

VOID ExQueueWorkItem(PWORK_QUEUE_ITEM WorkItem, WORK_QUEUE_TYPE, const WQN_SITE& Site)
{
    ServiceCall service;
    Kernel::get().queueWorkItem(WorkItem, Site);
}

DWORD Get_System_Time(VOID)
{
    ServiceCall service;
    return Kernel::get().systemMillis();
}

VOID Time_Slice_Sleep(DWORD Milliseconds, const WQN_SITE& Site)
{
    ServiceCall service;
    Kernel& k = Kernel::get();
    k.sleepUntil(k.scheduler().now() + static_cast<wqn::kernel::Nanos>(Milliseconds) * wqn::kernel::kMs, Site);
}
