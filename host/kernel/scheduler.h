// The one emulated processor: a clock, timed callbacks, a queue of DISPATCH_LEVEL jobs and
// the kernel threads, of which exactly one thing runs at a time.
//
// Kernel threads are user-mode contexts on the one OS thread, each with its own stack: the
// scheduler switches to a ready thread and gets the processor back when that thread blocks,
// yields or ends, so every blocking call suspends only its own thread while DPCs, timers
// and bus events go on. The order of events
// is fixed (deadline, then order of arming; ready threads in FIFO order), so a run in
// virtual time repeats exactly.
//
// The host thread that calls run*() or call() is the processor outside kernel threads: it
// runs timed callbacks and jobs at DISPATCH_LEVEL. In virtual time the clock stands still
// while anything runs and jumps to the next deadline when all is idle; in real time the
// scheduler waits in epoll on watched file descriptors until the next deadline.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstring>
#include <deque>
#include <exception>
#include <stdexcept>
#include <functional>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

namespace boost::context::detail {
struct transfer_t;
}

namespace wqn::kernel {

using Nanos = uint64_t;  // machine time: nanoseconds since the machine started
inline constexpr Nanos kUs = 1'000;
inline constexpr Nanos kMs = 1'000'000;
inline constexpr Nanos kSec = 1'000'000'000;
inline constexpr Nanos kForever = UINT64_MAX;

enum class ClockMode { Virtual, Real };

inline constexpr uint8_t kPassiveLevel = 0;
inline constexpr uint8_t kDispatchLevel = 2;

// A pending timed callback or job. Copyable; cancel() through the scheduler.
struct EventHandle {
    uint32_t slot = UINT32_MAX;
    uint32_t generation = 0;
    explicit operator bool() const { return slot != UINT32_MAX; }
};

// Thrown inside a kernel thread that the machine ends at shutdown while it is blocked; it
// unwinds the thread's stack. Not derived from std::exception so that nothing catches it
// by accident.
struct ThreadAbort {};

// A blocked thread ran into a state no event can ever change (virtual time only).
struct Deadlock : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// An explored schedule, in the manner of probabilistic concurrency testing: a few change
// points, spread at random by the seed over the first `horizon` preemption points of the
// run (the count a plain run of the same work reaches), change where an interrupt is taken.
// At a change point an interrupt already due is held for a few more preemption points (a
// real processor may take it at any later instruction); if none is due, the next timed
// event of the current 1 ms frame (a timer, the bus's frame and its completions) falls due
// right there, the clock moving on to its deadline. With c change points over n points, any
// fault that needs one interrupt at one given point is hit with a chance of about c/n a run.
// The same seed, work and horizon give the same run.
struct Exploration {
    uint64_t seed = 0;
    unsigned changes = 3;
    uint64_t horizon = 0;
};

// A callback of the scheduler. The small, trivially copyable callables that timers, DPCs and
// frames arm by the thousand a second (a pointer or two) are kept in place and moved as
// bytes; anything else lives on the heap.
class Callback {
public:
    Callback() noexcept = default;
    Callback(std::nullptr_t) noexcept {}
    template <class F, class = std::enable_if_t<!std::is_same_v<std::remove_cvref_t<F>, Callback> &&
                                                std::is_invocable_v<std::remove_cvref_t<F>&>>>
    Callback(F&& f)
    {
        using D = std::remove_cvref_t<F>;
        if constexpr (sizeof(D) <= sizeof(buf_) && alignof(D) <= alignof(void*) && std::is_trivially_copyable_v<D>) {
            ::new (static_cast<void*>(buf_)) D(std::forward<F>(f));
            invoke_ = [](unsigned char* b) { (*std::launder(reinterpret_cast<D*>(b)))(); };
        } else {
            D* p = new D(std::forward<F>(f));
            std::memcpy(buf_, &p, sizeof p);
            invoke_ = [](unsigned char* b) { (*heldAt<D>(b))(); };
            drop_ = [](unsigned char* b) { delete heldAt<D>(b); };
        }
    }
    Callback(Callback&& o) noexcept { take(o); }
    Callback& operator=(Callback&& o) noexcept
    {
        if (this != &o) {
            reset();
            take(o);
        }
        return *this;
    }
    Callback& operator=(std::nullptr_t) noexcept
    {
        reset();
        return *this;
    }
    Callback(const Callback&) = delete;
    Callback& operator=(const Callback&) = delete;
    ~Callback() { reset(); }

