// The kernel's state: pool, driver and device objects, the object namespace, registry
// handles, counted strings and debugger output.
#include "host/kernel/kernel.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <tuple>

namespace wqn::kernel {

namespace {
// Keeps what drivers ask of the kernel apart from IRPs: pool blocks, driver and device objects,
// names and links, registry handles, strings and debug text. Kernel holds the records and the
// wdm.h functions at the end forward to it, turning UTF-16 names into narrow strings on the way.
// Devices live in boxes shared by all Kernel instances, while devices_, names_ and the driver's
// own list point at them, so creation and deletion must update them together. Misuse and leaks are
// reported to verifier_, after which the code carries on. HostDriver builds devices on the same
// methods but answers their IRPs with a host handler.
NTSTATUS InvalidDeviceRequest(PDEVICE_OBJECT, PIRP irp)
{
    irp->IoStatus.Status = STATUS_INVALID_DEVICE_REQUEST;
    irp->IoStatus.Information = 0;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return STATUS_INVALID_DEVICE_REQUEST;
}

// Fills the MajorFunction table of host drivers. callDriver goes to hostDispatch directly, so this
// serves code that calls through the table itself.
NTSTATUS HostTrampoline(PDEVICE_OBJECT d, PIRP irp) { return Kernel::host(d).hostDispatch(d, irp); }

// Keeps a device object, its kernel-side extension and the driver's extension memory together, so
// that erasing the box frees all three. The parts point at one another, so a box must stay at its
// address. The max_align_t array aligns the driver's structure for any ordinary type.
struct DeviceBox {
    DEVICE_OBJECT object{};
    _DEVOBJ_EXTENSION ext;
    std::unique_ptr<std::max_align_t[]> extension;
};
// One map for all Kernel instances, so a Kernel may erase only the devices listed in its own
// devices_. The unique_ptr keeps each box in place when the map rehashes.
std::unordered_map<PDEVICE_OBJECT, std::unique_ptr<DeviceBox>>& Boxes()
{
    static std::unordered_map<PDEVICE_OBJECT, std::unique_ptr<DeviceBox>> boxes;
    return boxes;
}
// Holds the characters that DriverName.Buffer points to. An unordered_map does not move its
// elements, so the pointer lasts until the entry is erased.
std::unordered_map<PDRIVER_OBJECT, std::u16string>& DriverNames()
{
    static std::unordered_map<PDRIVER_OBJECT, std::u16string> names;
    return names;
}
}  // namespace

// Reads the tag from its lowest byte up, the order in which it lies in memory: 0x20206F49 gives 49
// 6F 20 20, which is "Io" and two spaces. Unprintable bytes become dots.
std::string TagText(ULONG tag)
{
    std::string s;
    for (int i = 0; i < 4; ++i) {
        char c = static_cast<char>((tag >> (8 * i)) & 0xFF);
        s += (c >= 0x20 && c < 0x7F) ? c : '.';
    }
    return s;
}

std::string PointerText(const void* p)
{
    char buf[32];
    std::snprintf(buf, sizeof buf, "%p", p);
    return buf;
}

std::string Narrow(const WCHAR* s, size_t units)
{
    std::string out;
    // Units from 0x100 up become '?', so two names that differ only in such characters turn into
    // the same string and collide as object names.
    for (size_t i = 0; i < units; ++i) out += s[i] < 0x100 ? static_cast<char>(s[i]) : '?';
    return out;
}

std::string Narrow(PCUNICODE_STRING u)
{
    if (!u || !u->Buffer) return {};
    // Length counts bytes, not characters, and the string need not be terminated.
    return Narrow(u->Buffer, u->Length / sizeof(WCHAR));
}

Kernel::Kernel(Scheduler& scheduler, Verifier& verifier, Registry& registry, DebugOutput& debug)
    : sched_(scheduler), verifier_(verifier), registry_(registry), debug_(debug)
{
    // The earlier kernel is remembered and put back by the destructor, so nested kernels must be
    // destroyed in reverse order.
    previous_ = current_;
    current_ = this;
    // The scheduler hands back untyped pointers, and these lambdas restore the types. They carry
    // this, so the destructor has to unregister them.
    sched_.setObjectHandler(
        kTimerEvent, [](void* k, void* t) { static_cast<Kernel*>(k)->expireTimer(static_cast<PKTIMER>(t)); }, this);
    sched_.setObjectHandler(
        kDpcEvent, [](void* k, void* d) { static_cast<Kernel*>(k)->runDpc(static_cast<PRKDPC>(d)); }, this);
}

Kernel::~Kernel()
{
    // Whatever is left is released quietly: leaks were reported before.
    for (auto& [irp, info] : irps_) {
        // freePool also removes the block from pool_, so the sweep below does not free it a second
        // time.
        if (info.systemBuffer) freePool(info.systemBuffer, std::source_location::current());
        std::free(irp);
    }
    irps_.clear();
    // Boxes are dropped directly rather than through deleteDevice, which would report devices that
    // are still attached.
    for (auto* d : std::vector<PDEVICE_OBJECT>(devices_.begin(), devices_.end())) Boxes().erase(d);
    devices_.clear();
    for (auto& d : drivers_) DriverNames().erase(d.get());
    for (auto& [p, b] : pool_) std::free(p);
    pool_.clear();
    poolInUse_ = 0;
    current_ = previous_;
    sched_.setObjectHandler(kTimerEvent, nullptr, nullptr);
    sched_.setObjectHandler(kDpcEvent, nullptr, nullptr);
}

void Kernel::noMachine()
{
    std::fprintf(stderr, "kernel service called with no machine running\n");
    std::abort();
}

// --- pool ------------------------------------------------------------------------------

void* Kernel::allocatePool(POOL_TYPE type, size_t size, ULONG tag, const std::source_location& site)
{
    // An odd POOL_TYPE counts as paged. The misuse is only reported; the allocation itself goes
    // ahead.
    bool paged = (type & 1) != 0;
    if (paged && sched_.irql() >= DISPATCH_LEVEL)
        verifier_.stop(StopKind::PagedPoolAtDispatch, "pool tag '" + TagText(tag) + "'", site,
                       std::to_string(size) + " bytes of paged pool at IRQL " + std::to_string(sched_.irql()));
    // Must-succeed pool never fails (the platform would halt instead).
    if (verifier_.nextAllocationFails() && type != NonPagedPoolMustSucceed) return nullptr;
    // Compares with the room left instead of adding, so a huge size cannot wrap around: with a
    // limit of 1000 and 900 in use, 100 bytes fit and 101 do not. The min makes the room zero when
    // usage is above the limit.
    if (size > poolLimit_ - std::min(poolInUse_, poolLimit_)) return nullptr;  // exhausted
    // A request for zero bytes still gets a block with an address of its own, recorded with size
    // 0.
    void* p = std::malloc(size ? size : 1);
    if (!p) return nullptr;
    std::memset(p, 0xA5, size);  // pool is not zeroed: make reliance on it visible
    pool_[p] = PoolBlock{size, tag, type, site, ++poolSerial_};
    poolInUse_ += size;
    return p;
}

void Kernel::freePool(void* p, const std::source_location& site)
{
    // Only addresses returned by allocatePool are accepted, so a pointer into the middle of a
    // block is reported like any unknown one.
    auto it = pool_.find(p);
    if (it == pool_.end()) {
        verifier_.stop(StopKind::BadPoolFree, "block " + PointerText(p), site,
                       p ? "not a live pool block (freed twice, or never allocated)" : "NULL");
        return;
    }
    // A timer still armed or a DPC still queued inside the block would fire into freed
    // memory: report it and take it off the queues.
    const char* lo = static_cast<const char*>(p);
    const char* hi = lo + it->second.size;
    // Runs while the block is still intact. mayHoldObjects spares most frees the walk over the
    // scheduler's events.
    if (sched_.mayHoldObjects(lo, hi)) releaseObjectsIn(p, lo, hi, site);
    // Uses another pattern than fresh pool, so that leftover data does not pass for live contents.
    // The size comes from the record, so the erase has to wait until the end.
    std::memset(p, 0x5A, it->second.size);
    std::free(p);
    poolInUse_ -= it->second.size;
    pool_.erase(it);
}

void Kernel::releaseObjectsIn(const void* p, const char* lo, const char* hi, const std::source_location& site)
{
    // Matches are collected first and cancelled afterwards, so the scheduler's events do not
    // change while they are being walked. The range excludes hi: in a block of 0x40 bytes at
    // 0x1000, an object at 0x1040 is outside.
    std::vector<std::tuple<const void*, uint8_t, EventHandle>> inside;
    sched_.forEachObjectEvent([&](const void* o, uint8_t kind, EventHandle h) {
        if (static_cast<const char*>(o) >= lo && static_cast<const char*>(o) < hi) inside.emplace_back(o, kind, h);
    });
    // Timers are reported before DPCs, whatever order the scheduler listed them in.
    for (uint8_t kind : {kTimerEvent, kDpcEvent}) {
        for (auto& [o, k, h] : inside) {
            if (k != kind) continue;
            verifier_.stop(StopKind::BadPoolFree, "block " + PointerText(p), site,
                           (kind == kTimerEvent ? "it holds armed timer " : "it holds queued DPC ") + PointerText(o));
            sched_.cancel(h);
        }
    }
}

// Groups leaks by tag and allocation site: three 64-byte blocks from one line become a single
// report of 3 blocks and 192 bytes. The result counts blocks, not groups.
size_t Kernel::reportPoolLeaks(const std::string& when)
{
    std::map<std::tuple<ULONG, std::string>, std::pair<size_t, size_t>> groups;
    size_t n = 0;
    for (auto& [p, b] : pool_) {
        // Each block is reported once, so a later call covers only what has leaked since.
        if (b.reported) continue;
        b.reported = true;
        auto& g = groups[{b.tag, b.site.text()}];
        g.first++;
        g.second += b.size;
        ++n;
    }
    for (auto& [key, g] : groups) {
        auto& [tag, site] = key;
        verifier_.stop(StopKind::PoolLeaked, "pool tag '" + TagText(tag) + "'", site,
                       std::to_string(g.first) + " block(s), " + std::to_string(g.second) + " bytes still allocated at " + when);
    }
    return n;
}

// --- objects ---------------------------------------------------------------------------

PDRIVER_OBJECT Kernel::createDriverObject(const std::string& name)
{
    auto d = std::make_unique<DRIVER_OBJECT>();
    auto e = std::make_unique<DRIVER_EXTENSION>();
    *d = DRIVER_OBJECT{};
    *e = DRIVER_EXTENSION{};
    d->Type = 4;
    d->Size = sizeof(DRIVER_OBJECT);
    d->DriverExtension = e.get();
    e->DriverObject = d.get();
    // A reference into the map, not a copy, because DriverName.Buffer is about to point at these
    // characters.
    std::u16string& n = DriverNames()[d.get()];
    // The cast through unsigned char keeps bytes from 0x80 up from being sign-extended into
    // unrelated UTF-16 units.
    for (char c : "\\Driver\\" + name) n += static_cast<char16_t>(static_cast<unsigned char>(c));
    d->DriverName.Buffer = n.data();
    // Lengths are in bytes: "foo" becomes \Driver\foo, 11 characters, so 22. No terminator is
    // counted.
    d->DriverName.Length = static_cast<USHORT>(n.size() * 2);
    d->DriverName.MaximumLength = static_cast<USHORT>(n.size() * 2);
    // Gives every major code a handler, so a request the driver never set up is completed with an
    // error rather than left hanging.
    for (auto& f : d->MajorFunction) f = InvalidDeviceRequest;
    PDRIVER_OBJECT raw = d.get();
    // drivers_ and driverExtensions_ run in parallel: the same index must mean the same driver,
    // which is why deleteDriverObject erases from both.
    drivers_.push_back(std::move(d));
    driverExtensions_.push_back(std::move(e));
    return raw;
}

// Leaves the driver's devices alone. deleteDevice reads the driver through d->DriverObject, so the
// devices have to go first. An unknown pointer is ignored.
void Kernel::deleteDriverObject(PDRIVER_OBJECT driver)
{
    for (size_t i = 0; i < drivers_.size(); ++i) {
        if (drivers_[i].get() == driver) {
            DriverNames().erase(driver);
            drivers_.erase(drivers_.begin() + static_cast<long>(i));
            driverExtensions_.erase(driverExtensions_.begin() + static_cast<long>(i));
            return;
        }
    }
}

NTSTATUS Kernel::createDevice(PDRIVER_OBJECT driver, ULONG extSize, PUNICODE_STRING name, DEVICE_TYPE type,
                              ULONG characteristics, PDEVICE_OBJECT* out, const std::source_location& site)
{
    *out = nullptr;
    std::string n = Narrow(name);
    // Devices and symbolic links share one namespace. Unnamed devices skip the test, so there can
    // be many of them.
    if (!n.empty() && (names_.count(n) || links_.count(n))) return STATUS_OBJECT_NAME_COLLISION;
    if (verifier_.nextAllocationFails()) return STATUS_INSUFFICIENT_RESOURCES;
    auto box = std::make_unique<DeviceBox>();
    PDEVICE_OBJECT d = &box->object;
    if (extSize) {
        // Rounds up to whole units: with a 16-byte max_align_t, an extension of 20 bytes takes 2
        // units, or 32 bytes, all zeroed.
        size_t units = (extSize + sizeof(std::max_align_t) - 1) / sizeof(std::max_align_t);
        box->extension = std::make_unique<std::max_align_t[]>(units);
        std::memset(box->extension.get(), 0, units * sizeof(std::max_align_t));
        d->DeviceExtension = box->extension.get();
    }
    d->Type = 3;
    d->Size = static_cast<USHORT>(sizeof(DEVICE_OBJECT) + extSize);
    d->DriverObject = driver;
    // Set on every new device; whoever creates it has to clear the flag, as
    // HostDriver::createDevice does.
    d->Flags = DO_DEVICE_INITIALIZING;
    d->Characteristics = characteristics;
    d->DeviceType = type;
    d->StackSize = 1;
    d->DeviceObjectExtension = &box->ext;
    box->ext.DeviceObject = d;
    box->ext.name = n;
    box->ext.site = site;
    if (driver) {
        // New devices go to the head of the driver's list, so devicesOf returns the newest first.
        d->NextDevice = driver->DeviceObject;
        driver->DeviceObject = d;
    }
    if (!n.empty()) names_[n] = d;
    devices_.insert(d);
    Boxes()[d] = std::move(box);
    *out = d;
    return STATUS_SUCCESS;
}

// Unlinks the device from its neighbours, the namespace and the driver's list before destroying
// it. A device still attached is reported but deleted all the same.
void Kernel::deleteDevice(PDEVICE_OBJECT d, const std::source_location& site)
{
    if (!d || !devices_.count(d)) {
        verifier_.stop(StopKind::BadPoolFree, "device " + PointerText(d), site, "IoDeleteDevice of something that is not a device object");
        return;
    }
    _DEVOBJ_EXTENSION& e = host(d);
    std::string obj = "device " + (e.name.empty() ? PointerText(d) : e.name);
    if (e.AttachedTo) {
        verifier_.stop(StopKind::DeviceDeletedWhileAttached, obj, site, "still attached to a lower device (IoDetachDevice first)");
        // Cleared only if the lower device still points here, so that a link to another device
        // survives.
        if (e.AttachedTo->AttachedDevice == d) e.AttachedTo->AttachedDevice = nullptr;
    }
    if (d->AttachedDevice) {
        verifier_.stop(StopKind::DeviceDeletedWhileAttached, obj, site, "a device is still attached above it");
        // Without this, bottomOf on the upper device would walk into the destroyed one.
        host(d->AttachedDevice).AttachedTo = nullptr;
    }
    if (!e.name.empty()) names_.erase(e.name);
    if (PDRIVER_OBJECT drv = d->DriverObject) {
        // Walking the address of each link treats the head of the list like any other entry, with
        // no special case for removing the first device.
        for (PDEVICE_OBJECT* pp = &drv->DeviceObject; *pp; pp = &(*pp)->NextDevice) {
            if (*pp == d) {
                *pp = d->NextDevice;
                break;
            }
        }
    }
    devices_.erase(d);
    // Destroys d, e and the driver's extension together, so nothing may use them after this.
    Boxes().erase(d);
}

PDEVICE_OBJECT Kernel::findDevice(const std::string& name) const
{
    std::string n = name;
    // The limit ends a cycle of links: A to B to A is back at A after 8 hops, and names_ has no A,
    // because a link and a device cannot share a name. The result is then null.
    for (int hops = 0; hops < 8; ++hops) {
        auto l = links_.find(n);
        if (l == links_.end()) break;
        n = l->second;
    }
    auto it = names_.find(n);
    return it == names_.end() ? nullptr : it->second;
}

std::vector<PDEVICE_OBJECT> Kernel::devicesOf(PDRIVER_OBJECT driver) const
{
    std::vector<PDEVICE_OBJECT> out;
    for (PDEVICE_OBJECT d = driver ? driver->DeviceObject : nullptr; d; d = d->NextDevice) out.push_back(d);
    return out;
}

// Only reports: the devices stay in place, and each is blamed on the place that created it.
size_t Kernel::reportDeviceLeaks(PDRIVER_OBJECT driver, const std::string& when)
{
    auto list = devicesOf(driver);
    for (PDEVICE_OBJECT d : list) {
        _DEVOBJ_EXTENSION& e = host(d);
        verifier_.stop(StopKind::DeviceLeaked, "device " + (e.name.empty() ? PointerText(d) : e.name), e.site.text(),
                       "still exists at " + when);
    }
    return list.size();
}

// Follows AttachedTo down to the lowest device of the stack. Null gives null, and a device
// attached to nothing gives itself.
PDEVICE_OBJECT Kernel::bottomOf(PDEVICE_OBJECT d)
{
    while (d && d->DeviceObjectExtension && d->DeviceObjectExtension->AttachedTo) d = d->DeviceObjectExtension->AttachedTo;
    return d;
}

// The target is not checked and may not exist yet, since findDevice resolves it at each lookup.
NTSTATUS Kernel::createSymbolicLink(const std::string& link, const std::string& device)
{
    if (link.empty()) return STATUS_OBJECT_NAME_INVALID;
    if (links_.count(link) || names_.count(link)) return STATUS_OBJECT_NAME_COLLISION;
    links_[link] = device;
    return STATUS_SUCCESS;
}

NTSTATUS Kernel::deleteSymbolicLink(const std::string& link)
{
    return links_.erase(link) ? STATUS_SUCCESS : STATUS_OBJECT_NAME_NOT_FOUND;
}

// --- registry handles ----------------------------------------------------------------------

HANDLE Kernel::openKey(const std::string& path)
{
    registry_.key(path);
    // Every open gets a new number even for the same path, so each one needs its own ZwClose. The
    // counter only rises, so a closed handle stays invalid instead of naming a later key.
    uintptr_t h = nextHandle_;
    nextHandle_ += 4;
    handles_[h] = path;
    return reinterpret_cast<HANDLE>(h);
}

// The pointer leads into handles_ and is good until that handle is closed; null means that the
// handle is not open.
const std::string* Kernel::keyPath(HANDLE h) const
{
    auto it = handles_.find(reinterpret_cast<uintptr_t>(h));
    return it == handles_.end() ? nullptr : &it->second;
}

bool Kernel::closeHandle(HANDLE h) { return handles_.erase(reinterpret_cast<uintptr_t>(h)) != 0; }

// --- host drivers --------------------------------------------------------------------------

HostDriver::HostDriver(Kernel& kernel, std::string name) : kernel_(kernel)
{
    PDRIVER_OBJECT d = kernel_.createDriverObject(name);
    for (auto& f : d->MajorFunction) f = HostTrampoline;
    // Copies the object the kernel set up, whose original is deleted on the next line. The copied
    // name and extension pointers would then dangle, so both are replaced below.
    object_.reset(new DRIVER_OBJECT(*d));  // a stable copy owned here
    kernel_.deleteDriverObject(d);
    for (char c : "\\Driver\\" + name) name_ += static_cast<char16_t>(static_cast<unsigned char>(c));
    // DriverName.Length needs no change, because name_ is spelled exactly as createDriverObject
    // spelled it.
    object_->DriverName.Buffer = name_.data();
    extension_ = std::make_unique<DRIVER_EXTENSION>();
    *extension_ = DRIVER_EXTENSION{};
    extension_->DriverObject = object_.get();
    object_->DriverExtension = extension_.get();
    object_->DeviceObject = nullptr;
}

HostDriver::~HostDriver()
{
    // With no kernel running, the devices went away with it, and the list in object_ may hold dead
    // pointers. Otherwise the loop below ends because each deletion takes the head off that list.
    if (!Kernel::current()) return;
    while (PDEVICE_OBJECT d = object_->DeviceObject) deleteDevice(d);
}

PDEVICE_OBJECT HostDriver::createDevice(const std::string& name, ULONG extensionSize, Dispatch dispatch, DEVICE_TYPE type)
{
    std::u16string wide(name.begin(), name.end());
    // Points at a local string, which is enough because createDevice keeps only its narrowed copy
    // of the name.
    UNICODE_STRING u{static_cast<USHORT>(wide.size() * 2), static_cast<USHORT>(wide.size() * 2), wide.data()};
    PDEVICE_OBJECT d = nullptr;
    NTSTATUS s = kernel_.createDevice(object_.get(), extensionSize, name.empty() ? nullptr : &u, type, 0, &d,
                                      std::source_location::current());
    if (!NT_SUCCESS(s)) return nullptr;
    // From here callDriver sends the device's IRPs to dispatch, whatever their major code.
    Kernel::host(d).hostDispatch = std::move(dispatch);
    d->Flags &= ~DO_DEVICE_INITIALIZING;
    return d;
}

void HostDriver::deleteDevice(PDEVICE_OBJECT device) { kernel_.deleteDevice(device, std::source_location::current()); }

} // namespace wqn::kernel

