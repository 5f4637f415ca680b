#include "host/enumerator/enumerator.h"

#include <cstdio>

#include "host/kernel/registry.h"
#include "host/machine.h"
#include "host/vcomm/port_registry.h"

namespace wqn::enumerator {

namespace {

// A decimal number of one to four digits, or nullopt.
std::optional<unsigned> ParseNumber(const std::string& text)
{
    if (text.empty() || text.size() > 4)
        return std::nullopt;
    unsigned n = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        n = n * 10 + static_cast<unsigned>(c - '0');
    }
    return n;
}

// "COMn" -> n.
std::optional<unsigned> ComNumberOf(const std::string& name)
{
    if (name.size() < 4 || (name.compare(0, 3, "COM") != 0 && name.compare(0, 3, "com") != 0))
        return std::nullopt;
    return ParseNumber(name.substr(3));
}

std::string ComName(ULONG bcd)
{
    char text[16];
    std::snprintf(text, sizeof text, "COM%lx", static_cast<unsigned long>(bcd));
    return text;
}

} // namespace

Enumerator::Enumerator(Machine& machine, Options options)
    : machine_(machine), options_(options), cm_(machine.get<configmg::ConfigManager>()),
      ports_(machine.get<vcomm::PortRegistry>())
{
    cm_.RegisterDlVxd(kFileName, this);
}

Enumerator::~Enumerator()
{
    cm_.UnregisterDlVxd(this);
}

std::optional<ULONG> Enumerator::ToBcd(unsigned number)
{
    if (number > 9999)
        return std::nullopt;
    ULONG bcd = 0;
    for (int shift = 0; number; shift += 4, number /= 10)
        bcd |= static_cast<ULONG>(number % 10) << shift;
    return bcd;
}

std::optional<unsigned> Enumerator::FromBcd(ULONG bcd)
{
    if (bcd > 0xFFFF)
        return std::nullopt;
    unsigned n = 0;
    for (int shift = 12; shift >= 0; shift -= 4) {
        ULONG digit = (bcd >> shift) & 0xF;
        if (digit > 9)
            return std::nullopt;
        n = n * 10 + digit;
    }
    return n;
}

const WQN_DRIVER_IMAGE* Enumerator::Image() const
{
    return machine_.driverImage();
}

void Enumerator::RefuseLoad(ULONG loadType, bool refuse)
{
    if (loadType <= DLVXD_LOAD_DRIVER)
        refuse_[loadType] = refuse;
}

CONFIGRET Enumerator::Load(DEVNODE node, ULONG loadType)
{
    if (loadType > DLVXD_LOAD_DRIVER || refuse_[loadType])
        return CR_FAILURE;
    NodeState& st = nodes_[node];
    if (loadType == DLVXD_LOAD_ENUMERATOR)
        st.asEnumerator = true;
    if (loadType == DLVXD_LOAD_DRIVER) {
        st.asDriver = true;
        st.loadedThisStart = true;
        // The driver reads the number right after this load: it must find a usable one.
        RepairStoredNumber(node);
    }
    return CR_SUCCESS;
}

void Enumerator::RepairStoredNumber(DEVNODE node)
{
    const configmg::NodeInfo* self = cm_.Node(node);
    if (!self)
        return;
    const kernel::Registry& reg = machine_.registry();
    const kernel::RegistryValue* v = reg.get(self->hardwareKey, "PortNumber");
    if (!v)
        return;  // never numbered: the converter waits and is numbered at its start
    // One to four digits and exactly one terminating NUL, as the driver's lookup reads it.
    std::string text(v->data.begin(), v->data.end());
    std::optional<unsigned> n;
    if (v->type == 1 && !text.empty() && text.back() == '\0' && text.find('\0') == text.size() - 1)
        n = ParseNumber(text.substr(0, text.size() - 1));
    std::string why;
    if (!n && v->type != 1) {
        why = "a value of type " + std::to_string(v->type) + " is not a COM number";
    } else if (!n) {
        if (!text.empty() && text.back() == '\0')
            text.pop_back();
        std::string shown;
        for (unsigned char c : text)
            shown += c >= 0x20 && c < 0x7F ? std::string(1, char(c)) : c == 0 ? std::string("\\0") : std::string("?");
        why = "\"" + shown + "\"" + (v->data.empty() || v->data.back() != 0 ? " without its terminating NUL" : "") +
              " is not a COM number";
    } else if (*n == 0) {
        why = "COM0 is no COM port";
    } else {
        for (const std::string& key : reg.keys()) {
            if (key == self->hardwareKey)
                continue;
            if (auto name = reg.getString(key, "PortName"); name && ComNumberOf(*name) == n)
                why = "COM" + std::to_string(*n) + " is the system's own port";
        }
        for (const std::string& name : ports_.Names())
            if (why.empty() && ComNumberOf(name) == n)
                why = "COM" + std::to_string(*n) + " is taken by another port";
    }
    if (why.empty())
        return;
    const unsigned chosen = ChooseNumber(node);
    cm_.SetValue(node, "PortNumber", std::to_string(chosen));
    nodes_[node].repaired = why;
    std::fprintf(stderr, "%s: stored \"PortNumber\" of %s: %s; the converter gets COM%u\n", kFileName,
                 self->hardwareKey.c_str(), why.c_str(), chosen);
}