    explicit operator bool() const { return invoke_ != nullptr; }
    void operator()() { invoke_(buf_); }

private:
    template <class D>
    static D* heldAt(unsigned char* b)
    {
        D* p;
        std::memcpy(&p, b, sizeof p);
        return p;
    }
    void take(Callback& o) noexcept
    {
        std::memcpy(buf_, o.buf_, sizeof buf_);
        invoke_ = o.invoke_;
        drop_ = o.drop_;
        o.invoke_ = nullptr;
        o.drop_ = nullptr;
    }
    void reset() noexcept
    {
        if (drop_) drop_(buf_);
        invoke_ = nullptr;
        drop_ = nullptr;
    }

    alignas(void*) unsigned char buf_[4 * sizeof(void*)];
    void (*invoke_)(unsigned char*) = nullptr;
    void (*drop_)(unsigned char*) = nullptr;
};

class KernelThread;

class Scheduler {
public:
    explicit Scheduler(ClockMode mode = ClockMode::Virtual);
    ~Scheduler();  // ends every kernel thread still alive (see shutdown())
    Scheduler(const Scheduler&) = delete;
    Scheduler& operator=(const Scheduler&) = delete;

    ClockMode mode() const { return mode_; }
    Nanos now() const { return mode_ == ClockMode::Virtual ? virtualNow_ : realTime(); }

    // --- DISPATCH_LEVEL work -------------------------------------------------------------

    // Runs fn at DISPATCH_LEVEL once the clock reaches deadline (events with the same
    // deadline run in the order they were armed). Used for the bus's 1 ms frames, kernel
    // timers and wait time-outs.
    EventHandle at(Nanos deadline, Callback&& fn) { return arm(std::move(fn), false, deadline); }
    EventHandle after(Nanos delay, Callback&& fn) { return at(now() + delay, std::move(fn)); }
    // Runs fn at DISPATCH_LEVEL at the next opportunity: before any timed event or thread,
    // in FIFO order (the DPC queue).
    EventHandle soon(Callback&& fn) { return arm(std::move(fn), true, 0); }

    // Events for the kernel's own objects (timers, DPCs), which come by the thousand a
    // second: instead of a callback, the handler registered for the event's kind (1 to
    // kKinds - 1) is called with the object. They keep their order with every other event,
    // and pendingFor() and forEachObjectEvent() find them by their object.
    static constexpr uint8_t kKinds = 4;
    using ObjectHandler = void (*)(void* owner, void* object);
    void setObjectHandler(uint8_t kind, ObjectHandler fn, void* owner)
    {
        handlers_[kind] = {fn ? fn : ignoreObject, owner};
    }
    [[gnu::always_inline]] EventHandle atFor(Nanos deadline, void* object, uint8_t kind)
    {
        const EventHandle h = armFor(object, kind);
        pushHeap({deadline, seq_++, h.slot, h.generation});
        return h;
    }
    EventHandle soonFor(void* object, uint8_t kind)
    {
        const EventHandle h = armFor(object, kind);
        pushSoon(h);
        return h;
    }
    // Cancels a pending callback or job; false if it already ran or was cancelled. Resets h.
    bool cancel(EventHandle& h)
    {
        const bool was = pending(h);
        if (was) release(h.slot);
        h = EventHandle{};
        return was;
    }
    // A slot's generation moves on when it is released, so a handle matches only while its
    // event is pending.
    bool pending(const EventHandle& h) const
    {
        return h.slot < slotCount_ && slots_[h.slot].generation == h.generation;
    }
    // Pending and armed for object (a handle kept in an object's memory may be stale or
    // come from another machine).
    bool pendingFor(const EventHandle& h, const void* object) const
    {
        return pending(h) && slots_[h.slot].object == object;
    }
    // cancel(h) if h is pending for object; false otherwise (h is left as it is).
    bool cancelFor(const EventHandle& h, const void* object)
    {
        if (!pendingFor(h, object)) return false;
        releaseObject(h.slot);
        return true;
    }
    // Calls f(object, kind, handle) for every pending event armed for an object.
    template <class F>
    void forEachObjectEvent(F&& f) const
    {
        for (uint32_t i = 0; i < slotCount_; ++i)
            if (slots_[i].object) f(slots_[i].object, slots_[i].kind, EventHandle{i, slots_[i].generation});
    }
    // Every object an event was ever armed for lies within [lo, hi) of this pair (empty
    // when lo >= hi): a cheap test that a block of memory holds none.
    bool mayHoldObjects(const void* lo, const void* hi) const { return lo < objectsHi_ && objectsLo_ < hi; }
    // For the handler of a timed event, about to queue a job as its last act (a timer's DPC):
    // true if the handler may run that job itself at once instead, which has the same effect
    // and order as its turn in the queue. So it is when nothing else is queued and the run
    // that steps the machine looks at nothing between two steps (no stop condition). The
    // job's turn is counted in the schedule's fingerprint.
    bool takeNextTurn()
    {
        if (!unobserved_ || soonHead_ != soonTail_) return false;
        mix(kNoSlot);
        return true;
    }
    // Runs the queued soon() jobs right now on the caller's stack at DISPATCH_LEVEL (the
    // DPC software interrupt). The kernel calls it when the level drops below DISPATCH_LEVEL.
    void drainSoon();
    bool soonQueued() const { return soonHead_ != soonTail_; }

