/*
 * Compiles the session template once for UdpSocket, RtpMidiSettings and Platform.
 */
#include "rtp/AppleMIDISession.h"

namespace rtpmidi {

template class AppleMIDISession<UdpSocket, RtpMidiSettings, Platform>;

}  // namespace rtpmidi
