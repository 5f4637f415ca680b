// A hostile converter: the real converter model behind a shim that lets the input choose,
// transaction by transaction, to pass the model's answer on or to lie: descriptors with
// any lengths, counts, types, totals, endpoint sizes and directions; control replies that
// are short, long, stalled, NAKed for a while or never answered; bulk IN packets of any size
// and content; interrupt reports of any length; OUT packets NAKed or stalled; and a
// disconnect at any moment. When the input runs out the shim passes everything on.
//
// The driver must not touch memory it does not own, hang, leak or trip the verifier; the
// port either works or its calls fail.
#include <fuzzer/FuzzedDataProvider.h>

#include "device/cables.h"
#include "fuzz/bench.h"
#include "fuzz/hostile.h"
#include "host/usb/bus.h"

namespace wqn::fuzz {

namespace {

device::DescriptorSet Descriptors(FuzzedDataProvider& in)
{
    auto set = device::DescriptorSet::standard();
    if (!in.ConsumeBool()) return set;
    auto& itf = set.interfaces.at(0);
    // Endpoints: a number of them, each with any address, type, size and interval.
    const size_t n = in.ConsumeIntegralInRange<size_t>(0, 6);
    itf.endpoints.clear();
    for (size_t i = 0; i < n; ++i) {
        device::EndpointDescriptor ep{};
        ep.bEndpointAddress = in.ConsumeIntegral<uint8_t>();
        ep.bmAttributes = in.ConsumeIntegral<uint8_t>();
        ep.wMaxPacketSize = in.ConsumeIntegral<uint16_t>();
        ep.bInterval = in.ConsumeIntegral<uint8_t>();
        itf.endpoints.push_back(ep);
    }
    if (in.ConsumeBool()) set.totalLengthClaim = in.ConsumeIntegral<uint16_t>();
    if (in.ConsumeBool()) set.numInterfacesClaim = in.ConsumeIntegral<uint8_t>();
    if (in.ConsumeBool()) set.configurationLimit = in.ConsumeIntegralInRange<size_t>(0, 80);
    if (in.ConsumeBool()) itf.extra = in.ConsumeBytes<uint8_t>(in.ConsumeIntegralInRange<size_t>(0, 40));
    if (in.ConsumeBool()) set.interfaces.push_back(set.interfaces[0]);
    return set;
}

}  // namespace

int HostileConverter(const uint8_t* data, size_t size)
{
    FuzzedDataProvider in(data, size);
    Bench bench;
    device::ConverterOptions options;
    options.descriptors = Descriptors(in);
    auto model = std::make_shared<device::Converter>(options);
    device::plugLoopback(*model);
    auto shim = std::make_shared<HostileShim>(model, in);

    // A disconnect at a moment the input chooses (0: none), and in any case once the
    // input's steps are done: a device that never answers is pulled out in the end.
    auto& sched = bench.machine().scheduler();
    const auto pullAt = in.ConsumeIntegralInRange<kernel::Nanos>(0, 3000) * kernel::kMs;
    auto pull = [&bench] {
        for (unsigned p : bench.bus().ports()) bench.bus().unplug(p);
    };
    kernel::EventHandle timer;
    if (pullAt) timer = sched.after(pullAt, pull);
    kernel::EventHandle last = sched.after(10 * kernel::kSec, pull);

    auto plugged = bench.plug(shim);
    if (!plugged.name.empty()) {
        int32_t error = 0;
        auto port = bench.call([&] { return bench.vcomm().OpenComm(plugged.name, &error); });
        if (port) {
            bench.call([&] {
                port->SetupComm(in.ConsumeIntegralInRange<uint32_t>(0, 8192), 0);
                _DCB dcb = Dcb(in.PickValueInArray({300u, 9600u, 115200u, 230400u}));
                port->SetCommState(dcb);
                _COMMTIMEOUTS t{};
                t.ReadTotalTimeoutConstant = 200;
                t.WriteTotalTimeoutConstant = 200;
                port->SetCommTimeouts(t);
                port->SetCommEventMask(0x1FF);
            });
            std::vector<uint8_t> buf(4096);
            while (in.remaining_bytes() > 0 && bench.now() < 8 * kernel::kSec) {
                bench.call([&] {
                    uint32_t n = 0, ms = 0, ev = 0;
                    auto bytes = in.ConsumeBytes<uint8_t>(in.ConsumeIntegralInRange<size_t>(0, 300));
                    port->WriteComm(bytes, n);
                    port->ReadComm(buf, n);
                    port->GetModemStatus(ms);
                    port->GetCommEventMask(0xFFFFFFFF, ev);
                    _COMSTAT st{};
                    int32_t err = 0;
                    port->ClearCommError(&st, err);
                });
                bench.runFor(in.ConsumeIntegralInRange<kernel::Nanos>(0, 50) * kernel::kMs);
            }
            bench.call([&] { port->CloseComm(); });
            pull();
            bench.runFor(100 * kernel::kMs);
            port.reset();
        }
    }
    pull();
    sched.cancel(timer);
    sched.cancel(last);
    bench.runFor(100 * kernel::kMs);
    bench.finish("hostile converter");
    return 0;
}

}  // namespace wqn::fuzz
