#include "ember/BerDecoder.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <mutex>
#include <new>

const BerNode* BerNode::contextChild(std::uint32_t t) const {
    for (const auto& child : children)
        if (child.is(Context, t)) return &child;
    return nullptr;
}

namespace {

using Status = BerDecoder::Status;

constexpr std::size_t kMaxNodes = 262144;

// The memory a decoded tree lives in: a small tree fits in the first part, made with it;
// a larger one overflows into blocks of its own. Made ready for another tree, it keeps
// one block as large as the last tree needed, when that is within what it may keep.
class Storage {
public:
    Storage() = default;
    Storage(const Storage&) = delete;
    Storage& operator=(const Storage&) = delete;

    // Null when the tree would then hold more than `limit`, counting `besides` as well.
    void* allocate(std::size_t n, std::size_t align, std::size_t limit, std::size_t besides = 0) {
        const std::size_t before = current.used;
        if (void* p = take(current, n, align)) {
            if (current.data == own.data && own.data != first.data()) ownUsed += current.used - before;
            if (cost() + besides <= limit) return p;
            return nullptr;
        }
        std::size_t size = std::max(n + align, 2 * (usedElsewhere + current.size));
        const std::size_t spent = cost() + besides;
        if (spent > limit || n + align > limit - spent) return nullptr;
        size = std::min(size, limit - spent);
        usedElsewhere += current.used;
        overflow.emplace_back(new std::byte[size]);
        overflowBytes += size;
        current = Block{overflow.back().get(), size, 0};
        return take(current, n, align);
    }

    // What the tree in it holds: this object, what it took of the block kept from before
    // (held by the pool anyway) and every block made for it.
    std::size_t cost() const { return sizeof(Storage) + ownUsed + overflowBytes; }

    void recycle(std::size_t keep) {
        // Room for a somewhat larger tree, in whole pages.
        const std::size_t used = usedElsewhere + current.used;
        const std::size_t needed = (used + used / 4 + 4095) & ~std::size_t{4095};
        overflow.clear();
        usedElsewhere = 0;
        overflowBytes = 0;
        ownUsed = 0;
        if (used > own.size && needed <= keep) {
            kept.reset(new std::byte[needed]);
            own = Block{kept.get(), needed, 0};
        } else if (own.size > keep) {
            kept.reset();
            own = Block{first.data(), first.size(), 0};
        }
        own.used = 0;
        current = own;
    }

    // What it holds beyond the first part.
    std::size_t blockBytes() const { return own.data == first.data() ? 0 : own.size; }
    std::size_t heldBytes() const { return sizeof(Storage) + blockBytes(); }

private:
    struct Block {
        std::byte* data = nullptr;
        std::size_t size = 0;
        std::size_t used = 0;
    };

    static void* take(Block& b, std::size_t n, std::size_t align) {
        const auto base = reinterpret_cast<std::uintptr_t>(b.data);
        const std::size_t at = ((base + b.used + align - 1) & ~(std::uintptr_t{align} - 1)) - base;
        if (at > b.size || n > b.size - at) return nullptr;
        b.used = at + n;
        return b.data + at;
    }

    alignas(std::max_align_t) std::array<std::byte, 3072> first;
    std::unique_ptr<std::byte[]> kept;
    Block own{first.data(), first.size(), 0};
    Block current = own;
    std::vector<std::unique_ptr<std::byte[]>> overflow;
    std::size_t usedElsewhere = 0;  // by the blocks before `current`
    std::size_t overflowBytes = 0;  // the blocks made for this tree
    std::size_t ownUsed = 0;        // taken of `own`
};

struct Parser {
    const std::uint8_t* data;
    const BerDecoder::Limits& limits;
    Storage* arena;
    std::size_t nodes = 0;
    std::size_t scratch = 0;  // bytes the gathering of children holds besides the arena
    bool overBudget = false;

    struct Header {
        BerNode::Class cls = BerNode::Universal;
        bool constructed = false;
        std::uint32_t tag = 0;
        bool indefinite = false;
        std::uint64_t length = 0;
    };

