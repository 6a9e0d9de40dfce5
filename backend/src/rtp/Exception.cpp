/*
 * Maps exception kinds to their names and prints them to standard error in the default handler.
 */
#include "rtp/Exception.h"

#include <cstdio>

namespace rtpmidi {

const char* exceptionName(uint8_t kind) {
    // Entries are indexed by the enum value, so their order must follow the enum from 0 to 12.
    static const char* const names[] = {
        "BufferFullException",
        "ParseException",
        "UnexpectedParseException",
        "TooManyParticipantsException",
        "NotAcceptingAnyone",
        "UnexpectedInviteException",
        "ParticipantNotFoundException",
        "ListenerTimeOutException",
        "MaxAttemptsException",
        "NoResponseFromConnectionRequestException",
        "SendPacketsDropped",
        "ReceivedPacketsDropped",
        "UdpBeginPacketFailed",
    };
    // Any kind past the end of the table, such as 13, gives "Unknown".
    return kind < sizeof(names) / sizeof(names[0]) ? names[kind] : "Unknown";
}

void defaultExceptionHandler(uint32_t ssrc, Exception kind) {
    std::fprintf(stderr, "[rtpmidi] ssrc=0x%08X exception=%s\n", static_cast<unsigned>(ssrc), exceptionName(kind));
}

}  // namespace rtpmidi
