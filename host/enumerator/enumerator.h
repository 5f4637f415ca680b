// WQNENUM.VXD, the sibling enumerator: numbers converters, creates their VCOMM ports through
// the driver's exports and registers each port's name and port-open entry with VCOMM.
//
// CONFIGMG loads it for a converter's node (the driver's device-tree lookup asks for that,
// as enumerator and as driver). When the node has started it acts once per start, in start
// order, in the PnP manager's thread at PASSIVE_LEVEL:
//   - named at start (this start's lookup loaded it as the node's driver and the node
//     stores a "PortNumber" of one to three digits): the number is KDXUSB_GetComPortNumber;
//   - otherwise the converter waits in the driver's queue: its number is the node's stored
//     "PortNumber" if it has one, else the lowest free COM number from FirstNumber on
//     (free: stored by no converter key in the registry, registered by no port with VCOMM),
//     which is stored as "PortNumber"; KDXUSB_SetCommPort hands it over in packed BCD;
//   - then KDXUSB_CreatePort("COM" + number) and the name is registered with VCOMM.
// A node loaded only as enumerator (the driver role failed) gets no port.
// A stored "PortNumber" that cannot serve is replaced before the driver reads it (when it is
// loaded as the node's driver) with the lowest free number, and the change is reported on
// stderr: a value that is not one to four decimal digits with its terminating NUL, COM0, a
// number a legacy port's "PortName" holds, or one a present port already has.
// Stop or removal withdraws the name from VCOMM (new opens fail with IE_HARDWARE); the
// number stays stored, so the converter gets the same name when it comes back. See
// README.md in this directory.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "host/configmg/config_manager.h"
#include "platform/image.h"

namespace wqn {
class Machine;
}
namespace wqn::vcomm {
class PortRegistry;
}

namespace wqn::enumerator {

constexpr const char* kFileName = "WQNENUM.VXD";

struct Options {
    unsigned firstNumber = 3;  // lowest COM number handed out
};

// What happened at one converter start, for traces and tests.
struct Numbering {
    DEVNODE node = 0;
    std::string name;           // "COM3"; empty when no port was made
    ULONG portNumber = 0;       // packed BCD
    bool namedAtStart = false;  // the driver knew the number at start
    bool setCommPort = false;   // result of KDXUSB_SetCommPort when it was called
    bool portCreated = false;
    std::string repaired;       // why the stored "PortNumber" was replaced; empty if it was not
};

class Enumerator : public configmg::DlVxd {
public:
    // Uses the machine's ConfigManager and PortRegistry components (they must exist) and
    // the driver image the machine has loaded.
    explicit Enumerator(Machine& machine, Options options = {});
    ~Enumerator() override;
    Enumerator(const Enumerator&) = delete;
    Enumerator& operator=(const Enumerator&) = delete;

    // configmg::DlVxd
    CONFIGRET Load(DEVNODE node, ULONG loadType) override;
    void NodeStarted(DEVNODE node, NTSTATUS status) override;
    void NodeStopped(DEVNODE node) override;
    void NodeRemoved(DEVNODE node) override;

    // Removes the driver's port records (KDXUSB_DeleteAll) and withdraws every name from
    // VCOMM. Call in a kernel thread before the driver is unloaded, once no client holds a
    // port open.
    void Shutdown();

    const std::vector<Numbering>& History() const { return history_; }
    // The COM name of a node's converter while it has a port.
    std::optional<std::string> NameOf(DEVNODE node) const;
    // Load requests refused on purpose (tests): Load fails for this load type.
    void RefuseLoad(ULONG loadType, bool refuse);
    // Passive: loads are accepted but starts are left alone, so that a test numbers the
    // waiting converters and creates their ports itself.
    void SetPassive(bool passive) { passive_ = passive; }

    // Packed BCD of a decimal number (12 -> 0x12) and back; nullopt for more than four digits
    // or a value that is not BCD.
    static std::optional<ULONG> ToBcd(unsigned number);
    static std::optional<unsigned> FromBcd(ULONG bcd);

private:
    struct NodeState {
        bool asEnumerator = false;
        bool asDriver = false;
        bool loadedThisStart = false;  // loaded as driver during the current start
        std::string name;              // registered COM name
        std::string repaired;          // why this start replaced the stored number
    };
    unsigned ChooseNumber(DEVNODE node);
    std::optional<unsigned> StoredNumber(DEVNODE node) const;
    void RepairStoredNumber(DEVNODE node);
    const WQN_DRIVER_IMAGE* Image() const;

    Machine& machine_;
    Options options_;
    configmg::ConfigManager& cm_;
    vcomm::PortRegistry& ports_;
    std::map<DEVNODE, NodeState> nodes_;
    std::vector<Numbering> history_;
    bool refuse_[3] = {false, false, false};
    bool passive_ = false;
};

} // namespace wqn::enumerator
