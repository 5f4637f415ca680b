// The diagnostic device-control interface: any control code with any input and output
// lengths and contents (the transfer header's pipe index among them), on a converter in any
// state: started with a loopback plug, with pipe faults armed, with its port open, or being
// pulled out. A raw read waits for its data like a read on a real device, so the converter
// is pulled out after a few seconds at the latest, which ends any such wait.
#include <fuzzer/FuzzedDataProvider.h>

#include "core/driver.h"
#include "device/cables.h"
#include "fuzz/bench.h"
#include "host/kernel/kernel.h"
#include "host/usb/bus.h"

namespace wqn::fuzz {

int Diagnostic(const uint8_t* data, size_t size)
{
    FuzzedDataProvider in(data, size);
    Bench bench;
    auto converter = std::make_shared<device::Converter>();
    device::plugLoopback(*converter);
    auto plugged = bench.plug(converter);
    if (!plugged.port || plugged.name.empty()) Finding("a standard converter got no COM port");
    const unsigned busPort = *plugged.port;
    auto& sched = bench.machine().scheduler();
    kernel::EventHandle pull = sched.after(in.ConsumeIntegralInRange<kernel::Nanos>(1, 5000) * kernel::kMs,
                                           [&] { bench.bus().unplug(busPort); });

    std::unique_ptr<vcomm::ComPort> port;
    if (in.ConsumeBool()) port = bench.call([&] { return bench.vcomm().OpenComm(plugged.name); });

    for (int steps = 0; in.remaining_bytes() > 0 && steps < 64; ++steps) {
        const int what = in.ConsumeIntegralInRange<int>(0, 9);
        if (what == 8) {
            if (bench.bus().plugged(busPort)) {
                usb::Fault f;
                f.kind = in.ConsumeBool() ? usb::FaultKind::Stall : usb::FaultKind::Error;
                f.endpoint = in.PickValueInArray({uint8_t(0), converter->statusEndpoint(), converter->dataInEndpoint(),
                                                  converter->dataOutEndpoint()});
                bench.bus().addFault(busPort, f);
            }
            continue;
        }
        if (what == 9) {
            bench.runFor(in.ConsumeIntegralInRange<kernel::Nanos>(0, 200) * kernel::kMs);
            continue;
        }
        ULONG code = in.PickValueInArray({IOCTL_NC_GET_INTERFACE_INFO, IOCTL_NC_GET_DEVICE_DESCRIPTOR,
                                          IOCTL_NC_GET_CONFIG_DESCRIPTOR, IOCTL_NC_BULK_WRITE, IOCTL_NC_BULK_READ});
        if (what == 7) code = in.ConsumeIntegral<uint32_t>();
        std::vector<uint8_t> input = in.ConsumeBytes<uint8_t>(in.ConsumeIntegralInRange<size_t>(0, 300));
        if (input.size() >= 4 && in.ConsumeBool()) {
            // A pipe index near the real ones, most of the time.
            uint32_t pipe = in.ConsumeIntegralInRange<uint32_t>(0, 4);
            std::memcpy(input.data(), &pipe, 4);
        }
        std::vector<uint8_t> output(in.ConsumeIntegralInRange<size_t>(0, in.ConsumeBool() ? 300 : 4200));
        bench.call([&] {
            PDEVICE_OBJECT device = bench.machine().kernel().findDevice("\\DosDevices\\COMPORT001");
            if (!device) return;
            ULONG_PTR information = 0;
            bench.machine().kernel().deviceIoControl(device, code, input, output, &information);
            if (information > std::max(input.size(), output.size()))
                Finding("a diagnostic request reported more bytes than its buffer holds");
        });
    }
    if (port) bench.call([&] { port->CloseComm(); });
    bench.bus().unplug(busPort);
    sched.cancel(pull);
    bench.runFor(100 * kernel::kMs);
    port.reset();
    bench.finish("diagnostic interface");
    return 0;
}

}  // namespace wqn::fuzz