// --- wdm.h entry points: pool, objects, strings, registry, debugger ------------------------

using wqn::kernel::Kernel;
using wqn::kernel::ServiceCall;

PVOID ExAllocatePoolWithTag(POOL_TYPE PoolType, SIZE_T NumberOfBytes, ULONG Tag, const WQN_SITE& Site)
{
    ServiceCall service;
    return Kernel::get().allocatePool(PoolType, NumberOfBytes, Tag, Site);
}

PVOID ExAllocatePool(POOL_TYPE PoolType, SIZE_T NumberOfBytes, const WQN_SITE& Site)
{
    ServiceCall service;
    // Blocks allocated without a tag share this one in the leak reports and are told apart by
    // allocation site.
    return Kernel::get().allocatePool(PoolType, NumberOfBytes, 0x656E6F4E /* 'None' */, Site);
}

VOID ExFreePool(PVOID P, const WQN_SITE& Site)
{
    ServiceCall service;
    Kernel::get().freePool(P, Site);
}
VOID ExFreePoolWithTag(PVOID P, ULONG, const WQN_SITE& Site)
{
    ServiceCall service;
    Kernel::get().freePool(P, Site);
}

NTSTATUS IoCreateDevice(PDRIVER_OBJECT DriverObject, ULONG DeviceExtensionSize, PUNICODE_STRING DeviceName,
                        DEVICE_TYPE DeviceType, ULONG DeviceCharacteristics, BOOLEAN Exclusive,
                        PDEVICE_OBJECT* DeviceObject, const WQN_SITE& Site)
{
    ServiceCall service;
    NTSTATUS s = Kernel::get().createDevice(DriverObject, DeviceExtensionSize, DeviceName, DeviceType,
                                            DeviceCharacteristics, DeviceObject, Site);
    // Exclusive only sets the flag on the new device; nothing here enforces it.
    if (NT_SUCCESS(s) && Exclusive) (*DeviceObject)->Flags |= DO_EXCLUSIVE;
    return s;
}

