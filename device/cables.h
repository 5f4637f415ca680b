// The cables a converter's connector takes.
#pragma once

#include "device/converter.h"
#include "device/stream_end.h"

namespace wqn::device {

// A loopback plug: TX to RX, RTS to CTS, DTR to DSR and DCD of the same converter.
void plugLoopback(Converter& converter);
// A null-modem cable: TX to RX both ways, RTS to CTS, DTR to DSR and DCD.
void connectNullModem(Converter& a, Converter& b);
// A cable to a host byte stream; the stream's DTR and RTS reach the converter the same way.
void connectStream(Converter& converter, StreamEnd& stream);
// Pulls whatever cable is plugged into the converter; both ends see their inputs drop.
void unplugCable(Converter& converter);

} // namespace wqn::device
