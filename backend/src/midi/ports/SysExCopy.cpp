/*
 * Routes each event one stream hears, keeping an open SysEx's destination and lost mark across
 * calls; copied() must follow each Copy to report it.
 */
#include "midi/ports/SysExCopy.h"

SysExCopy::Route SysExCopy::route(unsigned char first, unsigned char last, std::size_t size, std::uint64_t to) {
    // Cleared so a failed copy of a non-SysEx event never marks a SysEx lost.
    routedPart = false;
    if (size == 0) return Route::Leave;
    if (size > 1 || !MidiInputRule::realTime(first)) {
        // Any status but a real-time one ends a SysEx, whether its F7 came or not.
        if (sysexOpen && MidiInputRule::cutsSysEx(first)) sysexOpen = false;
        if (sysexOpen) {
            sysexOpen = last != 0xF7;
            // Zeroing sysexTo keeps every later part left, even if the destination returns.
            if (sysexTo != to || to == 0) {
                sysexTo = 0;
                return Route::Leave;
            }
            routedPart = true;
            if (lost) return Route::Skip;
        } else if (first == 0xF0 && last != 0xF7) {
            sysexOpen = true;
            sysexTo = to;
            lost = false;
            routedPart = to != 0;
        }
    }
    return to == 0 ? Route::Leave : Route::Copy;
}

void SysExCopy::copied(bool out) {
    if (!out && routedPart) lost = true;
}
