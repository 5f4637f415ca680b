// The RFC 2217 parser alone, and one RFC 2217 session against a port that answers in any
// order. These two need no machine: their programs link only the front end's RFC 2217 code,
// which keeps libFuzzer's per-input cost small.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <deque>
#include <memory>
#include <vector>

#include "front/rfc2217.h"
#include "fuzz/bench.h"

namespace wqn::fuzz {

using namespace wqn::front;

int Rfc2217Decoder(const uint8_t* data, size_t size)
{
    // The same stream cut at two places must decode to the same events as in one piece.
    FuzzedDataProvider in(data, size);
    const size_t cut1 = in.ConsumeIntegralInRange<size_t>(0, size);
    const size_t cut2 = in.ConsumeIntegralInRange<size_t>(0, size);
    std::span<const uint8_t> all(data, size);
    rfc2217::Decoder whole, pieces;
    std::vector<rfc2217::Event> a, b;
    whole.feed(all, a);
    const size_t lo = std::min(cut1, cut2), hi = std::max(cut1, cut2);
    pieces.feed(all.subspan(0, lo), b);
    pieces.feed(all.subspan(lo, hi - lo), b);
    pieces.feed(all.subspan(hi), b);
    // Data events may be split at the cuts; compare with adjacent data merged.
    auto merged = [](const std::vector<rfc2217::Event>& v) {
        std::vector<rfc2217::Event> out;
        for (const auto& e : v) {
            if (e.kind == rfc2217::Event::Kind::Data && !out.empty() && out.back().kind == rfc2217::Event::Kind::Data)
                out.back().bytes.insert(out.back().bytes.end(), e.bytes.begin(), e.bytes.end());
            else if (e.kind != rfc2217::Event::Kind::Data || !e.bytes.empty())
                out.push_back(e);
        }
        return out;
    };
    auto ma = merged(a), mb = merged(b);
    if (ma.size() != mb.size()) Finding("the decoder's events depend on where its input was cut");
    for (size_t i = 0; i < ma.size(); ++i) {
        if (ma[i].kind != mb[i].kind || ma[i].verb != mb[i].verb || ma[i].option != mb[i].option || ma[i].bytes != mb[i].bytes)
            Finding("the decoder's events depend on where its input was cut");
        if (ma[i].kind == rfc2217::Event::Kind::Subnegotiation && ma[i].bytes.size() > rfc2217::Decoder::kMaxSubnegotiation)
            Finding("a subnegotiation grew past its limit");
    }
    return 0;
}

namespace {

// A port whose answers come back when the input says, in any order, with any state.
class ScriptedPort final : public PortLink {
public:
    size_t writable() const override { return room; }
    void write(std::span<const uint8_t> d) override
    {
        if (d.size() > room) Finding("the session wrote more than the port took");
        room -= d.size();
    }
    void submit(const PortRequest&, Done done) override { pending.push_back(std::move(done)); }
    size_t room = 4096;
    std::deque<Done> pending;
};

PortState AnyState(FuzzedDataProvider& in)
{
    PortState s;
    s.line.baud = in.ConsumeIntegral<uint32_t>();
    s.line.dataBits = in.ConsumeIntegral<uint8_t>();
    s.line.parity = static_cast<Parity>(in.ConsumeIntegralInRange<uint8_t>(0, 4));
    s.line.stopBits = static_cast<StopBits>(in.ConsumeIntegralInRange<uint8_t>(0, 2));
    s.line.outFlow = static_cast<Flow>(in.ConsumeIntegralInRange<uint8_t>(0, 4));
    s.line.inFlow = static_cast<Flow>(in.ConsumeIntegralInRange<uint8_t>(0, 4));
    s.dtr = in.ConsumeBool();
    s.rts = in.ConsumeBool();
    s.brk = in.ConsumeBool();
    s.modem = in.ConsumeIntegral<uint8_t>();
    s.errors = in.ConsumeIntegral<uint32_t>();
    s.accepted = in.ConsumeBool();
    return s;
}

}  // namespace

int Rfc2217Session(const uint8_t* data, size_t size)
{
    FuzzedDataProvider in(data, size);
    ScriptedPort port;
    auto server = std::make_unique<rfc2217::Server>(port);
    while (in.remaining_bytes() > 0) {
        switch (in.ConsumeIntegralInRange<int>(0, 7)) {
        case 0:
        case 1: {  // the client sends, as far as the session reads
            auto bytes = in.ConsumeBytes<uint8_t>(in.ConsumeIntegralInRange<size_t>(1, 64));
            if (server->takesInput()) server->fromClient(bytes);
            break;
        }
        case 2: {  // the port received bytes
            size_t n = std::min(server->room(), in.ConsumeIntegralInRange<size_t>(0, 2000));
            std::vector<uint8_t> bytes(n, in.ConsumeIntegral<uint8_t>());
            server->fromPort(bytes);
            break;
        }
        case 3:
            server->portEvent(AnyState(in), in.ConsumeIntegral<uint32_t>());
            break;
        case 4:  // one answer from the port, not necessarily the oldest
            if (!port.pending.empty()) {
                size_t i = in.ConsumeIntegralInRange<size_t>(0, port.pending.size() - 1);
                auto done = std::move(port.pending[i]);
                port.pending.erase(port.pending.begin() + static_cast<std::ptrdiff_t>(i));
                if (done) done(AnyState(in));
            }
            break;
        case 5:  // the port drained and takes more
            port.room = in.ConsumeIntegralInRange<size_t>(0, 8192);
            server->pump();
            break;
        case 6: {  // the client read some of the output
            auto& out = server->output();
            out.erase(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(
                                                    std::min(out.size(), in.ConsumeIntegralInRange<size_t>(0, 70000))));
            break;
        }
        default:  // the client goes away with answers still due
            if (in.ConsumeIntegralInRange<int>(0, 15) == 0) server.reset();
            break;
        }
        if (!server) break;
        if (server->output().size() > 2 * rfc2217::Server::kOutLimit) Finding("the session's output grew without bound");
        if (server->pendingToPort() > rfc2217::Server::kTxHigh + 64) Finding("client data piled up past its limit");
    }
    server.reset();
    // Answers that come after the session has gone find it gone.
    for (auto& done : port.pending)
        if (done) done(PortState{});
    return 0;
}

}  // namespace wqn::fuzz
