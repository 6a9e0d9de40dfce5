/*
 * Builds outgoing S101 frames and parses incoming ones in two stages. On the send side, emberBody
 * puts the EmBER packet header in front of a Glow payload, and frame escapes that body, appends
 * its CRC and wraps it in BOF and EOF. wrapInS101Packets spreads a long payload over several such
 * frames. On receive, S101Decoder turns raw bytes into CRC-checked packets and keeps its state
 * across feed calls. EmberMessageReader then joins the payloads from a first packet to a last one
 * and hands the whole message to BerDecoder. The CRC uses one table for byte-at-a-time updates and
 * seven derived tables that consume eight bytes per step.
 */
#include "ember/S101Codec.h"

#include <algorithm>
#include <array>
#include <iterator>

using Bytes = S101Codec::Bytes;

namespace {

// The reflected CCITT polynomial's table, and seven more for eight bytes at a step.
constexpr std::array<std::array<std::uint16_t, 256>, 8> makeTables() {
    // Row 0 is the bytewise table. Row k maps a byte to the CRC it leaves after k more zero bytes,
    // so the multi-byte crcUpdate can fold eight bytes with eight lookups.
    std::array<std::array<std::uint16_t, 256>, 8> t{};
    for (unsigned i = 0; i < 256; ++i) {
        std::uint16_t v = static_cast<std::uint16_t>(i);
        for (int bit = 0; bit < 8; ++bit)
            v = (v & 1) ? static_cast<std::uint16_t>((v >> 1) ^ 0x8408) : static_cast<std::uint16_t>(v >> 1);
        t[0][i] = v;
    }
    for (std::size_t k = 1; k < 8; ++k)
        for (unsigned i = 0; i < 256; ++i)
            t[k][i] = static_cast<std::uint16_t>((t[k - 1][i] >> 8) ^ t[0][t[k - 1][i] & 0xFF]);
    return t;
}

// Built at compile time, so there is no start-up work and no initialisation order to get right.
constexpr auto kCrcTables = makeTables();
constexpr const auto& kCrcTable = kCrcTables[0];

void putEscaped(Bytes& out, std::uint8_t b) {
    // Every byte from kLengthPrefixed up (0xF8..0xFF) goes out as kEscape followed by the byte XOR
    // 0x20, so the marker bytes never appear inside a frame; for example 0xFE becomes FD DE.
    if (b >= S101Codec::kLengthPrefixed) {
        out.push_back(S101Codec::kEscape);
        out.push_back(static_cast<std::uint8_t>(b ^ 0x20));
    } else {
        out.push_back(b);
    }
}

Bytes emberBody(std::uint8_t flags, const std::uint8_t* payload, std::size_t size) {
    // slot, message type, command, version, flags, DTD Glow, two application bytes: DTD 2.50
    const std::uint8_t head[] = {0x00, S101Codec::kMessageType, S101Codec::kEmberData, 0x01, flags, 0x01, 0x02, 0x32,
                                 0x02};
    // The body is the nine header bytes followed by the payload unchanged, so a 100-byte payload
    // gives a 109-byte body.
    Bytes body(sizeof head + size);
    std::copy(std::begin(head), std::end(head), body.begin());
    std::copy(payload, payload + size, body.begin() + sizeof head);
    return body;
}

}  // namespace

std::uint16_t S101Codec::crcUpdate(std::uint16_t crc, std::uint8_t b) {
    // Reflected, LSB-first update: the CRC's low byte meets the input byte and its high byte
    // shifts down.
    return static_cast<std::uint16_t>((crc >> 8) ^ kCrcTable[(crc ^ b) & 0xFF]);
}

