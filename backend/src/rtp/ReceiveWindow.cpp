/*
 * Judges each of one peer's data packets by sequence number and content digest against a ring of
 * kSpan entries, each indexed by its number modulo kSpan. The first packet starts the window. A
 * number ahead of the highest marks the skipped numbers Missing, and one at or behind the highest
 * is judged by what its slot holds. Missing numbers pushed out of the ring, or skipped past it, go
 * into lostOut_, and counts() adds those still in the ring.
 */
#include "rtp/ReceiveWindow.h"

namespace rtpmidi {

// 65536 is a multiple of the span, so a number keeps its entry across the wrap.
static_assert(65536 % ReceiveWindow::kSpan == 0);

void ReceiveWindow::take(uint16_t sequence, Mark mark, uint32_t digest) {
    Entry& e = at(sequence);
    // A Missing number overwritten by a newer one was never filled, so it is lost.
    if (e.mark == Mark::Missing) ++lostOut_;
    e = {sequence, mark, digest};
}

void ReceiveWindow::start(uint16_t sequence, uint32_t digest) {
    started_ = true;
    highest_ = sequence;
    at(sequence) = {sequence, Mark::Delivered, digest};
}

ReceiveWindow::Verdict ReceiveWindow::accept(uint16_t sequence, uint32_t digest) {
    if (!started_) {
        start(sequence, digest);
        return Verdict::InOrder;
    }
    // This is the signed 16-bit distance, so the wrap works: highest 65535 and sequence 2 give 3,
    // and highest 10 and sequence 5 give -5.
    const auto ahead = static_cast<int16_t>(static_cast<uint16_t>(sequence - highest_));
    if (ahead > 0) {
        // Numbers skipped beyond what the window holds are lost at once.
        const int skipped = ahead - 1;
        // At most kSpan - 1 = 63 gaps fit behind the new number. From highest 10, sequence 110
        // skips 99: it marks 47..109 Missing and counts 36 as lost at once.
        const int kept = skipped < static_cast<int>(kSpan) - 1 ? skipped : static_cast<int>(kSpan) - 1;
        lostOut_ += static_cast<uint64_t>(skipped - kept);
        for (int k = kept; k >= 1; --k) take(static_cast<uint16_t>(sequence - k), Mark::Missing, 0);
        take(sequence, Mark::Delivered, digest);
        highest_ = sequence;
        return ahead == 1 ? Verdict::InOrder : Verdict::AfterGap;
    }
    if (-ahead >= static_cast<int>(kSpan)) return Verdict::Late;
    Entry& e = at(sequence);
    if (e.sequence != sequence || e.mark == Mark::Empty || e.mark == Mark::Missing) {
        e = {sequence, Mark::Delivered, digest};
        return Verdict::Late;
    }
    if (e.mark == Mark::Restored || e.digest == digest) {
        ++repeats_;
        return Verdict::Repeat;
    }
    e.digest = digest;
    ++reused_;
    return Verdict::Reused;
}

void ReceiveWindow::recovered() {
    for (auto& e : entries_)
        if (e.mark == Mark::Missing) e.mark = Mark::Restored;
}

ReceiveWindow::Counts ReceiveWindow::counts() const {
    Counts c;
    c.lost = lostOut_;
    for (const auto& e : entries_)
        if (e.mark == Mark::Missing) ++c.lost;
    c.reused = reused_;
    c.repeats = repeats_;
    return c;
}

uint32_t ReceiveWindow::digestOf(const uint8_t* data, size_t size) {
    uint32_t h = 2166136261u;
    for (size_t i = 0; i < size; ++i) {
        h ^= data[i];
        h *= 16777619u;
    }
    return h;
}

}  // namespace rtpmidi
