// Shared set-up of the machine benchmarks: placing converters on a USB topology, waiting
// for a plugged converter's COM name and opening ports at 115200 8N1 through VCOMM, as a
// terminal program would.
#pragma once

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "front/rig.h"
#include "host/configmg/config_manager.h"
#include "host/enumerator/enumerator.h"
#include "host/machine.h"
#include "host/usb/bus.h"
#include "host/vcomm/client.h"
#include "platform/vmm.h"

namespace wqn::bench {

// Plugs a hub of `hubPorts` ports into bus port `at`, waits until it is up and returns its
// ports.
inline std::vector<unsigned> HubPorts(Machine& m, usb::Bus& bus, unsigned hubPorts, unsigned at)
{
    const auto p = bus.plugHub(hubPorts, at);
    if (!p || !m.RunUntil([&] { return bus.isHub(*p); }, kernel::kSec))
        throw std::runtime_error("a hub did not come up");
    return bus.hubPorts(*p);
}

// A bus of as many controllers as the front end takes for `converters` converters, and the
// bus ports it plugs them into: the root ports in order while there are enough, else shared
// out evenly over the controllers, behind one 4- or 7-port hub a root port, as few hubs as
// hold them (front::Rig::spread, without the hubs behind hubs that more than 14 converters
// on one controller need).
inline usb::BusOptions SpreadBus(unsigned converters)
{
    usb::BusOptions o;
    o.controllers = front::defaultControllers(converters);
    o.ports = 2;
    return o;
}

inline std::vector<unsigned> SpreadPorts(Machine& m, usb::Bus& bus, unsigned converters)
{
    const std::vector<unsigned> roots = bus.rootPorts();
    if (converters <= roots.size()) return {roots.begin(), roots.begin() + converters};
    const unsigned k = bus.controllers(), perRoot = unsigned(roots.size()) / k;
    std::vector<unsigned> at;
    for (unsigned c = 0; c < k; ++c) {
        const unsigned here = converters / k + (c < converters % k ? 1 : 0);
        if (here > perRoot * 7) throw std::runtime_error("more converters than one hub a root port holds");
        const unsigned hubs = (here + 6) / 7;
        for (unsigned h = 0, left = here; h < hubs; ++h) {
            const unsigned n = (left + (hubs - h) - 1) / (hubs - h);
            const auto down = HubPorts(m, bus, n <= 4 ? 4 : 7, roots[c * perRoot + h]);
            at.insert(at.end(), down.begin(), down.begin() + n);
            left -= n;
        }
    }
    return at;
}

// The bus ports for up to 35 converters on one bus, all behind one 7-port hub in root port 1
// with 7-port hubs behind it.
inline std::vector<unsigned> BehindOneHub(Machine& m, usb::Bus& bus, unsigned converters)
{
    std::vector<unsigned> at;
    const auto first = HubPorts(m, bus, 7, 1);
    for (unsigned h = 0; at.size() < converters && h < first.size(); ++h)
        for (unsigned p : HubPorts(m, bus, 7, first[h])) at.push_back(p);
    if (at.size() < converters) throw std::runtime_error("more converters than the hubs hold");
    at.resize(converters);
    return at;
}

// Runs the machine until the converter on `port` has its COM name (a device behind a hub
// has no PDO until the hub has enumerated it).
inline std::string WaitForComName(Machine& m, usb::Bus& bus, configmg::ConfigManager& cm,
                                  enumerator::Enumerator& en, unsigned port)
{
    std::string name;
    m.RunUntil([&] {
        PDEVICE_OBJECT pdo = bus.pdo(port);
        auto n = pdo ? en.NameOf(cm.NodeOfPdo(pdo)) : std::nullopt;
        if (n) name = *n;
        return n.has_value();
    }, 5 * kernel::kSec);
    if (name.empty()) throw std::runtime_error("no COM name");
    return name;
}

// Opens every port with the given queue sizes and sets 115200 8N1 with DTR on.
inline std::vector<std::unique_ptr<vcomm::ComPort>> OpenAt115200(
    Machine& m, vcomm::Vcomm& vc, const std::vector<std::string>& names, uint32_t rxQueue,
    uint32_t txQueue)
{
    std::vector<std::unique_ptr<vcomm::ComPort>> open(names.size());
    m.Call([&] {
        for (size_t i = 0; i < names.size(); ++i) {
            int32_t err = 0;
            open[i] = vc.OpenComm(names[i], &err);
            if (!open[i] || !open[i]->SetupComm(rxQueue, txQueue)) throw std::runtime_error("open failed");
            _DCB dcb{};
            dcb.BaudRate = 115200;
            dcb.ByteSize = 8;
            dcb.BitMask = fBinary | fDTRAlwaysOn;
            open[i]->SetCommState(dcb);
        }
    });
    return open;
}

// Starts a writer and a reader thread on every port until the machine's clock reaches `end`:
// the writer keeps the transmit queue full with 512-byte writes of its own letter, the reader
// empties the receive queue in 4 KiB reads into received[i]. Each thread adds one to
// `finished` as it ends.
inline void StreamUntil(Machine& m, std::vector<std::unique_ptr<vcomm::ComPort>>& open, kernel::Nanos end,
                        std::vector<uint64_t>& received, unsigned& finished)
{
    for (size_t i = 0; i < open.size(); ++i) {
        vcomm::ComPort& port = *open[i];
        m.scheduler().spawn("writer", [&m, &port, &finished, end, i] {
            std::vector<uint8_t> buf(512, uint8_t(0x41 + i));
            while (m.scheduler().now() < end) {
                uint32_t w = 0;
                port.WriteComm(buf, w);
                if (w < buf.size()) Time_Slice_Sleep(5);
            }
            ++finished;
        });
        m.scheduler().spawn("reader", [&m, &port, &received, &finished, end, i] {
            std::vector<uint8_t> buf(4096);
            while (m.scheduler().now() < end) {
                uint32_t r = 0;
                if (port.ReadComm(buf, r)) received[i] += r;
                Time_Slice_Sleep(10);
            }
            ++finished;
        });
    }
}

}  // namespace wqn::bench