std::uint16_t S101Codec::crcUpdate(std::uint16_t crc, const std::uint8_t* data, std::size_t size) {
    const auto& t = kCrcTables;
    std::size_t i = 0;
    // Each step takes eight bytes. The first two are XORed into the 16-bit CRC and looked up in
    // the rows for seven and six following bytes, and the other six bytes index by data alone. A
    // 10-byte input does one such step, then two bytewise updates in the tail loop.
    for (; i + 8 <= size; i += 8) {
        const std::uint16_t x = static_cast<std::uint16_t>(crc ^ (data[i] | (data[i + 1] << 8)));
        crc = static_cast<std::uint16_t>(t[7][x & 0xFF] ^ t[6][x >> 8] ^ t[5][data[i + 2]] ^ t[4][data[i + 3]] ^
                                         t[3][data[i + 4]] ^ t[2][data[i + 5]] ^ t[1][data[i + 6]] ^
                                         t[0][data[i + 7]]);
    }
    for (; i < size; ++i) crc = crcUpdate(crc, data[i]);
    return crc;
}

std::uint16_t S101Codec::crc(const Bytes& body) {
    return static_cast<std::uint16_t>(~crcUpdate(0xFFFF, body.data(), body.size()));
}

Bytes S101Codec::frame(const Bytes& body) {
    Bytes out;
    // Room for BOF, EOF and two CRC bytes that may each be escaped (six bytes), plus a guess of
    // one escape per eight body bytes; if there are more escapes, the vector simply grows.
    out.reserve(body.size() + body.size() / 8 + 6);
    out.push_back(kBof);
    for (std::uint8_t b : body) putEscaped(out, b);
    const std::uint16_t c = crc(body);
    // The CRC goes out low byte first, escaped like the body; the receiver's running CRC over the
    // body plus these two bytes then ends at kCrcResidue.
    putEscaped(out, static_cast<std::uint8_t>(c & 0xFF));
    putEscaped(out, static_cast<std::uint8_t>(c >> 8));
    out.push_back(kEof);
    return out;
}

Bytes S101Codec::wrapInS101(const std::uint8_t* payload, std::size_t size) {
    // Both flags are set, so the message is complete in this one packet.
    return frame(emberBody(kFlagFirst | kFlagLast, payload, size));
}

std::vector<Bytes> S101Codec::wrapInS101Packets(const Bytes& payload, std::size_t chunk) {
    // A chunk of 0, or a payload that fits (an empty one included), gives one frame with both
    // flags. Otherwise 10 bytes in chunks of 4 give three frames of 4, 4 and 2 payload bytes,
    // flagged first, none and last.
    if (chunk == 0 || payload.size() <= chunk) return {wrapInS101(payload)};
    std::vector<Bytes> frames;
    for (std::size_t pos = 0; pos < payload.size(); pos += chunk) {
        const std::size_t n = std::min(chunk, payload.size() - pos);
        std::uint8_t flags = 0;
        if (pos == 0) flags |= kFlagFirst;
        if (pos + n == payload.size()) flags |= kFlagLast;
        frames.push_back(frame(emberBody(flags, payload.data() + pos, n)));
    }
    return frames;
}

// The body is only slot, message type, command and version, with no flags or DTD; onPacket counts
// these by the command byte.
Bytes S101Codec::keepAliveFrame(std::uint8_t command) { return frame(Bytes{0x00, kMessageType, command, 0x01}); }

void S101Decoder::reset() { start(Waiting); }

// Every new frame starts here: the buffer is emptied but keeps its capacity, the escape is cleared
// and the CRC returns to its initial 0xFFFF.
void S101Decoder::start(State s) {
    buffer.clear();
    state = s;
    escape = false;
    crc = 0xFFFF;
    lengthBytes = 0;
    expected = 0;
}

void S101Decoder::feed(const std::uint8_t* data, std::size_t size, Output& out) {
    // Copies each packet, because the pointer the sink gets into buffer is only valid during the
    // call.
    feed(data, size, [&out](const std::uint8_t* p, std::size_t n) { out.packets.emplace_back(p, p + n); }, out);
}

