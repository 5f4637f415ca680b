// The Windows program that holds one COM port for the host-side back ends.
//
// A kernel thread of the machine opens the port through VCOMM's client interface, sets it
// up and then serves its back end: requests queued by submit() are carried out in order
// (at most kMaxRequests wait; one more is refused at once, not carried out),
// bytes queued by write() go into the port's transmit queue as far as it has room (never
// more, so the port never reports CE_TXFULL), received bytes are read as far as the back end
// has room, and modem-line and line-error events are passed on. The driver's notifications
// (CN_RECEIVE, CN_TRANSMIT, CN_EVENT) and the back end wake the thread; with nothing to do it
// waits for them without looking again on a timer.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "front/byte_ring.h"
#include "front/port_link.h"
#include "host/kernel/scheduler.h"

struct _DCB;

namespace wqn::vcomm {
class Vcomm;
class ComPort;
}  // namespace wqn::vcomm

namespace wqn::front {

struct PortAgentOptions {
    uint32_t rxQueue = 8192;   // receive queue the driver allocates
    uint32_t txQueue = 0;      // 0: the driver's default 4096-byte queue
    LineSettings initial{};    // set right after opening
    size_t txBuffer = 16 * 1024;  // bytes accepted by write() ahead of the port's queue
};

struct PortCounters {
    uint64_t bytesWritten = 0;   // accepted by the port's transmit queue
    uint64_t bytesRead = 0;      // read from the receive queue
    uint32_t events = 0;         // every EV_ bit seen
    uint32_t errors = 0;         // every CE_ bit reported
    uint64_t errorReports = 0;   // how many times line errors were reported
};

class PortAgent final : public PortLink {
public:
    PortAgent(kernel::Scheduler& scheduler, vcomm::Vcomm& vcomm, std::string name,
              PortAgentOptions options = {});
    // Stops a running holder and lets it end (host thread only) before going away.
    ~PortAgent() override;
    PortAgent(const PortAgent&) = delete;
    PortAgent& operator=(const PortAgent&) = delete;

    // Where received bytes and line events go; nullptr holds them in the port. Host side.
    void attach(BackEnd* backEnd);
    // Spawns the kernel thread, which opens the port.
    void start();
    // Asks the thread to close the port and end; finished() tells when it has.
    void stop();
    // The back end has room again: the thread looks at once.
    void kick();

    bool opened() const { return opened_; }
    bool finished() const { return finished_; }
    bool closedCleanly() const { return closedCleanly_; }
    int32_t openError() const { return openError_; }
    // The error the port refused the initial line settings with (IE_BAUDRATE for a rate the
    // converter cannot run), 0 when they were taken.
    int32_t lineError() const { return lineError_; }
    const std::string& name() const { return name_; }
    const PortState& state() const { return state_; }
    const PortCounters& counters() const { return counters_; }

    // PortLink
    size_t writable() const override;
    void write(std::span<const uint8_t> data) override;
    void submit(const PortRequest& request, Done done) override;

    static constexpr size_t kMaxRequests = 256;
    size_t requestsWaiting() const { return requests_.size(); }

private:
    struct Queued {
        PortRequest request;
        Done done;
        uint64_t txMark = 0;  // Drain: where the bytes written before it end (txPosition())
    };
    // Bytes that left tx_ so far, written to the port or dropped.
    uint64_t txPosition() const { return counters_.bytesWritten + txDropped_; }
    bool drained(vcomm::ComPort& port, const Queued& q);
    void body();
    void serve(vcomm::ComPort& port);
    bool carryOut(vcomm::ComPort& port, const PortRequest& r);
    bool applyLine(vcomm::ComPort& port, const LineSettings& line);
    bool doWrite(vcomm::ComPort& port, size_t limit);
    bool doRead(vcomm::ComPort& port);
    bool doEvents(vcomm::ComPort& port);
    void collectErrors(vcomm::ComPort& port);
    void signal();

    kernel::Scheduler& scheduler_;
    vcomm::Vcomm& vcomm_;
    std::string name_;
    PortAgentOptions options_;
    BackEnd* backEnd_ = nullptr;
    kernel::KernelThread* thread_ = nullptr;
    bool signaled_ = false;
    bool idle_ = false;
    bool wakeQueued_ = false;       // blocked in the serve loop's own wait (not in a port function)
    bool stopping_ = false;
    bool started_ = false;
    bool opened_ = false;
    bool finished_ = false;
    int32_t lineError_ = 0;
    bool closedCleanly_ = false;
    int32_t openError_ = 0;
    uint32_t txQueueSize_ = 4096;
    std::deque<Queued> requests_;
    ByteRing tx_;
    uint64_t txDropped_ = 0;
    kernel::Nanos drainDeadline_ = 0;  // of the Drain at the head of requests_, once seen
    kernel::Nanos drainQuietAt_ = 0;   // when the line is empty after the port's queue emptied
    PortState state_;
    uint32_t pendingErrors_ = 0;
    PortCounters counters_;
    std::shared_ptr<PortAgent*> self_;  // notifications arriving after the agent is gone
};

// The driver's DCB for `line` (DTR and RTS raised; the agent lowers them by escape).
void dcbFromLine(const LineSettings& line, _DCB& dcb);

}  // namespace wqn::front
