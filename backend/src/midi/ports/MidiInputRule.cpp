#include "midi/ports/MidiInputRule.h"

namespace {

// The whole length of a message with this status; 0 for a SysEx, which ends at F7.
std::size_t lengthOf(unsigned char status) {
    if (status < 0xF0) return (status & 0xF0) == 0xC0 || (status & 0xF0) == 0xD0 ? 2 : 3;
    switch (status) {
        case 0xF0: return 0;
        case 0xF1:
        case 0xF3: return 2;
        case 0xF2: return 3;
        default: return 1;  // F4 to F6; a lone F7 is dropped before it gets here
    }
}

}  // namespace

bool MidiInputRule::take(unsigned char byte) {
    if (sysEx) {
        if (byte < 0x80) {
            if (message.size() < limit) message.push_back(byte);
            else overLimit = true;
            return false;
        }
        const bool ended = !cutsSysEx(byte);
        if (ended && message.size() >= limit) overLimit = true;
        if (overLimit) ++dropped;
        else if (!ended) ++cut;
        else message.push_back(byte);
        sysEx = false;
        if (ended && !overLimit) return true;
        overLimit = false;
        message.clear();
        if (ended) return false;
        // Cut: the byte begins a message of its own, below.
    }
    if (byte >= 0x80) {
        message.clear();
        if (byte == 0xF7) return false;  // an end with no SysEx open
        runningStatus = byte < 0xF0 ? byte : 0;
        message.push_back(byte);
        wanted = lengthOf(byte);
        sysEx = wanted == 0;
        return message.size() == wanted;
    }
    if (message.empty()) {
        if (runningStatus == 0) return false;
        message.push_back(runningStatus);
        wanted = lengthOf(runningStatus);
    }
    message.push_back(byte);
    return message.size() == wanted;
}
