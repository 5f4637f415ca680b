// The cables a converter's connector takes; the wiring of the control lines is done by the
// receiving connector (RTS to CTS, DTR to DSR and DCD), the same for every cable here.
#include "device/cables.h"

namespace wqn::device {

void plugLoopback(Converter& converter) { converter.plug(converter); }

void connectNullModem(Converter& a, Converter& b) { a.plug(b); }

void connectStream(Converter& converter, StreamEnd& stream) { converter.plug(stream); }

void unplugCable(Converter& converter) { converter.unplug(); }

} // namespace wqn::device