    // Reads an element's identifier and length octets.
    Status header(std::size_t& pos, std::size_t end, Status short_, Header& h) const {
        if (pos >= end) return short_;
        const std::uint8_t first = data[pos++];
        h.cls = static_cast<BerNode::Class>(first >> 6);
        h.constructed = (first & 0x20) != 0;
        std::uint32_t tag = first & 0x1F;
        if (tag == 0x1F) {
            tag = 0;
            for (int count = 0;; ++count) {
                if (pos >= end) return short_;
                const std::uint8_t b = data[pos++];
                if (count == 0 && b == 0x80) return Status::Malformed;  // non-minimal
                if (count == 4) return Status::Malformed;               // beyond 28 bits
                tag = (tag << 7) | (b & 0x7F);
                if (!(b & 0x80)) break;
            }
        } else if (first == 0x00) {
            return Status::Malformed;  // end-of-contents where an element belongs
        }
        h.tag = tag;

        if (pos >= end) return short_;
        const std::uint8_t lenByte = data[pos++];
        if (lenByte == 0x80) {
            h.indefinite = true;
            return h.constructed ? Status::Ok : Status::Malformed;
        }
        h.length = lenByte;
        if (lenByte > 0x80) {
            const int n = lenByte & 0x7F;
            if (n > 8 || lenByte == 0xFF) return Status::Malformed;
            h.length = 0;
            for (int i = 0; i < n; ++i) {
                if (pos >= end) return short_;
                h.length = (h.length << 8) | data[pos++];
            }
        }
        return h.length > limits.maxLength ? Status::Malformed : Status::Ok;
    }

    // How many elements follow each other in [pos, end), looking at their headers only;
    // nothing when one of them cannot be skipped that way (indefinite or broken).
    std::optional<std::size_t> countElements(std::size_t pos, std::size_t end) const {
        std::size_t count = 0;
        while (pos < end) {
            Header h;
            if (header(pos, end, Status::Malformed, h) != Status::Ok || h.indefinite || h.length > end - pos)
                return std::nullopt;
            pos += static_cast<std::size_t>(h.length);
            ++count;
        }
        return count;
    }

    // Null (and over budget) when the tree would grow beyond its limit.
    BerNode* allocate(std::size_t n) {
        if (n == 0) return nullptr;
        auto* nodes = static_cast<BerNode*>(
            arena->allocate(n * sizeof(BerNode), alignof(BerNode), limits.maxTreeBytes, scratch));
        if (!nodes) {
            overBudget = true;
            return nullptr;
        }
        for (std::size_t i = 0; i < n; ++i) new (nodes + i) BerNode();
        return nodes;
    }

    // The children gathered so far count against the tree's limit while they wait.
    struct Scratch {
        Parser& parser;
        std::size_t held = 0;
        ~Scratch() { parser.scratch -= held; }
        bool hold(std::size_t bytes) {
            parser.scratch += bytes - held;
            held = bytes;
            if (parser.arena->cost() + parser.scratch <= parser.limits.maxTreeBytes) return true;
            parser.overBudget = true;
            return false;
        }
    };

    // Children whose number is not known beforehand: gathered, then placed in the block.
    Status gather(std::size_t& pos, std::size_t end, bool open, int depth, bool indefinite, BerNode& out) {
        const Status short_ = open ? Status::Incomplete : Status::Malformed;
        std::vector<BerNode> found;
        Scratch held{*this};
        for (;;) {
            if (pos >= end) {
                if (indefinite) return short_;
                break;
            }
            if (indefinite && data[pos] == 0x00) {
                if (pos + 1 >= end) return short_;
                if (data[pos + 1] != 0x00) return Status::Malformed;
                pos += 2;
                break;
            }
            found.emplace_back();
            if (!held.hold(found.capacity() * sizeof(BerNode))) return Status::TooLarge;
            const Status s = element(pos, end, open, depth + 1, found.back());
            if (s == Status::TooLarge) return s;
            if (s != Status::Ok) return indefinite ? s : Status::Malformed;
        }
        BerNode* placed = allocate(found.size());
        if (overBudget) return Status::TooLarge;
        std::copy(found.begin(), found.end(), placed);
        out.children = std::span<const BerNode>(placed, found.size());
        return Status::Ok;
    }

