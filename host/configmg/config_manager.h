// CONFIGMG: the machine's device tree as the Configuration Manager keeps it, the status
// flags of its device nodes, their registry keys in the machine's registry store, and the
// loading of dynamically loadable VxDs for a node.
//
// The tree starts with the root, the system board, the PCI bus with its USB host controller
// and root hub, legacy serial ports and a few other devices. Every device the USB bus
// reports (through the PnP manager, whose listener this is) gets a node below the root hub,
// with hardware key "Enum\<device ID>\<instance ID>" holding "Class" ("USB") and
// "HardwareID"; values already in the key (a stored "PortNumber") are kept, so a device
// plugged in again at the same place finds them.
//
// Status flags over a node's life: created with DN_NEED_TO_ENUM (due for enumeration);
// DN_ENUM_LOADED / DN_DRIVER_LOADED when a VxD is loaded for it in that role; after its
// start DN_STARTED and DN_NOT_FIRST_TIME (configured before), DN_NEED_TO_ENUM cleared (a
// failed AddDevice clears it too and sets DN_HAS_PROBLEM); a
// stop clears DN_STARTED; a removal deletes the node and its children.
//
// The seven services of platform/configmg.h (and Write_Registry_Value) reach the instance of
// the current machine. All calls come from one thread of the machine at a time.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "host/pnp/pnp_manager.h"
#include "platform/configmg.h"

namespace wqn {
class Machine;
}

namespace wqn::configmg {

class ConfigManager;

// A dynamically loadable VxD that CONFIGMG can load for a node (an enumerator or driver).
class DlVxd {
public:
    virtual ~DlVxd() = default;
    // Loaded for `node` in the role `loadType` (DLVXD_LOAD_*); CR_SUCCESS when it accepts.
    virtual CONFIGRET Load(DEVNODE node, ULONG loadType) = 0;
    // The node it is loaded for has been started (start status given), stopped or removed.
    virtual void NodeStarted(DEVNODE, NTSTATUS) {}
    virtual void NodeStopped(DEVNODE) {}
    virtual void NodeRemoved(DEVNODE) {}
};

struct NodeInfo {
    DEVNODE handle = 0;
    DEVNODE parent = 0;
    std::vector<DEVNODE> children;   // in creation order
    std::string deviceId;            // "USB\VID_6A2F&PID_4410\5&1&0&1"
    std::string hardwareKey;         // registry path of the hardware key
    std::string softwareKey;
    ULONG status = 0;                // DN_ flags
    ULONG problem = 0;
    PDEVICE_OBJECT pdo = nullptr;    // for nodes of bus-reported devices
    std::set<std::string> loadedAs[3];  // DLVxD file names per load type
};

struct Options {
    bool standardTree = true;  // false: only the root (tests build their own trees)
};

class ConfigManager : public pnp::Listener {
public:
    explicit ConfigManager(Machine& machine, Options options = {});
    ~ConfigManager() override;
    ConfigManager(const ConfigManager&) = delete;
    ConfigManager& operator=(const ConfigManager&) = delete;

    // The instance of the current machine, or nullptr.
    static ConfigManager* Current();

    // ---- Tree ---------------------------------------------------------------------------
    DEVNODE Root() const { return root_; }
    // The node below which bus-reported USB devices appear (the root hub; the root when the
    // standard tree is not built).
    DEVNODE UsbHub() const { return hub_; }
    // Adds a node with the given values in its hardware key ("Class", "HardwareID" when not
    // empty) and DN_ status; returns its handle.
    DEVNODE AddNode(DEVNODE parent, std::string deviceId, std::string_view className, std::string_view hardwareId,
                    ULONG status);
    // Removes the node and its children (their registry keys stay).
    void RemoveNode(DEVNODE node);
    NodeInfo* Node(DEVNODE node);
    DEVNODE NodeOfPdo(PDEVICE_OBJECT pdo) const;
    std::vector<DEVNODE> Nodes() const;

    // Registry values of a node's hardware key.
    void SetValue(DEVNODE node, std::string_view name, std::string_view text);
    void EraseValue(DEVNODE node, std::string_view name);
    std::optional<std::string> Value(DEVNODE node, std::string_view name) const;

    // ---- Loadable VxDs ----------------------------------------------------------------------
    void RegisterDlVxd(std::string fileName, DlVxd* vxd);
    void UnregisterDlVxd(DlVxd* vxd);

    // ---- Faults -----------------------------------------------------------------------------
    // Load_DLVxDs for the given load type fails (CR_FAILURE) for every node.
    void FailLoad(ULONG loadType, bool fail);
    // Get_DevNode_Status fails for this node.
    void FailStatus(DEVNODE node, bool fail);
    // Locate_DevNode fails.
    void FailLocate(bool fail) { failLocate_ = fail; }

    // ---- Services (platform/configmg.h) ---------------------------------------------------
    CONFIGRET Locate(PDEVNODE out, const char* deviceId);
    CONFIGRET GetChild(PDEVNODE out, DEVNODE node);
    CONFIGRET GetSibling(PDEVNODE out, DEVNODE node);
    CONFIGRET GetParent(PDEVNODE out, DEVNODE node);
    CONFIGRET GetStatus(PULONG status, PULONG problem, DEVNODE node);
    CONFIGRET ReadValue(DEVNODE node, const char* subKey, const char* name, ULONG expectedType, PVOID buffer,
                        PULONG length, ULONG flags);
    CONFIGRET WriteValue(DEVNODE node, const char* subKey, const char* name, ULONG type, const void* buffer,
                         ULONG length, ULONG flags);
    CONFIGRET LoadDlVxds(DEVNODE node, const char* fileName, ULONG loadType);

    // pnp::Listener
    void nodeCreated(pnp::DeviceNode& node) override;
    void nodeAddFailed(pnp::DeviceNode&) override;
    void nodeStarted(pnp::DeviceNode& node) override;
    void nodeStopped(pnp::DeviceNode& node) override;
    void nodeRemoved(pnp::DeviceNode& node) override;

private:
    void BuildStandardTree();
    std::string KeyOf(const NodeInfo& n, const char* subKey, ULONG flags) const;
    std::vector<DlVxd*> VxdsOf(const NodeInfo& n) const;

    Machine& machine_;
    std::map<DEVNODE, NodeInfo> nodes_;
    DEVNODE next_ = 1;
    DEVNODE root_ = 0;
    DEVNODE hub_ = 0;
    std::map<std::string, DlVxd*> vxds_;   // by upper-case file name
    bool failLoad_[3] = {false, false, false};
    std::set<DEVNODE> failStatus_;
    bool failLocate_ = false;
};

} // namespace wqn::configmg
