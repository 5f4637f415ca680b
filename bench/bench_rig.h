// Shared set-up of the machine benchmarks: waiting for a plugged converter's COM name and
// opening ports at 115200 8N1 through VCOMM, as a terminal program would.
#pragma once

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "host/configmg/config_manager.h"
#include "host/enumerator/enumerator.h"
#include "host/machine.h"
#include "host/usb/bus.h"
#include "host/vcomm/client.h"

namespace wqn::bench {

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

}  // namespace wqn::bench
