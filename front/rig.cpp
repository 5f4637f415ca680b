// The front end's machine: kernel, bus, CONFIGMG, VCOMM, the enumerator and the driver.
#include "front/rig.h"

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

Rig::Rig(const RigOptions& o) {
    MachineOptions mo;
    mo.clock = o.clock;
    mo.registryFile = o.registryFile;
    mo.echoDebugOutput = o.trace;
    mo.keepDebugOutput = false;  // the driver traces every notification: hours of it would pile up
    mo.recordStops = true;
    mo.explore = o.explore;
    machine_ = std::make_unique<Machine>(mo);
    bus_ = &machine_->add<usb::Bus>();
    machine_->add<configmg::ConfigManager>();
    ports_ = &machine_->add<vcomm::PortRegistry>();
    vcomm_ = &machine_->add<vcomm::Vcomm>();
    machine_->add<enumerator::Enumerator>();
    if (!o.capture.empty()) bus_->startCapture(o.capture);
    if (!o.lineCapture.empty())
        lineCapture_ = std::make_unique<LineCapture>(o.lineCapture, o.lineCaptureLimit,
                                                     o.clock == kernel::ClockMode::Real ? "real" : "virtual",
                                                     machine_->scheduler().now());
    const NTSTATUS st = machine_->LoadDriver(WqnDriverImage);
    if (st != STATUS_SUCCESS) throw std::runtime_error(fmt::format("the driver did not load (status 0x{:08X})", uint32_t(st)));
}

Rig::~Rig() {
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
    if (lineCapture_) converters_[i].captureIndex = lineCapture_->add(*converters_[i].device, fmt::format("converter{}", i + 1), scheduler().now());
    return i;
}

std::optional<std::string> Rig::plug(size_t i, kernel::Nanos timeout, const std::function<bool()>& giveUp) {
    Slot& s = converters_.at(i);
    if (plugged(i)) return s.comName;
    s.usbPort = bus_->plug(s.device);
    if (!s.usbPort) return std::nullopt;
    auto& cm = machine_->get<configmg::ConfigManager>();
    auto& en = machine_->get<enumerator::Enumerator>();
    std::string name;
    const unsigned port = *s.usbPort;
    machine_->RunUntil(
        [&] {
            if (giveUp && giveUp()) return true;
            PDEVICE_OBJECT pdo = bus_->pdo(port);
            DEVNODE node = pdo ? cm.NodeOfPdo(pdo) : 0;
            if (!node) return false;
            if (auto n = en.NameOf(node)) name = *n;
            return !name.empty();
        },
        timeout);
    if (name.empty()) return std::nullopt;
    s.comName = name;
    if (lineCapture_ && !s.labelled)
        lineCapture_->setLabel(s.captureIndex, s.generation == 1 ? name : fmt::format("{}-{}", name, s.generation));
    return name;
}

std::string Rig::captureError() const { return bus_->captureError(); }

bool Rig::plugged(size_t i) const {
    const Slot& s = converters_.at(i);
    return s.usbPort && bus_->plugged(*s.usbPort);
}

device::ConverterOptions ConverterVariation::options() const {
    device::ConverterOptions o;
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
    return !name.empty() && ports_->Contains(name);
}

void Rig::unplug(size_t i) {
    Slot& s = converters_.at(i);
    if (!s.usbPort) return;
    if (bus_->plugged(*s.usbPort)) bus_->unplug(*s.usbPort);
    s.usbPort.reset();
    machine_->RunFor(100 * kernel::kMs);
}

void Rig::setLineLabel(size_t i, std::string label) {
    converters_.at(i).labelled = true;
    if (lineCapture_) lineCapture_->setLabel(converters_.at(i).captureIndex, std::move(label));
}

std::vector<kernel::Stop> Rig::shutdown() {
    if (shutDown_) return stops_;
    shutDown_ = true;
    for (size_t i = 0; i < converters_.size(); ++i) unplug(i);
    machine_->Call([&] { machine_->get<enumerator::Enumerator>().Shutdown(); }, "shutdown");
    machine_->UnloadDriver();
    if (bus_->capturing()) bus_->stopCapture();
    try {
        machine_->saveRegistry();
    } catch (const std::exception& e) {
        saveError_ = e.what();
    }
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
