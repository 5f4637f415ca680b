// A PortLink for back-end tests: records requests and applies them to its state.
#pragma once

#include <deque>
#include <vector>

#include "front/port_link.h"

namespace wqn::front {

// A port that records requests and applies them to its state; completions are held until
// flush() so tests can see that answers wait for the port.
class FakePort : public PortLink {
public:
    size_t writable() const override { return capacity - written.size(); }
    void write(std::span<const uint8_t> d) override { written.insert(written.end(), d.begin(), d.end()); }
    void submit(const PortRequest& r, Done done) override {
        requests.push_back(r);
        pending.push_back({r, std::move(done)});
    }
    void flush() {
        while (!pending.empty()) {
            auto [r, done] = std::move(pending.front());
            pending.pop_front();
            apply(r);
            if (done) done(state);
        }
    }
    void apply(const PortRequest& r) {
        state.accepted = true;
        switch (r.kind) {
        case RequestKind::SetBaud:
            if (r.value > 115200) state.accepted = false;  // as the driver refuses
            else state.line.baud = r.value;
            break;
        case RequestKind::SetDataBits: state.line.dataBits = uint8_t(r.value); break;
        case RequestKind::SetParity: state.line.parity = Parity(r.value); break;
        case RequestKind::SetStopBits: state.line.stopBits = StopBits(r.value); break;
        case RequestKind::SetOutFlow: state.line.outFlow = Flow(r.value); break;
        case RequestKind::SetInFlow: state.line.inFlow = Flow(r.value); break;
        case RequestKind::SetDtr: state.dtr = r.value; break;
        case RequestKind::SetRts: state.rts = r.value; break;
        case RequestKind::SetBreak: state.brk = r.value; break;
        default: break;
        }
    }
    size_t capacity = 1 << 20;
    std::vector<uint8_t> written;
    PortState state;
    std::vector<PortRequest> requests;
    std::deque<std::pair<PortRequest, Done>> pending;
};

}  // namespace wqn::front
