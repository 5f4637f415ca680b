// VCOMM's client services: the way tests and the front end use a COM port.
//
// This is the emulated VCOMM as its clients see it, in the shape of VCOMM's own services
// (VCOMM_OpenComm, VCOMM_SetupComm, VCOMM_SetCommState, VCOMM_ReadComm, ...). A client never
// touches the port driver's records: every call goes through the port-open entry that the
// enumerator registered for the port name (host/vcomm/port_registry.h) and then through the
// function table of the port data, with the port handle first.
//
// Threads and levels
// - Every member function of `Vcomm` and `ComPort` must be called from a kernel thread of the
//   machine's scheduler, at PASSIVE_LEVEL. Several of them block that thread in virtual (or
//   real) time while DPCs, timers and the bus keep running: OpenComm/CloseComm and SetupComm
//   (request cancellation, up to 500 ms each), SetCommState/SetCommConfig (vendor requests and
//   the pause of at least 100 ms before the modem status read), WriteComm (the write
//   time-out), ReadComm (the read time-out), PurgeComm of the receive queue (up to 500 ms),
//   EscapeCommFunction, TransmitCommChar and GetModemStatus (one vendor request).
// - Notification callbacks (EnableCommNotification, SetReadCallBack, SetWriteCallBack) are
//   called by the driver from USB completion routines and timer DPCs (DISPATCH_LEVEL) and from
//   port functions (PASSIVE_LEVEL). A callback must not block; it may call the non-blocking
//   services (ReadComm with zero time-outs, GetCommEventMask, GetCommQueueStatus, ...).
//
// Results follow VCOMM: a service returns true on success; on failure the port driver's
// reason (an IE_ code, or CE_ bits moved there by a read or write) is what GetLastError
// reports.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "platform/vcomm.h"

namespace wqn {
class Machine;
}

namespace wqn::vcomm {

class PortRegistry;

// A client notification: (code, events) where code is CN_RECEIVE, CN_TRANSMIT or CN_EVENT
// and events the value of the port's detected-events word when the driver made the call.
using NotifyFn = std::function<void(uint32_t code, uint32_t events)>;

class ComPort;

class Vcomm {
 public:
  // `registry` maps port names to the port-open entries registered by the enumerator; it must
  // outlive this object and every port opened through it.
  explicit Vcomm(PortRegistry& registry);
  // As a machine component (machine.add<Vcomm>()): uses the machine's PortRegistry
  // component, looked up at each OpenComm.
  explicit Vcomm(Machine& machine);
  ~Vcomm();
  Vcomm(const Vcomm&) = delete;
  Vcomm& operator=(const Vcomm&) = delete;

  // VCOMM_OpenComm: calls the port-open entry registered under `name` (for example "COM3").
  // Returns the open port, or nullptr with the reason in *error: IE_HARDWARE when no port of
  // that name exists (or no entry is registered), IE_OPEN when it is already open.
  std::unique_ptr<ComPort> OpenComm(std::string_view name, int32_t* error = nullptr);

  PortRegistry& registry();

 private:
  PortRegistry* registry_ = nullptr;
  Machine* machine_ = nullptr;
};

// One open port. Destroying it closes the port if CloseComm has not done so (in a kernel
// thread of the current machine when destroyed outside one) and releases the callbacks
// registered through it.
class ComPort {
 public:
  ~ComPort();
  ComPort(const ComPort&) = delete;
  ComPort& operator=(const ComPort&) = delete;

  // VCOMM_SetupComm. A null queue with a nonzero length asks the driver to allocate one of
  // that length; a null receive queue with length 0 keeps the current one; a null transmit
  // queue with length 0 gives the driver's default 4096-byte queue. Client queues must stay
  // valid until the port is closed or set up again.
  bool SetupComm(uint8_t* rxQueue, uint32_t rxLength, uint8_t* txQueue, uint32_t txLength);
  // Driver-allocated queues of the given sizes (txLength 0: the default transmit queue).
  bool SetupComm(uint32_t rxLength, uint32_t txLength) {
    return SetupComm(nullptr, rxLength, nullptr, txLength);
  }

  // VCOMM_SetCommState / VCOMM_GetCommState: the fields of `dcb` selected by `actionMask`
  // (fBaudRate ... fTxDelay; 0xFFFFFFFF for all). `dcb` is in/out: the driver writes its
  // receive hold levels into XonLim and XoffLim.
  bool SetCommState(_DCB& dcb, uint32_t actionMask = 0xFFFFFFFF);
  bool GetCommState(_DCB& dcb);
  // VCOMM_SetCommConfig / VCOMM_GetCommConfig with a Win32 COMMCONFIG; `size` is its size in
  // bytes (GetCommConfig: in/out).
  bool SetCommConfig(const COMMCONFIG& config, uint32_t size = sizeof(COMMCONFIG));
  bool GetCommConfig(COMMCONFIG* config, uint32_t& size);

