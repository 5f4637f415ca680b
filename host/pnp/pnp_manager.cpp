// The Plug and Play manager and the bus-driver behaviour of host PDOs.
#include "host/pnp/pnp_manager.h"

#include <algorithm>
#include <cstring>

namespace wqn::pnp {

using kernel::Kernel;

const char* NodeStateName(NodeState s)
{
    switch (s) {
    case NodeState::Reported: return "reported";
    case NodeState::Added: return "added";
    case NodeState::Started: return "started";
    case NodeState::Stopped: return "stopped";
    case NodeState::Removed: return "removed";
    case NodeState::Failed: return "failed";
    }
    // Reached only by a value outside the enumeration.
    return "?";
}

PnpManager::PnpManager(Kernel& kernel) : kernel_(kernel) {}
PnpManager::~PnpManager() = default;

void PnpManager::addListener(Listener* l) { listeners_.push_back(l); }
void PnpManager::removeListener(Listener* l) { std::erase(listeners_, l); }

namespace {
// Marks a node's request as under way for as long as it lives.
struct Busy {
    // A count rather than a flag, so that overlapping holders work; withdrawDevice() waits until
    // it is zero.
    explicit Busy(DeviceNode& n) : node(n) { ++node.busy; }
    ~Busy() { --node.busy; }
    Busy(const Busy&) = delete;
    Busy& operator=(const Busy&) = delete;
    DeviceNode& node;
};
}  // namespace

// Runs f in a kernel thread, because driver code may block, and returns f's result.
template <class F>
auto PnpManager::inThread(F&& f)
{
    return kernel_.scheduler().call(std::forward<F>(f), "pnp");
}

// The list is a copy, but the nodes still belong to nodes_: a pointer is good only until
// withdrawDevice() erases its node.
std::vector<DeviceNode*> PnpManager::nodes()
{
    std::vector<DeviceNode*> out;
    for (auto& n : nodes_) out.push_back(n.get());
    return out;
}

// Accepts any device of a stack, since the search starts from the bottom one. Null when no node
// has that PDO.
DeviceNode* PnpManager::nodeOf(PDEVICE_OBJECT device)
{
    PDEVICE_OBJECT pdo = Kernel::bottomOf(device);
    for (auto& n : nodes_)
        if (n->pdo == pdo) return n.get();
    return nullptr;
}

// Sends one request to the top of the node's stack and waits for it. The status is returned and
// also kept in node.lastStatus; setup and information may be empty.
NTSTATUS PnpManager::send(DeviceNode& node, UCHAR major, UCHAR minor, const std::function<void(PIO_STACK_LOCATION)>& setup,
                          ULONG_PTR* information)
{
    return inThread([&]() -> NTSTATUS {
        PDEVICE_OBJECT top = IoGetAttachedDevice(node.pdo);
        // Sized by the top device, so that every driver below it has a stack location.
        PIRP irp = IoAllocateIrp(top->StackSize, FALSE);
        // A removal must reach the stack, or the device and all it holds stay behind for
        // good: a failed allocation is tried again after a moment.
        for (int tries = 0; !irp && major == IRP_MJ_PNP && minor == IRP_MN_REMOVE_DEVICE && tries < 100; ++tries) {
            // One kMs between tries and at most 100 tries; any other request gives up after its
            // first failed allocation.
            kernel_.scheduler().block(kernel_.scheduler().now() + kernel::kMs);
            irp = IoAllocateIrp(top->StackSize, FALSE);
        }
        if (!irp) return node.lastStatus = STATUS_INSUFFICIENT_RESOURCES;
        // PnP and power requests start out unsupported; a driver that handles one says so.
        irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
        // Zero lets queryId() tell a missing reply from a pointer.
        irp->IoStatus.Information = 0;
        // The sender has no stack location of its own, so it fills the one the top driver will see
        // as current.
        PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
        next->MajorFunction = major;
        next->MinorFunction = minor;
        if (setup) setup(next);
        NTSTATUS s = kernel_.sendAndWait(top, irp);
        // Must be read before the IRP is freed.
        if (information) *information = irp->IoStatus.Information;
        IoFreeIrp(irp);
        return node.lastStatus = s;
    });
}

// Null only makes the manager forget the driver; the nodes stay as they are.
void PnpManager::setDriver(PDRIVER_OBJECT driver)
{
    driver_ = driver;
    if (!driver_) return;
    for (auto& n : nodes_) {
        // A node that failed is not offered again, but a removed one is, so a driver loaded later
        // gets the devices of the previous one.
        if (n->fdo || n->state == NodeState::Failed) continue;
        // Keeps withdrawDevice() from erasing the node between the add and the start.
        Busy busy(*n);
        if (NT_SUCCESS(addDevice(*n))) start(*n);
    }
}

// Creates the node for a PDO, asks its stack for the IDs, derives the registry keys and, with a
// driver loaded, adds and starts the device. The reference is good until the device is withdrawn.
DeviceNode& PnpManager::reportDevice(PDEVICE_OBJECT pdo)
{
    auto owned = std::make_unique<DeviceNode>();
    DeviceNode& node = *owned;
    Busy busy(node);
    node.id = nextId_++;
    node.pdo = pdo;
    // Moving the pointer does not move the node, so the reference taken above stays valid.
    nodes_.push_back(std::move(owned));
    Kernel::host(pdo).pnpNode = &node;

    std::vector<std::string> ids;
    if (NT_SUCCESS(queryId(node, BusQueryDeviceID, ids)) && !ids.empty()) node.deviceId = ids[0];
    if (NT_SUCCESS(queryId(node, BusQueryHardwareIDs, ids))) node.hardwareIds = ids;
    if (NT_SUCCESS(queryId(node, BusQueryCompatibleIDs, ids))) node.compatibleIds = ids;
    if (NT_SUCCESS(queryId(node, BusQueryInstanceID, ids)) && !ids.empty()) node.instanceId = ids[0];
    if (const PdoIdentity* id = BusPdoIdentity(pdo)) node.location = id->location;
    // Without an instance ID from the stack, the node's own number tells devices with the same
    // device ID apart.
    if (node.instanceId.empty()) node.instanceId = std::to_string(node.id);
    node.hardwareKey = "Enum\\" + node.deviceId + "\\" + node.instanceId;
    char sw[16];
    // Four digits counted from zero: node 1 gets "0000", node 12 gets "0011".
    std::snprintf(sw, sizeof sw, "%04u", node.id - 1);
    node.softwareKey = std::string("System\\CurrentControlSet\\Services\\Class\\Ports\\") + sw;
    for (Listener* l : listeners_) l->nodeCreated(node);
    // Copied after the listeners ran, so that the device gets the keys as they left them.
    Kernel::host(pdo).hardwareKey = node.hardwareKey;
    Kernel::host(pdo).softwareKey = node.softwareKey;
    kernel_.registry().key(node.hardwareKey);

    if (driver_ && NT_SUCCESS(addDevice(node))) start(node);
    return node;
}

// Removes the driver's device if there is one, tells the listeners and destroys the node. A PDO
// without a node is ignored.
void PnpManager::withdrawDevice(PDEVICE_OBJECT pdo)
{
    DeviceNode* node = nodeOf(pdo);
    if (!node) return;
    if (node->busy) {
        // The node is looked up anew on each round because another withdrawal may destroy it
        // during the sleep. Calling this from inside the request that holds the node busy would
        // wait forever.
        inThread([&] {
            while ((node = nodeOf(pdo)) && node->busy) kernel_.scheduler().block(kernel_.scheduler().now() + kernel::kMs);
        });
        if (!node) return;
    }
    // A second withdrawal of the same PDO therefore waits until the node is gone and then returns.
    ++node->busy;  // for good: the count goes with the node
    if (node->fdo) remove(*node);
    for (Listener* l : listeners_) l->nodeRemoved(*node);
    // Cleared before the node is destroyed, so the device does not keep a dangling pointer.
    Kernel::host(pdo).pnpNode = nullptr;
    std::erase_if(nodes_, [&](auto& n) { return n.get() == node; });
}

NTSTATUS PnpManager::addDevice(DeviceNode& node)
{
    // Leaves the node's state untouched, so a later setDriver() can still offer the device.
    if (!driver_ || !driver_->DriverExtension->AddDevice) return STATUS_INVALID_DEVICE_REQUEST;
    PDRIVER_OBJECT drv = driver_;
    NTSTATUS s = inThread([&] { return drv->DriverExtension->AddDevice(drv, node.pdo); });
    node.lastStatus = s;
    PDEVICE_OBJECT top = IoGetAttachedDevice(node.pdo);
    // A changed top shows that AddDevice attached something. If it succeeds without attaching, fdo
    // stays null and the state is kept.
    if (NT_SUCCESS(s) && top != node.pdo) {
        node.fdo = top;
        node.state = NodeState::Added;
    } else if (!NT_SUCCESS(s)) {
        node.state = NodeState::Failed;
        for (Listener* l : listeners_) l->nodeAddFailed(node);
    }
    return s;
}

// Sends the start request and tells the listeners in either case, so they must look at node.state.
// A failed start leaves fdo set, and the device is still removed later.
NTSTATUS PnpManager::start(DeviceNode& node)
{
    NTSTATUS s = sendPnp(node, IRP_MN_START_DEVICE);
    node.state = NT_SUCCESS(s) ? NodeState::Started : NodeState::Failed;
    // The listeners (CONFIGMG and the enumerator it tells) run in the PnP thread: the
    // enumerator calls the driver's exports, which may block.
    inThread([&] {
        for (Listener* l : listeners_) l->nodeStarted(node);
        return 0;
    });
    return s;
}

NTSTATUS PnpManager::stop(DeviceNode& node)
{
    NTSTATUS s = sendPnp(node, IRP_MN_STOP_DEVICE);
    // Set whatever the driver answered; the answer itself is returned.
    node.state = NodeState::Stopped;
    for (Listener* l : listeners_) l->nodeStopped(node);
    return s;
}

// The node stays in nodes_ until the bus withdraws the PDO.
NTSTATUS PnpManager::remove(DeviceNode& node)
{
    NTSTATUS s = sendPnp(node, IRP_MN_REMOVE_DEVICE);
    // The function driver has detached and deleted its device; the PDO stays until its
    // bus withdraws it.
    node.fdo = nullptr;
    node.state = NodeState::Removed;
    return s;
}

NTSTATUS PnpManager::sendPnp(DeviceNode& node, UCHAR minor) { return send(node, IRP_MJ_PNP, minor, {}, nullptr); }

NTSTATUS PnpManager::power(DeviceNode& node, UCHAR minor, POWER_STATE_TYPE type, POWER_STATE state)
{
    // Capturing by reference is fine here, since send() returns only after setup has run and the
    // request is done.
    return send(node, IRP_MJ_POWER, minor, [&](PIO_STACK_LOCATION s) {
        s->Parameters.Power.Type = type;
        s->Parameters.Power.State = state;
        s->Parameters.Power.ShutdownType = PowerActionNone;
    }, nullptr);
}

// Asks the stack for one kind of ID and splits the reply into strings, which is left empty when
// there is no usable reply.
NTSTATUS PnpManager::queryId(DeviceNode& node, BUS_QUERY_ID_TYPE type, std::vector<std::string>& strings)
{
    strings.clear();
    ULONG_PTR info = 0;
    NTSTATUS s = send(node, IRP_MJ_PNP, IRP_MN_QUERY_ID, [&](PIO_STACK_LOCATION st) { st->Parameters.QueryId.IdType = type; }, &info);
    if (!info) return s;
    // The reply is a pool block: read no further than the block, then free it.
    auto* text = reinterpret_cast<const WCHAR*>(info);
    auto& blocks = kernel_.poolBlocks();
    // Blocks are looked up by their start address, so a pointer into the middle of one is refused
    // too.
    auto it = blocks.find(const_cast<WCHAR*>(text));
    if (it == blocks.end()) {
        kernel_.verifier().stop(kernel::StopKind::BadPoolFree, "ID reply " + kernel::PointerText(text), std::string("IRP_MN_QUERY_ID"),
                                "the reply is not a pool block");
        return s;
    }
    // The size is in bytes: a 20-byte block holds 10 characters, and the scan stops there even
    // without a terminator.
    size_t units = it->second.size / sizeof(WCHAR);
    bool multi = type == BusQueryHardwareIDs || type == BusQueryCompatibleIDs;
    size_t i = 0;
    while (i < units) {
        size_t start = i;
        while (i < units && text[i]) ++i;
        if (i == start) break;  // the empty string that closes a list
        strings.push_back(kernel::Narrow(text + start, i - start));
        // Steps over the terminator. For "A", 0, "B", 0, 0 the scan stores "A" and "B" and stops
        // at index 4, where the string is empty.
        ++i;
        if (!multi) break;
    }
    // The reply belongs to whoever asked for it.
    ExFreePool(const_cast<WCHAR*>(text));
    return s;
}

// --- bus PDOs --------------------------------------------------------------------------

namespace {
// Builds an ID reply in pool, or returns null when the allocation fails. A list ends with an extra
// zero: "AB" and "C" take 1 + 3 + 2 = 6 characters, while a single "AB" takes 3.
PWCHAR WideReply(const std::vector<std::string>& strings, bool multi)
{
    size_t units = 1;
    for (auto& s : strings) units += s.size() + 1;
    if (!multi) units = (strings.empty() ? 0 : strings[0].size()) + 1;
    auto* buf = static_cast<PWCHAR>(ExAllocatePoolWithTag(PagedPool, units * sizeof(WCHAR), 0x20706E50 /* 'Pnp ' */));
    if (!buf) return nullptr;
    size_t i = 0;
    for (auto& s : strings) {
        // Going through unsigned char keeps 0xE9 as 0x00E9 instead of sign-extending it to 0xFFE9.
        for (char c : s) buf[i++] = static_cast<WCHAR>(static_cast<unsigned char>(c));
        buf[i++] = 0;
        if (!multi) break;
    }
    if (multi || strings.empty()) buf[i++] = 0;
    return buf;
}
} // namespace

// Ends a PnP or power request at the bottom of the stack. It always completes the IRP, so the
// caller must not touch it afterwards.
NTSTATUS BusPdoPnp(PDEVICE_OBJECT, PIRP irp, const PdoIdentity& id)
{
    PIO_STACK_LOCATION st = IoGetCurrentIrpStackLocation(irp);
    // Requests not handled below complete with the status they arrived with.
    NTSTATUS status = irp->IoStatus.Status;
    if (st->MajorFunction == IRP_MJ_POWER) {
        // Has to come before completion, while the IRP's stack location is still current.
        PoStartNextPowerIrp(irp);
        if (st->MinorFunction == IRP_MN_SET_POWER || st->MinorFunction == IRP_MN_QUERY_POWER) status = STATUS_SUCCESS;
    } else {
        switch (st->MinorFunction) {
        case IRP_MN_START_DEVICE:
        case IRP_MN_STOP_DEVICE:
        case IRP_MN_QUERY_STOP_DEVICE:
        case IRP_MN_CANCEL_STOP_DEVICE:
        case IRP_MN_QUERY_REMOVE_DEVICE:
        case IRP_MN_CANCEL_REMOVE_DEVICE:
        case IRP_MN_REMOVE_DEVICE:
        case IRP_MN_SURPRISE_REMOVAL:
        case IRP_MN_QUERY_CAPABILITIES:
            status = STATUS_SUCCESS;
            break;
        case IRP_MN_QUERY_ID: {
            // A reply that a driver above already prepared is kept.
            if (irp->IoStatus.Information) break;
            const std::vector<std::string>* list = nullptr;
            // Declared outside the inner switch because list may point to it until the reply is
            // built.
            std::vector<std::string> single;
            bool multi = false;
            switch (st->Parameters.QueryId.IdType) {
            case BusQueryDeviceID: single = {id.deviceId}; list = id.deviceId.empty() ? nullptr : &single; break;
            case BusQueryInstanceID: single = {id.instanceId}; list = id.instanceId.empty() ? nullptr : &single; break;
            case BusQueryHardwareIDs: list = id.hardwareIds.empty() ? nullptr : &id.hardwareIds; multi = true; break;
            case BusQueryCompatibleIDs: list = id.compatibleIds.empty() ? nullptr : &id.compatibleIds; multi = true; break;
            default: break;
            }
            // An empty ID or an unknown type counts as not answered and leaves the status alone.
            if (!list) break;
            PWCHAR reply = WideReply(*list, multi);
            if (!reply) {
                status = STATUS_INSUFFICIENT_RESOURCES;
                break;
            }
            // Ownership of the block passes to the requester; queryId() frees it.
            irp->IoStatus.Information = reinterpret_cast<ULONG_PTR>(reply);
            status = STATUS_SUCCESS;
            break;
        }
        default:
            break;
        }
    }
    irp->IoStatus.Status = status;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    // The local copy is returned because the IRP may already be freed once it is completed.
    return status;
}

PDEVICE_OBJECT CreateBusPdo(kernel::HostDriver& bus, PdoIdentity identity, kernel::HostDriver::Dispatch dispatch,
                            std::function<void(PDEVICE_OBJECT, PIRP)> pnpHook)
{
    // Shared by the dispatch function and the device's hostContext, so the identity lives as long
    // as either needs it.
    auto id = std::make_shared<PdoIdentity>(std::move(identity));
    PDEVICE_OBJECT pdo = bus.createDevice("", 0, [id, dispatch, pnpHook](PDEVICE_OBJECT d, PIRP irp) -> NTSTATUS {
        UCHAR major = IoGetCurrentIrpStackLocation(irp)->MajorFunction;
        if (major == IRP_MJ_PNP || major == IRP_MJ_POWER) {
            // The hook sees the request first and must not complete it, since BusPdoPnp() does
            // that next.
            if (pnpHook) pnpHook(d, irp);
            return BusPdoPnp(d, irp, *id);
        }
        if (dispatch) return dispatch(d, irp);
        // Without a dispatch function the IRP completes with the status it carries, read before
        // completion.
        NTSTATUS s = irp->IoStatus.Status;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        return s;
    });
    if (pdo) Kernel::host(pdo).hostContext = id;
    return pdo;
}

// The cast is unchecked, so hostContext must be empty or hold a PdoIdentity, as CreateBusPdo()
// stores it. The pointer stays owned by the device.
const PdoIdentity* BusPdoIdentity(PDEVICE_OBJECT pdo)
{
    if (!pdo || !pdo->DeviceObjectExtension) return nullptr;
    return static_cast<const PdoIdentity*>(Kernel::host(pdo).hostContext.get());
}

} // namespace wqn::pnp
