// A hostile program: any sequence of VCOMM port calls (open, set-up with odd queues, any
// DCB, escapes, writes, reads with any time-outs, purges, event masks, callbacks, close) on
// a converter with a loopback plug, interleaved with unplug, replug, bus faults and time
// passing. Every call must return; nothing may leak or trip the verifier.
#include <fuzzer/FuzzedDataProvider.h>

#include <array>
#include <cstdio>
#include <cstdlib>

#include "device/cables.h"
#include "fuzz/bench.h"
#include "host/usb/bus.h"

namespace wqn::fuzz {

namespace {

// Each input byte is spent on choices. HostileProgram plugs one converter into a fresh Bench, then
// Program::step() draws an operation number and its arguments from the shared provider until the
// bytes or the step count run out. Port calls go through bench.call, while plugging, faults and
// passing time act on the bench or its bus. Program keeps the open port, the last port name and
// the buffers lent to the driver, so later steps meet whatever earlier ones left. Draws are
// sequential: adding, removing or reordering one changes what every kept input means from there
// on.
_DCB AnyDcb(FuzzedDataProvider& in)
{
    _DCB d = Dcb(in.PickValueInArray({110u, 300u, 1200u, 9600u, 19200u, 57600u, 115200u, 230400u, 0u, 1u, 12u}));
    if (in.ConsumeBool()) d.BaudRate = in.ConsumeIntegral<uint32_t>();
    // This replaces the whole flag word, so flags that Dcb set are lost as well.
    if (in.ConsumeBool()) d.BitMask = in.ConsumeIntegral<uint32_t>();
    if (in.ConsumeBool()) {
        d.XonLim = in.ConsumeIntegral<uint32_t>();
        d.XoffLim = in.ConsumeIntegral<uint32_t>();
    }
    // Drawn without a ConsumeBool in front, and the ranges run past the usual settings: 3, 4 and 9
    // data bits, parity 5 and stop-bit code 3 lie outside the Win32 values.
    d.ByteSize = in.ConsumeIntegralInRange<uint8_t>(3, 9);
    d.Parity = in.ConsumeIntegralInRange<uint8_t>(0, 5);
    d.StopBits = in.ConsumeIntegralInRange<uint8_t>(0, 3);
    if (in.ConsumeBool()) {
        d.XonChar = in.ConsumeIntegral<char>();
        d.XoffChar = in.ConsumeIntegral<char>();
        d.ErrorChar = in.ConsumeIntegral<char>();
        d.EofChar = in.ConsumeIntegral<char>();
        d.EvtChar1 = in.ConsumeIntegral<char>();
        d.EvtChar2 = in.ConsumeIntegral<char>();
    }
    if (in.ConsumeBool()) {
        d.RlsTimeout = in.ConsumeIntegralInRange<uint32_t>(0, 3000);
        d.CtsTimeout = in.ConsumeIntegralInRange<uint32_t>(0, 3000);
        d.DsrTimeout = in.ConsumeIntegralInRange<uint32_t>(0, 3000);
        d.TxDelay = in.ConsumeIntegralInRange<uint32_t>(0, 3000);
    }
    return d;
}

// Time-outs up to a few seconds: long enough for every path, short enough for many runs.
uint32_t AnyTimeout(FuzzedDataProvider& in)
{
    // Draws 2 and 3 both land in the default, so a bounded value has twice the share of 0 or of
    // 0xFFFFFFFF.
    switch (in.ConsumeIntegralInRange<int>(0, 3)) {
    case 0: return 0;
    case 1: return 0xFFFFFFFF;
    default: return in.ConsumeIntegralInRange<uint32_t>(0, 1500);
    }
}

// Members die in reverse order, so queues would go before port. HostileProgram therefore resets
// port itself before a Program ends. The driver is given addresses of members and notifier()
// captures this, so a Program must stay where it was built.
struct Program {
    FuzzedDataProvider& in;
    Bench bench;
    // One model object serves every replug, so its state carries over from one plug to the next.
    std::shared_ptr<device::Converter> converter = std::make_shared<device::Converter>();
    unsigned busPort = 0;
    // Kept through an unplug, so an open can be tried by name while the converter is out.
    std::string name;
    std::unique_ptr<vcomm::ComPort> port;
    // Client queues and words handed to the driver stay alive until the end of the input.
    std::vector<std::unique_ptr<std::vector<uint8_t>>> queues;
    uint32_t eventWord = 0;
    uint32_t updateWord = 0;
    uint8_t shadow = 0;
    uint64_t notifications = 0;

