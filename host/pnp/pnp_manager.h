// The Plug and Play manager: device nodes for the physical device objects that buses
// report, and the requests that build and tear down each device's stack.
//
// A bus reports a PDO (reportDevice). The manager asks the PDO for its identity
// (IRP_MN_QUERY_ID, all four types), creates the device node and tells the listeners
// (CONFIGMG makes its node and registry keys here), then, when a driver is loaded, calls
// its AddDevice and sends IRP_MN_START_DEVICE and waits for it. Every request runs in a
// kernel thread; called from the host thread, the manager runs it through Scheduler::call.
//
// Bus PDOs: CreateBusPdo makes a PDO whose PnP and power IRPs are completed the way a bus
// driver completes them (see BusPdoPnp) and whose other IRPs go to the bus's own dispatch.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/kernel/kernel.h"
#include "platform/wdm.h"

namespace wqn::pnp {

// What a bus knows about a device it reports.
struct PdoIdentity {
    std::string deviceId;                    // e.g. "USB\VID_6A2F&PID_4410"
    std::vector<std::string> hardwareIds;    // most specific first
    std::vector<std::string> compatibleIds;
    std::string instanceId;                  // unique on its bus, e.g. "5&2A1B&0&1"
    std::string location;                    // e.g. "Port_#0001.Hub_#0001"
};

enum class NodeState { Reported, Added, Started, Stopped, Removed, Failed };
const char* NodeStateName(NodeState s);

struct DeviceNode {
    uint32_t id = 0;
    PDEVICE_OBJECT pdo = nullptr;
    PDEVICE_OBJECT fdo = nullptr;            // the function driver's device (top of stack)
    // Identity as the stack reported it through IRP_MN_QUERY_ID.
    std::string deviceId;
    std::vector<std::string> hardwareIds;
    std::vector<std::string> compatibleIds;
    std::string instanceId;
    std::string location;
    // "Enum\<deviceId>\<instanceId>" and "System\CurrentControlSet\Services\Class\<n>".
    std::string hardwareKey;
    std::string softwareKey;
    NodeState state = NodeState::Reported;
    NTSTATUS lastStatus = STATUS_SUCCESS;    // of the latest request the manager sent
    unsigned busy = 0;                       // report, AddDevice, start, stop or remove under way
};

class Listener {
public:
    virtual ~Listener() = default;
    // The node exists (identity known, registry keys named), before AddDevice.
    virtual void nodeCreated(DeviceNode&) {}
    // The function driver's AddDevice failed: the node gets no start.
    virtual void nodeAddFailed(DeviceNode&) {}
    // After IRP_MN_START_DEVICE completed (whatever its status).
    virtual void nodeStarted(DeviceNode&) {}
    virtual void nodeStopped(DeviceNode&) {}
    // After IRP_MN_REMOVE_DEVICE, before the node is forgotten.
    virtual void nodeRemoved(DeviceNode&) {}
};

class PnpManager {
public:
    explicit PnpManager(kernel::Kernel& kernel);
    ~PnpManager();

    void addListener(Listener* l);
    void removeListener(Listener* l);

    // The function driver for every node (AddDevice and START for nodes already reported
    // that have none). nullptr detaches it (nodes keep their state).
    void setDriver(PDRIVER_OBJECT driver);
    PDRIVER_OBJECT driver() const { return driver_; }

    // A bus reports a new device: node, listeners, AddDevice, START (if a driver is set).
    DeviceNode& reportDevice(PDEVICE_OBJECT pdo);
    // A bus withdraws a device (unplugged): IRP_MN_REMOVE_DEVICE to its stack if it has one,
    // then the node is forgotten. A request still under way on the node (a start waiting for
    // a device that has just gone) finishes first: one request of a device at a time.
    void withdrawDevice(PDEVICE_OBJECT pdo);

    // Requests to a node's stack; each returns the final status and records it in the node.
    NTSTATUS addDevice(DeviceNode& node);
    NTSTATUS start(DeviceNode& node);
    NTSTATUS stop(DeviceNode& node);    // IRP_MN_STOP_DEVICE
    NTSTATUS remove(DeviceNode& node);  // IRP_MN_REMOVE_DEVICE; the stack is gone after
    // IRP_MN_QUERY_ID. The reply (a wide string or multi-string from pool) is read into
    // `strings` (one entry per string of a multi-string) and freed.
    NTSTATUS queryId(DeviceNode& node, BUS_QUERY_ID_TYPE type, std::vector<std::string>& strings);
    // IRP_MJ_POWER with the given minor code and state.
    NTSTATUS power(DeviceNode& node, UCHAR minor, POWER_STATE_TYPE type, POWER_STATE state);
    // Any PnP minor code with no parameters.
    NTSTATUS sendPnp(DeviceNode& node, UCHAR minor);

    std::vector<DeviceNode*> nodes();
    DeviceNode* nodeOf(PDEVICE_OBJECT pdoOrAnyInStack);

private:
    NTSTATUS send(DeviceNode& node, UCHAR major, UCHAR minor, const std::function<void(PIO_STACK_LOCATION)>& setup,
                  ULONG_PTR* information);
    template <class F>
    auto inThread(F&& f);

    kernel::Kernel& kernel_;
    PDRIVER_OBJECT driver_ = nullptr;
    std::vector<std::unique_ptr<DeviceNode>> nodes_;
    std::vector<Listener*> listeners_;
    uint32_t nextId_ = 1;
};

// Creates a bus PDO. Its PnP and power IRPs are answered by BusPdoPnp (after pnpHook, if
// given, has seen them: the hook may act on START/REMOVE and returns nothing); every other
// IRP goes to dispatch (which completes it or returns STATUS_PENDING as a bus driver does).
// Without dispatch they complete with the status they carry.
PDEVICE_OBJECT CreateBusPdo(kernel::HostDriver& bus, PdoIdentity identity, kernel::HostDriver::Dispatch dispatch,
                            std::function<void(PDEVICE_OBJECT, PIRP)> pnpHook = {});
const PdoIdentity* BusPdoIdentity(PDEVICE_OBJECT pdo);

// What a bus driver does with a PnP or power IRP that reaches its PDO: START, STOP,
// REMOVE, QUERY_STOP/REMOVE, CANCEL_*, SURPRISE_REMOVAL: success; QUERY_ID: the identity as
// a wide string (device, instance ID) or multi-string (hardware, compatible IDs) from paged
// pool; QUERY_CAPABILITIES: success; other PnP codes: completed with the status they carry;
// power: success. Completes the IRP and returns its status.
NTSTATUS BusPdoPnp(PDEVICE_OBJECT pdo, PIRP irp, const PdoIdentity& identity);

} // namespace wqn::pnp