VOID IoDeleteDevice(PDEVICE_OBJECT DeviceObject, const WQN_SITE& Site)
{
    ServiceCall service;
    Kernel::get().deleteDevice(DeviceObject, Site);
}

PDEVICE_OBJECT IoGetAttachedDevice(PDEVICE_OBJECT DeviceObject)
{
    ServiceCall service;
    while (DeviceObject && DeviceObject->AttachedDevice) DeviceObject = DeviceObject->AttachedDevice;
    return DeviceObject;
}

PDEVICE_OBJECT IoAttachDeviceToDeviceStack(PDEVICE_OBJECT SourceDevice, PDEVICE_OBJECT TargetDevice)
{
    ServiceCall service;
    if (!SourceDevice || !TargetDevice) return nullptr;
    // Attaches above the current top, so the device returned can differ from TargetDevice. The
    // caller needs the returned one to pass requests down and to detach later.
    PDEVICE_OBJECT top = IoGetAttachedDevice(TargetDevice);
    top->AttachedDevice = SourceDevice;
    // Requests sized by the new top need a location for each device under it: on a bottom device
    // of 1 with a filter of 2, the next filter gets 3.
    SourceDevice->StackSize = static_cast<CCHAR>(top->StackSize + 1);
    Kernel::host(SourceDevice).AttachedTo = top;
    return top;
}

