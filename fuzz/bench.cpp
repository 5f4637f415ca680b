// The fuzz targets' machine and their table.
#include "fuzz/bench.h"

#include <cstdio>
#include <cstdlib>

#include "host/configmg/config_manager.h"
#include "host/enumerator/enumerator.h"
#include "host/kernel/verifier.h"
#include "host/usb/bus.h"
#include "host/vcomm/port_registry.h"
#include "platform/image.h"

namespace wqn::fuzz {

// Lists the fuzz targets by name and builds the machine that the device-level ones run on. The
// constructor adds the bus and the host services, then loads the driver unless the caller wants to
// do so later, as when allocations must be counted or made to fail from the load on. Plugging a
// device runs virtual time until a name appears for it. Teardown runs once, by call or by
// destructor, and turns recorded verifier stops into one finding.
const std::vector<Target>& Targets()
{
    static const std::vector<Target> targets = {
        {"converter", HostileConverter}, {"program", HostileProgram},     {"diagnostic", Diagnostic},
        {"rfc2217", Rfc2217Decoder},     {"session", Rfc2217Session},     {"scenario", ScenarioParser},
        {"registry", RegistryLoader},
    };
    return targets;
}

namespace {
MachineOptions Quiet(std::filesystem::path registryFile)
{
    MachineOptions o;
    o.registryFile = std::move(registryFile);
    o.keepDebugOutput = false;
    return o;
}
}  // namespace

Bench::Bench(bool loadDriver, std::filesystem::path registryFile)
    : machine_(std::make_unique<Machine>(Quiet(std::move(registryFile))))
{
    bus_ = &machine_->add<usb::Bus>();
    machine_->add<configmg::ConfigManager>();
    machine_->add<vcomm::PortRegistry>();
    vcomm_ = &machine_->add<vcomm::Vcomm>();
    machine_->add<enumerator::Enumerator>();
    if (loadDriver && load() != STATUS_SUCCESS) Finding("the driver did not load");
}

NTSTATUS Bench::load()
{
    NTSTATUS s = machine_->LoadDriver(WqnDriverImage);
    // Teardown reads this flag, so after a failed load it skips the enumerator's shutdown and the
    // unload.
    loaded_ = NT_SUCCESS(s);
    return s;
}

Bench::~Bench() { finish(); }

std::string Bench::nameOf(unsigned port)
{
    DEVNODE node = machine_->get<configmg::ConfigManager>().NodeOfPdo(bus_->pdo(port));
    if (!node) return "";
    return machine_->get<enumerator::Enumerator>().NameOf(node).value_or("");
}

Bench::Plugged Bench::plug(std::shared_ptr<usb::Function> function, kernel::Nanos timeout)
{
    Plugged p;
    p.port = bus_->plug(std::move(function));
    if (!p.port) return p;
    // The condition also stores the name it finds. It asks for one only once the bus reports the
    // port plugged; on a timeout the port stays set and the name is empty.
    machine_->RunUntil([&] { return bus_->plugged(*p.port) && !(p.name = nameOf(*p.port)).empty(); }, timeout);
    return p;
}

std::vector<std::string> Bench::stops() const
{
    std::vector<std::string> out;
    for (const auto& s : machine_->verifier().stops())
        out.push_back(std::string(kernel::StopKindName(s.kind)) + " " + s.object + " at " + s.site + ": " + s.message);
    return out;
}

void Bench::finish(std::string_view what)
{
    if (finished_) return;
    // Set before the work starts, so the destructor does nothing after an explicit call.
    finished_ = true;
    if (loaded_) {
        machine_->Call([&] { machine_->get<enumerator::Enumerator>().Shutdown(); }, "shutdown");
        machine_->UnloadDriver();
    }
    machine_->shutdown();
    // Collected only after the unload and shutdown, so that stops recorded during those steps are
    // reported too.
    auto found = stops();
    if (!found.empty()) {
        std::string all = std::string(what) + ":";
        for (auto& s : found) all += "\n  " + s;
        Finding(all);
    }
}

_DCB Dcb(uint32_t baud, uint8_t byteSize, uint8_t parity, uint8_t stopBits)
{
    _DCB dcb{};
    dcb.DCBLength = sizeof dcb;
    dcb.BaudRate = baud;
    // No flow-control flag is set, so the XON/XOFF limits and characters below are filled in
    // without being switched on.
    dcb.BitMask = fBinary | fDTRAlwaysOn | fRTSAlwaysOn;
    dcb.XonLim = 256;
    dcb.XoffLim = 2304;
    dcb.ByteSize = byteSize;
    dcb.Parity = parity;
    dcb.StopBits = stopBits;
    dcb.XonChar = 0x11;
    dcb.XoffChar = 0x13;
    return dcb;
}

}  // namespace wqn::fuzz
