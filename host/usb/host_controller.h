// The USB host controller and its root hub: plugged-in devices with their addresses, the
// endpoints of their configuration, the transfers queued on them, and the 1 ms full-speed
// frames in which transfers move as transactions to and from the device models.
//
// This layer knows transfers, not IRPs or URBs: the bus (bus.h) turns URBs into transfers
// and completes the IRPs when the transfers end. Everything runs on the machine's one
// processor; completions of transfers that end inside a frame are delivered at the end of
// that frame, in order.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "host/usb/function.h"
#include "host/usb/usbpcap.h"

namespace wqn::usb {

enum class EndpointType : uint8_t { Control = 0, Isochronous = 1, Bulk = 2, Interrupt = 3 };

// Counters of one endpoint (address with direction bit; 0x00 is the default pipe). They
// survive reconfiguration and are readable by the front end.
struct EndpointStats {
    uint64_t transfers = 0;  // completed successfully
    uint64_t bytes = 0;      // data bytes moved by successful transactions
    uint64_t naks = 0;
    uint64_t stalls = 0;
    uint64_t errors = 0;     // completed with a failure other than cancellation
    uint64_t cancels = 0;
};

// A fault armed on the transfers of one endpoint. Transfers are counted as they are
// submitted; the fault hits the (skip+1)-th matching one and `count` in all (0: every one
// from then on).
enum class FaultKind {
    Stall,         // the device answers STALL (a bulk/interrupt endpoint stays halted)
    Error,         // the transfer fails with `usbdStatus`, nothing reaches the device
    IgnoreCancel,  // a cancel of the transfer never completes: it stays held, frozen,
                   // until the device is unplugged or releaseHeld() (ABORT_PIPE ends it too)
    Remove,        // the device is unplugged at the end of the frame in which the transfer
                   // reaches the device, before any of its data moves
};

struct Fault {
    FaultKind kind = FaultKind::Stall;
    uint8_t endpoint = 0;            // endpoint address; 0 means the default pipe
    std::optional<uint8_t> request;  // default pipe only: just this bRequest
    int32_t usbdStatus = static_cast<int32_t>(0xC0000005u);  // DEV_NOT_RESPONDING
    unsigned skip = 0;
    unsigned count = 1;

    static Fault stall(uint8_t ep) { return make(FaultKind::Stall, ep); }
    static Fault error(uint8_t ep, int32_t status) { Fault f = make(FaultKind::Error, ep); f.usbdStatus = status; return f; }
    static Fault ignoreCancel(uint8_t ep) { return make(FaultKind::IgnoreCancel, ep); }
    static Fault remove(uint8_t ep) { return make(FaultKind::Remove, ep); }
    Fault& onRequest(uint8_t bRequest) { request = bRequest; return *this; }
    Fault& after(unsigned n) { skip = n; return *this; }
    Fault& times(unsigned n) { count = n; return *this; }

private:
    static Fault make(FaultKind k, uint8_t ep) { Fault f; f.kind = k; f.endpoint = ep; return f; }
};

// One transfer. The submitter owns `buffer` until it completes; then `notify` (if set) or
// else `done` runs, once.
struct Transfer {
    uint64_t id = 0;                 // set by submit(); pairs capture records
    uint8_t endpoint = 0;            // endpoint address; control: 0x00
    EndpointType type = EndpointType::Bulk;
    bool in = false;                 // control: from setup.bmRequestType
    bool shortOk = true;             // IN: a short packet ends the transfer successfully
    SetupPacket setup{};             // control only
    std::span<uint8_t> buffer;       // data stage / data to move
    size_t actual = 0;               // bytes moved so far
    uint16_t urbFunction = 0;        // for the capture
    int32_t status = 0x40000000;     // USBD status; pending until done
    std::function<void(Transfer&)> done;
    // The bus's own completion, a plain call with its context (no std::function per transfer).
    void (*notify)(void* context, Transfer&) = nullptr;
    void* context = nullptr;