// Takes the lower device, the one IoAttachDeviceToDeviceStack returned, and clears both halves of
// the link. The upper device keeps its StackSize.
VOID IoDetachDevice(PDEVICE_OBJECT TargetDevice)
{
    ServiceCall service;
    if (!TargetDevice) return;
    if (PDEVICE_OBJECT above = TargetDevice->AttachedDevice) {
        Kernel::host(above).AttachedTo = nullptr;
        TargetDevice->AttachedDevice = nullptr;
    }
}

NTSTATUS IoCreateSymbolicLink(PUNICODE_STRING SymbolicLinkName, PUNICODE_STRING DeviceName)
{
    ServiceCall service;
    return Kernel::get().createSymbolicLink(wqn::kernel::Narrow(SymbolicLinkName), wqn::kernel::Narrow(DeviceName));
}

NTSTATUS IoDeleteSymbolicLink(PUNICODE_STRING SymbolicLinkName)
{
    ServiceCall service;
    return Kernel::get().deleteSymbolicLink(wqn::kernel::Narrow(SymbolicLinkName));
}

// Counted strings

namespace {
// Counts UTF-16 units up to the terminator; null counts as empty.
size_t Units(PCWSTR s)
{
    size_t n = 0;
    if (s)
        while (s[n]) ++n;
    return n;
}
} // namespace

