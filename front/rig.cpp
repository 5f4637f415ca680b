// The front end's machine: kernel, bus, CONFIGMG, VCOMM, the enumerator and the driver.
#include "front/rig.h"

#include <algorithm>
#include <stdexcept>

#include <fmt/format.h>

#include "front/line_capture.h"
#include "host/configmg/config_manager.h"
#include "host/enumerator/enumerator.h"
#include "host/kernel/kernel.h"
#include "host/machine.h"
#include "host/usb/bus.h"
#include "host/vcomm/client.h"
#include "host/vcomm/port_registry.h"
#include "platform/image.h"

namespace wqn::front {

// Builds the emulated machine and works the converters and hubs on its USB bus. The constructor
// adds the components, starts any captures and loads the driver last, so bus_, ports_ and vcomm_
// point into machine_ and are of use while it lives. A converter is known by its index in
// converters_, which stays valid because slots are never erased. Methods that wait do so by
// running the machine until a condition holds or a time is up. shutdown() takes everything down in
// order, and the destructor calls it for an owner that did not.
Rig::Rig(const RigOptions& o) {
    MachineOptions mo;
    mo.clock = o.clock;
    mo.registryFile = o.registryFile;
    mo.echoDebugOutput = o.trace;
    mo.keepDebugOutput = false;  // the driver traces every notification: hours of it would pile up
    mo.recordStops = true;
    mo.explore = o.explore;
    machine_ = std::make_unique<Machine>(mo);
    usb::BusOptions bo;
    bo.controllers = o.controllers;
    bus_ = &machine_->add<usb::Bus>(bo);
    machine_->add<configmg::ConfigManager>();
    ports_ = &machine_->add<vcomm::PortRegistry>();
    vcomm_ = &machine_->add<vcomm::Vcomm>();
    machine_->add<enumerator::Enumerator>();
    // Both captures start before the driver loads, and the line capture must exist before
    // addConverter() looks for it.
    if (!o.capture.empty()) bus_->startCapture(o.capture);
    if (!o.lineCapture.empty())
        lineCapture_ = std::make_unique<LineCapture>(o.lineCapture, o.lineCaptureLimit,
                                                     o.clock == kernel::ClockMode::Real ? "real" : "virtual",
                                                     machine_->scheduler().now());
    const NTSTATUS st = machine_->LoadDriver(WqnDriverImage);
    // A throw here leaves the constructor, so ~Rig and its shutdown() do not run; the members
    // built so far are destroyed on their own.
    if (st != STATUS_SUCCESS) throw std::runtime_error(fmt::format("the driver did not load (status 0x{:08X})", uint32_t(st)));
}

Rig::~Rig() {
    // An exception leaving a destructor would end the process. After an explicit shutdown() this
    // call just returns the stored findings.
    try {
        shutdown();
    } catch (...) {
        // The machine's own teardown reports what is left.
    }
}

kernel::Scheduler& Rig::scheduler() { return machine_->scheduler(); }

size_t Rig::addConverter(device::ConverterOptions options) {
    converters_.push_back({std::make_shared<device::Converter>(std::move(options)), std::nullopt, {}});
    const size_t i = converters_.size() - 1;
    // Labels count from 1, so index 0 is "converter1" until plug() can give the COM name.
    if (lineCapture_) converters_[i].captureIndex = lineCapture_->add(*converters_[i].device, fmt::format("converter{}", i + 1), scheduler().now());
    return i;
}

std::optional<std::string> Rig::plug(size_t i, kernel::Nanos timeout, const std::function<bool()>& giveUp,
                                     std::optional<unsigned> at) {
    // If the wait below ends without a name, the converter stays in its bus port and usbPort stays
    // set, so unplug() can still take it out.
    Slot& s = converters_.at(i);
    if (plugged(i)) return s.comName;
    s.usbPort = bus_->plug(s.device, at);
    if (!s.usbPort) return std::nullopt;
    auto& cm = machine_->get<configmg::ConfigManager>();
    auto& en = machine_->get<enumerator::Enumerator>();
    std::string name;
    const unsigned port = *s.usbPort;
    machine_->RunUntil(
        [&] {
            if (giveUp && giveUp()) return true;
            PDEVICE_OBJECT pdo = bus_->pdo(port);
            // The name turns up in stages: the bus makes a device object, CONFIGMG a node for it,
            // and the enumerator a name for the node. A stage not reached yet counts as "not
            // done", and the test is repeated as the machine runs.
            DEVNODE node = pdo ? cm.NodeOfPdo(pdo) : 0;
            if (!node) return false;
            if (auto n = en.NameOf(node)) name = *n;
            return !name.empty();
        },
        timeout);
    if (name.empty()) return std::nullopt;
    s.comName = name;
    // The first device in a slot is labelled "COM5", say, and its replacement "COM5-2"; a label
    // set through setLineLabel() is kept.
    if (lineCapture_ && !s.labelled)
        lineCapture_->setLabel(s.captureIndex, s.generation == 1 ? name : fmt::format("{}-{}", name, s.generation));
    return name;
}

std::string Rig::captureError() const { return bus_->captureError(); }

std::optional<unsigned> Rig::plugHub(unsigned ports, std::optional<unsigned> at) {
    // A hub that does not come up within the second allowed below is left in its port, although
    // the caller gets nullopt.
    const auto port = bus_->plugHub(ports, at);
    if (!port) return std::nullopt;
    // Behind another hub it comes up once that hub's driver has reset and enumerated it.
    if (!machine_->RunUntil([&] { return bus_->isHub(*port); }, kernel::kSec)) return std::nullopt;
    return port;
}

void Rig::unplugHub(unsigned port) {
    bus_->unplug(port);
    // Converters behind the hub go with it, so their slots must drop port numbers the bus no
    // longer serves. comName is kept.
    for (Slot& s : converters_)
        if (s.usbPort && !bus_->plugged(*s.usbPort)) s.usbPort.reset();
    machine_->RunFor(100 * kernel::kMs);
}

// Division rounded up: 16 converters give 23 / 8 = 2 controllers, 17 give 24 / 8 = 3, and 0 still
// gives 2.
unsigned defaultControllers(unsigned converters) { return std::max(2u, (converters + 7) / 8); }

std::vector<unsigned> Rig::spread(unsigned converters) {
    const unsigned k = bus_->controllers();
    const std::vector<unsigned> roots = bus_->rootPorts();
    // Relies on the root ports being listed controller by controller, the same number for each:
    // those of controller c start at roots[c * perRoot].
    const unsigned perRoot = unsigned(roots.size()) / k;
    std::vector<unsigned> out;
    // Returns the ports of the new hub. Without the hub its converters would have no place, so
    // failure ends the whole spread.
    auto hub = [&](unsigned ports, unsigned at) {
        const auto p = plugHub(ports, at);
        if (!p) throw std::runtime_error(fmt::format("a {}-port hub in USB port {} did not come up", ports, at));
        return bus_->hubPorts(*p);
    };
    // While every converter has a root port of its own they take them in order; else they
    // are shared out over the controllers as evenly as they divide, behind hubs.
    if (converters <= roots.size()) return {roots.begin(), roots.begin() + converters};
    for (unsigned c = 0; c < k; ++c) {
        // The remainder goes one apiece to the first controllers: 11 converters on 2 controllers
        // make 6 and 5.
        const unsigned m = converters / k + (c < converters % k ? 1 : 0);
        const unsigned* root = &roots[c * perRoot];
        if (m <= perRoot) {
            for (unsigned j = 0; j < m; ++j) out.push_back(root[j]);
        } else if (m <= perRoot * 7) {
            // One hub a root port, as few as hold them: 4 ports where that is enough.
            const unsigned hubs = (m + 6) / 7;
            for (unsigned h = 0, left = m; h < hubs; ++h) {
                // The share is what is left over the hubs left, rounded up. For m = 9 there are 2
                // hubs: the first takes (9 + 1) / 2 = 5 and has 7 ports, the second takes the
                // other 4 and has 4 ports.
                const unsigned here = (left + (hubs - h) - 1) / (hubs - h);
                const auto down = hub(here <= 4 ? 4 : 7, root[h]);
                out.insert(out.end(), down.begin(), down.begin() + here);
                left -= here;
            }
        } else {
            // More than the root ports' hubs hold: one 7-port hub with 7-port hubs behind it.
            const auto first = hub(7, root[0]);
            const unsigned hubs = (m + 6) / 7;
            // A second-level hub needs a port of the first one, so 7 hubs of 7 ports, 49
            // converters, are the most for one controller.
            if (hubs > first.size()) throw std::runtime_error("too many converters for one controller");
            for (unsigned h = 0, left = m; h < hubs; ++h) {
                const unsigned here = (left + (hubs - h) - 1) / (hubs - h);
                const auto down = hub(7, first[h]);
                out.insert(out.end(), down.begin(), down.begin() + here);
                left -= here;
            }
        }
    }
    return out;
}

bool Rig::plugged(size_t i) const {
    const Slot& s = converters_.at(i);
    // usbPort can outlast the device when the bus drops it by itself, so the bus is asked too.
    return s.usbPort && bus_->plugged(*s.usbPort);
}

device::ConverterOptions ConverterVariation::options() const {
    device::ConverterOptions o;
    // Must come first: it replaces the whole descriptor set and would wipe out IDs or packet sizes
    // set before it.
    if (serial) o.descriptors = device::DescriptorSet::standard(*serial);
    if (vid) o.descriptors.device.idVendor = *vid;
    if (pid) o.descriptors.device.idProduct = *pid;
    if (packet)
        for (auto& itf : o.descriptors.interfaces)
            for (auto& ep : itf.endpoints)
                if (ep.bmAttributes == device::kEndpointBulk) ep.wMaxPacketSize = *packet;
    return o;
}

void Rig::replaceConverter(size_t i, device::ConverterOptions options) {
    Slot& s = converters_.at(i);
    if (plugged(i)) throw std::runtime_error("a plugged-in converter cannot be replaced");
    auto fresh = std::make_shared<device::Converter>(std::move(options));
    device::Connector* peer = s.device->peer();
    // A loopback plug makes the device its own peer. The new one must then be joined to itself,
    // not to the device it replaces.
    if (peer == s.device.get()) fresh->plug(*fresh);
    else if (peer) fresh->plug(*peer);
    replaced_.push_back(std::move(s.device));
    s.device = std::move(fresh);
    ++s.generation;
    if (lineCapture_) {
        const std::string label = s.comName.empty() ? fmt::format("converter{}", i + 1) : s.comName;
        s.captureIndex = lineCapture_->add(*s.device, fmt::format("{}-{}", label, s.generation), scheduler().now());
    }
}

bool Rig::served(size_t i) const {
    const std::string& name = converters_.at(i).comName;
    // comName survives unplugging, so the name alone does not show that the port is there now.
    return !name.empty() && ports_->Contains(name);
}

void Rig::unplug(size_t i) {
    Slot& s = converters_.at(i);
    if (!s.usbPort) return;
    // If the bus has already lost the device, the slot is merely cleared; the machine still runs
    // 100 ms for the removal.
    if (bus_->plugged(*s.usbPort)) bus_->unplug(*s.usbPort);
    s.usbPort.reset();
    machine_->RunFor(100 * kernel::kMs);
}

void Rig::setLineLabel(size_t i, std::string label) {
    // Set even without a line capture; it stops plug() from putting the COM name over this label.
    converters_.at(i).labelled = true;
    if (lineCapture_) lineCapture_->setLabel(converters_.at(i).captureIndex, std::move(label));
}

std::vector<kernel::Stop> Rig::shutdown() {
    if (shutDown_) return stops_;
    // Set before the work, so that if a step below throws, the destructor's call does not start
    // the teardown again.
    shutDown_ = true;
    for (size_t i = 0; i < converters_.size(); ++i) unplug(i);
    // The converters are gone by now, and the enumerator shuts down while the driver is still
    // loaded.
    machine_->Call([&] { machine_->get<enumerator::Enumerator>().Shutdown(); }, "shutdown");
    machine_->UnloadDriver();
    if (bus_->capturing()) bus_->stopCapture();
    try {
        machine_->saveRegistry();
    } catch (const std::exception& e) {
        // A failed save is kept as text, so the findings are still collected and the line capture
        // still ended.
        saveError_ = e.what();
    }
    // Taken after the unload, so that what the driver has not given back by then is among the
    // findings.
    stops_ = machine_->verifier().takeStops();
    if (lineCapture_) {
        try {
            lineCaptureNote_ = lineCapture_->finish(scheduler().now());
        } catch (const std::exception& e) {
            lineCaptureNote_ = e.what();
        }
    }
    return stops_;
}

}  // namespace wqn::front
