// Scenario files: a small text format of steps run on the machine in virtual time.
//
// One step a line; '#' starts a comment; words are separated by blanks; data is a quoted
// string with C escapes ("AT\r\n", "\x00\xff"), hex:0011FF, or pattern:N (N bytes of a fixed
// pseudo-random sequence). Converters are named by the scenario (A, B, ...).
//
//   plug A [serial=S] [vid=V] [pid=P] [packet=N] [cable=loopback] [expect=COM3|none]
//        [hub=H [port=N]]                 (behind hub H, in its port N or its lowest free one)
//   plug-hub H [ports=4|7] [hub=G [port=N]]   (a hub, 7 ports unless told; in the lowest free
//                                          root port, or behind hub G)
//   unplug-hub H                          (with every hub and converter behind it)
//   cable A loopback | cable A null-modem B | cable A none
//   unplug A
//   open A [rx=N] [expect=fail]          close A [expect=fail]
//   set A 115200 8N1 [flow=none|rtscts|dsr|xonxoff] [dtr=on|off] [rts=on|off] [expect=fail]
//   write A DATA                          expect A DATA [timeout=MS]
//   read A N [timeout=MS]                 purge A rx|tx
//   escape A SETDTR|CLRDTR|SETRTS|CLRRTS|SETBREAK|CLRBREAK|SETXON|SETXOFF
//   expect-events A RXCHAR CTS ...        (events seen since the last look; !NAME: not seen)
//   expect-modem A CTS DSR !RING ...      (modem status read from the converter)
//   expect-line A 9600 7E2                (the converter's line format)
//   expect-outputs A dtr=on rts=off       (the converter's DTR and RTS)
//   wait 250ms | wait 2s
//   fault A stall|error|ignore-cancel|remove status|data-in|data-out|control [request=N]
//         [count=N] [skip=N]
//
// At the end every port still open is closed, the converters are unplugged and the driver
// unloaded; a leak or verifier stop fails the scenario, and is reported also when a step
// failed before. A key a step does not take, or a value outside those listed, is refused at
// its line.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include "front/commands.h"
#include "host/kernel/scheduler.h"

namespace wqn {
class Machine;
}

namespace wqn::front {

struct ScenarioResult {
    bool ok = false;
    int failedLine = 0;    // 0 when the failure was at the end (leaks) or none
    std::string message;   // why it failed
    std::vector<std::string> teardown;  // leaks and rule violations the final teardown found
    // The schedule the run took: preemption points reached, and the fingerprint of the order
    // things ran in (kernel::Scheduler::fingerprint).
    uint64_t preemptionPoints = 0;
    uint64_t fingerprint = 0;
    uint64_t allocations = 0;  // pool and IRP allocations counted from the boot hook to the end
};

// Runs the scenario text; prints each step and its outcome to `log`.
// With a line capture, its note (size, or the limit that stopped it) ends the log. With
// explore set the machine runs that explored schedule. `controllers`: USB host controllers
// of the machine, two root ports each. `atBoot`, when given, is called once the machine has
// booted and loaded the driver, before the first step (the allocation-failure sweeps arm the
// verifier there).
ScenarioResult runScenarioText(const std::string& text, std::ostream& log, bool trace = false,
                               const LineCaptureOptions& lineCapture = {}, const std::filesystem::path& capture = {},
                               const std::optional<kernel::Exploration>& explore = {}, unsigned controllers = 2,
                               const std::function<void(Machine&)>& atBoot = {});

}  // namespace wqn::front