    // Thread-safe, from any OS thread (front-end I/O threads): runs fn at DISPATCH_LEVEL in
    // the machine soon; wakes a real-time wait.
    void post(std::function<void()> fn);

    // Calls fn(events) at DISPATCH_LEVEL when epoll reports events for fd. In virtual time
    // watched descriptors are polled whenever the machine idles, and waited for (the clock
    // standing still) when nothing else is pending.
    void watch(int fd, uint32_t epollEvents, std::function<void(uint32_t)> fn);
    void unwatch(int fd);

    // Real time: how far the machine's clock may run ahead of the host's (0, the default:
    // never). While nothing has come from outside (a watched descriptor, a post()) for
    // kQuietAfter, the machine runs what falls due within the lead at once and then sleeps
    // until its next event is due, so an idle machine wakes about once a lead instead of at
    // every timer. Input (a watched descriptor's callback) runs at the machine's time, and
    // from then on, until quiet again, the machine keeps the lead that input found: what an
    // input causes reaches the host no sooner after it than the model takes, and no later
    // than without a lead. The machine's own events keep their order and times.
    void setLead(Nanos lead) { lead_ = lead; }
    Nanos lead() const { return lead_; }
    static constexpr Nanos kQuietAfter = 50 * kMs;
    // Times the real-time wait slept in the host (woken by a deadline, descriptor or post).
    uint64_t sleeps() const { return sleeps_; }

    // --- kernel threads ------------------------------------------------------------------

    // Creates a kernel thread at PASSIVE_LEVEL; it runs when the scheduler next gets to it.
    void spawn(std::string name, std::function<void()> body);
    // The kernel thread the caller runs on, or nullptr (host thread, timed callback).
    KernelThread* currentThread() const;
    // The processor runs a kernel thread of this scheduler exactly while one is handed the
    // processor (runThread), so this is currentThread() != nullptr without the lookup.
    bool inKernelThread() const { return running_ != nullptr; }
    std::string currentThreadName() const;
    size_t liveThreads() const { return threads_.size(); }
    // Times the processor was handed to a kernel thread (each one a switch there and back).
    uint64_t handoffs() const { return handoffs_; }

    // Used by kernel services, in a kernel thread only: suspends it until wake() (true) or
    // the deadline (false). Throws ThreadAbort when the machine ends the thread.
    bool block(Nanos deadline = kForever);
    // Makes a blocked thread ready (it runs after those already ready); no effect otherwise.
    void wake(KernelThread* t);
    // Lets every ready thread and due event run, then continues (a kernel thread only).
    void yield();
    // Busy-waits d: the clock moves on by d without anything else running (virtual time),
    // or the OS thread spins for d (real time). What a sleep turns into where blocking is
    // not allowed.
    void spin(Nanos d);