std::optional<unsigned> Enumerator::StoredNumber(DEVNODE node) const
{
    auto text = cm_.Value(node, "PortNumber");
    return text ? ParseNumber(*text) : std::nullopt;
}

unsigned Enumerator::ChooseNumber(DEVNODE node)
{
    std::vector<bool> taken(10000, false);
    const kernel::Registry& reg = machine_.registry();
    const configmg::NodeInfo* self = cm_.Node(node);
    for (const std::string& key : reg.keys()) {
        if (self && key == self->hardwareKey)
            continue;
        if (auto text = reg.getString(key, "PortNumber"))
            if (auto n = ParseNumber(*text))
                taken[*n] = true;
        if (auto name = reg.getString(key, "PortName"))
            if (auto n = ComNumberOf(*name))
                taken[*n] = true;
    }
    for (const std::string& name : ports_.Names())
        if (auto n = ComNumberOf(name))
            taken[*n] = true;
    for (unsigned n = options_.firstNumber; n < taken.size(); ++n)
        if (!taken[n])
            return n;
    return options_.firstNumber;
}

void Enumerator::NodeStarted(DEVNODE node, NTSTATUS)
{
    NodeState& st = nodes_[node];
    const bool loadedNow = st.loadedThisStart;
    st.loadedThisStart = false;
    const WQN_DRIVER_IMAGE* image = Image();
    if (!st.asDriver || !image || passive_)
        return;

    Numbering rec;
    rec.node = node;
    // A restart passes by the driver's lookup: the stored number is checked here instead.
    if (!loadedNow)
        RepairStoredNumber(node);
    rec.repaired = std::move(st.repaired);
    st.repaired.clear();
    auto storedText = cm_.Value(node, "PortNumber");
    auto stored = StoredNumber(node);
    // The driver's lookup reads at most three digits.
    if (loadedNow && stored && storedText->size() <= 3) {
        rec.namedAtStart = true;
        rec.portNumber = image->KDXUSB_GetComPortNumber();
    } else {
        unsigned n = stored ? *stored : ChooseNumber(node);
        if (!stored)
            cm_.SetValue(node, "PortNumber", std::to_string(n));
        rec.portNumber = *ToBcd(n);
        rec.setCommPort = image->KDXUSB_SetCommPort(rec.portNumber) != 0;
        if (!rec.setCommPort) {
            history_.push_back(rec);
            return;
        }
    }

    std::string name = ComName(rec.portNumber);
    PVOID record = image->KDXUSB_CreatePort(name.data(), node, rec.portNumber, 0);
    if (record) {
        rec.portCreated = ports_.Register(name, WqnPortRecordOpenEntry(*image, record));
        rec.name = name;
        st.name = name;
    }
    history_.push_back(rec);
}

void Enumerator::NodeStopped(DEVNODE node)
{
    auto it = nodes_.find(node);
    if (it == nodes_.end())
        return;
    if (!it->second.name.empty())
        ports_.Unregister(it->second.name);
    it->second.name.clear();
}

void Enumerator::NodeRemoved(DEVNODE node)
{
    NodeStopped(node);
    nodes_.erase(node);
}

std::optional<std::string> Enumerator::NameOf(DEVNODE node) const
{
    auto it = nodes_.find(node);
    if (it == nodes_.end() || it->second.name.empty())
        return std::nullopt;
    return it->second.name;
}

void Enumerator::Shutdown()
{
    if (const WQN_DRIVER_IMAGE* image = Image())
        image->KDXUSB_DeleteAll();
    for (auto& [node, st] : nodes_) {
        if (!st.name.empty())
            ports_.Unregister(st.name);
        st.name.clear();
    }
}

} // namespace wqn::enumerator