    explicit Program(FuzzedDataProvider& input) : in(input) {}

    // True means only that the bus gave a port. The name may still be missing, in which case the
    // previous one stays, so a caller that needs a COM port must test name too.
    bool plug()
    {
        auto p = bench.plug(converter);
        if (!p.port) return false;
        busPort = *p.port;
        if (!p.name.empty()) name = p.name;
        return true;
    }

    // Buffers are only added, never freed or resized, so a pointer stays good even after a later
    // set-up replaces it. The cost is bounded: 200 steps with two queues of at most 70000 bytes
    // come to 28,000,000 bytes.
    uint8_t* clientQueue(uint32_t length)
    {
        queues.push_back(std::make_unique<std::vector<uint8_t>>(length));
        return queues.back()->data();
    }

    // A callback that only counts: callbacks must not block.
    vcomm::NotifyFn notifier()
    {
        return [this](uint32_t, uint32_t) { ++notifications; };
    }

    // WQN_FUZZ_TRACE=1 prints each call, for reading a kept input.
    const bool trace = std::getenv("WQN_FUZZ_TRACE") != nullptr;
    // Only the presence of the variable counts, so WQN_FUZZ_TRACE=0 prints too. Arguments are
    // evaluated even when nothing is printed.
    void say(const char* what, uint64_t a = 0, uint64_t b = 0)
    {
        if (trace) std::fprintf(stderr, "%10llu ms  %s %llu %llu\n", (unsigned long long)(bench.now() / kernel::kMs), what,
                                (unsigned long long)a, (unsigned long long)b);
    }