VOID RtlInitAnsiString(PANSI_STRING DestinationString, PCSTR SourceString)
{
    ServiceCall service;
    size_t n = SourceString ? std::strlen(SourceString) : 0;
    // The cap leaves room for the terminator in the 16-bit MaximumLength: 0xFFFE + 1 still fits.
    // The characters are not copied, so the source has to outlive the string.
    if (n > 0xFFFE) n = 0xFFFE;
    DestinationString->Buffer = const_cast<PCHAR>(SourceString);
    DestinationString->Length = static_cast<USHORT>(n);
    DestinationString->MaximumLength = static_cast<USHORT>(SourceString ? n + 1 : 0);
}

VOID RtlInitUnicodeString(PUNICODE_STRING DestinationString, PCWSTR SourceString)
{
    ServiceCall service;
    // In bytes and always even: "abc" gives Length 6 and MaximumLength 8. The cap of 0xFFFC keeps
    // n + 2 within 16 bits.
    size_t n = std::min<size_t>(Units(SourceString) * 2, 0xFFFC);
    DestinationString->Buffer = const_cast<PWSTR>(SourceString);
    DestinationString->Length = static_cast<USHORT>(n);
    DestinationString->MaximumLength = static_cast<USHORT>(SourceString ? n + 2 : 0);
}

