// 16 null-modem pairs (32 converters) at 115200 8N1 moving data both ways on every port, on
// three USB topologies: spread over 4 controllers behind two 4-port hubs each (what the
// front end plugs by default), all on one bus behind one hub (a 7-port hub with 7-port hubs
// behind it), and all on one bus in 32 root ports. For each: the share of the line rate
// that the slowest port and the average port received, and each bus's load as a share of
// its 1 ms frame budget. The figures are of virtual time, so they do not depend on the host.
#include <algorithm>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "bench/bench_rig.h"
#include "device/cables.h"
#include "device/converter.h"
#include "host/configmg/config_manager.h"
#include "host/enumerator/enumerator.h"
#include "host/machine.h"
#include "host/usb/bus.h"
#include "host/vcomm/client.h"
#include "host/vcomm/port_registry.h"
#include "platform/image.h"
#include "platform/vmm.h"

using namespace wqn;
using kernel::kMs;
using kernel::kSec;

namespace {

constexpr double kLineRate = 115200.0 / 10.0;  // bytes per second at 8N1
constexpr unsigned kPorts = 32;
constexpr kernel::Nanos kRun = 10 * kSec;

struct Layout {
    const char* name;
    usb::BusOptions bus;
    // Plugs the hubs and returns the bus port of each converter.
    std::function<std::vector<unsigned>(Machine&, usb::Bus&)> place;
};

void Run(const Layout& layout)
{
    Machine m;
    auto& bus = m.add<usb::Bus>(layout.bus);
    auto& cm = m.add<configmg::ConfigManager>();
    m.add<vcomm::PortRegistry>();
    auto& vc = m.add<vcomm::Vcomm>();
    auto& en = m.add<enumerator::Enumerator>();
    if (m.LoadDriver(WqnDriverImage) != STATUS_SUCCESS) throw std::runtime_error("driver did not load");

    const std::vector<unsigned> at = layout.place(m, bus);
    std::vector<std::shared_ptr<device::Converter>> conv;
    std::vector<std::string> names;
    for (unsigned i = 0; i < kPorts; ++i) {
        auto c = std::make_shared<device::Converter>();
        const auto port = bus.plug(c, at[i]);
        if (!port) throw std::runtime_error("converter did not enumerate");
        const std::string name = bench::WaitForComName(m, bus, cm, en, *port);
        conv.push_back(c);
        names.push_back(name);
        if (i % 2 == 1) device::connectNullModem(*conv[i - 1], *conv[i]);
    }

    auto open = bench::OpenAt115200(m, vc, names, 8192, 8192);

    std::vector<uint64_t> received(kPorts);
    std::vector<uint64_t> used0;
    for (unsigned c = 0; c < bus.controllers(); ++c) used0.push_back(bus.controller(c).budgetUsed());
    const kernel::Nanos start = m.scheduler().now(), end = start + kRun;
    unsigned finished = 0;
    bench::StreamUntil(m, open, end, received, finished);
    m.RunUntil([&] { return finished == 2 * kPorts; }, kRun + 5 * kSec);
    const double secs = double(m.scheduler().now() - start) / double(kSec);

    double least = 1e9, mean = 0;
    for (unsigned i = 0; i < kPorts; ++i) {
        const double share = double(received[i]) / secs / kLineRate;
        least = std::min(least, share);
        mean += share / kPorts;
    }
    std::printf("%-44s %10.3f %10.3f   ", layout.name, least, mean);
    for (unsigned c = 0; c < bus.controllers(); ++c) {
        const auto& hc = bus.controller(c);
        const double load = double(hc.budgetUsed() - used0[c]) / (secs * 1000.0 * hc.frameBudget());
        std::printf(" %5.1f%%", load * 100.0);
    }
    std::printf("\n");

    m.Call([&] {
        for (auto& p : open) p->CloseComm();
        en.Shutdown();
    });
    open.clear();
    m.UnloadDriver();
}

}  // namespace

int main()
{
    const auto behindOneHub = [](Machine& m, usb::Bus& bus) { return bench::BehindOneHub(m, bus, kPorts); };
    const Layout layouts[] = {
        {"4 controllers, two 4-port hubs on each", bench::SpreadBus(kPorts),
         [](Machine& m, usb::Bus& bus) { return bench::SpreadPorts(m, bus, kPorts); }},
        {"1 bus, behind one 7-port hub (5 hubs behind)", {1, 2, 1500}, behindOneHub},
        {"1 bus, 32 root ports", {1, 32, 1500}, [](Machine&, usb::Bus& bus) { return bus.rootPorts(); }},
    };
    std::printf("16 null-modem pairs at 115200 8N1, both directions on every port, %.0f virtual s\n",
                double(kRun) / double(kSec));
    std::printf("%-44s %10s %10s    %s\n", "topology", "slowest", "mean", "load of each bus (share of its frame budget)");
    for (const Layout& l : layouts)
        Run(l);
    return 0;
}