    // Bus bookkeeping.
    std::optional<Fault> fault;
    bool faultApplied = false;
    bool held = false;               // cancel ignored: frozen until the device goes
    bool cancelling = false;         // taken off the schedule at the next frame boundary
    int32_t cancelStatus = 0;        // the status it then completes with
    bool captured = false;           // its submission is in the capture
    Transfer* next = nullptr;        // in its endpoint's queue, or in a frame's completions

    // A transfer comes and goes with every packet's worth of traffic: freed ones are kept
    // for the next (except under AddressSanitizer, which is to see every use after free).
    static void* operator new(size_t size);
    static void operator delete(void* p, size_t size);
};

namespace detail {

#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kRecycleTransfers = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool kRecycleTransfers = false;
#else
inline constexpr bool kRecycleTransfers = true;
#endif
#else
inline constexpr bool kRecycleTransfers = true;
#endif

// Freed transfers of this OS thread (each machine runs on one), for the next ones. Plain
// data, so that it outlives every machine; what it holds at exit is left to the system.
struct FreeTransfers {
    void* blocks[64];
    unsigned count;
};
inline thread_local FreeTransfers freeTransfers{};

}  // namespace detail

// Inline: the bus makes a transfer for every request.
inline void* Transfer::operator new(size_t size)
{
    auto& free = detail::freeTransfers;
    if (detail::kRecycleTransfers && size == sizeof(Transfer) && free.count > 0)
        return free.blocks[--free.count];
    return ::operator new(size);
}

inline void Transfer::operator delete(void* p, size_t size)
{
    auto& free = detail::freeTransfers;
    if (detail::kRecycleTransfers && size == sizeof(Transfer) && free.count < std::size(free.blocks)) {
        free.blocks[free.count++] = p;
        return;
    }
    ::operator delete(p);
}

struct EndpointInfo {
    uint8_t address = 0;
    EndpointType type = EndpointType::Bulk;
    uint16_t maxPacket = 64;
    uint8_t interval = 1;            // frames between polls (interrupt)
};

class HostController {
public:
    struct Options {
        unsigned ports = 4;
        // Bit times of one full-speed frame, counted in bytes: 12 Mbit/s gives 1500 per
        // millisecond. A transaction costs its payload plus 14 bytes of tokens, packet
        // framing and handshake, so at most 19 bulk packets of 64 bytes fit in a frame.
        int frameBudget = 1500;
        unsigned enumerationRetries = 1000;  // NAKs tolerated per enumeration request
        uint16_t busNumber = 1;              // in the capture
    };
    static constexpr int kTransactionOverhead = 14;

    // `clock` gives the machine time in ns (capture timestamps).
    HostController(Options options, std::function<uint64_t()> clock);
    ~HostController();
    HostController(const HostController&) = delete;
    HostController& operator=(const HostController&) = delete;

    // Root hub: resets the device on `port` (1-based, free), enumerates it the way a hub
    // driver does (device descriptor at address 0, SET_ADDRESS, device descriptor,
    // configuration descriptor) and returns its new address, or nullopt if it does not
    // enumerate (then the port stays free).
    std::optional<uint8_t> attach(unsigned port, std::shared_ptr<Function> function);
    // The same for a device behind an external hub whose port the hub driver has just reset;
    // `key` (above 99, so never a root port) names that port to addressOnPort() and to the
    // remove handler.
    std::optional<uint8_t> attachDownstream(unsigned key, std::shared_ptr<Function> function);
    // One control request on the default pipe of a device, made at once the way the hub
    // driver makes its own requests (recorded like every other transfer). Returns the data
    // stage the device answered (empty for a request without one), or nullopt if it
    // stalled or did not answer.
    std::optional<std::vector<uint8_t>> controlNow(uint8_t address, const SetupPacket& setup);
    // Unplug: every queued transfer (held ones too) completes at once with
    // USBD_STATUS_DEVICE_GONE, the device is told it is detached and forgotten. Returns its
    // endpoints' final statistics.
    std::map<uint8_t, EndpointStats> detach(uint8_t address);

