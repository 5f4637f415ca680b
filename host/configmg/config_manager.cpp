/*
 * Keeps a map of device nodes keyed by integer handle and answers configuration calls from it,
 * while the values under each node's registry keys live in the machine's registry store. The
 * constructor builds the root and the fixed tree, then subscribes to PnP events; from then on
 * those callbacks add, update and remove nodes, finding an existing one by its PDO. Loading a VxD
 * records its file name on the node, and later start, stop and remove events use these names to
 * find whom to notify. Handles count up from 1 and 0 means no node. Service calls check their
 * arguments, then the node, and report failures as CR_ codes.
 */
#include "host/configmg/config_manager.h"

#include <algorithm>
#include <cctype>
#include <cstring>

#include "host/kernel/registry.h"
#include "host/machine.h"

namespace wqn::configmg {

namespace {

std::string Upper(std::string_view s)
{
    // Used for both storing and looking up VxD file names, and for comparing device IDs, which
    // makes these matches case-insensitive.
    std::string u(s);
    for (char& c : u)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return u;
}

std::string Join(const std::vector<std::string>& ids)
{
    // Two IDs "A" and "B" give "A,B". An empty list gives an empty string, for which AddNode
    // writes no HardwareID value.
    std::string s;
    for (const auto& id : ids) {
        if (!s.empty())
            s += ',';
        s += id;
    }
    return s;
}

// Status of nodes that count as running from the outset. DN_NEED_TO_ENUM is absent, so a search
// for nodes due for enumeration passes them by.
constexpr ULONG kConfigured = DN_STARTED | DN_NOT_FIRST_TIME | DN_DRIVER_LOADED;

} // namespace

ConfigManager::ConfigManager(Machine& machine, Options options) : machine_(machine)
{
    // Empty class and hardware ID mean that no registry values are written for the root.
    root_ = AddNode(0, "HTREE\\ROOT\\0", "", "", DN_ROOT_ENUMERATED | kConfigured);
    // Fallback for a tree without a USB hub; BuildStandardTree replaces it with the root hub's
    // handle.
    hub_ = root_;
    if (options.standardTree)
        BuildStandardTree();
    // Subscribing comes last, so that a callback finds hub_ and the tree already in place.
    machine_.pnp().addListener(this);
}

ConfigManager::~ConfigManager()
{
    // The PnP manager must still exist here, and must not keep a pointer to a destroyed listener.
    machine_.pnp().removeListener(this);
}

ConfigManager* ConfigManager::Current()
{
    Machine* m = Machine::current();
    return m ? m->find<ConfigManager>() : nullptr;
}

void ConfigManager::BuildStandardTree()
{
    // The creation order below fixes both the handles and the sibling order. The root is 1, its
    // children are 2, 3 and 8, and the USB root hub is 7, so the first node added after this tree
    // gets 11.
    const ULONG root = DN_ROOT_ENUMERATED | kConfigured;
    const ULONG hw = DN_HARDWARE_ENUM | kConfigured;
    AddNode(root_, "ROOT\\*PNP0C01\\0000", "System", "*PNP0C01", root);
    DEVNODE pci = AddNode(root_, "ROOT\\*PNP0A03\\0000", "System", "*PNP0A03", root);
    AddNode(pci, "PCI\\VEN_8086&DEV_7110&SUBSYS_00000000&REV_01\\BUS_00&DEV_07&FUNC_00", "System",
            "PCI\\VEN_8086&DEV_7110&SUBSYS_00000000&REV_01", hw);
    AddNode(pci, "PCI\\VEN_1013&DEV_00B8&SUBSYS_00000000&REV_00\\BUS_00&DEV_02&FUNC_00", "Display",
            "PCI\\VEN_1013&DEV_00B8&SUBSYS_00000000&REV_00", hw);
    DEVNODE hc = AddNode(pci, "PCI\\VEN_8086&DEV_7112&SUBSYS_00000000&REV_01\\BUS_00&DEV_07&FUNC_02", "USB",
                         "PCI\\VEN_8086&DEV_7112&SUBSYS_00000000&REV_01", hw);
    hub_ = AddNode(hc, "USB\\ROOT_HUB\\4&1&0", "USB", "USB\\ROOT_HUB", hw);
    DEVNODE isa = AddNode(root_, "ROOT\\*PNP0A00\\0000", "System", "*PNP0A00", root);
    DEVNODE com1 = AddNode(isa, "BIOS\\*PNP0501\\0D", "Ports", "*PNP0501", hw);
    SetValue(com1, "PortName", "COM1");
    DEVNODE com2 = AddNode(isa, "BIOS\\*PNP0501\\0E", "Ports", "*PNP0501", hw);
    SetValue(com2, "PortName", "COM2");
}

// The parent must be 0 or the handle of an existing node. Handles come from a counter and are not
// reused after a removal, so an old handle does not come to mean a different device.
DEVNODE ConfigManager::AddNode(DEVNODE parent, std::string deviceId, std::string_view className,
                               std::string_view hardwareId, ULONG status)
{
    NodeInfo n;
    n.handle = next_++;
    n.parent = parent;
    // Both keys are built before deviceId is moved into the node, because the string may be empty
    // afterwards.
    n.hardwareKey = "Enum\\" + deviceId;
    // The handle makes the software key unique per node: handle 11 of class USB ends in "\USB\11".
    // The hardware key depends on the device ID alone.
    n.softwareKey = "System\\CurrentControlSet\\Services\\Class\\" + std::string(className.empty() ? "Unknown" : className) +
                    "\\" + std::to_string(n.handle);
    n.deviceId = std::move(deviceId);
    n.status = status;
    DEVNODE h = n.handle;
    nodes_[h] = std::move(n);
    if (parent)
        nodes_[parent].children.push_back(h);
    // Values can be written only now, since SetValue looks the node up in nodes_ and ignores
    // unknown handles.
    if (!className.empty())
        SetValue(h, "Class", className);
    if (!hardwareId.empty())
        SetValue(h, "HardwareID", hardwareId);
    return h;
}

// Unknown handles and the root are ignored. No VxD is notified from here; nodeRemoved does that
// before it calls this.
void ConfigManager::RemoveNode(DEVNODE node)
{
    auto it = nodes_.find(node);
    if (it == nodes_.end() || node == root_)
        return;
    // Walks a copy, because each recursive call erases the child from this node's own children
    // list. The iterator stays valid, as erasing from a std::map affects only iterators to the
    // erased element.
    for (DEVNODE child : std::vector<DEVNODE>(it->second.children))
        RemoveNode(child);
    auto& siblings = nodes_[it->second.parent].children;
    siblings.erase(std::remove(siblings.begin(), siblings.end(), node), siblings.end());
    failStatus_.erase(node);
    nodes_.erase(node);
}

NodeInfo* ConfigManager::Node(DEVNODE node)
{
    auto it = nodes_.find(node);
    return it == nodes_.end() ? nullptr : &it->second;
}

DEVNODE ConfigManager::NodeOfPdo(PDEVICE_OBJECT pdo) const
{
    // The null test matters: nodes of the fixed tree have a null pdo, and without it a null
    // argument would match the first of them.
    for (const auto& [h, n] : nodes_)
        if (pdo && n.pdo == pdo)
            return h;
    return 0;
}

std::vector<DEVNODE> ConfigManager::Nodes() const
{
    // A snapshot in ascending handle order, so the caller may add or remove nodes while walking
    // it.
    std::vector<DEVNODE> all;
    for (const auto& [h, n] : nodes_)
        all.push_back(h);
    return all;
}

void ConfigManager::SetValue(DEVNODE node, std::string_view name, std::string_view text)
{
    if (NodeInfo* n = Node(node))
        machine_.registry().setString(n->hardwareKey, name, text);
}

void ConfigManager::EraseValue(DEVNODE node, std::string_view name)
{
    if (NodeInfo* n = Node(node))
        machine_.registry().erase(n->hardwareKey, name);
}

std::optional<std::string> ConfigManager::Value(DEVNODE node, std::string_view name) const
{
    auto it = nodes_.find(node);
    if (it == nodes_.end())
        return std::nullopt;
    return machine_.registry().getString(it->second.hardwareKey, name);
}

void ConfigManager::RegisterDlVxd(std::string fileName, DlVxd* vxd)
{
    // A second registration under the same name, in whatever case, replaces the first. The pointer
    // is only borrowed and is not deleted here.
    vxds_[Upper(fileName)] = vxd;
}

void ConfigManager::UnregisterDlVxd(DlVxd* vxd)
{
    // One VxD may be registered under several names, so the whole map is searched. Nodes keep the
    // names in loadedAs, and VxdsOf skips those that no longer resolve.
    for (auto it = vxds_.begin(); it != vxds_.end();)
        it = it->second == vxd ? vxds_.erase(it) : std::next(it);
}

void ConfigManager::FailLoad(ULONG loadType, bool fail)
{
    // The load type indexes failLoad_, so larger values are ignored.
    if (loadType <= DLVXD_LOAD_DRIVER)
        failLoad_[loadType] = fail;
}

void ConfigManager::FailStatus(DEVNODE node, bool fail)
{
    if (fail)
        failStatus_.insert(node);
    else
        failStatus_.erase(node);
}

// ---- Services ---------------------------------------------------------------------------

CONFIGRET ConfigManager::Locate(PDEVNODE out, const char* deviceId)
{
    if (!out)
        return CR_INVALID_POINTER;
    if (failLocate_)
        return CR_FAILURE;
    // No device ID asks for the root, the usual starting point for a walk with GetChild and
    // GetSibling.
    if (!deviceId || !*deviceId) {
        *out = root_;
        return CR_SUCCESS;
    }
    const std::string wanted = Upper(deviceId);
    for (const auto& [h, n] : nodes_) {
        if (Upper(n.deviceId) == wanted) {
            *out = h;
            return CR_SUCCESS;
        }
    }
    return CR_NO_SUCH_DEVNODE;
}

CONFIGRET ConfigManager::GetChild(PDEVNODE out, DEVNODE node)
{
    if (!out)
        return CR_INVALID_POINTER;
    NodeInfo* n = Node(node);
    if (!n)
        return CR_INVALID_DEVNODE;
    if (n->children.empty())
        return CR_NO_SUCH_DEVNODE;
    *out = n->children.front();
    return CR_SUCCESS;
}

// Siblings follow creation order. In the standard tree GetChild of 1 gives 2, then GetSibling
// gives 3, then 8, then CR_NO_SUCH_DEVNODE.
CONFIGRET ConfigManager::GetSibling(PDEVNODE out, DEVNODE node)
{
    if (!out)
        return CR_INVALID_POINTER;
    NodeInfo* n = Node(node);
    if (!n)
        return CR_INVALID_DEVNODE;
    // The root's parent is 0, which is not in the map, so the root has no sibling.
    NodeInfo* p = Node(n->parent);
    if (!p)
        return CR_NO_SUCH_DEVNODE;
    auto it = std::find(p->children.begin(), p->children.end(), node);
    // The increment runs only when the node was found, so the end iterator is never advanced.
    if (it == p->children.end() || ++it == p->children.end())
        return CR_NO_SUCH_DEVNODE;
    *out = *it;
    return CR_SUCCESS;
}

CONFIGRET ConfigManager::GetParent(PDEVNODE out, DEVNODE node)
{
    if (!out)
        return CR_INVALID_POINTER;
    NodeInfo* n = Node(node);
    if (!n)
        return CR_INVALID_DEVNODE;
    if (!n->parent)
        return CR_NO_SUCH_DEVNODE;
    *out = n->parent;
    return CR_SUCCESS;
}

CONFIGRET ConfigManager::GetStatus(PULONG status, PULONG problem, DEVNODE node)
{
    if (!status || !problem)
        return CR_INVALID_POINTER;
    NodeInfo* n = Node(node);
    if (!n)
        return CR_INVALID_DEVNODE;
    if (failStatus_.count(node))
        return CR_FAILURE;
    *status = n->status;
    *problem = n->problem;
    return CR_SUCCESS;
}

std::string ConfigManager::KeyOf(const NodeInfo& n, const char* subKey, ULONG flags) const
{
    // Without CM_REGISTRY_SOFTWARE the hardware key is used, whatever other flags are set.
    std::string key = (flags & CM_REGISTRY_SOFTWARE) ? n.softwareKey : n.hardwareKey;
    if (subKey && *subKey)
        key += std::string("\\") + subKey;
    return key;
}

CONFIGRET ConfigManager::ReadValue(DEVNODE node, const char* subKey, const char* name, ULONG expectedType,
                                   PVOID buffer, PULONG length, ULONG flags)
{
    // A null buffer is allowed with a length of 0, which lets a caller ask for the size first: for
    // a 4-byte value, *length becomes 4 and the result is CR_BUFFER_SMALL.
    if (!name || !length || (!buffer && *length))
        return CR_INVALID_POINTER;
    NodeInfo* n = Node(node);
    if (!n)
        return CR_INVALID_DEVNODE;
    const kernel::RegistryValue* v = machine_.registry().get(KeyOf(*n, subKey, flags), name);
    if (!v)
        return CR_NO_SUCH_VALUE;
    // Checked before the size, so a type mismatch leaves *length unchanged.
    if (v->type != expectedType)
        return CR_WRONG_TYPE;
    const ULONG size = static_cast<ULONG>(v->data.size());
    if (size > *length) {
        *length = size;
        return CR_BUFFER_SMALL;
    }
    // An empty value can succeed with a null buffer, which must not reach memcpy.
    if (size)
        std::memcpy(buffer, v->data.data(), size);
    *length = size;
    return CR_SUCCESS;
}

CONFIGRET ConfigManager::WriteValue(DEVNODE node, const char* subKey, const char* name, ULONG type, const void* buffer,
                                    ULONG length, ULONG flags)
{
    if (!name || (!buffer && length))
        return CR_INVALID_POINTER;
    NodeInfo* n = Node(node);
    if (!n)
        return CR_INVALID_DEVNODE;
    kernel::RegistryValue v;
    v.type = type;
    const auto* bytes = static_cast<const uint8_t*>(buffer);
    v.data.assign(bytes, bytes + length);
    machine_.registry().set(KeyOf(*n, subKey, flags), name, std::move(v));
    return CR_SUCCESS;
}

CONFIGRET ConfigManager::LoadDlVxds(DEVNODE node, const char* fileName, ULONG loadType)
{
    // Must precede the use of loadType as an index into failLoad_ and loadedAs.
    if (loadType > DLVXD_LOAD_DRIVER)
        return CR_INVALID_LOAD_TYPE;
    if (!fileName)
        return CR_INVALID_POINTER;
    NodeInfo* n = Node(node);
    if (!n)
        return CR_INVALID_DEVNODE;
    if (failLoad_[loadType])
        return CR_FAILURE;
    auto it = vxds_.find(Upper(fileName));
    if (it == vxds_.end())
        return CR_DLVXD_NOT_FOUND;
    CONFIGRET r = it->second->Load(node, loadType);
    // A refusal is passed on as it is and nothing is recorded, so this attempt does not subscribe
    // the VxD to the node's events.
    if (r != CR_SUCCESS)
        return r;
    n = Node(node);  // the VxD may have changed the tree
    // The load was accepted but its node has gone, so there is nothing left to mark.
    if (!n)
        return CR_SUCCESS;
    // The upper-case map key is stored, not the caller's spelling, because VxdsOf looks it up
    // unchanged.
    n->loadedAs[loadType].insert(it->first);
    if (loadType == DLVXD_LOAD_ENUMERATOR)
        n->status |= DN_ENUM_LOADED;
    else if (loadType == DLVXD_LOAD_DRIVER)
        n->status |= DN_DRIVER_LOADED;
    return CR_SUCCESS;
}

std::vector<DlVxd*> ConfigManager::VxdsOf(const NodeInfo& n) const
{
    std::vector<DlVxd*> all;
    for (const auto& names : n.loadedAs)
        for (const auto& name : names) {
            auto it = vxds_.find(name);
            // A VxD loaded for the node in two roles, or under two names, is listed once and so
            // gets each event once.
            if (it != vxds_.end() && std::find(all.begin(), all.end(), it->second) == all.end())
                all.push_back(it->second);
        }
    return all;
}

// ---- PnP listener -----------------------------------------------------------------------

void ConfigManager::nodeCreated(pnp::DeviceNode& pn)
{
    std::string instance = pn.instanceId.empty() ? std::to_string(pn.id) : pn.instanceId;
    std::string deviceId = pn.deviceId + "\\" + instance;
    const std::string hwid = Join(pn.hardwareIds);
    DEVNODE h = AddNode(hub_, deviceId, "USB", hwid, DN_HARDWARE_ENUM | DN_NEED_TO_ENUM | DN_REMOVABLE | DN_DISABLEABLE);
    NodeInfo* n = Node(h);
    // AddNode has already written to the default key. When the PnP manager names another, the node
    // switches to it and the values are written again there.
    if (!pn.hardwareKey.empty() && pn.hardwareKey != n->hardwareKey) {
        // Keep the key the PnP manager named, with the same values.
        n->hardwareKey = pn.hardwareKey;
        SetValue(h, "Class", "USB");
        if (!hwid.empty())
            SetValue(h, "HardwareID", hwid);
    }
    if (!pn.softwareKey.empty())
        n->softwareKey = pn.softwareKey;
    // Written after the key switch, so that it lands in the key the node keeps.
    if (!pn.location.empty())
        SetValue(h, "LocationInformation", pn.location);
    // Links the node to its device; the later callbacks find it through this pointer.
    n->pdo = pn.pdo;
}

void ConfigManager::nodeStarted(pnp::DeviceNode& pn)
{
    DEVNODE h = NodeOfPdo(pn.pdo);
    NodeInfo* n = Node(h);
    if (!n)
        return;
    if (NT_SUCCESS(pn.lastStatus)) {
        n->status |= DN_STARTED | DN_NOT_FIRST_TIME;
        // Success also clears an earlier failure: a node with problem 10 that starts on a second
        // try returns to problem 0.
        n->status &= ~(DN_NEED_TO_ENUM | DN_HAS_PROBLEM);
        n->problem = 0;
    } else {
        n->status |= DN_HAS_PROBLEM | DN_NOT_FIRST_TIME;
        n->problem = 10;  // the device cannot start
    }
    // Called for failed starts too, and after the flags are updated, so a VxD that asks for the
    // status sees the new state.
    for (DlVxd* vxd : VxdsOf(*n))
        vxd->NodeStarted(h, pn.lastStatus);
}

void ConfigManager::nodeAddFailed(pnp::DeviceNode& pn)
{
    // Its driver was tried and failed: the node has a problem and is no longer due for
    // enumeration (a lookup for the next device must not stop at it).
    NodeInfo* n = Node(NodeOfPdo(pn.pdo));
    if (!n)
        return;
    n->status |= DN_HAS_PROBLEM;
    n->status &= ~DN_NEED_TO_ENUM;
    n->problem = 31;  // the driver could not add the device
}

void ConfigManager::nodeStopped(pnp::DeviceNode& pn)
{
    DEVNODE h = NodeOfPdo(pn.pdo);
    NodeInfo* n = Node(h);
    if (!n)
        return;
    // The loadedAs names stay, so a later start reaches the same VxDs.
    n->status &= ~DN_STARTED;
    for (DlVxd* vxd : VxdsOf(*n))
        vxd->NodeStopped(h);
}

void ConfigManager::nodeRemoved(pnp::DeviceNode& pn)
{
    DEVNODE h = NodeOfPdo(pn.pdo);
    NodeInfo* n = Node(h);
    if (!n)
        return;
    n->status |= DN_WILL_BE_REMOVED;
    // VxDs are told while the node still exists, so they can still read its values and status.
    // Only then is it deleted.
    for (DlVxd* vxd : VxdsOf(*n))
        vxd->NodeRemoved(h);
    RemoveNode(h);
}

} // namespace wqn::configmg
