// Throughput of the whole path (VCOMM client -> driver -> bus -> converter -> line and back)
// with loopback plugs at 115200 8N1: for one port and for eight ports at once, the bytes
// per second each way as a fraction of the line rate, and the virtual seconds simulated per
// wall-clock second.
#include <chrono>
#include <cstdio>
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
constexpr kernel::Nanos kRun = 20 * kSec;

struct Result {
    double txFraction = 0, rxFraction = 0, virtualPerWall = 0;
};

// Builds a fresh machine, gives each converter a loopback plug and streams through all ports at
// once for kRun of virtual time. The fractions returned are means over the ports, with 1.0 meaning
// the full line rate.
Result Run(unsigned ports)
{
    MachineOptions options;
    Machine m(options);
    usb::BusOptions busOptions;
    // One bus port for each converter, so no hubs are needed.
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
        device::plugLoopback(*c);
        const std::string name = bench::WaitForComName(m, bus, cm, en, *port);
        conv.push_back(c);
        names.push_back(name);
    }

    auto open = bench::OpenAt115200(m, vc, names, 8192, 0);

    std::vector<uint64_t> sent(ports), received(ports);
    // The clock is read only after every port is open, which keeps booting, enumeration and
    // opening out of the measured time.
    const kernel::Nanos start = m.scheduler().now(), end = start + kRun;
    unsigned finished = 0;
    for (unsigned i = 0; i < ports; ++i) {
        // The threads hold references to Run's locals, so they must end before it returns; i is
        // copied because the loop goes on changing it.
        m.scheduler().spawn("writer", [&, i] {
            std::vector<uint8_t> buf(512, 0x55);
            while (m.scheduler().now() < end) {
                uint32_t w = 0;
                open[i]->WriteComm(buf, w);
                sent[i] += w;
                // A short write means the port took no more for now. At 11520 bytes per second a 5
                // ms sleep lets about 58 bytes drain; after a full write the loop tries again at
                // once.
                if (w < buf.size()) {
                    int32_t e;
                    open[i]->ClearCommError(nullptr, e);
                    Time_Slice_Sleep(5);
                }
            }
            ++finished;
        });
        m.scheduler().spawn("reader", [&, i] {
            std::vector<uint8_t> buf(4096);
            while (m.scheduler().now() < end) {
                uint32_t r = 0;
                if (open[i]->ReadComm(buf, r)) received[i] += r;
                else {
                    int32_t e;
                    open[i]->ClearCommError(nullptr, e);
                }
                // About 115 bytes arrive in 10 ms at the line rate, well within the 4096-byte
                // buffer and the 8192-byte receive queue.
                Time_Slice_Sleep(10);
            }
            ++finished;
        });
    }
    auto wall0 = std::chrono::steady_clock::now();
    // Each port has two threads, so eight ports wait for 16. The extra 5 s leaves room for the
    // last calls and sleeps that run past the end time.
    m.RunUntil([&] { return finished == 2 * ports; }, kRun + 5 * kSec);
    double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
    double secs = double(m.scheduler().now() - start) / double(kSec);

    Result r;
    for (unsigned i = 0; i < ports; ++i) {
        // Counts characters at the converter, not bytes accepted by WriteComm. With 8 ports,
        // 230400 characters each in 20 s add 0.125 a port, 1.0 in total.
        r.txFraction += double(conv[i]->counters().txChars) / secs / kLineRate / ports;
        r.rxFraction += double(received[i]) / secs / kLineRate / ports;
    }
    r.virtualPerWall = secs / wall;

    // Order matters: ports are closed and the enumerator shut down while the driver is still
    // loaded, and the port objects are destroyed before it is unloaded.
    m.Call([&] {
        for (auto& p : open) p->CloseComm();
        en.Shutdown();
    });
    open.clear();
    m.UnloadDriver();
    return r;
}

}  // namespace

int main()
{
    std::printf("throughput at 115200 8N1 over loopback plugs, %llu virtual seconds per run\n",
                static_cast<unsigned long long>(kRun / kSec));
    std::printf("%-8s %22s %22s %22s\n", "ports", "transmit / line rate", "receive / line rate", "virtual s per wall s");
    for (unsigned ports : {1u, 8u}) {
        Result r = Run(ports);
        std::printf("%-8u %22.3f %22.3f %22.1f\n", ports, r.txFraction, r.rxFraction, r.virtualPerWall);
    }
    return 0;
}
