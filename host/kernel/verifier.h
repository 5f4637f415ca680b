// The machine's driver verifier: stops for rule violations, and pool failure injection.
//
// A stop names the rule, the object and the caller's source location. With recording on
// (tests) stops are kept in a list that the test reads and clears, and the call that broke
// the rule returns without doing harm; with recording off a stop prints its report and
// aborts the process, as the platform would halt.
#pragma once

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <optional>
#include <random>
#include <source_location>
#include <string>
#include <vector>

namespace wqn::kernel {

enum class StopKind {
    IrpCompletedTwice,          // IoCompleteRequest on an IRP no driver holds
    IrpFreedWhileHeld,          // IoFreeIrp while a lower driver still holds the IRP
    IrpLeaked,                  // IRP still allocated at shutdown
    IrpStackOverflow,           // IoCallDriver with no stack location left
    IrpCompletedWithCancelRoutine, // IoCompleteRequest while a cancel routine is still set
    IllegalCompletionStatus,    // completion routine returned something illegal
    PoolLeaked,                 // pool left at driver unload / shutdown
    BadPoolFree,                // freeing something that is not a live pool block
    PagedPoolAtDispatch,        // paged pool allocated at DISPATCH_LEVEL or above
    BlockingAtDispatch,         // a blocking wait or sleep at DISPATCH_LEVEL or above
    BlockingWithInterruptsDisabled,
    BlockingOutsideThread,      // a blocking wait outside a kernel thread
    InterruptsDisabledTwice,    // _disable inside a disabled section, or _enable without one
    ReinitializedWhileQueued,   // timer or DPC initialised while queued, event while waited on
    WorkItemQueuedTwice,        // work item queued again before its routine started
    DeviceDeletedWhileAttached, // IoDeleteDevice of an attached device
    DeviceLeaked,               // device object left at driver unload
    BadHandle,                  // unknown handle given to a registry service
    IrqlMismatch,               // KeLowerIrql to a higher level, KeRaiseIrql to a lower one
    ThreadDeadlocked,           // a kernel thread the machine waits for can never be woken
};

const char* StopKindName(StopKind k);

struct Stop {
    StopKind kind;
    std::string object;   // e.g. "IRP 0x0804a010"
    std::string site;     // file:line of the call that broke the rule
    std::string message;  // the full report
};

std::string SiteText(const std::source_location& site);

// A caller's source location kept as the compiler recorded it (a pointer to static data),
// so that recording it on every service call costs nothing; it becomes "file:line" text
// only when a report needs it.
class Site {
public:
    Site() = default;
    Site(const std::source_location& location) : location_(location), set_(true) {}
    // "core/pnp.cpp:42", or empty when no site was recorded.
    std::string text() const { return set_ ? SiteText(location_) : std::string(); }

private:
    std::source_location location_;
    bool set_ = false;
};
std::ostream& operator<<(std::ostream& os, const Site& site);

class Verifier {
public:
    // Recording: stops are listed; otherwise a stop aborts after printing its report.
    void setRecording(bool on) { recording_ = on; }
    bool recording() const { return recording_; }

    // Reports a violation. Returns normally when recording.
    void stop(StopKind kind, std::string object, const std::source_location& site, std::string what);
    void stop(StopKind kind, std::string object, std::string site, std::string what);

    const std::vector<Stop>& stops() const { return stops_; }
    // Returns and forgets the recorded stops.
    std::vector<Stop> takeStops();
    size_t count(StopKind kind) const;
    // Called for every stop (after recording), e.g. to echo it.
    std::function<void(const Stop&)> onStop;

    // Allocation failure injection. The allocation counter counts every pool allocation
    // (and IRP allocation) from 1.
    void failNth(uint64_t n) { failNth_ = allocations_ + n; }        // the n-th from now
    void failRandomly(double probability, uint32_t seed);
    void stopFailing() { failNth_.reset(); probability_ = 0; }
    // Counts one allocation; true if it must fail.
    bool nextAllocationFails();
    uint64_t allocations() const { return allocations_; }
    uint64_t injectedFailures() const { return injected_; }

private:
    bool recording_ = true;
    std::vector<Stop> stops_;
    uint64_t allocations_ = 0;
    uint64_t injected_ = 0;
    std::optional<uint64_t> failNth_;
    double probability_ = 0;
    std::mt19937 rng_;
};

} // namespace wqn::kernel
