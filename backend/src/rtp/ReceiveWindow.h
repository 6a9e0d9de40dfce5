#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace rtpmidi {

// Which of one peer's data packets to deliver, by sequence number and content.
// Remembers the last kSpan numbers: a packet that comes after a later one is
// delivered when its number was missing; one whose number and content were
// already delivered is a repeat; a known number with other content means the
// peer reuses numbers, and its packet is delivered. A number further back than
// the window is delivered too: a datagram held that long is rarer than a peer
// that began its numbers again. Fixed size: nothing grows with what a peer sends.
class ReceiveWindow {
public:
    static constexpr size_t kSpan = 64;

    enum class Verdict : uint8_t {
        InOrder,   // the number after the highest so far
        AfterGap,  // further on: the numbers between are missing
        Late,      // a number that was missing, or one the window no longer knows
        Reused,    // a delivered number with other content
        Repeat,    // a delivered number with the same content: drop it
    };

    struct Counts {
        uint64_t lost = 0;    // numbers missing and not restored by a journal
        uint64_t reused = 0;  // packets that came with a number already used
        uint64_t repeats = 0;  // packets dropped as repeats
    };

    // `digest` stands for the packet's content (see digestOf).
    Verdict accept(uint16_t sequence, uint32_t digest);

    // A journal restored what the missing numbers carried: a late arrival of one
    // of them is a repeat, and none counts as lost.
    void recovered();

    Counts counts() const;
    // A packet with that verdict continues the peer's stream (running status,
    // a SysEx on its way); a late one stands alone.
    static bool continuesStream(Verdict v) {
        return v == Verdict::InOrder || v == Verdict::AfterGap || v == Verdict::Reused;
    }
    static bool delivers(Verdict v) { return v != Verdict::Repeat; }

    // FNV-1a over the bytes of a packet that follow its sequence number.
    static uint32_t digestOf(const uint8_t* data, size_t size);

private:
    enum class Mark : uint8_t { Empty, Delivered, Missing, Restored };
    struct Entry {
        uint16_t sequence = 0;
        Mark mark = Mark::Empty;
        uint32_t digest = 0;
    };

    Entry& at(uint16_t sequence) { return entries_[sequence % kSpan]; }
    // Makes room for a number past the highest; a missing one pushed out is lost.
    void take(uint16_t sequence, Mark mark, uint32_t digest);
    void start(uint16_t sequence, uint32_t digest);

    std::array<Entry, kSpan> entries_{};
    uint16_t highest_ = 0;
    bool started_ = false;
    uint64_t lostOut_ = 0;  // missing numbers pushed out of the window
    uint64_t reused_ = 0;
    uint64_t repeats_ = 0;
};

}  // namespace rtpmidi