    // A preemption point of the running kernel thread, to be called only where interrupts
    // are enabled: below DISPATCH_LEVEL, if an interrupt has fallen due (a queued job, a
    // timed event whose deadline has come, a post()), the thread is switched out, what is
    // due runs, and the thread goes on before any other ready thread. In virtual time a
    // thread that computes does not move the clock, so what falls due, and where, is the
    // same every run. No effect outside kernel threads or at DISPATCH_LEVEL.
    void preemptionPoint()
    {
        if (running_ && irql_ < kDispatchLevel) preemptIfDue();
    }
    // Times a thread was preempted, and preemption points reached (below DISPATCH_LEVEL with
    // interrupts enabled, whether or not anything was due).
    uint64_t preemptions() const { return preemptions_; }
    uint64_t preemptionPoints() const { return points_; }

    // Runs the schedule e chooses from now on (virtual time only).
    void explore(const Exploration& e);
    // The change points that took effect so far.
    unsigned changesMade() const { return changesMade_; }
    // A hash of the order in which threads, jobs, events and preemptions ran and of the
    // clock at each: two runs with the same fingerprint ran the same schedule.
    uint64_t fingerprint() const { return fingerprint_; }

    // The processor's current interrupt request level (PASSIVE in threads, DISPATCH in
    // callbacks); the kernel raises and lowers it.
    uint8_t irql() const { return irql_; }
    void setIrql(uint8_t level);

    // --- running the machine (host thread only) ------------------------------------------

    // Runs until done() is true or the clock passes deadline; returns done(). Events due
    // exactly at deadline run.
    bool runUntil(const std::function<bool()>& done, Nanos deadline = kForever);
    void runUntilTime(Nanos deadline);  // runUntil() with done() always false
    void runFor(Nanos duration) { runUntilTime(now() + duration); }
    // Runs everything that can run without the clock moving.
    void settle();
    // Runs, jumping virtual time, until nothing is pending at all (no event, no job, no
    // ready thread) or limit; returns true if the machine became idle.
    bool runUntilIdle(Nanos limit = kForever);

    // Runs fn in a fresh kernel thread (PASSIVE_LEVEL, may block) and drives the machine
    // until it returns; returns its result and rethrows what it throws. From inside a kernel
    // thread fn simply runs. Throws Deadlock if, in virtual time, fn blocks with nothing
    // left that could wake it.
    template <class F>
    auto call(F&& fn, std::string name = "caller") -> std::invoke_result_t<F&>;

    // Ends every live kernel thread: blocked ones are woken with ThreadAbort. Idempotent.
    void shutdown();

    // A callback or kernel thread threw: the exception is kept and rethrown by the running
    // run*() / call() on the host thread.
    void raise(std::exception_ptr e);

private:
    template <class Done>
    bool runLoop(const Done& done, Nanos deadline, bool unobserved);
    // Hands the processor back to the scheduler and returns once it runs t again (throws
    // ThreadAbort when t is being torn down). t is the calling kernel thread.
    void switchAway(KernelThread* t);
    void preemptIfDue()
    {
        ++points_;
        if (holdFor_) {
            --holdFor_;
            return;
        }
        if (points_ == nextChangePoint_ && !changeSchedule()) return;
        if (interruptDue()) preempt();
    }
    void preempt();
    // In virtual time the earliest entry of the heap (live or cancelled) answers most
    // questions: a cancelled one only makes it earlier.
    bool interruptDue()
    {
        if (soonHead_ != soonTail_ || hasInbox_->load(std::memory_order_relaxed)) return true;
        if (heapSize_ == 0) return false;
        if (mode_ == ClockMode::Virtual && heap_[0].deadline > virtualNow_) return false;
        return timedEventDue();
    }
    bool timedEventDue();
    Nanos realTime() const;
    struct Host;
    friend class KernelThread;
    static void threadEntry(boost::context::detail::transfer_t from);
    void arrived(void* hostContext, KernelThread* t);
    void leave(KernelThread* t, bool finished);