    bool present(uint8_t address) const;
    std::optional<uint8_t> addressOnPort(unsigned port) const;
    unsigned ports() const { return options_.ports; }
    std::span<const uint8_t> deviceDescriptor(uint8_t address) const;
    std::span<const uint8_t> configurationDescriptor(uint8_t address) const;

    // Opens (replacing any) the endpoints of a configuration; closing ends their queued
    // transfers with USBD_STATUS_CANCELED.
    void openEndpoints(uint8_t address, const std::vector<EndpointInfo>& endpoints);
    void closeEndpoints(uint8_t address);

    // Queues a transfer on an open endpoint (or the default pipe). A transfer that cannot
    // be queued (no such device: DEVICE_GONE; endpoint not open: INVALID_PIPE_HANDLE)
    // completes before submit returns. Returns the transfer's id.
    uint64_t submit(uint8_t address, std::unique_ptr<Transfer> transfer) { return submit(address, transfer.release()); }
    // The same for a transfer made with new, which the controller now owns.
    uint64_t submit(uint8_t address, Transfer* transfer);

    // Asks for a queued transfer to end with `usbdStatus`. As a real controller must first
    // take it off its schedule, the transfer moves no more data and completes at the next
    // frame boundary, from that frame's completions, unless something ends it before (an
    // unplug, an abort, a close of its endpoint). Returns true if the transfer is queued and
    // now due to end so. A transfer with an IgnoreCancel fault is held instead (false).
    bool cancel(uint64_t id, int32_t usbdStatus);
    // Ends every transfer of one endpoint (held ones too) with `usbdStatus`.
    void abortEndpoint(uint8_t address, uint8_t endpoint, int32_t usbdStatus);
    // Completes held transfers with USBD_STATUS_CANCELED, as a late answer.
    void releaseHeld(uint8_t address);
    bool halted(uint8_t address, uint8_t endpoint) const;
    void clearHalt(uint8_t address, uint8_t endpoint);

    void addFault(uint8_t address, const Fault& fault);
    void clearFaults(uint8_t address);
    EndpointStats stats(uint8_t address, uint8_t endpoint) const;
    // Endpoints that have statistics, in address order.
    std::vector<uint8_t> endpointsWithStats(uint8_t address) const;

    // One frame: each device's frame(), then the transfers whose cancel was asked for leave
    // the schedule, then transactions (control, then interrupt, then bulk) within the
    // frame's bandwidth, then the completions of the transfers that ended, in that order.
    void runFrame(uint64_t nowNs);
    uint32_t frameNumber() const { return frame_ & 0x7FF; }
    uint64_t frames() const { return frame_; }
    int frameBudget() const { return options_.frameBudget; }
    // Bit time the transactions of every frame so far have used, in the frame budget's unit
    // (a share of the bus: its growth over an interval divided by frameBudget() a ms).
    uint64_t budgetUsed() const { return budgetUsed_; }
    // Transfers queued on any device (held ones included).
    size_t pending() const;

    // True while a frame could make progress: a device is not idle(), a queued transfer
    // waits on an endpoint that has not NAKed and is not held, or a cancel waits for the
    // frame boundary. Otherwise frames may pause.
    bool active() const;
    // Called when a transfer is queued or a device wakes an endpoint (frames should run),
    // unless the owner has said that the next frame is already on its way.
    void onActivity(std::function<void()> handler) { activityHandler_ = std::move(handler); }
    void setFrameArmed(bool armed) { frameArmed_ = armed; }

    // Called (after a frame's completions) when a Remove fault fires, with the port (root
    // port, or the key the device was attached under).
    void onRemoveRequested(std::function<void(unsigned)> handler) { removeHandler_ = std::move(handler); }