    // Reads one element from [pos, end). `open` says whether end is merely where the
    // bytes received so far stop (so running out is "incomplete", not "malformed").
    Status element(std::size_t& pos, std::size_t end, bool open, int depth, BerNode& out) {
        const Status short_ = open ? Status::Incomplete : Status::Malformed;
        if (depth > limits.maxDepth || ++nodes > kMaxNodes) return Status::Malformed;
        Header h;
        if (const Status s = header(pos, end, short_, h); s != Status::Ok) return s;
        out.cls = h.cls;
        out.constructed = h.constructed;
        out.tag = h.tag;

        if (h.indefinite) return gather(pos, end, open, depth, true, out);
        if (h.length > end - pos) return short_;
        const std::size_t contentEnd = pos + static_cast<std::size_t>(h.length);
        if (!out.constructed) {
            out.value = std::span<const std::uint8_t>(data + pos, contentEnd - pos);
            pos = contentEnd;
            return Status::Ok;
        }
        const auto count = countElements(pos, contentEnd);
        if (!count) return gather(pos, contentEnd, false, depth, false, out);
        BerNode* children = allocate(*count);
        if (overBudget) return Status::TooLarge;
        for (std::size_t i = 0; i < *count; ++i)
            if (const Status s = element(pos, contentEnd, false, depth + 1, children[i]); s != Status::Ok)
                return s == Status::TooLarge ? s : Status::Malformed;
        out.children = std::span<const BerNode>(children, *count);
        return Status::Ok;
    }

    // Points every primitive's bytes at the copy instead of the input.
    void rebase(BerNode& node, const std::uint8_t* copy) {
        if (!node.value.empty())
            node.value = std::span<const std::uint8_t>(copy + (node.value.data() - data), node.value.size());
        for (const BerNode& child : node.children) rebase(const_cast<BerNode&>(child), copy);
    }
};

}  // namespace

bool BerDecoder::startsMalformed(const std::uint8_t* data, std::size_t size, const Limits& limits) {
    Parser parser{data, limits, nullptr};
    Parser::Header h;
    std::size_t pos = 0;
    return parser.header(pos, size, Status::Incomplete, h) == Status::Malformed;
}

struct BerStoragePool::State {
    std::size_t keep;
    std::mutex lock;
    std::vector<std::unique_ptr<Storage>> idle;
    std::size_t idleBytes = 0;

    std::unique_ptr<Storage> take() {
        {
            std::lock_guard<std::mutex> guard(lock);
            if (!idle.empty()) {
                auto storage = std::move(idle.back());
                idle.pop_back();
                idleBytes -= storage->heldBytes();
                return storage;
            }
        }
        return std::make_unique<Storage>();
    }

    void giveBack(std::unique_ptr<Storage> storage) {
        storage->recycle(keep);
        std::lock_guard<std::mutex> guard(lock);
        if (idleBytes + storage->heldBytes() > keep) return;
        idleBytes += storage->heldBytes();
        idle.push_back(std::move(storage));
    }
};

BerStoragePool::BerStoragePool(std::size_t keepBytes) : state(std::make_shared<State>()) { state->keep = keepBytes; }

std::size_t BerStoragePool::idleBytes() const {
    std::lock_guard<std::mutex> guard(state->lock);
    return state->idleBytes;
}

BerDecoder::Result BerDecoder::decode(const std::uint8_t* data, std::size_t size, const Limits& limits,
                                      BerStoragePool* pool) {
    std::shared_ptr<Storage> storage;
    if (pool) {
        // The last copy of the root gives the storage back, even after the pool is gone.
        auto giveBack = [state = pool->state](Storage* s) { state->giveBack(std::unique_ptr<Storage>(s)); };
        storage = std::shared_ptr<Storage>(pool->state->take().release(), giveBack);
    } else {
        storage = std::make_shared<Storage>();
    }
    // The tree keeps a copy of its own bytes. When the first header tells how long the
    // element is, the copy is made first and read in place; otherwise it is made after.
    const std::uint8_t* input = data;
    std::size_t known = 0;
    {
        Parser peek{data, limits, nullptr};
        Parser::Header h;
        std::size_t pos = 0;
        if (peek.header(pos, size, Status::Incomplete, h) == Status::Ok && !h.indefinite && h.length <= size - pos)
            known = pos + static_cast<std::size_t>(h.length);
    }
    const std::size_t limit = limits.maxTreeBytes;
    if (known) {
        auto* copy = static_cast<std::uint8_t*>(storage->allocate(known, 1, limit));
        if (!copy) return Result{Status::TooLarge, 0, 0, BerNode{}};
        std::copy(data, data + known, copy);
        input = copy;
    }
    Parser parser{input, limits, storage.get()};
    BerNode root;
    std::size_t pos = 0;
    const Status status = parser.element(pos, known ? known : size, true, 0, root);
    if (status != Status::Ok) return Result{status, 0, 0, BerNode{}};
    if (!known) {
        auto* copy = static_cast<std::uint8_t*>(storage->allocate(std::max<std::size_t>(pos, 1), 1, limit));
        if (!copy) return Result{Status::TooLarge, 0, 0, BerNode{}};
        std::copy(data, data + pos, copy);
        parser.rebase(root, copy);
    }
    const std::size_t treeBytes = storage->cost();
    root.storage = std::move(storage);
    return Result{status, pos, treeBytes, std::move(root)};
}