  // VCOMM_SetCommTimeouts / VCOMM_GetCommTimeouts: the time-outs (milliseconds) live in the
  // port data, where the driver's read and write functions find them.
  bool SetCommTimeouts(const _COMMTIMEOUTS& timeouts);
  bool GetCommTimeouts(_COMMTIMEOUTS& timeouts);

  // VCOMM_ReadComm: copies up to buffer.size() received bytes; `read` is the count. Blocks
  // for the total read time-out (none when ReadIntervalTimeout is MAXDWORD and nothing is
  // queued). False while a line error is pending (see GetLastError).
  bool ReadComm(std::span<uint8_t> buffer, uint32_t& read);
  // VCOMM_WriteComm: queues what fits; `written` is the count queued (not yet sent). Blocks
  // for the write time-out while the queue drains.
  bool WriteComm(std::span<const uint8_t> data, uint32_t& written);
  // VCOMM_TransmitCommChar: sends `ch` at once, ahead of the transmit queue.
  bool TransmitCommChar(uint8_t ch);
  // VCOMM_EscapeCommFunction: SETXOFF ... PEEKCHAR. `inData` is the input argument (for
  // SETUPDATETIMEADDR the address of a 32-bit word), `outData` the output (a byte for
  // PEEKCHAR).
  bool EscapeCommFunction(uint32_t function, void* inData = nullptr, void* outData = nullptr);
  // VCOMM_PurgeComm: 0 the transmit queue, 1 the receive queue.
  bool PurgeComm(uint32_t queue);

  // VCOMM_SetCommEventMask: the events that cause CN_EVENT; `eventWord`, when given, becomes
  // the word the driver ORs detected events into (it must outlive the port's use).
  bool SetCommEventMask(uint32_t mask, uint32_t* eventWord = nullptr);
  // VCOMM_GetCommEventMask: returns the detected events and clears those in `maskToClear`.
  bool GetCommEventMask(uint32_t maskToClear, uint32_t& events);

  // VCOMM_EnableCommNotification: CN_EVENT callback; an empty function removes it.
  bool EnableCommNotification(NotifyFn callback);
  // VCOMM_SetReadCallBack: CN_RECEIVE callback; 0xFFFFFFFF or an empty function: none.
  bool SetReadCallBack(uint32_t rxTrigger, NotifyFn callback);
  // VCOMM_SetWriteCallBack: CN_TRANSMIT callback with its threshold.
  bool SetWriteCallBack(uint32_t txTrigger, NotifyFn callback);

  // VCOMM_GetModemStatus: reads the modem status from the converter (MS_ bits).
  bool GetModemStatus(uint32_t& status);
  // VCOMM_SetModemStatusShadow: byte the driver mirrors the modem status into.
  bool SetModemStatusShadow(uint8_t* shadow);
  // VCOMM_GetLastError: the driver's last error, unchanged.
  bool GetLastError(int32_t& error);
  // VCOMM_ClearCommError: the queue status (when `stat` is given) and the last error, which
  // is then cleared.
  bool ClearCommError(_COMSTAT* stat, int32_t& errors);
  // VCOMM_GetCommQueueStatus.
  bool GetCommQueueStatus(_COMSTAT& stat);
  // VCOMM_GetCommProperties.
  bool GetCommProperties(_COMMPROP& properties);

  // VCOMM_CloseComm. False (the port stays open) when the driver refuses, e.g. because its
  // converter has gone.
  bool CloseComm();

  bool is_open() const { return open_; }
  const std::string& name() const { return name_; }
  // The port handle, for traces and for matching callbacks; never dereferenced by clients.
  uintptr_t handle() const { return reinterpret_cast<uintptr_t>(pd_); }

 private:
  friend class Vcomm;
  ComPort(std::string name, _PortData* pd);
  void DropCallbacks();
  const PortFunctions& fn() const { return *pd_->PDfunctions; }

  std::string name_;
  _PortData* pd_;
  bool open_ = true;
  // Slots in the callback table (0 = none) for CN_EVENT, CN_RECEIVE and CN_TRANSMIT.
  uint32_t eventSlot_ = 0, readSlot_ = 0, writeSlot_ = 0;
};

}  // namespace wqn::vcomm
