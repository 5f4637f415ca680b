// What the fuzz targets and the fault sweeps share: the targets' table, the finding report,
// and a small machine (kernel, USB bus, CONFIGMG, VCOMM, the enumerator and the driver) that
// boots in well under a millisecond of host time, so each input gets a fresh one.
//
// A finding (a verifier stop, a leak, a broken promise of the driver) is printed and ends
// the process with abort(), which libFuzzer keeps as a crash input and a replaying test
// reports as a failure.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "device/converter.h"
#include "host/kernel/scheduler.h"
#include "host/machine.h"
#include "host/usb/function.h"
#include "host/vcomm/client.h"
#include "platform/vcomm.h"

namespace wqn::usb {
class Bus;
}

namespace wqn::fuzz {

using TargetFn = int (*)(const uint8_t* data, size_t size);
struct Target {
    std::string_view name;
    TargetFn fn;
};
// Every target, by the name its directory of regression inputs has (fuzz/regress/NAME/).
const std::vector<Target>& Targets();

int HostileConverter(const uint8_t* data, size_t size);
int HostileProgram(const uint8_t* data, size_t size);
int Diagnostic(const uint8_t* data, size_t size);
int Rfc2217Decoder(const uint8_t* data, size_t size);
int Rfc2217Session(const uint8_t* data, size_t size);
int ScenarioParser(const uint8_t* data, size_t size);
int RegistryLoader(const uint8_t* data, size_t size);

[[noreturn]] void Finding(const std::string& what);

// The machine of the device-level targets and sweeps.
class Bench {
public:
    // `registryFile`: the registry is loaded from it at boot (and saved to it at the end).
    explicit Bench(bool loadDriver = true, std::filesystem::path registryFile = {});
    // Ends the machine; a leak or verifier stop is a finding.
    ~Bench();
    Bench(const Bench&) = delete;
    Bench& operator=(const Bench&) = delete;

    // Loads the driver (a Bench made without it); returns DriverEntry's status.
    NTSTATUS load();

    Machine& machine() { return *machine_; }
    usb::Bus& bus() { return *bus_; }
    vcomm::Vcomm& vcomm() { return *vcomm_; }
    kernel::Nanos now() { return machine_->scheduler().now(); }

    // Plugs a device into a free port and waits up to `timeout` for its COM name. The port
    // is nullopt when it did not enumerate; the name empty when it got none.
    struct Plugged {
        std::optional<unsigned> port;
        std::string name;
    };
    Plugged plug(std::shared_ptr<usb::Function> function, kernel::Nanos timeout = 2 * kernel::kSec);
    // The COM name of the device on `port` now, or "".
    std::string nameOf(unsigned port);

    template <class F>
    auto call(F&& fn)
    {
        return machine_->Call(std::forward<F>(fn), "fuzz");
    }
    void runFor(kernel::Nanos d) { machine_->RunFor(d); }

    // Unloads the driver and checks the verifier: any stop is a finding (`what` names the
    // input's stage in the report). Called by the destructor when not called before.
    void finish(std::string_view what = "end of input");
    // Stops recorded so far, as one line each (empty: none).
    std::vector<std::string> stops() const;

private:
    std::unique_ptr<Machine> machine_;
    usb::Bus* bus_ = nullptr;
    vcomm::Vcomm* vcomm_ = nullptr;
    bool loaded_ = false;
    bool finished_ = false;
};

// A DCB for `baud` 8N1, binary, DTR and RTS on.
_DCB Dcb(uint32_t baud, uint8_t byteSize = 8, uint8_t parity = NOPARITY, uint8_t stopBits = ONESTOPBIT);

}  // namespace wqn::fuzz
