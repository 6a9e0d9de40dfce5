#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

// One decoded BER element: a primitive with its content bytes, or a constructed
// element with its children in order. A decoded tree (its elements and a copy of its
// bytes) lives in one block of storage that its root owns and shares with its copies;
// decoding costs no allocation per element. An element is read through its root: a copy
// of an inner element is valid only as long as the root (or a copy of it) lives.
struct BerNode {
    enum Class : std::uint8_t { Universal = 0, Application = 1, Context = 2, Private = 3 };

    Class cls = Universal;
    bool constructed = false;
    std::uint32_t tag = 0;
    std::span<const std::uint8_t> value;
    std::span<const BerNode> children;
    std::shared_ptr<const void> storage;  // set on a decoded root

    bool is(Class c, std::uint32_t t) const { return cls == c && tag == t; }
    // First direct child with this context tag, or null.
    const BerNode* contextChild(std::uint32_t t) const;
};

// Universal tag numbers the Glow subset uses.
namespace berTag {
constexpr std::uint32_t Boolean = 1;
constexpr std::uint32_t Integer = 2;
constexpr std::uint32_t OctetString = 4;
constexpr std::uint32_t Null = 5;
constexpr std::uint32_t Real = 9;
constexpr std::uint32_t Enumerated = 10;
constexpr std::uint32_t Utf8String = 12;
constexpr std::uint32_t RelativeOid = 13;
constexpr std::uint32_t Sequence = 16;
constexpr std::uint32_t Set = 17;
}  // namespace berTag

// Storage for decoded trees that is handed out again once every copy of the root that
// held it is gone, so that the messages of one connection reuse the memory of those
// before them instead of making the allocator grow and shrink the heap for each. While
// idle it keeps at most `keepBytes`: a hostile message may take more for as long as its
// tree lives, never after. Roots may outlive the pool.
class BerStoragePool {
public:
    static constexpr std::size_t kDefaultKeep = 1u << 20;

    explicit BerStoragePool(std::size_t keepBytes = kDefaultKeep);
    BerStoragePool(const BerStoragePool&) = delete;
    BerStoragePool& operator=(const BerStoragePool&) = delete;

    // What the storage not in use holds now.
    std::size_t idleBytes() const;

private:
    friend class BerDecoder;
    struct State;
    std::shared_ptr<State> state;
};

// Decodes one top-level BER element at the start of a buffer. "Incomplete" means the
// bytes so far are a valid prefix; "Malformed" means no continuation can make them valid;
// "TooLarge" means the element's tree would take more memory than the limit allows.
class BerDecoder {
public:
    enum class Status { Ok, Incomplete, Malformed, TooLarge };

    struct Limits {
        std::size_t maxLength = 16u * 1024 * 1024;
        int maxDepth = 64;
        // What the decoded tree may hold: its storage (elements, the copy of its bytes, the
        // blocks they live in) and the work space of the decoding.
        std::size_t maxTreeBytes = std::size_t(-1);
    };

    struct Result {
        Status status = Status::Incomplete;
        std::size_t consumed = 0;   // bytes of the element when Ok
        std::size_t treeBytes = 0;  // what the tree holds while it lives, when Ok
        BerNode node;
    };

    // The tree's storage comes from the pool when one is given.
    static Result decode(const std::uint8_t* data, std::size_t size, const Limits& limits,
                         BerStoragePool* pool = nullptr);
    static Result decode(const std::vector<std::uint8_t>& bytes) {
        return decode(bytes.data(), bytes.size(), Limits{});
    }

    // True when the bytes cannot begin a valid element within the limits (only the first
    // element's identifier and length are looked at), whatever follows.
    static bool startsMalformed(const std::uint8_t* data, std::size_t size, const Limits& limits);

    // Primitive values; nothing when the content bytes are not a valid encoding.
    static std::optional<std::int64_t> integer(std::span<const std::uint8_t> content);
    static std::optional<double> real(std::span<const std::uint8_t> content);
    static std::optional<bool> boolean(std::span<const std::uint8_t> content);
    static std::optional<std::vector<std::int32_t>> relativeOid(std::span<const std::uint8_t> content);
    static std::string text(std::span<const std::uint8_t> content);
};
