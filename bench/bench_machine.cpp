// Speed of the whole machine with converters on null-modem cables at 115200 8N1, data
// moving both ways on every port: for one pair, for 8 ports (4 pairs) and for 16 pairs, the
// virtual seconds simulated per wall-clock second, the hand-offs of the processor to kernel
// threads per virtual second, and the bytes each port received as a fraction of the line
// rate. Every port has a writer and a reader thread, as a terminal program would.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <stdexcept>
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
using kernel::kSec;

namespace {

constexpr double kLineRate = 115200.0 / 10.0;  // bytes per second at 8N1

struct Result {
    double virtualPerWall = 0, handoffsPerVirtual = 0, rxFraction = 0;
};

Result Run(unsigned pairs, kernel::Nanos run)
{
    const unsigned ports = 2 * pairs;
    Machine m;
    usb::BusOptions busOptions;
    busOptions.ports = ports;
    auto& bus = m.add<usb::Bus>(busOptions);
    auto& cm = m.add<configmg::ConfigManager>();
    m.add<vcomm::PortRegistry>();
    auto& vc = m.add<vcomm::Vcomm>();
    auto& en = m.add<enumerator::Enumerator>();
    if (m.LoadDriver(WqnDriverImage) != STATUS_SUCCESS) throw std::runtime_error("driver did not load");

    std::vector<std::shared_ptr<device::Converter>> conv;
    std::vector<std::string> names;
    for (unsigned i = 0; i < ports; ++i) {
        auto c = std::make_shared<device::Converter>();
        auto port = bus.plug(c);
        if (!port) throw std::runtime_error("converter did not enumerate");
        const std::string name = bench::WaitForComName(m, bus, cm, en, *port);
        conv.push_back(c);
        names.push_back(name);
        if (i % 2 == 1) device::connectNullModem(*conv[i - 1], *conv[i]);
    }

    auto open = bench::OpenAt115200(m, vc, names, 8192, 8192);

    std::vector<uint64_t> received(ports);
    const kernel::Nanos start = m.scheduler().now(), end = start + run;
    const uint64_t handoffs0 = m.scheduler().handoffs();
    unsigned finished = 0;
    bench::StreamUntil(m, open, end, received, finished);
    auto wall0 = std::chrono::steady_clock::now();
    m.RunUntil([&] { return finished == 2 * ports; }, run + 5 * kSec);
    double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
    double secs = double(m.scheduler().now() - start) / double(kSec);

    Result r;
    r.virtualPerWall = secs / wall;
    r.handoffsPerVirtual = double(m.scheduler().handoffs() - handoffs0) / secs;
    for (unsigned i = 0; i < ports; ++i) r.rxFraction += double(received[i]) / secs / kLineRate / ports;

    m.Call([&] {
        for (auto& p : open) p->CloseComm();
        en.Shutdown();
    });
    open.clear();
    m.UnloadDriver();
    return r;
}

}  // namespace

int main(int argc, char** argv)
{
    // An optional argument scales the virtual run time (1 = 10 s for a pair).
    double scale = argc > 1 ? std::atof(argv[1]) : 1.0;
    if (scale <= 0) scale = 1.0;
    std::printf("null-modem pairs at 115200 8N1, both directions on every port\n");
    std::printf("%-10s %12s %22s %24s %22s\n", "ports", "virtual s", "virtual s per wall s", "hand-offs per virtual s",
                "receive / line rate");
    struct Case {
        unsigned pairs;
        double seconds;
    };
    for (Case c : {Case{1, 10}, Case{4, 10}, Case{16, 5}}) {
        auto run = static_cast<kernel::Nanos>(c.seconds * scale * double(kSec));
        Result r = Run(c.pairs, run);
        std::printf("%-10u %12.1f %22.1f %24.0f %22.3f\n", 2 * c.pairs, double(run) / double(kSec), r.virtualPerWall,
                    r.handoffsPerVirtual, r.rxFraction);
        std::fflush(stdout);
    }
    return 0;
}