NTSTATUS RtlAnsiStringToUnicodeString(PUNICODE_STRING DestinationString, const ANSI_STRING* SourceString,
                                      BOOLEAN AllocateDestinationString, const WQN_SITE& Site)
{
    ServiceCall service;
    size_t bytes = static_cast<size_t>(SourceString->Length) * 2;
    // Refuses sources above 0x7FFE characters, whose byte count plus terminator would not fit the
    // USHORT fields.
    if (bytes > 0xFFFC) return STATUS_INVALID_PARAMETER;
    if (AllocateDestinationString) {
        // Two bytes more than the text, for the terminator. The block belongs to the caller, who
        // returns it with RtlFreeUnicodeString.
        auto* buf = static_cast<PWSTR>(Kernel::get().allocatePool(PagedPool, bytes + 2, 0x55727453 /* 'StrU' */, Site));
        if (!buf) return STATUS_NO_MEMORY;
        DestinationString->Buffer = buf;
        DestinationString->MaximumLength = static_cast<USHORT>(bytes + 2);
    } else if (bytes > DestinationString->MaximumLength) {
        return STATUS_BUFFER_OVERFLOW;
    }
    for (USHORT i = 0; i < SourceString->Length; ++i)
        DestinationString->Buffer[i] = static_cast<WCHAR>(static_cast<unsigned char>(SourceString->Buffer[i]));
    DestinationString->Length = static_cast<USHORT>(bytes);
    // Terminates only if there is room: 5 characters in a 10-byte buffer succeed without a
    // terminator, in a 12-byte buffer with one.
    if (bytes + 2 <= DestinationString->MaximumLength) DestinationString->Buffer[bytes / 2] = 0;
    return STATUS_SUCCESS;
}

VOID RtlFreeUnicodeString(PUNICODE_STRING UnicodeString, const WQN_SITE& Site)
{
    ServiceCall service;
    // Only for buffers that came from pool; a string set up by RtlInitUnicodeString would be
    // reported by freePool. Clearing the fields makes a second call do nothing.
    if (UnicodeString->Buffer) Kernel::get().freePool(UnicodeString->Buffer, Site);
    UnicodeString->Buffer = nullptr;
    UnicodeString->Length = UnicodeString->MaximumLength = 0;
}

// Appends all or nothing. With Length 6 and MaximumLength 10, 4 bytes fit exactly and get no
// terminator, while 6 bytes are refused and leave the string unchanged.
static NTSTATUS AppendUnits(PUNICODE_STRING Destination, PCWSTR Source, size_t bytes)
{
    if (Destination->Length + bytes > Destination->MaximumLength) return STATUS_BUFFER_TOO_SMALL;
    auto* end = reinterpret_cast<PUCHAR>(Destination->Buffer) + Destination->Length;
    // memmove, because the source may overlap the destination, as when a string is appended to
    // itself.
    std::memmove(end, Source, bytes);
    Destination->Length = static_cast<USHORT>(Destination->Length + bytes);
    if (Destination->Length + 2u <= Destination->MaximumLength) Destination->Buffer[Destination->Length / 2] = 0;
    return STATUS_SUCCESS;
}

NTSTATUS RtlAppendUnicodeToString(PUNICODE_STRING Destination, PCWSTR Source)
{
    ServiceCall service;
    if (!Source) return STATUS_SUCCESS;
    return AppendUnits(Destination, Source, Units(Source) * 2);
}

NTSTATUS RtlAppendUnicodeStringToString(PUNICODE_STRING Destination, PCUNICODE_STRING Source)
{
    ServiceCall service;
    if (!Source || !Source->Length) return STATUS_SUCCESS;
    return AppendUnits(Destination, Source->Buffer, Source->Length);
}

VOID RtlCopyUnicodeString(PUNICODE_STRING DestinationString, PCUNICODE_STRING SourceString)
{
    ServiceCall service;
    if (!SourceString || !SourceString->Buffer) {
        DestinationString->Length = 0;
        return;
    }
    // A source that is too long is cut without an error: 10 bytes into a MaximumLength of 6 leave
    // the first 3 characters. The function returns nothing, so the caller has to compare lengths.
    USHORT n = std::min(SourceString->Length, DestinationString->MaximumLength);
    std::memmove(DestinationString->Buffer, SourceString->Buffer, n);
    DestinationString->Length = n;
    if (n + 2u <= DestinationString->MaximumLength) DestinationString->Buffer[n / 2] = 0;
}

BOOLEAN RtlEqualUnicodeString(PCUNICODE_STRING String1, PCUNICODE_STRING String2, BOOLEAN CaseInSensitive)
{
    ServiceCall service;
    if (String1->Length != String2->Length) return FALSE;
    for (USHORT i = 0; i < String1->Length / 2; ++i) {
        WCHAR a = String1->Buffer[i], b = String2->Buffer[i];
        if (CaseInSensitive) {
            // Folds only a to z; accented and other letters must match exactly even when case is
            // ignored.
            if (a >= 'a' && a <= 'z') a = static_cast<WCHAR>(a - 32);
            if (b >= 'a' && b <= 'z') b = static_cast<WCHAR>(b - 32);
        }
        if (a != b) return FALSE;
    }
    return TRUE;
}

