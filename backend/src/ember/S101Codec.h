#pragma once

#include <cstddef>
#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "ember/BerDecoder.h"

// S101 framing: frames to send, and the receive side that turns a byte stream into
// packets and the packets into decoded Glow roots.
class S101Codec {
public:
    using Bytes = std::vector<std::uint8_t>;

    static constexpr std::uint8_t kBof = 0xFE;
    static constexpr std::uint8_t kEof = 0xFF;
    static constexpr std::uint8_t kEscape = 0xFD;
    static constexpr std::uint8_t kLengthPrefixed = 0xF8;
    static constexpr std::uint8_t kMessageType = 0x0E;
    static constexpr std::uint8_t kEmberData = 0x00;
    static constexpr std::uint8_t kKeepAliveRequest = 0x01;
    static constexpr std::uint8_t kKeepAliveResponse = 0x02;
    static constexpr std::uint8_t kFlagFirst = 0x80;
    static constexpr std::uint8_t kFlagLast = 0x40;
    static constexpr std::uint8_t kFlagEmpty = 0x20;
    static constexpr std::uint16_t kCrcResidue = 0xF0B8;

    static std::uint16_t crcUpdate(std::uint16_t crc, std::uint8_t b);
    static std::uint16_t crcUpdate(std::uint16_t crc, const std::uint8_t* data, std::size_t size);
    // CRC-16/X-25 of a body: initial 0xFFFF, complemented.
    static std::uint16_t crc(const Bytes& body);

    // One escaped frame around an unescaped body (CRC appended).
    static Bytes frame(const Bytes& body);
    // One EmBER frame carrying a whole Glow message in a single packet.
    static Bytes wrapInS101(const std::uint8_t* payload, std::size_t size);
    static Bytes wrapInS101(const Bytes& payload) { return wrapInS101(payload.data(), payload.size()); }
    // A Glow message split into packets of at most `chunk` payload bytes (first/last flags).
    static std::vector<Bytes> wrapInS101Packets(const Bytes& payload, std::size_t chunk);
    static Bytes keepAliveFrame(std::uint8_t command);
};

// Byte stream to unescaped, CRC-checked packets. State lives across feeds.
class S101Decoder {
public:
    using Bytes = std::vector<std::uint8_t>;
    static constexpr std::size_t kMaxFrame = 1024 * 1024;

    struct Output {
        std::vector<Bytes> packets;
        std::vector<std::string> warnings;
        // Set when the peer broke the framing beyond recovery; the stream is then unusable.
        std::string error;
    };

    // Each complete packet goes to the sink, which may not keep the pointer; `out` takes
    // the warnings and the error. Without a sink the packets are copied into `out`.
    using PacketSink = std::function<void(const std::uint8_t* packet, std::size_t size)>;
    void feed(const std::uint8_t* data, std::size_t size, const PacketSink& onPacket, Output& out);
    void feed(const std::uint8_t* data, std::size_t size, Output& out);
    void reset();
    bool failed() const { return state == Failed; }

private:
    enum State { Waiting, Escaped, LengthPrefixed, Failed };

    void start(State s);

    Bytes buffer;  // keeps its capacity from frame to frame
    State state = Waiting;
    bool escape = false;
    std::uint16_t crc = 0xFFFF;
    std::size_t lengthBytes = 0;
    std::uint64_t expected = 0;
};

// Packets to Glow roots: joins the payloads of multi-packet messages and decodes a
// message once, when its last packet arrived; notes keep-alive requests for the caller
// to answer. Packets that continue a message whose start was dropped or never seen
// are discarded up to that message's last packet. One reader serves one connection:
// its message buffer and the storage of the roots it decoded are used again for the
// messages after, and what it keeps between messages is bounded by kKeepBytes each.
class EmberMessageReader {
public:
    using Bytes = std::vector<std::uint8_t>;
    static constexpr std::size_t kMaxMessage = 16u * 1024 * 1024;

    // The decoded trees of one message hold at most this many times its bytes, plus the
    // slack, and never more than the cap; a message that needs more is refused.
    static constexpr std::size_t kTreeFactor = 64;
    static constexpr std::size_t kTreeSlack = 64u * 1024;
    static constexpr std::size_t kMaxTreeBytes = 64u * 1024 * 1024;
    static std::size_t treeBudget(std::size_t messageBytes) {
        return std::min(kTreeFactor * messageBytes + kTreeSlack, kMaxTreeBytes);
    }

    struct Output {
        std::vector<BerNode> roots;
        int keepAliveRequests = 0;
        int keepAliveResponses = 0;
        std::vector<std::string> warnings;
        // Set when a message was refused for what its decoding would cost; the peer that sent
        // it is not to be trusted further.
        std::string error;
        std::size_t treeBytes = 0;  // what the trees of `roots` hold
    };

    void onPacket(const std::uint8_t* packet, std::size_t size, Output& out);
    void onPacket(const Bytes& packet, Output& out) { onPacket(packet.data(), packet.size(), out); }
    void reset();

    static constexpr std::size_t kKeepBytes = BerStoragePool::kDefaultKeep;
    // The memory kept for the messages to come: the message buffer and the idle storage.
    std::size_t keptBytes() const { return message.capacity() + pool.idleBytes(); }

private:
    enum class State { Idle, Collecting, Discarding };

    static BerDecoder::Limits limits() {
        BerDecoder::Limits l;
        l.maxLength = kMaxMessage;
        return l;
    }

    void decodeMessage(Output& out);
    void discard(bool last);

    // Empties the message buffer, keeping its capacity within the bound.
    void clearMessage();

    Bytes message;
    State state = State::Idle;
    BerStoragePool pool{kKeepBytes};
};