    EventHandle arm(Callback&& fn, bool asap, Nanos deadline);
    uint32_t takeSlot()
    {
        const uint32_t slot = freeSlot_;
        if (slot == kNoSlot) return newSlot();
        freeSlot_ = slots_[slot].nextFree;
        return slot;
    }
    uint32_t newSlot();
    EventHandle armFor(void* object, uint8_t kind)
    {
        const uint32_t slot = takeSlot();
        Slot& s = slots_[slot];
        s.object = object;
        s.kind = kind;
        if (object < objectsLo_) objectsLo_ = object;
        if (object >= objectsHi_) objectsHi_ = static_cast<const char*>(object) + 1;
        return EventHandle{slot, s.generation};
    }
    // Runs what the slot holds, releasing it first: its object's handler, or the callback.
    void runSlot(uint32_t slot)
    {
        Slot& s = slots_[slot];
        if (s.kind) {
            const Handler& h = handlers_[s.kind];
            void* object = s.object;
            releaseObject(slot);
            runObject(h, object);
        } else {
            runJob(slot);
        }
    }
    struct Handler {
        ObjectHandler fn = ignoreObject;
        void* owner = nullptr;
    };
    static void ignoreObject(void*, void*) {}
    // A variable holds a value for a scope, and what it held before again afterwards (also
    // when the scope is left by an exception).
    template <class T>
    struct Setting {
        T& variable;
        const T saved;
        Setting(T& v, T value) : variable(v), saved(v) { variable = value; }
        ~Setting() { variable = saved; }
        Setting(const Setting&) = delete;
        Setting& operator=(const Setting&) = delete;
    };
    // A handler runs at DISPATCH_LEVEL.
    void runObject(const Handler& h, void* object)
    {
        Setting<uint8_t> level(irql_, kDispatchLevel);
        h.fn(h.owner, object);
    }
    void release(uint32_t slot)
    {
        Slot& s = slots_[slot];
        if (s.fn) s.fn = nullptr;
        releaseObject(slot);
    }
    // release() of a slot that holds no callback (an object's event).
    void releaseObject(uint32_t slot)
    {
        Slot& s = slots_[slot];
        s.object = nullptr;
        s.kind = 0;
        ++s.generation;
        s.nextFree = freeSlot_;
        freeSlot_ = slot;
    }
    void pushSoon(EventHandle h)
    {
        if (soonTail_ - soonHead_ > soonMask_) growSoon();
        soonRing_[soonTail_++ & soonMask_] = h;
    }
    EventHandle popSoon() { return soonRing_[soonHead_++ & soonMask_]; }
    void growSoon();
    // Binary heap of timed events, earliest (deadline, then arming order) first.
    struct Entry {
        Nanos deadline;
        uint64_t seq;
        uint32_t slot;
        uint32_t generation;
        bool before(const Entry& o) const { return deadline != o.deadline ? deadline < o.deadline : seq < o.seq; }
    };
    void pushHeap(const Entry& e)
    {
        if (heapSize_ == heapCapacity_) growHeap();
        uint32_t i = heapSize_++;
        while (i > 0) {
            const uint32_t parent = (i - 1) / 2;
            if (!e.before(heap_[parent])) break;
            heap_[i] = heap_[parent];
            i = parent;
        }
        heap_[i] = e;
    }
    void popHeap();
    void growHeap();
    bool liveEntry(const Entry& e) const { return slots_[e.slot].generation == e.generation; }
    bool step();                        // runs one thing; false if nothing could run now
    // Runs the earliest timed event, live and due.
    [[gnu::always_inline]] inline void runTop();
    bool idleWait(Nanos until);         // waits (real) or jumps (virtual); false if nothing to wait for
    // idleWait() after a step() that found nothing to run, where it has nothing to look at
    // outside: virtual time, no descriptor watched, nothing posted. Then the earliest event
    // (live: the step passed over cancelled ones) is due later, and the clock moves on to it
    // if it falls within until. False where idleWait() has to decide.
    bool jumpToNext(Nanos until)
    {
        if (!plainVirtual_ || heapSize_ == 0 || hasInbox_->load(std::memory_order_relaxed)) return false;
        const Nanos next = heap_[0].deadline;
        if (next > until) return false;
        virtualNow_ = next;
        return true;
    }
    // The earliest deadline of a live timed event (kForever: none).
    Nanos nextDeadline() const
    {
        if (heapSize_ == 0) return kForever;
        return liveEntry(heap_[0]) ? heap_[0].deadline : nextLiveDeadline();
    }
    Nanos nextLiveDeadline() const;  // the same when the top is cancelled
    void runThread(KernelThread* t);
    void runCallback(Callback& fn);
    // runSlot() of a callback's slot, and of a timed one that is due now (the clock mixed in).
    [[gnu::noinline]] void runJob(uint32_t slot);
    [[gnu::noinline]] void runTimedJob(uint32_t slot, uint64_t seq);
    bool pollFds(Nanos timeout);  // true if a watched descriptor had events
    void drainInbox();
    void reap();
    void rethrowPending()
    {
        if (pending_) rethrowNow();
    }
    [[noreturn]] void rethrowNow();
    void runCall(std::function<void()> body, std::string name);

