// The machine as the front end assembles it: the kernel, the USB bus, CONFIGMG, the
// sibling enumerator, VCOMM, the driver, and the converters with their cables.
//
// The front end reaches the ports only through VCOMM's client interface (vcomm()); the rest
// is the bench around them: plugging converters, reading the converter model and the bus
// statistics for reports, and the orderly end (ports closed by their holders first, then
// converters unplugged, then the driver unloaded and the verifier asked for leaks).
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "device/converter.h"
#include "host/kernel/scheduler.h"
#include "host/kernel/verifier.h"

namespace wqn {
class Machine;
namespace usb {
class Bus;
}
namespace vcomm {
class Vcomm;
class PortRegistry;
}  // namespace vcomm
}  // namespace wqn

namespace wqn::front {

class LineCapture;

// A converter that differs from the standard one in what a plug step may vary: its serial
// number, vendor and product IDs, and the packet size of its bulk endpoints.
struct ConverterVariation {
    std::optional<std::string> serial;
    std::optional<uint16_t> vid, pid, packet;
    bool any() const { return serial || vid || pid || packet; }
    device::ConverterOptions options() const;
};

struct RigOptions {
    kernel::ClockMode clock = kernel::ClockMode::Virtual;
    std::filesystem::path registryFile;  // empty: a fresh registry
    std::filesystem::path capture;       // empty: no USB capture
    bool trace = false;                  // echo the driver's debugger output to stderr
    std::filesystem::path lineCapture;   // empty: no line capture (VCD)
    uint64_t lineCaptureLimit = 256ull << 20;
    std::optional<kernel::Exploration> explore = std::nullopt;  // an explored schedule (virtual time)
    unsigned controllers = 2;            // USB host controllers, two root ports each
};

// The front end's default number of controllers for n converters: enough that each bus
// carries at most eight, and at least two.
unsigned defaultControllers(unsigned converters);

// The machine's options from a subcommand's (wqn demo, wqn run): the USB and line captures,
// the trace, and the controllers asked for or the default for its converters.
template <class Options>
RigOptions rigOptionsFor(const Options& o)
{
    RigOptions ro;
    ro.capture = o.capture;
    ro.trace = o.trace;
    ro.lineCapture = o.lineCapture.file;
    ro.lineCaptureLimit = o.lineCapture.limit;
    ro.controllers = o.controllers.value_or(defaultControllers(o.converters));
    return ro;
}

class Rig {
public:
    // Boots the machine and loads the driver; throws std::runtime_error on failure.
    explicit Rig(const RigOptions& options);
    ~Rig();
    Rig(const Rig&) = delete;
    Rig& operator=(const Rig&) = delete;

    Machine& machine() { return *machine_; }
    kernel::Scheduler& scheduler();
    usb::Bus& bus() { return *bus_; }
    vcomm::Vcomm& vcomm() { return *vcomm_; }

    // A converter, not plugged in yet (cables are connected between add and plug).
    size_t addConverter(device::ConverterOptions options = {});
    device::Converter& converter(size_t i) { return *converters_.at(i).device; }
    size_t converterCount() const { return converters_.size(); }

    // Plugs converter i in (at bus port `at`, or the lowest free root port) and waits
    // (machine time) until the enumerator has given it a COM port; returns its name, or
    // nullopt if it did not enumerate or got no port in time, or when giveUp (checked as the
    // machine runs) said so first.
    std::optional<std::string> plug(size_t i, kernel::Nanos timeout = 10 * kernel::kSec,
                                    const std::function<bool()>& giveUp = {}, std::optional<unsigned> at = std::nullopt);
    // Plugs a hub of 4 or 7 ports (at bus port `at`, or the lowest free root port) and waits
    // until the bus has set it going; returns the port it sits in, nullopt if it did not come
    // up in time (or no root port is free).
    std::optional<unsigned> plugHub(unsigned ports, std::optional<unsigned> at = std::nullopt);
    // Plugs the hubs that `converters` converters need and returns the bus port each
    // converter is to be plugged into, in order: the root ports in order while there are
    // enough, else the converters shared out evenly over the controllers, behind a 4- or
    // 7-port hub on each root port (or, for more than those hold, behind 7-port hubs behind
    // one 7-port hub).
    std::vector<unsigned> spread(unsigned converters);
    // Unplugs the hub in bus port `port` with everything behind it and lets the removals run.
    void unplugHub(unsigned port);
    // Unplugs converter i and lets the removal run.
    void unplug(size_t i);
    // False as well once the bus has lost it (a removal fault).
    bool plugged(size_t i) const;
    std::optional<unsigned> usbPort(size_t i) const { return converters_.at(i).usbPort; }
    const std::string& comName(size_t i) const { return converters_.at(i).comName; }
    // Why the USB capture stopped (a write failed); empty while it is written or off.
    std::string captureError() const;
    // True while converter i's COM name is registered with VCOMM (withdrawn while it is gone).
    bool served(size_t i) const;

    // Converter i becomes another device (not plugged in): the new one takes over its cable
    // and its place; the line capture watches it as LABEL-2, LABEL-3 ...
    void replaceConverter(size_t i, device::ConverterOptions options);

    // Names converter i in the line capture (by default its COM name once it has one).
    void setLineLabel(size_t i, std::string label);

    // Unplugs what is plugged, unloads the driver, saves the registry file (if one was
    // given), ends the line capture and returns what the verifier found (pool and device
    // leaks, rule violations). Idempotent.
    std::vector<kernel::Stop> shutdown();
    // Why the registry file could not be saved at shutdown (the old file is left whole);
    // empty when it was saved or there is none.
    const std::string& saveError() const { return saveError_; }
    // After shutdown: a line about the line capture (its size, or the limit that stopped it).
    const std::string& lineCaptureNote() const { return lineCaptureNote_; }

private:
    struct Slot {
        std::shared_ptr<device::Converter> device;
        std::optional<unsigned> usbPort;
        std::string comName;
        bool labelled = false;  // named in the line capture by its owner
        size_t captureIndex = 0;
        unsigned generation = 1;
    };
    std::unique_ptr<Machine> machine_;
    usb::Bus* bus_ = nullptr;
    vcomm::PortRegistry* ports_ = nullptr;
    vcomm::Vcomm* vcomm_ = nullptr;
    std::vector<Slot> converters_;
    bool shutDown_ = false;
    std::vector<kernel::Stop> stops_;
    std::string saveError_;
    std::vector<std::shared_ptr<device::Converter>> replaced_;  // the capture may still watch them
    std::unique_ptr<LineCapture> lineCapture_;  // goes before the converters it watches
    std::string lineCaptureNote_;
};

}  // namespace wqn::front