std::optional<std::int64_t> BerDecoder::integer(std::span<const std::uint8_t> content) {
    if (content.empty() || content.size() > 8) return std::nullopt;
    std::uint64_t v = (content[0] & 0x80) ? ~std::uint64_t{0} : 0;
    for (std::uint8_t b : content) v = (v << 8) | b;
    return static_cast<std::int64_t>(v);
}

std::optional<bool> BerDecoder::boolean(std::span<const std::uint8_t> content) {
    if (content.size() != 1) return std::nullopt;
    return content[0] != 0;
}

std::optional<double> BerDecoder::real(std::span<const std::uint8_t> content) {
    if (content.empty()) return 0.0;
    const std::uint8_t head = content[0];
    if (content.size() == 1) {
        switch (head) {
            case 0x40:
                return std::numeric_limits<double>::infinity();
            case 0x41:
                return -std::numeric_limits<double>::infinity();
            case 0x42:
                return std::numeric_limits<double>::quiet_NaN();
            case 0x43:
                return -0.0;
            default:
                break;
        }
    }
    // Only the binary form, base 2, without scale factor, is an Ember+ real.
    if (!(head & 0x80) || (head & 0x3C) != 0) return std::nullopt;
    std::size_t pos = 1;
    std::size_t expLen = (head & 0x03) + 1;
    if ((head & 0x03) == 0x03) {
        if (pos >= content.size()) return std::nullopt;
        expLen = content[pos++];
    }
    if (expLen == 0 || expLen > 4 || pos + expLen > content.size()) return std::nullopt;
    std::int64_t exponent = (content[pos] & 0x80) ? -1 : 0;
    for (std::size_t i = 0; i < expLen; ++i)
        exponent = static_cast<std::int64_t>(static_cast<std::uint64_t>(exponent) << 8 | content[pos++]);
    const std::size_t mantLen = content.size() - pos;
    if (mantLen == 0 || mantLen > 8) return std::nullopt;
    std::uint64_t mantissa = 0;
    for (; pos < content.size(); ++pos) mantissa = (mantissa << 8) | content[pos];
    if (mantissa == 0) return std::nullopt;
    // The mantissa's leading one bit stands before the binary point.
    int bits = 0;
    for (std::uint64_t m = mantissa; m; m >>= 1) ++bits;
    if (exponent < -1100 || exponent > 1100) return std::nullopt;
    double v = std::ldexp(static_cast<double>(mantissa), static_cast<int>(exponent) - (bits - 1));
    if (!std::isfinite(v)) return std::nullopt;
    return (head & 0x40) ? -v : v;
}

std::optional<std::vector<std::int32_t>> BerDecoder::relativeOid(std::span<const std::uint8_t> content) {
    std::vector<std::int32_t> out;
    out.reserve(content.size());  // at most one number per byte
    std::uint64_t current = 0;
    bool inSub = false;
    for (std::uint8_t b : content) {
        if (!inSub && b == 0x80) return std::nullopt;  // non-minimal sub-identifier
        current = (current << 7) | (b & 0x7F);
        if (current > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) return std::nullopt;
        inSub = (b & 0x80) != 0;
        if (!inSub) {
            out.push_back(static_cast<std::int32_t>(current));
            current = 0;
        }
    }
    if (inSub) return std::nullopt;
    return out;
}

std::string BerDecoder::text(std::span<const std::uint8_t> content) {
    return std::string(content.begin(), content.end());
}