    // Capture of every transfer's submission and completion; nullptr stops it.
    void setCapture(UsbPcapWriter* capture) { capture_ = capture; }
    uint16_t busNumber() const { return options_.busNumber; }

private:
    struct Endpoint;
    struct Device;
    enum class Step { Progress, Blocked, Idle };

    // Transfers in order, linked through Transfer::next; it owns them.
    class Queue {
    public:
        Queue() = default;
        Queue(Queue&& o) noexcept : head_(o.head_), tail_(o.tail_) { o.head_ = o.tail_ = nullptr; }
        Queue& operator=(Queue&& o) noexcept;
        ~Queue();
        bool empty() const { return head_ == nullptr; }
        Transfer& front() const { return *head_; }
        Transfer* first() const { return head_; }
        void push(Transfer* t);
        Transfer* pop();
        // Removes the transfers `pick` selects, in order.
        template <class Pick>
        Queue takeOut(Pick pick);
        size_t size() const;

    private:
        Transfer* head_ = nullptr;
        Transfer* tail_ = nullptr;
    };

    Device* find(uint8_t address) const { return address < byAddress_.size() ? byAddress_[address] : nullptr; }
    void reschedule();
    void finish(Device& dev, Endpoint& ep, int32_t usbdStatus);
    void complete(Transfer* t, int32_t usbdStatus, uint8_t address, EndpointStats* stats);
    void runCompletions();
    void retireCancelled();
    void activity()
    {
        if (!frameArmed_ && activityHandler_)
            activityHandler_();
    }
    void armFault(Device& dev, Transfer& t);
    bool applyFault(Device& dev, Endpoint& ep, Transfer& t);
    Step controlStep(Device& dev, Endpoint& ep, int& budget);
    Step dataStep(Device& dev, Endpoint& ep, int& budget);
    void failQueue(Device& dev, Endpoint& ep, int32_t usbdStatus, bool heldToo);
    bool enumerate(Device& dev, uint8_t address);
    std::optional<uint8_t> attachAt(unsigned port, std::shared_ptr<Function> function);
    Handshake directControl(Device& dev, const SetupPacket& setup, uint16_t urbFunction, std::vector<uint8_t>& in);
    void recordSubmit(const Device& dev, Transfer& t);
    void recordComplete(uint8_t address, const Transfer& t);

    Options options_;
    std::function<uint64_t()> clock_;
    std::vector<std::unique_ptr<Device>> devices_;  // by address, in order
    std::array<Device*, 128> byAddress_{};
    // The interrupt and the bulk endpoints of every device, in device and endpoint address
    // order: what a frame serves after the default pipes.
    std::vector<std::pair<Device*, Endpoint*>> interrupt_;
    std::vector<std::pair<Device*, Endpoint*>> bulk_;
    Queue finished_;                // completions of this frame, in order
    std::vector<uint8_t> scratch_;  // an IN packet as the device answers it
    std::vector<unsigned> removals_;
    std::function<void(unsigned)> removeHandler_;
    std::function<void()> activityHandler_;
    UsbPcapWriter* capture_ = nullptr;
    uint64_t frame_ = 0;
    uint64_t frameEndNs_ = 1'000'000;  // where frame frame_ ends: (frame_ + 1) ms
    uint64_t nextId_ = 1;
    uint64_t budgetUsed_ = 0;
    bool inFrame_ = false;           // completions are deferred to the frame's end
    bool frameArmed_ = false;        // the owner's next frame is on its way
    // A cancel was asked for since the last frame boundary (only then can a queued transfer
    // be due to leave its queue there).
    bool cancelsAsked_ = false;
    // A default pipe may hold a transfer (set when one is queued there, cleared by a frame
    // that finds them all empty).
    bool controlQueued_ = false;
    // Counts what may give an endpoint that had nothing to do something (a device's wake, a
    // transfer queued).
    uint32_t wakes_ = 0;
};

} // namespace wqn::usb
