// The scenario machine: bus, CONFIGMG, VCOMM, the driver and the sibling enumerator.
#include "tests/support/engine_fixture.h"

#include <gtest/gtest.h>

#include "device/cables.h"
#include "host/configmg/config_manager.h"
#include "host/enumerator/enumerator.h"
#include "host/kernel/kernel.h"
#include "host/usb/bus.h"
#include "host/vcomm/port_registry.h"
#include "platform/image.h"

namespace wqn::testing {

EngineMachine::EngineMachine(MachineOptions options) : machine_(std::make_unique<Machine>(std::move(options)))
{
    machine_->add<usb::Bus>();
    machine_->add<configmg::ConfigManager>();
    machine_->add<vcomm::PortRegistry>();
    machine_->add<vcomm::Vcomm>();
    machine_->add<enumerator::Enumerator>();
    EXPECT_EQ(machine_->LoadDriver(WqnDriverImage), STATUS_SUCCESS);
    loaded_ = true;
}

EngineMachine::~EngineMachine()
{
    unload();
}

void EngineMachine::unload()
{
    if (!loaded_) return;
    loaded_ = false;
    machine_->Call([&] { machine_->get<enumerator::Enumerator>().Shutdown(); }, "shutdown");
    machine_->UnloadDriver();
}

usb::Bus& EngineMachine::bus() { return machine_->get<usb::Bus>(); }
vcomm::Vcomm& EngineMachine::vcomm() { return machine_->get<vcomm::Vcomm>(); }

std::shared_ptr<device::Converter> EngineMachine::plug(device::ConverterOptions options)
{
    auto converter = std::make_shared<device::Converter>(std::move(options));
    auto port = bus().plug(converter);
    if (!port) {
        ADD_FAILURE() << "the converter did not enumerate";
        return nullptr;
    }
    auto name = awaitName(*port);
    if (!name) {
        ADD_FAILURE() << "the converter on port " << *port << " got no COM name";
        return nullptr;
    }
    plugged_.push_back({converter, *port, *name});
    return converter;
}

bool EngineMachine::replug(const device::Converter& converter)
{
    for (auto& p : plugged_) {
        if (p.converter.get() != &converter) continue;
        if (!bus().plug(p.converter, p.port)) return false;
        auto name = awaitName(p.port);
        return name && *name == p.name;
    }
    throw std::logic_error("converter not plugged by this fixture");
}

std::optional<std::string> EngineMachine::awaitName(unsigned port)
{
    auto& cm = machine_->get<configmg::ConfigManager>();
    auto& en = machine_->get<enumerator::Enumerator>();
    std::optional<std::string> name;
    machine_->RunUntil(
        [&] {
            PDEVICE_OBJECT pdo = bus().pdo(port);
            DEVNODE node = pdo ? cm.NodeOfPdo(pdo) : 0;
            if (!node) return false;
            name = en.NameOf(node);
            return name.has_value();
        },
        5 * kernel::kSec);
    return name;
}

std::pair<std::shared_ptr<device::Converter>, std::shared_ptr<device::Converter>> EngineMachine::plugNullModem()
{
    auto a = plug();
    auto b = plug();
    if (a && b) device::connectNullModem(*a, *b);
    return {a, b};
}

std::shared_ptr<device::Converter> EngineMachine::plugLoopback()
{
    auto c = plug();
    if (c) device::plugLoopback(*c);
    return c;
}

void EngineMachine::unplug(const device::Converter& converter)
{
    bus().unplug(find(converter).port);
    machine_->RunFor(50 * kernel::kMs);
}

const EngineMachine::Plugged& EngineMachine::find(const device::Converter& c) const
{
    for (const auto& p : plugged_)
        if (p.converter.get() == &c) return p;
    throw std::logic_error("converter not plugged by this fixture");
}

std::string EngineMachine::comName(const device::Converter& converter) const { return find(converter).name; }
unsigned EngineMachine::busPort(const device::Converter& converter) const { return find(converter).port; }

std::unique_ptr<vcomm::ComPort> EngineMachine::open(const device::Converter& converter, uint32_t rxLength,
                                                    uint32_t txLength)
{
    int32_t error = 0;
    auto port = call([&] { return vcomm().OpenComm(comName(converter), &error); });
    if (!port) {
        ADD_FAILURE() << "OpenComm(" << comName(converter) << ") failed: " << error;
        return nullptr;
    }
    bool ok = call([&] { return port->SetupComm(rxLength, txLength); });
    EXPECT_TRUE(ok) << "SetupComm";
    return port;
}

std::unique_ptr<vcomm::ComPort> EngineMachine::openAt(const device::Converter& converter, uint32_t baud,
                                                      uint32_t rxLength, uint32_t txLength)
{
    auto port = open(converter, rxLength, txLength);
    if (port) {
        _DCB dcb = Dcb(baud, 8, NOPARITY, ONESTOPBIT, fBinary | fDTRAlwaysOn);
        EXPECT_TRUE(call([&] { return port->SetCommState(dcb); }));
    }
    return port;
}

_DCB EngineMachine::Dcb(uint32_t baud, uint8_t byteSize, uint8_t parity, uint8_t stopBits, uint32_t bitMask)
{
    _DCB dcb{};
    dcb.BaudRate = baud;
    dcb.BitMask = bitMask;
    dcb.XonLim = 256;
    dcb.XoffLim = 2304;
    dcb.ByteSize = byteSize;
    dcb.Parity = parity;
    dcb.StopBits = stopBits;
    dcb.XonChar = 0x11;
    dcb.XoffChar = 0x13;
    return dcb;
}

}  // namespace wqn::testing