    ClockMode mode_;
    Nanos virtualNow_ = 0;
    // Virtual time with no descriptor watched (jumpToNext()).
    bool plainVirtual_ = false;
    // Set while the loop that steps the machine looks at nothing between steps but what
    // only a kernel thread changes (runUntil() with a stop condition clears it).
    bool unobserved_ = false;
    // Real time: the host's clock less realStart_, held back to the next event (now()).
    static constexpr Nanos kMaxLag = 50 * kMs;
    mutable uint64_t realStart_ = 0;
    mutable Nanos realNow_ = 0;
    Nanos lead_ = 0;
    Nanos inputLead_ = 0;  // the lead the last input found, kept while input comes
    Nanos lastInput_ = 0;  // host time (less realStart_) of the last input
    bool heardInput_ = false;
    Nanos lastLook_ = 0;  // host time of the last look at the descriptors
    static constexpr Nanos kInputLook = 100 * kUs;
    uint64_t sleeps_ = 0;
    Nanos hostNow() const;  // the host's clock less realStart_
    Nanos noteInput();
    bool quiet() const;
    uint8_t irql_ = kPassiveLevel;

    // A pending callback and its generation; released slots form a stack (nextFree), so a
    // slot freed last is armed next.
    static constexpr uint32_t kNoSlot = UINT32_MAX;
    struct Slot {
        Callback fn;
        void* object = nullptr;
        uint32_t generation = 0;
        uint32_t nextFree = kNoSlot;
        uint8_t kind = 0;
    };
    std::vector<Slot> slots_;
    uint32_t slotCount_ = 0;  // slots_.size()
    uint32_t freeSlot_ = kNoSlot;
    // The heap's entries: heapSize_ of heapCapacity_ in use.
    std::unique_ptr<Entry[]> heap_;
    uint32_t heapSize_ = 0;
    uint32_t heapCapacity_ = 0;
    uint64_t seq_ = 0;
    // The DPC queue: a ring of handles (cancelled ones stay until they come up).
    std::vector<EventHandle> soonRing_;
    size_t soonMask_ = 0;  // soonRing_.size() - 1 (a power of two less one)
    size_t soonHead_ = 0;
    size_t soonTail_ = 0;
    const void* objectsLo_ = reinterpret_cast<const void*>(UINTPTR_MAX);
    const void* objectsHi_ = nullptr;
    Handler handlers_[kKinds];

    std::vector<std::unique_ptr<KernelThread>> threads_;
    std::deque<KernelThread*> ready_;
    KernelThread* running_ = nullptr;
    uint64_t handoffs_ = 0;
    uint64_t preemptions_ = 0;
    uint64_t points_ = 0;
    uint64_t fingerprint_ = 0xcbf29ce484222325ULL;
    uint64_t nextThreadSerial_ = 0;
    // The explored schedule: change points still to come (ascending), the generator, and
    // how many more preemption points hold back a due interrupt.
    std::vector<uint64_t> changePoints_;
    size_t nextChange_ = 0;
    uint64_t nextChangePoint_ = 0;  // changePoints_[nextChange_], or 0 when none is left
    uint64_t rng_ = 0;
    unsigned holdFor_ = 0;
    unsigned changesMade_ = 0;
    void mix(uint64_t v) { fingerprint_ = (fingerprint_ ^ v) * 0x100000001b3ULL; }
    uint64_t random();
    bool changeSchedule();
    std::exception_ptr pending_;

    struct Shared;
    std::unique_ptr<Shared> shared_;    // inbox, epoll and wake-up descriptors
    std::atomic<bool>* hasInbox_;       // shared_'s flag: something was posted
    std::unique_ptr<Host> host_;        // the host's side of the context switches
};

template <class F>
auto Scheduler::call(F&& fn, std::string name) -> std::invoke_result_t<F&>
{
    using R = std::invoke_result_t<F&>;
    if (inKernelThread()) return fn();
    if constexpr (std::is_void_v<R>) {
        runCall([&] { fn(); }, std::move(name));
    } else {
        std::optional<R> result;
        runCall([&] { result.emplace(fn()); }, std::move(name));
        return std::move(*result);
    }
}

} // namespace wqn::kernel
