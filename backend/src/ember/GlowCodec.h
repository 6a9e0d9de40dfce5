#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "ember/BerDecoder.h"

// The Glow value of a parameter, with the Glow parameter type number it arrived as.
struct GlowValue {
    enum Type { None = 0, Integer = 1, Real = 2, String = 3, Boolean = 4, Octets = 7 };

    int type = None;
    std::int64_t integer = 0;
    double real = 0.0;
    bool boolean = false;
    std::string text;
};

// What a parameter carries that the client uses; a field the message did not hold stays empty.
struct GlowParameter {
    std::vector<std::int32_t> path;
    std::string identifier;
    GlowValue value;
    std::optional<double> minimum;
    std::optional<double> maximum;
    std::optional<std::int64_t> factor;
    bool formula = false;      // a formula turns the value into what is shown
    bool enumeration = false;  // the value names one of listed states
    std::optional<bool> online;
};

// The Glow elements the client builds and reads.
class GlowCodec {
public:
    using Bytes = std::vector<std::uint8_t>;
    using Path = std::vector<std::int32_t>;

    // Application tags.
    static constexpr std::uint32_t kRoot = 0;
    static constexpr std::uint32_t kParameter = 1;
    static constexpr std::uint32_t kCommand = 2;
    static constexpr std::uint32_t kNode = 3;
    static constexpr std::uint32_t kElementCollection = 4;
    static constexpr std::uint32_t kStreamCollection = 6;
    static constexpr std::uint32_t kQualifiedParameter = 9;
    static constexpr std::uint32_t kQualifiedNode = 10;
    static constexpr std::uint32_t kRootElementCollection = 11;
    static constexpr std::uint32_t kMatrix = 13;
    static constexpr std::uint32_t kQualifiedMatrix = 17;
    static constexpr std::uint32_t kFunction = 19;
    static constexpr std::uint32_t kQualifiedFunction = 20;
    static constexpr std::uint32_t kTemplate = 24;
    static constexpr std::uint32_t kQualifiedTemplate = 25;

    static constexpr int kSubscribe = 30;
    static constexpr int kGetDirectory = 32;

    // Requests: each a complete Glow root.
    static Bytes rootCommand(int command);
    static Bytes nodeCommand(const Path& path, int command);
    static Bytes setInteger(const Path& path, std::int64_t value);
    static Bytes setReal(const Path& path, double value);
    static Bytes setBoolean(const Path& path, bool value);

    // Wraps encoded elements as a Glow root element collection.
    static Bytes root(const std::vector<Bytes>& elements);
    // A command element, for placing into a collection.
    static Bytes command(int command);
    // An ElementCollection holding the given elements.
    static Bytes elementCollection(const std::vector<Bytes>& elements);

    // Walks a decoded tree depth first, in child order, and reports every node and parameter
    // with its number path: a qualified element carries its own path, a plain Node or
    // Parameter's path is its parent's path plus its number (the root's path is empty).
    // Parameters are not entered; a node's children are. Inside any other element (a
    // command, a matrix, a function ...) only qualified elements are found.
    // A parameter is handed over to be kept (moved from) or read.
    // `onNodeContents`, when given, also hears each node's identifier and online flag (when it carries them).
    struct NodeContents {
        std::string identifier;
        std::optional<bool> online;
    };
    static void walk(const BerNode& node, const std::function<void(GlowParameter&&)>& onParameter,
                     const std::function<void(const Path&)>& onNode,
                     const std::function<void(const Path&, NodeContents&&)>& onNodeContents = nullptr);

    // Every element of the tree a message names, found as walk finds nodes and parameters
    // (matrices, functions and templates too, whose insides hold only qualified elements).
    enum class Kind { Node, Parameter, Matrix, Function, Template };
    struct Element {
        Path path;
        Kind kind = Kind::Node;
        bool qualified = false;
        bool operator==(const Element&) const = default;
    };
    static std::vector<Element> elements(const BerNode& node);
    // A root whose element collection holds no element at all.
    static bool emptyRoot(const BerNode& node);
    static const char* kindName(Kind kind);

    // Reads a QualifiedParameter element; fields that cannot be read stay at their defaults.
    static GlowParameter readQualifiedParameter(const BerNode& element);
    static Path readPath(const BerNode& qualifiedElement);
    // The number of a plain Node or Parameter; nothing when it cannot be read.
    static std::optional<std::int32_t> readNumber(const BerNode& element);
};