void S101Decoder::feed(const std::uint8_t* data, std::size_t size, const PacketSink& onPacket, Output& out) {
    for (std::size_t i = 0; i < size; ++i) {
        const std::uint8_t b = data[i];
        switch (state) {
            // Once Failed, every later byte is ignored until reset().
            case Failed:
                return;
            // Bytes outside a frame are skipped until a BOF or a length-prefix marker arrives.
            case Waiting:
                if (b == S101Codec::kBof)
                    start(Escaped);
                else if (b == S101Codec::kLengthPrefixed)
                    start(LengthPrefixed);
                break;
            case Escaped:
                // Fast path: with no escape pending, a run of bytes below kEscape needs no
                // unescaping, so it is appended and CRC'd in one go, cut to the room left under
                // kMaxFrame. With no room left, the byte falls through to the single-byte path,
                // which reports the overflow.
                if (!escape && b < S101Codec::kEscape) {
                    // A run of plain bytes goes in at once.
                    std::size_t end = i + 1;
                    while (end < size && data[end] < S101Codec::kEscape) ++end;
                    const std::size_t room = kMaxFrame - std::min(buffer.size(), kMaxFrame);
                    end = std::min(end, i + room);
                    if (end > i) {
                        buffer.insert(buffer.end(), data + i, data + end);
                        crc = S101Codec::crcUpdate(crc, data + i, end - i);
                        // The loop's ++i then lands on the first byte after the run.
                        i = end - 1;
                        break;
                    }
                }
                if (b == S101Codec::kEscape) {
                    escape = true;
                } else if (b == S101Codec::kEof) {
                    // buffer holds the body plus its two CRC bytes, and the running CRC over both
                    // ends at kCrcResidue when they match. The packet handed on leaves the CRC
                    // out. A bad CRC, or a frame shorter than two bytes, is dropped without a
                    // warning.
                    if (crc == S101Codec::kCrcResidue && buffer.size() >= 2) onPacket(buffer.data(), buffer.size() - 2);
                    start(Waiting);
                } else if (b == S101Codec::kBof) {
                    // A BOF inside a frame abandons the partial frame and starts a new one.
                    start(Escaped);
                } else {
                    // A pending escape XORs the byte back, so DE after FD yields FE.
                    const std::uint8_t v = escape ? static_cast<std::uint8_t>(b ^ 0x20) : b;
                    escape = false;
                    if (buffer.size() >= kMaxFrame) {
                        out.warnings.push_back("S101 frame longer than " + std::to_string(kMaxFrame) +
                                               " bytes dropped");
                        start(Waiting);
                        break;
                    }
                    buffer.push_back(v);
                    crc = S101Codec::crcUpdate(crc, v);
                }
                break;
            // The marker is followed by one byte whose low three bits count the length bytes, then
            // that many big-endian length bytes, then the payload with no escaping or CRC. For F8
            // 02 00 05 and five bytes, lengthBytes is 2, expected is 5, and the packet is complete
            // when buffer holds 1 + 2 + 5 = 8 bytes.
            case LengthPrefixed:
                buffer.push_back(b);
                if (buffer.size() == 1) {
                    lengthBytes = b & 0x07;
                    if (lengthBytes == 0) start(Waiting);  // an empty packet
                    break;
                }
                if (buffer.size() <= lengthBytes + 1) {
                    expected = (expected << 8) | b;
                    if (buffer.size() == lengthBytes + 1) {
                        if (expected > kMaxFrame) {
                            // Skipping that many bytes could take for ever: the stream is lost.
                            out.error = "S101 frame of " + std::to_string(expected) +
                                        " bytes announced, more than the limit of " + std::to_string(kMaxFrame);
                            start(Failed);
                            return;
                        }
                        // A zero length ends the packet with nothing to deliver.
                        if (expected == 0) start(Waiting);
                    }
                    break;
                }
                if (buffer.size() - lengthBytes - 1 == expected) {
                    onPacket(buffer.data() + lengthBytes + 1, buffer.size() - lengthBytes - 1);
                    start(Waiting);
                }
                break;
        }
    }
}

void EmberMessageReader::clearMessage() {
    message.clear();
    // Capacity above kKeepBytes is released by swapping with an empty vector; smaller buffers stay
    // for reuse.
    if (message.capacity() > kKeepBytes) Bytes().swap(message);
}

void EmberMessageReader::reset() {
    clearMessage();
    state = State::Idle;
}

