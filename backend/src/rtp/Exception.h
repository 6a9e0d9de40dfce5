#pragma once

#include <cstdint>

namespace rtpmidi {

// Failure kinds reported through the session's exception callback.
enum Exception : uint8_t {
    BufferFullException = 0,
    ParseException = 1,
    UnexpectedParseException = 2,
    TooManyParticipantsException = 3,
    NotAcceptingAnyone = 4,
    UnexpectedInviteException = 5,
    ParticipantNotFoundException = 6,
    ListenerTimeOutException = 7,
    MaxAttemptsException = 8,
    NoResponseFromConnectionRequestException = 9,
    SendPacketsDropped = 10,
    ReceivedPacketsDropped = 11,
    UdpBeginPacketFailed = 12,
};

// The kind's name; "Unknown" above 12.
const char* exceptionName(uint8_t kind);

// Writes "[rtpmidi] ssrc=0x%08X exception=%s" to standard error.
void defaultExceptionHandler(uint32_t ssrc, Exception kind);

}  // namespace rtpmidi
