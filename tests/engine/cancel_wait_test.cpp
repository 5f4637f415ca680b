// The cancel wait of the pipe slots against the real bus, which ends a cancelled transfer
// at the next frame boundary from its frame: the request comes back within the 500 ms wait
// (at that boundary, when a held cancel is answered late, or when the converter goes), or
// never, and in each case the slot and the request end as the wait's result says.
#include <gtest/gtest.h>

#include <vector>

#include "core/driver.h"
#include "engine/pipe_slot.h"
#include "engine/request.h"
#include "host/pnp/pnp_manager.h"
#include "host/usb/bus.h"
#include "records/device_extension.h"
#include "tests/support/core_fixture.h"
#include "tests/support/engine_fixture.h"
#include "vcomm/port_record.h"

namespace wqn::testing {
namespace {

using kernel::kMs;

template <class T>
T Val(T value)
{
    return value;
}

enum class Answer { AtTheFrame, Late, Unplugged, Never };

struct Case {
    const char* name;
    bool out;       // the bulk OUT slot (CancelOutIrp), else the bulk IN slot (CancelInIrp)
    Answer answer;
};

TEST(CancelWait, ThroughTheBus)
{
    const Case cases[] = {
        {"bulk IN, answered at the frame boundary", false, Answer::AtTheFrame},
        {"bulk IN, held cancel answered after 200 ms", false, Answer::Late},
        {"bulk IN, converter gone after 200 ms", false, Answer::Unplugged},
        {"bulk IN, never answered", false, Answer::Never},
        {"bulk OUT, answered at the frame boundary", true, Answer::AtTheFrame},
        {"bulk OUT, held cancel answered after 200 ms", true, Answer::Late},
        {"bulk OUT, converter gone after 200 ms", true, Answer::Unplugged},
        {"bulk OUT, never answered", true, Answer::Never},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EngineMachine rig;
        auto converter = rig.plugLoopback();
        ASSERT_NE(converter, nullptr);
        auto port = rig.openAt(*converter, 9600);
        ASSERT_NE(port, nullptr);
        const unsigned busPort = rig.busPort(*converter);
        const uint8_t ep = c.out ? converter->dataOutEndpoint() : converter->dataInEndpoint();
        if (c.answer != Answer::AtTheFrame)
            rig.bus().addFault(busPort, usb::Fault::ignoreCancel(ep).times(0));
        // Bytes round the loopback: the bulk IN request sent after them carries the fault;
        // at 9600 baud 2000 bytes keep bulk OUT requests waiting on the converter's FIFO.
        const std::vector<uint8_t> data(c.out ? 2000 : 1, '!');
        uint32_t written = 0;
        rig.call([&] { port->WriteComm(data, written); });
        rig.runFor(50 * kMs);

        DeviceExtension* ext = NC_GetExtension(rig.machine().pnp().nodeOf(rig.bus().pdo(busPort))->fdo);
        PipeSlot* slot = c.out ? &ext->OutSlot : &ext->InSlot;
        PIRP irp = slot->Irp;
        PURB urb = slot->Urb;
        ASSERT_TRUE(irp && NC_RequestWithLowerDriver(irp));
        OurPort* record = ext->AttachedPort;
        const usb::EndpointStats before = rig.bus().stats(busPort, ep);

        auto& sched = rig.machine().scheduler();
        if (c.answer == Answer::Late)
            sched.after(200 * kMs, [&] { rig.bus().releaseHeld(busPort); });
        if (c.answer == Answer::Unplugged)
            sched.after(200 * kMs, [&] { rig.bus().unplug(busPort); });
        const kernel::Nanos start = rig.now();
        kernel::Nanos took = 0;
        const BOOLEAN ok = rig.call([&] {
            const BOOLEAN r = c.out ? CancelOutIrp(record) : CancelInIrp(record);
            took = rig.now() - start;
            return r;
        });

        const usb::EndpointStats after = rig.bus().stats(busPort, ep);
        switch (c.answer) {
        case Answer::AtTheFrame:
            EXPECT_TRUE(ok);
            EXPECT_GT(took, 0u);  // the bus answers from its next frame, not inside IoCancelIrp
            EXPECT_LE(took, kMs);
            EXPECT_EQ(after.cancels, before.cancels + 1);
            break;
        case Answer::Late:
        case Answer::Unplugged:
            EXPECT_TRUE(ok);
            EXPECT_GE(took, 200 * kMs);
            EXPECT_LE(took, 201 * kMs);
            // Cancelled, or failed with the device gone.
            if (c.answer == Answer::Late) {
                EXPECT_EQ(after.cancels, before.cancels + 1);
            } else {
                EXPECT_EQ(after.errors, before.errors + 1);
            }
            break;
        case Answer::Never:
            EXPECT_FALSE(ok);
            EXPECT_GE(took, 500 * kMs);
            EXPECT_LE(took, 501 * kMs);
            EXPECT_EQ(after.cancels, before.cancels);
            if (c.out) {
                // The slot forgot the request and has a URB of its own; the request keeps its.
                EXPECT_NE(Val(ext->OutSlot.Irp), irp);
                EXPECT_NE(Val(ext->OutSlot.Urb), urb);
                EXPECT_TRUE(rig.machine().kernel().isPoolBlock(urb));
            } else {
                EXPECT_EQ(Val(ext->InSlot.Irp), irp);  // kept: its completion releases it
            }
            // The late answer releases the request (and the URB it carries).
            rig.bus().clearFaults(busPort);
            rig.bus().releaseHeld(busPort);
            rig.runFor(5 * kMs);
            EXPECT_EQ(rig.bus().stats(busPort, ep).cancels, before.cancels + 1);
            if (c.out) {
                EXPECT_FALSE(rig.machine().kernel().isPoolBlock(urb));
            }
            break;
        }
        if (c.answer != Answer::Unplugged) {
            // Closed and opened again, the port moves bytes round the loopback.
            rig.bus().clearFaults(busPort);
            rig.bus().releaseHeld(busPort);
            EXPECT_TRUE(rig.call([&] { return port->CloseComm(); }));
            port = rig.openAt(*converter, 9600);
            ASSERT_NE(port, nullptr);
            rig.runFor(2500 * kMs);  // what the converter still holds of the 2000 bytes
            rig.call([&] { port->PurgeComm(1); });
            const uint8_t ping[] = {'p', 'i', 'n', 'g'};
            rig.call([&] { port->WriteComm(ping, written); });
            rig.runFor(20 * kMs);
            std::vector<uint8_t> got(8);
            uint32_t n = 0;
            rig.call([&] { port->ReadComm(got, n); });
            EXPECT_EQ(std::vector<uint8_t>(got.begin(), got.begin() + n), std::vector<uint8_t>(ping, ping + 4));
        }
        EXPECT_TRUE(rig.call([&] { return port->CloseComm(); }) || c.answer == Answer::Unplugged);
        port.reset();
        rig.unload();
        EXPECT_TRUE(rig.machine().verifier().stops().empty()) << CoreMachine::describe(rig.machine().verifier().stops());
        EXPECT_EQ(rig.bus().pendingIrps(), 0u);
    }
}

}  // namespace
}  // namespace wqn::testing
