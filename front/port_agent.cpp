// The kernel thread that holds a COM port for its back end.
#include "front/port_agent.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "host/vcomm/client.h"
#include "platform/vcomm.h"

namespace wqn::front {

namespace {

constexpr uint32_t kLineEvents = EV_CTS | EV_DSR | EV_RLSD | EV_RING | EV_BREAK | EV_ERR;
constexpr unsigned kRoundsWithoutWait = 8;
constexpr uint32_t kConverterTxFifo = 257;  // characters the converter sends after the driver's queue is empty

}  // namespace

void dcbFromLine(const LineSettings& line, _DCB& dcb) {
    std::memset(&dcb, 0, sizeof dcb);
    dcb.DCBLength = sizeof dcb;
    dcb.BaudRate = line.baud;
    dcb.BitMask = fBinary;
    if (line.parity != Parity::None) dcb.BitMask |= fParity;
    switch (line.outFlow) {
    case Flow::Hardware: dcb.BitMask |= fOutXCTSFlow; break;
    case Flow::Dsr: dcb.BitMask |= fOutXDSRFlow; break;
    case Flow::XonXoff: dcb.BitMask |= fOutX; break;
    default: break;
    }
    switch (line.inFlow) {
    case Flow::Hardware: dcb.BitMask |= fRTSFlow; break;
    case Flow::Dtr: dcb.BitMask |= fDTRFlow; break;
    case Flow::XonXoff: dcb.BitMask |= fInX; break;
    default: break;
    }
    dcb.ByteSize = line.dataBits;
    dcb.Parity = uint8_t(line.parity);  // NOPARITY, ODDPARITY, EVENPARITY, MARKPARITY, SPACEPARITY
    dcb.StopBits = line.stopBits == StopBits::One ? 0 : line.stopBits == StopBits::OnePointFive ? 1 : 2;
    dcb.XonChar = 0x11;
    dcb.XoffChar = 0x13;
}

PortAgent::PortAgent(kernel::Scheduler& scheduler, vcomm::Vcomm& vcomm, std::string name,
                     PortAgentOptions options)
    : scheduler_(scheduler), vcomm_(vcomm), name_(std::move(name)), options_(options),
      tx_(options.txBuffer), self_(std::make_shared<PortAgent*>(this)) {
    state_.line = options_.initial;
}

PortAgent::~PortAgent() {
    // A holder still running refers to this object: let it close the port and end first
    // (an error path may destroy the agent without stop()).
    if (started_ && !finished_ && !scheduler_.inKernelThread()) {
        stop();
        scheduler_.runUntil([this] { return finished_; }, scheduler_.now() + 5 * kernel::kSec);
    }
    *self_ = nullptr;
}

void PortAgent::attach(BackEnd* backEnd) {
    backEnd_ = backEnd;
    signal();
}

void PortAgent::start() {
    started_ = true;
    scheduler_.spawn(name_ + " holder", [this] { body(); });
}

void PortAgent::stop() {
    stopping_ = true;
    signal();
}

void PortAgent::kick() { signal(); }

void PortAgent::signal() {
    signaled_ = true;
    // Only our own idle wait may be cut short: waking the thread while it waits inside a
    // port function would end that wait early. The wake itself runs as a DISPATCH_LEVEL
    // job, so it is ordered with the machine's other work whoever signals.
    if (!thread_ || !idle_ || wakeQueued_) return;
    wakeQueued_ = true;
    // The job holds the cell, not the agent: a gone agent has left nullptr in it.
    scheduler_.soon([cell = self_] {
        if (!*cell) return;
        PortAgent& a = **cell;
        a.wakeQueued_ = false;
        if (a.thread_ && a.idle_) a.scheduler_.wake(a.thread_);
    });
}

size_t PortAgent::writable() const {
    if (!opened_ || stopping_) return 0;
    return tx_.size() >= options_.txBuffer ? 0 : options_.txBuffer - tx_.size();
}

void PortAgent::write(std::span<const uint8_t> data) {
    if (data.empty()) return;
    tx_.push(data);
    signal();
}

void PortAgent::submit(const PortRequest& request, Done done) {
    if (requests_.size() >= kMaxRequests) {
        // Refused at once; the answer still comes later, never inside this call.
        if (done) {
            PortState refused = state_;
            refused.accepted = false;
            scheduler_.soon([done = std::move(done), refused] { done(refused); });
        }
        return;
    }
    requests_.push_back({request, std::move(done), txPosition() + tx_.size()});
    signal();
}

void PortAgent::body() {
    thread_ = scheduler_.currentThread();
    struct Finish {
        PortAgent& a;
        ~Finish() {
            a.thread_ = nullptr;
            a.opened_ = false;
            a.finished_ = true;
        }
    } finish{*this};
    std::unique_ptr<vcomm::ComPort> port = vcomm_.OpenComm(name_, &openError_);
    if (!port) return;
    serve(*port);
    closedCleanly_ = port->CloseComm();
}

void PortAgent::serve(vcomm::ComPort& port) {
    if (!port.SetupComm(options_.rxQueue, options_.txQueue)) {
        port.GetLastError(openError_);
        return;
    }
    _COMMPROP props{};
    if (port.GetCommProperties(props) && props.dwCurrentTxQueue) txQueueSize_ = props.dwCurrentTxQueue;
    _COMMTIMEOUTS to{};
    to.ReadIntervalTimeout = 0xFFFFFFFF;  // reads return what is there, at once
    port.SetCommTimeouts(to);
    if (!applyLine(port, options_.initial)) port.GetLastError(lineError_);
    port.SetCommEventMask(kLineEvents);

    auto wake = [cell = self_](uint32_t, uint32_t) {
        if (*cell) (*cell)->signal();
    };
    port.EnableCommNotification(wake);
    port.SetReadCallBack(1, wake);
    port.SetWriteCallBack(1, wake);
    opened_ = true;
    submit({RequestKind::ReadModem}, nullptr);

    unsigned rounds = 0;  // rounds without a wait: notifications from our own calls must not spin us
    while (!stopping_) {
        signaled_ = false;
        bool busy = false;
        size_t txLimit = SIZE_MAX;
        while (!requests_.empty() && !stopping_) {
            if (requests_.front().request.kind == RequestKind::Drain && !drained(port, requests_.front())) {
                // What was written after the drain waits for it.
                txLimit = 0;
                busy = true;
                break;
            }
            Queued q = std::move(requests_.front());
            requests_.pop_front();
            state_.accepted = carryOut(port, q.request);
            PortState reported = state_;
            reported.errors = pendingErrors_;
            if (q.done) q.done(reported);
        }
        busy |= doWrite(port, txLimit);
        busy |= doRead(port);
        busy |= doEvents(port);
        if (stopping_) continue;
        if ((signaled_ || busy) && ++rounds < kRoundsWithoutWait) continue;
        // Nothing is looked at again on a timer: the driver's notifications (bytes received,
        // transmit queue empty, line events), the back end (room again, bytes to send,
        // requests) and stop() wake the thread. Only a run of rounds that keeps signalling
        // itself waits a millisecond.
        idle_ = true;
        scheduler_.block(signaled_ || busy ? scheduler_.now() + kernel::kMs : kernel::kForever);
        idle_ = false;
        rounds = 0;
    }
    port.EnableCommNotification(nullptr);
    port.SetReadCallBack(0xFFFFFFFF, nullptr);
    port.SetWriteCallBack(0, nullptr);
}

bool PortAgent::applyLine(vcomm::ComPort& port, const LineSettings& line) {
    _DCB dcb;
    dcbFromLine(line, dcb);
    if (!port.SetCommState(dcb, 0xFFFFFFFF)) return false;
    state_.line = line;
    // Every line setting raises DTR and RTS again; lower those the program keeps down.
    if (!state_.dtr) port.EscapeCommFunction(CLRDTR);
    if (!state_.rts) port.EscapeCommFunction(CLRRTS);
    return true;
}

bool PortAgent::carryOut(vcomm::ComPort& port, const PortRequest& r) {
    LineSettings line = state_.line;
    switch (r.kind) {
    case RequestKind::Query: return true;
    case RequestKind::SetLine: return applyLine(port, r.line);
    case RequestKind::SetBaud: line.baud = r.value; return applyLine(port, line);
    case RequestKind::SetDataBits: line.dataBits = uint8_t(r.value); return applyLine(port, line);
    case RequestKind::SetParity:
        if (r.value > uint32_t(Parity::Space)) return false;
        line.parity = Parity(r.value);
        return applyLine(port, line);
    case RequestKind::SetStopBits:
        if (r.value > uint32_t(StopBits::Two)) return false;
        line.stopBits = StopBits(r.value);
        return applyLine(port, line);
    case RequestKind::SetOutFlow:
        if (r.value > uint32_t(Flow::Dtr)) return false;
        line.outFlow = Flow(r.value);
        return applyLine(port, line);
    case RequestKind::SetInFlow:
        if (r.value > uint32_t(Flow::Dtr)) return false;
        line.inFlow = Flow(r.value);
        return applyLine(port, line);
    case RequestKind::SetDtr:
        if (!port.EscapeCommFunction(r.value ? SETDTR : CLRDTR)) return false;
        state_.dtr = r.value != 0;
        return true;
    case RequestKind::SetRts:
        if (!port.EscapeCommFunction(r.value ? SETRTS : CLRRTS)) return false;
        state_.rts = r.value != 0;
        return true;
    case RequestKind::SetBreak:
        if (!port.EscapeCommFunction(r.value ? SETBREAK : CLRBREAK)) return false;
        state_.brk = r.value != 0;
        return true;
    case RequestKind::PurgeRx: return port.PurgeComm(1);
    case RequestKind::PurgeTx:
        txDropped_ += tx_.size();
        tx_.clear();
        return port.PurgeComm(0);
    case RequestKind::Drain: return true;  // drained() let it through
    case RequestKind::ReadModem: {
        uint32_t ms = 0;
        if (!port.GetModemStatus(ms)) return false;
        state_.modem = uint8_t(ms & 0xF0);
        return true;
    }
    }
    return false;
}

bool PortAgent::drained(vcomm::ComPort& port, const Queued& q) {
    if (!drainDeadline_) {
        // First look: what the port's transmit queue takes goes there, the rest is dropped.
        auto ahead = [&] { return q.txMark > txPosition() ? size_t(q.txMark - txPosition()) : size_t(0); };
        doWrite(port, ahead());
        const size_t n = std::min(ahead(), tx_.size());
        tx_.pop(n);
        txDropped_ += n;
        const uint64_t baud = std::max<uint32_t>(state_.line.baud, 50);
        drainDeadline_ = scheduler_.now() + kernel::kSec + 2 * uint64_t(txQueueSize_) * 10 * kernel::kSec / baud;
    }
    _COMSTAT st{};
    const bool queueEmpty = port.GetCommQueueStatus(st) && st.cbOutque == 0;
    const kernel::Nanos now = scheduler_.now();
    if (queueEmpty && !drainQuietAt_) {
        // The converter still sends what its FIFO holds when the driver's queue is empty.
        drainQuietAt_ = now + uint64_t(kConverterTxFifo) * 10 * kernel::kSec / std::max<uint32_t>(state_.line.baud, 50);
    }
    const bool sent = queueEmpty && now >= drainQuietAt_;
    if (!sent && now < drainDeadline_) return false;
    if (!sent) port.PurgeComm(0);
    drainDeadline_ = drainQuietAt_ = 0;
    return true;
}

bool PortAgent::doWrite(vcomm::ComPort& port, size_t limit) {
    if (tx_.empty() || limit == 0) return false;
    _COMSTAT st{};
    if (!port.GetCommQueueStatus(st)) return false;
    const size_t room = st.cbOutque >= txQueueSize_ ? 0 : txQueueSize_ - st.cbOutque;
    const size_t n = std::min({room, tx_.size(), limit});
    if (n == 0) return false;
    uint32_t written = 0;
    port.WriteComm(tx_.front(n), written);
    if (written == 0) {
        collectErrors(port);  // a pending line error refused the write: try again
        return true;
    }
    tx_.pop(written);
    counters_.bytesWritten += written;
    if (backEnd_ && tx_.size() < options_.txBuffer / 2) backEnd_->portReady();
    return true;
}

bool PortAgent::doRead(vcomm::ComPort& port) {
    if (!backEnd_) return false;
    std::array<uint8_t, 4096> buf;
    bool any = false;
    for (;;) {
        const size_t room = std::min(backEnd_->room(), buf.size());
        if (room == 0) return any;
        uint32_t n = 0;
        if (!port.ReadComm(std::span(buf).first(room), n)) {
            collectErrors(port);
            if (!port.ReadComm(std::span(buf).first(room), n)) return any;
        }
        if (n == 0) return any;
        counters_.bytesRead += n;
        backEnd_->deliver(std::span(buf).first(n));
        any = true;
    }
}

void PortAgent::collectErrors(vcomm::ComPort& port) {
    // A pending line error refuses reads and writes until it is read and cleared.
    int32_t errors = 0;
    port.ClearCommError(nullptr, errors);
    const uint32_t bits = uint32_t(errors) & ~CE_TXFULL;
    if (!bits) return;
    pendingErrors_ |= bits;
    counters_.errors |= bits;
    ++counters_.errorReports;
}

bool PortAgent::doEvents(vcomm::ComPort& port) {
    uint32_t events = 0;
    port.GetCommEventMask(0xFFFFFFFF, events);
    counters_.events |= events;
    if (!(events & kLineEvents) && !pendingErrors_) return false;
    if (events & (EV_CTS | EV_DSR | EV_RLSD | EV_RING)) {
        uint32_t ms = 0;
        if (port.GetModemStatus(ms)) state_.modem = uint8_t(ms & 0xF0);
    }
    if (events & EV_ERR) collectErrors(port);
    PortState reported = state_;
    reported.errors = pendingErrors_;
    pendingErrors_ = 0;
    if (backEnd_) backEnd_->lineEvent(reported, events);
    return false;
}

}  // namespace wqn::front