// Registry

NTSTATUS IoOpenDeviceRegistryKey(PDEVICE_OBJECT DeviceObject, ULONG DevInstKeyType, ACCESS_MASK, PHANDLE DevInstRegKey,
                                 const WQN_SITE&)
{
    ServiceCall service;
    Kernel& k = Kernel::get();
    *DevInstRegKey = nullptr;
    // The key paths are kept on the lowest device of the stack, so any device attached above it
    // opens the same key.
    PDEVICE_OBJECT pdo = Kernel::bottomOf(DeviceObject);
    if (!pdo || !pdo->DeviceObjectExtension) return STATUS_INVALID_PARAMETER;
    _DEVOBJ_EXTENSION& e = Kernel::host(pdo);
    const std::string& path = DevInstKeyType == PLUGPLAY_REGKEY_DRIVER ? e.softwareKey : e.hardwareKey;
    // An unknown key type has picked hardwareKey in the line above and is turned away here. The
    // caller's handle was already set to null.
    if (path.empty() || (DevInstKeyType != PLUGPLAY_REGKEY_DEVICE && DevInstKeyType != PLUGPLAY_REGKEY_DRIVER))
        return STATUS_INVALID_DEVICE_REQUEST;
    *DevInstRegKey = k.openKey(path);
    return STATUS_SUCCESS;
}

namespace {
bool IsText(ULONG type) { return type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ; }

// The value as the Zw services present it: text types as UTF-16.
std::vector<uint8_t> WideData(const wqn::kernel::RegistryValue& v)
{
    if (!IsText(v.type)) return v.data;
    std::vector<uint8_t> out;
    for (uint8_t c : v.data) {
        // Each stored byte becomes the low half of a UTF-16 unit, so text doubles in size: 41 42
        // 00 turns into 41 00 42 00 00 00.
        out.push_back(c);
        out.push_back(0);
    }
    return out;
}
} // namespace

// Looks up the value, then lays it out in one of three forms. In each, ResultLength is set before
// any size test, so a caller can ask with Length 0 and allocate from the answer. A buffer too
// short for the header gets nothing; one that holds just the header gets that alone with
// STATUS_BUFFER_OVERFLOW.
NTSTATUS ZwQueryValueKey(HANDLE KeyHandle, PUNICODE_STRING ValueName, KEY_VALUE_INFORMATION_CLASS KeyValueInformationClass,
                         PVOID KeyValueInformation, ULONG Length, PULONG ResultLength)
{
    ServiceCall service;
    Kernel& k = Kernel::get();
    const std::string* path = k.keyPath(KeyHandle);
    if (!path) return STATUS_INVALID_HANDLE;
    std::string name = wqn::kernel::Narrow(ValueName);
    const wqn::kernel::RegistryValue* v = k.registry().get(*path, name);
    if (!v) return STATUS_OBJECT_NAME_NOT_FOUND;
    std::vector<uint8_t> data = WideData(*v);
    ULONG nameBytes = ValueName ? ValueName->Length : 0;
    auto* out = static_cast<PUCHAR>(KeyValueInformation);
    auto put = [&](ULONG offset, const void* src, ULONG n) {
        // Skips empty pieces, whose source pointer may be null, and never writes beyond Length.
        if (n && offset < Length) std::memcpy(out + offset, src, std::min(n, Length - offset));
    };
    ULONG fixed = 0, needed = 0;
    switch (KeyValueInformationClass) {
    case KeyValueFullInformation: {
        fixed = offsetof(KEY_VALUE_FULL_INFORMATION, Name);
        // Rounds up so that the data starts at a multiple of 4: a 20-byte header and a 6-byte name
        // end at 26, and the data goes to 28.
        ULONG dataOffset = (fixed + nameBytes + 3) & ~3u;
        needed = dataOffset + static_cast<ULONG>(data.size());
        if (ResultLength) *ResultLength = needed;
        if (Length < fixed) return STATUS_BUFFER_TOO_SMALL;
        KEY_VALUE_FULL_INFORMATION h{0, v->type, dataOffset, static_cast<ULONG>(data.size()), nameBytes, {0}};
        std::memcpy(out, &h, fixed);
        if (Length < needed) return STATUS_BUFFER_OVERFLOW;
        put(fixed, ValueName->Buffer, nameBytes);
        put(dataOffset, data.data(), static_cast<ULONG>(data.size()));
        return STATUS_SUCCESS;
    }
    case KeyValuePartialInformation: {
        fixed = offsetof(KEY_VALUE_PARTIAL_INFORMATION, Data);
        // For a 4-byte value behind the 12-byte header, needed is 16.
        needed = fixed + static_cast<ULONG>(data.size());
        if (ResultLength) *ResultLength = needed;
        if (Length < fixed) return STATUS_BUFFER_TOO_SMALL;
        KEY_VALUE_PARTIAL_INFORMATION h{0, v->type, static_cast<ULONG>(data.size()), {0}};
        std::memcpy(out, &h, fixed);
        if (Length < needed) return STATUS_BUFFER_OVERFLOW;
        put(fixed, data.data(), static_cast<ULONG>(data.size()));
        return STATUS_SUCCESS;
    }
    case KeyValueBasicInformation: {
        fixed = offsetof(KEY_VALUE_BASIC_INFORMATION, Name);
        // This form carries the type and the name but none of the data.
        needed = fixed + nameBytes;
        if (ResultLength) *ResultLength = needed;
        if (Length < fixed) return STATUS_BUFFER_TOO_SMALL;
        KEY_VALUE_BASIC_INFORMATION h{0, v->type, nameBytes, {0}};
        std::memcpy(out, &h, fixed);
        if (Length < needed) return STATUS_BUFFER_OVERFLOW;
        put(fixed, ValueName->Buffer, nameBytes);
        return STATUS_SUCCESS;
    }
    }
    // Reached only for an unknown class, after the lookup, so a bad handle or a missing value is
    // reported in preference to it.
    return STATUS_INVALID_PARAMETER;
}

