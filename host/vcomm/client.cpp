// VCOMM's client services over the port driver's function table.
#include "host/vcomm/client.h"

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "host/machine.h"
#include "host/vcomm/port_registry.h"

namespace wqn::vcomm {

namespace {

// Client callbacks by slot. The driver gets the slot number as reference data, so a call
// that arrives after a callback was dropped finds an empty slot and does nothing.
struct CallbackTable {
  std::vector<std::shared_ptr<NotifyFn>> slots{nullptr};  // slot 0: none
  std::vector<uint32_t> free;

  uint32_t add(NotifyFn fn) {
    auto p = std::make_shared<NotifyFn>(std::move(fn));
    if (!free.empty()) {
      uint32_t s = free.back();
      free.pop_back();
      slots[s] = std::move(p);
      return s;
    }
    slots.push_back(std::move(p));
    return static_cast<uint32_t>(slots.size() - 1);
  }
  void remove(uint32_t s) {
    if (s == 0 || s >= slots.size() || !slots[s]) return;
    slots[s].reset();
    free.push_back(s);
  }
};

CallbackTable& Callbacks() {
  static CallbackTable table;
  return table;
}

VOID Trampoline(HPORT, ULONG_PTR refData, ULONG code, ULONG events) {
  auto& t = Callbacks();
  if (refData == 0 || refData >= t.slots.size()) return;
  std::shared_ptr<NotifyFn> fn = t.slots[refData];  // the callback may re-register itself
  if (fn && *fn) (*fn)(code, events);
}

// Registers `cb` through `call` (which gets the procedure and the reference data), then
// drops the slot it replaces.
template <class Register>
void Swap(uint32_t& slot, NotifyFn cb, Register call, bool& ok) {
  uint32_t fresh = cb ? Callbacks().add(std::move(cb)) : 0;
  ok = call(fresh ? &Trampoline : nullptr, static_cast<ULONG_PTR>(fresh)) != FALSE;
  if (ok) {
    Callbacks().remove(slot);
    slot = fresh;
  } else {
    Callbacks().remove(fresh);
  }
}

}  // namespace

// ---- Vcomm ------------------------------------------------------------------------------

Vcomm::Vcomm(PortRegistry& registry) : registry_(&registry) {}
Vcomm::Vcomm(Machine& machine) : machine_(&machine) {}
Vcomm::~Vcomm() = default;

PortRegistry& Vcomm::registry() {
  if (!registry_) registry_ = &machine_->get<PortRegistry>();
  return *registry_;
}

std::unique_ptr<ComPort> Vcomm::OpenComm(std::string_view name, int32_t* error) {
  int32_t dummy = 0;
  int32_t& err = error ? *error : dummy;
  PCOMM_PORT_OPEN open = registry().Find(name);
  if (!open) {
    err = IE_HARDWARE;
    return nullptr;
  }
  std::string text(name);
  LONG code = 0;
  HPORT h = open(text.data(), 0, &code);
  if (!h) {
    err = code;
    return nullptr;
  }
  err = 0;
  return std::unique_ptr<ComPort>(new ComPort(std::move(text), h));
}

// ---- ComPort ----------------------------------------------------------------------------

ComPort::ComPort(std::string name, _PortData* pd) : name_(std::move(name)), pd_(pd) {}

ComPort::~ComPort() {
  if (open_) {
    if (Machine* m = Machine::current())
      m->Call([this] { CloseComm(); }, "close " + name_);
  }
  DropCallbacks();
}

void ComPort::DropCallbacks() {
  Callbacks().remove(eventSlot_);
  Callbacks().remove(readSlot_);
  Callbacks().remove(writeSlot_);
  eventSlot_ = readSlot_ = writeSlot_ = 0;
}

bool ComPort::SetupComm(uint8_t* rxQueue, uint32_t rxLength, uint8_t* txQueue, uint32_t txLength) {
  return fn().pPortSetup(pd_, rxQueue, rxLength, txQueue, txLength);
}

bool ComPort::SetCommState(_DCB& dcb, uint32_t actionMask) {
  return fn().pPortSetCommState(pd_, &dcb, actionMask);
}

bool ComPort::GetCommState(_DCB& dcb) { return fn().pPortGetCommState(pd_, &dcb); }

bool ComPort::SetCommConfig(const COMMCONFIG& config, uint32_t size) {
  COMMCONFIG copy = config;
  return fn().pPortSetCommConfig(pd_, &copy, size);
}

bool ComPort::GetCommConfig(COMMCONFIG* config, uint32_t& size) {
  ULONG s = size;
  bool ok = fn().pPortGetCommConfig(pd_, config, &s);
  size = s;
  return ok;
}

bool ComPort::SetCommTimeouts(const _COMMTIMEOUTS& timeouts) {
  pd_->cmto = timeouts;
  return true;
}

bool ComPort::GetCommTimeouts(_COMMTIMEOUTS& timeouts) {
  timeouts = pd_->cmto;
  return true;
}

bool ComPort::ReadComm(std::span<uint8_t> buffer, uint32_t& read) {
  ULONG n = 0;
  bool ok = fn().pPortRead(pd_, reinterpret_cast<PCHAR>(buffer.data()), static_cast<ULONG>(buffer.size()), &n);
  read = ok ? n : 0;
  return ok;
}

bool ComPort::WriteComm(std::span<const uint8_t> data, uint32_t& written) {
  ULONG n = 0;
  bool ok = fn().pPortWrite(pd_, reinterpret_cast<PCHAR>(const_cast<uint8_t*>(data.data())),
                            static_cast<ULONG>(data.size()), &n);
  written = n;
  return ok;
}

bool ComPort::TransmitCommChar(uint8_t ch) { return fn().pPortTransmitChar(pd_, static_cast<CHAR>(ch)); }

bool ComPort::EscapeCommFunction(uint32_t function, void* inData, void* outData) {
  return fn().pPortEscapeFunction(pd_, function, reinterpret_cast<ULONG_PTR>(inData), outData);
}

bool ComPort::PurgeComm(uint32_t queue) { return fn().pPortPurge(pd_, queue); }

bool ComPort::SetCommEventMask(uint32_t mask, uint32_t* eventWord) {
  return fn().pPortSetEventMask(pd_, mask, reinterpret_cast<PULONG>(eventWord));
}

bool ComPort::GetCommEventMask(uint32_t maskToClear, uint32_t& events) {
  ULONG e = 0;
  bool ok = fn().pPortGetEventMask(pd_, maskToClear, &e);
  events = e;
  return ok;
}

bool ComPort::EnableCommNotification(NotifyFn callback) {
  bool ok = false;
  Swap(eventSlot_, std::move(callback),
       [&](PCOMM_NOTIFY_PROC p, ULONG_PTR ref) { return fn().pPortEnableNotification(pd_, p, ref); }, ok);
  return ok;
}

bool ComPort::SetReadCallBack(uint32_t rxTrigger, NotifyFn callback) {
  bool ok = false;
  Swap(readSlot_, std::move(callback),
       [&](PCOMM_NOTIFY_PROC p, ULONG_PTR ref) { return fn().pPortSetReadCallBack(pd_, rxTrigger, p, ref); }, ok);
  return ok;
}

bool ComPort::SetWriteCallBack(uint32_t txTrigger, NotifyFn callback) {
  bool ok = false;
  Swap(writeSlot_, std::move(callback),
       [&](PCOMM_NOTIFY_PROC p, ULONG_PTR ref) { return fn().pPortSetWriteCallBack(pd_, txTrigger, p, ref); }, ok);
  return ok;
}

bool ComPort::GetModemStatus(uint32_t& status) {
  ULONG s = 0;
  bool ok = fn().pPortGetModemStatus(pd_, &s);
  status = s;
  return ok;
}

bool ComPort::SetModemStatusShadow(uint8_t* shadow) { return fn().pPortSetModemStatusShadow(pd_, shadow); }

bool ComPort::GetLastError(int32_t& error) {
  LONG e = 0;
  bool ok = fn().pPortGetError(pd_, &e);
  error = e;
  return ok;
}

bool ComPort::ClearCommError(_COMSTAT* stat, int32_t& errors) {
  LONG e = 0;
  bool ok = fn().pPortClearError(pd_, stat, &e);
  errors = e;
  return ok;
}

bool ComPort::GetCommQueueStatus(_COMSTAT& stat) { return fn().pPortGetQueueStatus(pd_, &stat); }

bool ComPort::GetCommProperties(_COMMPROP& properties) { return fn().pPortGetProperties(pd_, &properties); }

bool ComPort::CloseComm() {
  if (!open_) return true;
  if (!fn().pPortClose(pd_)) return false;
  open_ = false;
  DropCallbacks();
  return true;
}

}  // namespace wqn::vcomm
