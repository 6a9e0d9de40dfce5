#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// Where a message ends on input: cuts what one input delivers, in any pieces, into
// whole messages. Every reader of an input goes through it.
//
// - A SysEx ends at its F7, or at any other status byte but a real-time one: it was cut,
//   is dropped and counted, and what that byte begins is read as itself.
// - Real-time bytes (F8 to FF) are messages of their own, handed on where they stand,
//   also inside a SysEx or another message; they change nothing else.
// - Data bytes after a channel message repeat its status (running status); a SysEx or a
//   system common message ends it. Data bytes with no status to belong to are dropped,
//   as is a message cut short by a status byte.
// - A message may span deliveries: what is open goes on with the next one.
// - A SysEx longer than the limit is dropped up to its end, and counted.
// Plain state, no locks: the owner serialises read().
class MidiInputRule {
public:
    // A byte heard inside a SysEx that is a message of its own and leaves the SysEx open.
    static constexpr bool realTime(unsigned char byte) { return byte >= 0xF8; }
    // A byte heard inside a SysEx that cuts it short: any status but its end and real-time ones.
    static constexpr bool cutsSysEx(unsigned char byte) { return byte >= 0x80 && byte != 0xF7 && !realTime(byte); }

public:
    using Bytes = std::vector<unsigned char>;

    explicit MidiInputRule(std::size_t sysExLimit) : limit(sysExLimit) {}

    // Hands `deliver` each message the bytes complete, in order.
    template <class Deliver>
    void read(const unsigned char* bytes, std::size_t size, Deliver&& deliver) {
        for (std::size_t i = 0; i < size; ++i) {
            const unsigned char byte = bytes[i];
            if (realTime(byte)) {
                const Bytes alone{byte};
                deliver(alone);
            } else if (take(byte)) {
                deliver(message);
                message.clear();
            }
        }
    }
    void read(const Bytes& bytes, auto&& deliver) { read(bytes.data(), bytes.size(), deliver); }

    // SysEx messages cut by a status byte before their F7, so far.
    std::uint64_t cutSysEx() const { return cut; }
    // SysEx messages dropped for their length, so far.
    std::uint64_t tooLong() const { return dropped; }

private:
    // Takes one byte that is not real-time; true when `message` is now whole.
    bool take(unsigned char byte);

    std::size_t limit;
    Bytes message;         // the message begun and not yet whole
    std::size_t wanted = 0;  // its whole length; 0 for a SysEx
    bool sysEx = false;      // it is a SysEx (also while its bytes are being dropped)
    bool overLimit = false;  // the SysEx open is longer than the limit
    unsigned char runningStatus = 0;
    std::uint64_t cut = 0;
    std::uint64_t dropped = 0;
};