NTSTATUS ZwSetValueKey(HANDLE KeyHandle, PUNICODE_STRING ValueName, ULONG, ULONG Type, PVOID Data, ULONG DataSize)
{
    ServiceCall service;
    Kernel& k = Kernel::get();
    const std::string* path = k.keyPath(KeyHandle);
    if (!path) return STATUS_INVALID_HANDLE;
    wqn::kernel::RegistryValue v{Type, {}};
    const auto* bytes = static_cast<const uint8_t*>(Data);
    if (IsText(Type)) {
        // The reverse of WideData: keeps the low byte of each unit, or '?' if the high byte is
        // set, so 41 00 16 04 is stored as "A?". An odd last byte is dropped.
        for (ULONG i = 0; i + 1 < DataSize; i += 2) v.data.push_back(bytes[i + 1] ? '?' : bytes[i]);
    } else {
        v.data.assign(bytes, bytes + DataSize);
    }
    k.registry().set(*path, wqn::kernel::Narrow(ValueName), std::move(v));
    return STATUS_SUCCESS;
}

NTSTATUS ZwClose(HANDLE Handle, const WQN_SITE& Site)
{
    ServiceCall service;
    Kernel& k = Kernel::get();
    // The same handle closed twice fails here the second time, since the first call erased it.
    if (k.closeHandle(Handle)) return STATUS_SUCCESS;
    k.verifier().stop(wqn::kernel::StopKind::BadHandle, "handle " + wqn::kernel::PointerText(Handle), Site,
                      "ZwClose of a handle that is not open");
    return STATUS_INVALID_HANDLE;
}

// Debugger output

namespace {
// The text of a DbgPrint, formatted only when something wants it (kept apart, so that the
// call that wants none sets up no buffer).
[[gnu::noinline, gnu::format(printf, 2, 0)]] void WriteDebugText(wqn::kernel::Kernel* k, PCSTR Format, va_list ap)
{
    char small[512];
    va_list copy;
    // The first vsnprintf uses up ap, so a second pass over the same arguments needs its own copy.
    va_copy(copy, ap);
    int n = std::vsnprintf(small, sizeof small, Format, ap);
    std::string text;
    // n leaves out the terminator, so 511 characters fit the buffer and 512 take the second pass.
    // A negative n, a formatting error, leaves the text empty.
    if (n >= 0 && static_cast<size_t>(n) < sizeof small) {
        text.assign(small, static_cast<size_t>(n));
    } else if (n >= 0) {
        // One extra character for the terminator vsnprintf writes, trimmed off again afterwards.
        text.resize(static_cast<size_t>(n) + 1);
        std::vsnprintf(text.data(), text.size(), Format, copy);
        text.resize(static_cast<size_t>(n));
    }
    va_end(copy);
    if (k)
        k->debug().write(text);
    else
        std::fwrite(text.data(), 1, text.size(), stderr);
}
}  // namespace

namespace {
// Formats and writes wanted text, then takes the service's point on return.
[[gnu::format(printf, 1, 0)]] ULONG FinishWantedText(PCSTR Format, va_list ap)
{
    // Without a current kernel the null pointer sends the text to stderr.
    WriteDebugText(Kernel::current(), Format, ap);
    wqn::kernel::ServicePreemptionPoint();
    return STATUS_SUCCESS;
}
}  // namespace

// The service split for the inline DbgPrintCall: the entry point and the check here, the
// formatting and the return point in DbgPrintWanted.
bool wqn::platform::DbgPrintQuiet()
{
    // Each print passes two preemption points, wanted or not: this one, then either the one below
    // or the one in FinishWantedText. Skipping one would make the timing depend on whether output
    // is on.
    wqn::kernel::ServicePreemptionPoint();
    Kernel* k = Kernel::current();
    // False means that the caller must go on to format the text. That includes having no kernel,
    // where the text still goes to stderr.
    if (!k || k->debug().wanted()) return false;
    wqn::kernel::ServicePreemptionPoint();
    return true;
}

// Expects DbgPrintQuiet to have returned false just before; called alone, it would pass only the
// second of the two points.
ULONG wqn::platform::DbgPrintWanted(PCSTR Format, ...)
{
    va_list ap;
    va_start(ap, Format);
    const ULONG status = FinishWantedText(Format, ap);
    va_end(ap);
    return status;
}

// The function itself, for calls through its address (wdm.h sends calls written in code
// through DbgPrintCall): the same two halves.
#undef DbgPrint
ULONG DbgPrint(PCSTR Format, ...)
{
    if (wqn::platform::DbgPrintQuiet()) return STATUS_SUCCESS;
    va_list ap;
    va_start(ap, Format);
    const ULONG status = FinishWantedText(Format, ap);
    va_end(ap);
    return status;
}