// If the dropped packet was the message's last one, nothing is left to skip and the reader goes
// idle; otherwise it skips up to that message's last packet.
void EmberMessageReader::discard(bool last) {
    clearMessage();
    state = last ? State::Idle : State::Discarding;
}

void EmberMessageReader::onPacket(const std::uint8_t* p, std::size_t size, Output& out) {
    // The layout read here is slot, message type, command and version, and for Ember data also
    // flags, DTD, a count of application bytes, those bytes and the payload. Other message types,
    // and packets under four bytes, are ignored without a warning.
    if (size < 4 || p[1] != S101Codec::kMessageType) return;
    if (p[2] == S101Codec::kKeepAliveRequest) {
        ++out.keepAliveRequests;
        return;
    }
    if (p[2] == S101Codec::kKeepAliveResponse) {
        ++out.keepAliveResponses;
        return;
    }
    if (p[2] != S101Codec::kEmberData || size < 7) return;
    const std::uint8_t flags = p[4];
    const bool last = (flags & S101Codec::kFlagLast) != 0;
    // With emberBody's header, p[6] is 2, so the payload starts at 9. A count that reaches past
    // the packet clamps to size and leaves an empty payload.
    const std::size_t start = std::min<std::size_t>(7 + p[6], size);

    // A first packet always starts a new message, even while the reader is discarding.
    if (flags & S101Codec::kFlagFirst) {
        if (state == State::Collecting)
            out.warnings.push_back("unfinished Ember+ message of " + std::to_string(message.size()) + " bytes dropped");
        clearMessage();
        state = State::Collecting;
    } else if (state == State::Idle) {
        out.warnings.push_back("Ember+ packet without the start of its message dropped");
        discard(last);
        return;
    }
    if (state == State::Discarding) {
        if (last) state = State::Idle;
        return;
    }
    // A packet flagged empty adds no bytes but can still end the message.
    if (!(flags & S101Codec::kFlagEmpty)) {
        const std::size_t payload = size - start;
        if (message.size() + payload > kMaxMessage) {
            out.warnings.push_back("Ember+ message longer than " + std::to_string(kMaxMessage) + " bytes dropped");
            discard(last);
            return;
        }
        message.insert(message.end(), p + start, p + size);
        // Only a partial message is checked here, so a broken start is dropped before more packets
        // pile up behind it; a complete message is judged by decodeMessage.
        if (!last && BerDecoder::startsMalformed(message.data(), message.size(), limits())) {
            out.warnings.push_back("malformed Ember+ message dropped");
            discard(false);
            return;
        }
    }
    if (last) {
        decodeMessage(out);
        state = State::Idle;
    }
}

void EmberMessageReader::decodeMessage(Output& out) {
    // One budget covers every root in the message. A 1,000-byte message may decode to 64 * 1000 +
    // 65536 = 129,536 bytes, and each later root gets only what the earlier ones left.
    const std::size_t budget = treeBudget(message.size());
    std::size_t spent = 0;
    std::size_t pos = 0;
    while (pos < message.size()) {
        auto bounded = limits();
        bounded.maxTreeBytes = budget - spent;
        auto r = BerDecoder::decode(message.data() + pos, message.size() - pos, bounded, &pool);
        // On any failure, the roots decoded so far stay in out and the rest of the message is
        // dropped.
        if (r.status == BerDecoder::Status::TooLarge) {
            out.error = "Ember+ message of " + std::to_string(message.size()) + " bytes would take more than " +
                        std::to_string(budget) + " bytes decoded; refused";
            break;
        }
        if (r.status == BerDecoder::Status::Incomplete) {
            out.warnings.push_back("Ember+ message ended incomplete, " + std::to_string(message.size() - pos) +
                                   " bytes dropped");
            break;
        }
        if (r.status == BerDecoder::Status::Malformed) {
            out.warnings.push_back("malformed Ember+ message dropped");
            break;
        }
        out.roots.push_back(std::move(r.node));
        // treeBytes adds to whatever out already held, so one Output can gather several messages.
        out.treeBytes += r.treeBytes;
        spent += r.treeBytes;
        pos += r.consumed;
    }
    clearMessage();
}