    // An operation whose precondition fails draws no arguments and does nothing, so the bytes a
    // step uses depend on the state so far.
    void step()
    {
        const int op = in.ConsumeIntegralInRange<int>(0, 23);
        say("step", static_cast<uint64_t>(op));
        switch (op) {
        case 0:
            if (!port && !name.empty()) bench.call([&] { port = bench.vcomm().OpenComm(name); });
            break;
        case 1:
            if (port) bench.call([&] {
                // A close that reports failure keeps the object, so later steps go on using it and
                // the end of the input tries again.
                if (port->CloseComm()) port.reset();
            });
            break;
        case 2: {
            if (!port) break;
            uint32_t rx = in.PickValueInArray({0u, 1u, 2u, 16u, 64u, 4096u, 65536u, 1u << 20, 0x7FFFFFFFu, 0xFFFFFFFFu});
            uint32_t tx = in.PickValueInArray({0u, 1u, 2u, 16u, 64u, 4096u, 65536u, 1u << 20, 0x7FFFFFFFu, 0xFFFFFFFFu});
            if (in.ConsumeBool()) rx = in.ConsumeIntegralInRange<uint32_t>(0, 70000);
            uint8_t* rxq = nullptr;
            uint8_t* txq = nullptr;
            // The coin is drawn before the size is tested, so the draws do not depend on the size.
            // The 70000 limit keeps huge lengths from being allocated here: 65536 may get a client
            // buffer, but 1 << 20 and 0xFFFFFFFF go to the driver with a null queue.
            if (in.ConsumeBool() && rx && rx <= 70000) rxq = clientQueue(rx);
            if (in.ConsumeBool() && tx && tx <= 70000) txq = clientQueue(tx);
            say(rxq ? "setup, client rx queue" : "setup, rx", rx);
            say(txq ? "      client tx queue" : "      tx", tx);
            // The set-up call sits in say's argument and so runs whether or not tracing is on.
            bench.call([&] { say(port->SetupComm(rxq, rx, txq, tx) ? "      ok" : "      refused"); });
            break;
        }
        case 3:
            if (port) {
                _DCB d = AnyDcb(in);
                uint32_t mask = in.ConsumeBool() ? 0xFFFFFFFF : in.ConsumeIntegral<uint32_t>();
                bench.call([&] { port->SetCommState(d, mask); });
            }
            break;
        case 4:
            if (port) {
                uint32_t f = in.ConsumeIntegralInRange<uint32_t>(0, 25);
                // Draws 0 to 24 are used as they are; 25 stands for PEEKCHAR or any 32-bit code.
                if (f == 25) f = in.ConsumeBool() ? PEEKCHAR : in.ConsumeIntegral<uint32_t>();
                uint32_t arg = in.ConsumeIntegral<uint32_t>();
                uint8_t outByte = 0;
                // SETUPDATETIMEADDR takes an address the driver may keep, so it gets a member, not
                // a local. For other codes the pointer itself carries a byte: arg 0x1234 is passed
                // as the value 0x34. A further code that takes an address would need its own case.
                void* inData = f == SETUPDATETIMEADDR ? static_cast<void*>(&updateWord) : reinterpret_cast<void*>(uintptr_t(arg & 0xFF));
                bench.call([&] { port->EscapeCommFunction(f, inData, &outByte); });
            }
            break;
        case 5:
            if (port) {
                // ConsumeBytes gives fewer bytes than asked when the input is nearly spent, so the
                // write can be shorter than the drawn length, or empty.
                auto bytes = in.ConsumeBytes<uint8_t>(in.ConsumeIntegralInRange<size_t>(0, 5000));
                bench.call([&] {
                    uint32_t n = 0;
                    port->WriteComm(bytes, n);
                });
            }
            break;
        case 6:
            if (port) {
                std::vector<uint8_t> buf(in.ConsumeIntegralInRange<size_t>(0, 5000));
                bench.call([&] {
                    uint32_t n = 0;
                    port->ReadComm(buf, n);
                });
            }
            break;
        case 7:
            if (port) {
                // A braced list evaluates left to right, so the draws follow the member order; as
                // plain function arguments their order would be unspecified.
                _COMMTIMEOUTS t{AnyTimeout(in), in.ConsumeIntegralInRange<uint32_t>(0, 20), AnyTimeout(in),
                                in.ConsumeIntegralInRange<uint32_t>(0, 20), AnyTimeout(in)};
                // As a total constant, 0xFFFFFFFF milliseconds would be a wait of about 49 days,
                // so it becomes 1500. The interval time-out keeps the value, which has a special
                // meaning there in Win32.
                if (t.ReadTotalTimeoutConstant == 0xFFFFFFFF) t.ReadTotalTimeoutConstant = 1500;
                if (t.WriteTotalTimeoutConstant == 0xFFFFFFFF) t.WriteTotalTimeoutConstant = 1500;
                bench.call([&] { port->SetCommTimeouts(t); });
            }
            break;
        case 8:
            if (port) {
                uint32_t q = in.ConsumeIntegralInRange<uint32_t>(0, 2);
                // 0 and 1 pass as drawn; 2 is swapped for any 32-bit value.
                if (q == 2) q = in.ConsumeIntegral<uint32_t>();
                bench.call([&] { port->PurgeComm(q); });
            }
            break;
        case 9:
            if (port) {
                uint32_t mask = in.ConsumeIntegral<uint32_t>();
                bool word = in.ConsumeBool();
                bench.call([&] { port->SetCommEventMask(mask, word ? &eventWord : nullptr); });
            }
            break;
        case 10:
            if (port) {
                uint32_t clear = in.ConsumeIntegral<uint32_t>();
                bench.call([&] {
                    uint32_t ev = 0;
                    port->GetCommEventMask(clear, ev);
                });
            }
            break;
        case 11:
            if (port) {
                bool on = in.ConsumeBool();
                bench.call([&] { port->EnableCommNotification(on ? notifier() : vcomm::NotifyFn{}); });
            }
            break;
        case 12:
            if (port) {
                uint32_t trigger = in.PickValueInArray({0u, 1u, 2u, 64u, 4095u, 4096u, 0xFFFFFFFFu, 0x7FFFFFFFu});
                bool on = in.ConsumeBool();
                // The trigger and the on/off choice are drawn before the direction, so both
                // directions use the input alike.
                if (in.ConsumeBool())
                    bench.call([&] { port->SetReadCallBack(trigger, on ? notifier() : vcomm::NotifyFn{}); });
                else
                    bench.call([&] { port->SetWriteCallBack(trigger, on ? notifier() : vcomm::NotifyFn{}); });
            }
            break;
        case 13:
            if (port) {
                uint8_t ch = in.ConsumeIntegral<uint8_t>();
                bench.call([&] { port->TransmitCommChar(ch); });
            }
            break;
        case 14:
            if (port) bench.call([&] {
                uint32_t ms;
                _DCB d{};
                _COMSTAT st{};
                _COMMPROP prop{};
                int32_t e;
                port->GetModemStatus(ms);
                port->GetCommState(d);
                port->GetCommQueueStatus(st);
                port->GetCommProperties(prop);
                port->GetLastError(e);
                port->ClearCommError(&st, e);
            });
            break;
        case 15:
            if (port) {
                COMMCONFIG c{};
                uint32_t size = in.ConsumeIntegralInRange<uint32_t>(0, sizeof c);
                bool set = in.ConsumeBool();
                auto bytes = in.ConsumeBytes<uint8_t>(sizeof c);
                // Near the end of the input fewer than sizeof c bytes arrive; the rest of c stays
                // zero. The size passed on may be smaller than the structure but never larger.
                std::copy(bytes.begin(), bytes.end(), reinterpret_cast<uint8_t*>(&c));
                bench.call([&] {
                    if (set) port->SetCommConfig(c, size);
                    else port->GetCommConfig(&c, size);
                });
            }
            break;
        case 16:
            if (port) {
                bool on = in.ConsumeBool();
                bench.call([&] { port->SetModemStatusShadow(on ? &shadow : nullptr); });
            }
            break;
        case 17:
            if (bench.bus().plugged(busPort)) {
                // An open port is left in place, so later steps call into a port whose converter
                // is gone. The drawn 0 to 100 ms decides how far the removal gets before the next
                // step.
                bench.bus().unplug(busPort);
                bench.runFor(in.ConsumeIntegralInRange<kernel::Nanos>(0, 100) * kernel::kMs);
            }
            break;
        case 18:
            // A new bus port replaces busPort, but a port object still held belongs to the earlier
            // plug until a close succeeds.
            if (!bench.bus().plugged(busPort)) plug();
            break;
        case 19:
            if (bench.bus().plugged(busPort)) {
                usb::Fault f;
                f.kind = static_cast<usb::FaultKind>(in.ConsumeIntegralInRange<int>(0, 3));
                f.endpoint = in.PickValueInArray({uint8_t(0), converter->statusEndpoint(), converter->dataInEndpoint(),
                                                  converter->dataOutEndpoint()});
                if (in.ConsumeBool()) f.request = in.ConsumeIntegral<uint8_t>();
                // All five have the top bit set and so are negative as int32_t, which USBD status
                // codes use for errors.
                f.usbdStatus = in.PickValueInArray({int32_t(0xC0000005u), int32_t(0xC0000004u), int32_t(0xC0000030u),
                                                    int32_t(0xC0003000u), int32_t(0xC000000Du)});
                f.skip = in.ConsumeIntegralInRange<unsigned>(0, 20);
                f.count = in.ConsumeIntegralInRange<unsigned>(0, 3);
                bench.bus().addFault(busPort, f);
            }
            break;
        case 20:
            if (bench.bus().plugged(busPort)) {
                bench.bus().clearFaults(busPort);
                bench.bus().releaseHeld(busPort);
            }
            break;
        case 21:
            bench.runFor(in.ConsumeIntegralInRange<kernel::Nanos>(0, 3000) * kernel::kMs);
            break;
        case 22:
            // An unpowered converter is skipped before any bytes are drawn for the report.
            if (converter->powered()) converter->injectStatusReport(in.ConsumeBytes<uint8_t>(in.ConsumeIntegralInRange<size_t>(0, 3)));
            break;
        default:
            bench.runFor(in.ConsumeIntegralInRange<kernel::Nanos>(0, 20) * kernel::kMs);
            break;
        }
    }
};

}  // namespace

// The provider is declared before the Program that refers to it, so it outlives it.
int HostileProgram(const uint8_t* data, size_t size)
{
    FuzzedDataProvider in(data, size);
    Program p(in);
    device::plugLoopback(*p.converter);
    // No fault can be armed yet, so a missing port or name here cannot be the input's doing.
    if (!p.plug() || p.name.empty()) Finding("a standard converter got no COM port");
    // A step draws at least its operation number, so the loop ends by itself; the cap of 200
    // bounds long inputs.
    for (int steps = 0; in.remaining_bytes() > 0 && steps < 200; ++steps) p.step();
    // The end: the program lets go of the port, the converter comes out.
    if (p.port) p.bench.call([&] { p.port->CloseComm(); });
    if (p.bench.bus().plugged(p.busPort)) {
        // Faults and held transfers left by earlier steps are dropped before the pull, so the
        // teardown does not run under them.
        p.bench.bus().clearFaults(p.busPort);
        p.bench.bus().releaseHeld(p.busPort);
        p.bench.bus().unplug(p.busPort);
    }
    p.bench.runFor(100 * kernel::kMs);
    // The object outlives the pull by 100 ms, so the removal runs with it still present. It must
    // go before finish() does the closing checks and before the client queues are destroyed.
    p.port.reset();
    p.bench.finish("hostile program");
    return 0;
}

}  // namespace wqn::fuzz
