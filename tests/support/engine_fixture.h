// A whole machine for scenario tests: the kernel, the USB bus, CONFIGMG, the sibling
// enumerator, VCOMM and the driver, with converters plugged in and their COM ports opened
// through VCOMM's client interface in one line each.
//
//   EngineMachine rig;
//   auto [a, b] = rig.plugNullModem();
//   auto port = rig.open(*a);                 // opened and set up (4096-byte receive queue)
//   rig.call([&] { port->SetCommState(dcb); });
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "device/converter.h"
#include "host/kernel/scheduler.h"
#include "host/machine.h"
#include "host/vcomm/client.h"
#include "platform/vcomm.h"

namespace wqn::usb {
class Bus;
}

namespace wqn::testing {

class EngineMachine {
public:
    explicit EngineMachine(MachineOptions options = {});
    // Closes what is still open, unloads the driver (its leaks become verifier stops).
    ~EngineMachine();
    EngineMachine(const EngineMachine&) = delete;
    EngineMachine& operator=(const EngineMachine&) = delete;

    Machine& machine() { return *machine_; }
    usb::Bus& bus();
    vcomm::Vcomm& vcomm();

    // Plugs a converter; the machine starts it and the enumerator names it. Returns it, or
    // nullptr when no COM name appeared.
    std::shared_ptr<device::Converter> plug(device::ConverterOptions options = {});
    std::pair<std::shared_ptr<device::Converter>, std::shared_ptr<device::Converter>> plugNullModem();
    std::shared_ptr<device::Converter> plugLoopback();
    void unplug(const device::Converter& converter);
    // Plugs an unplugged converter back into its USB port; TRUE when it got its old COM name.
    bool replug(const device::Converter& converter);

    // The COM name the converter got ("COM3"), the bus port it sits in.
    std::string comName(const device::Converter& converter) const;
    unsigned busPort(const device::Converter& converter) const;

    // Opens the converter's port and sets up its queues (driver-allocated receive queue of
    // rxLength bytes; txLength 0: the default transmit queue). Fails the test on error.
    std::unique_ptr<vcomm::ComPort> open(const device::Converter& converter, uint32_t rxLength = 4096,
                                         uint32_t txLength = 0);
    // Opens and also applies `baud` 8N1 with DTR and RTS on.
    std::unique_ptr<vcomm::ComPort> openAt(const device::Converter& converter, uint32_t baud,
                                           uint32_t rxLength = 4096, uint32_t txLength = 0);

    // Runs fn in a kernel thread (where every client call must be made).
    template <class F>
    auto call(F&& fn)
    {
        return machine_->Call(std::forward<F>(fn), "client");
    }
    void runFor(kernel::Nanos d) { machine_->RunFor(d); }
    kernel::Nanos now() { return machine_->scheduler().now(); }

    // A DCB for `baud` with the given format and BitMask.
    static _DCB Dcb(uint32_t baud, uint8_t byteSize = 8, uint8_t parity = NOPARITY, uint8_t stopBits = ONESTOPBIT,
                    uint32_t bitMask = fBinary);

    // Unloads the driver now (the destructor then does nothing more).
    void unload();

private:
    struct Plugged {
        std::shared_ptr<device::Converter> converter;
        unsigned port;
        std::string name;
    };
    const Plugged& find(const device::Converter& c) const;
    // The COM name the enumerator gives the converter on the USB port, waited for.
    std::optional<std::string> awaitName(unsigned port);

    std::unique_ptr<Machine> machine_;
    std::vector<Plugged> plugged_;
    bool loaded_ = false;
};

}  // namespace wqn::testing
