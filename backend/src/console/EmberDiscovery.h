#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "console/EmberChannelModel.h"
#include "ember/BerDecoder.h"
#include "ember/GlowCodec.h"

// The walk of a provider's tree: which node to ask next, which message answers the node
// asked, and when the tree is known. Pure: fed the decoded messages and the time, it says
// what to send; the client's thread does the reading and writing.
//
// Ember+ says neither how many messages answer a GetDirectory nor in which order they come:
// every message is taken in whatever it says, and the next node is asked once the one asked
// has answered at all. The tree is known once every node asked has answered and the provider
// has been quiet for a moment.
class EmberDiscovery {
public:
    using Path = std::vector<int>;
    using Micros = std::int64_t;

    struct Limits {
        std::size_t nodes = 4096;
        std::size_t params = 65536;
        std::size_t depth = 6;  // nodes deeper than this are not asked; their parameters are read
    };
    static constexpr Micros kAnswerWaitUs = 4'000'999;
    // Every node asked has answered and the provider was quiet this long.
    static constexpr Micros kSettleUs = 200'000;

    struct Step {
        enum Kind { Ask, Wait, Done, TimedOut };
        Kind kind = Wait;
        Path path;  // Ask, TimedOut: the node (empty: the root)
        bool operator==(const Step&) const = default;
    };

    // What the walk learns goes into tree, nodes and seen, which the client keeps following later.
    EmberDiscovery(EmberChannelModel::Tree& tree, EmberChannelModel::Nodes& nodes, std::set<Path>& seen, Limits limits);

    // The first step: ask the root.
    Step begin(Micros now);
    // Takes one message; returns what it leaves out and why, one text each, for the log.
    std::vector<std::string> take(const BerNode& root, Micros now);
    // What to do now; an Ask is taken as sent.
    Step next(Micros now);
    // The tree offered more than the limits; what was found so far is used.
    bool full() const { return isFull; }

    // Whether a message answers a directory request for `asked`: any element it names that is
    // that node or one of its children, whatever its kind (node, parameter, matrix, function,
    // template), qualified or not; or no element at all (a tree or node that holds nothing).
    // A value report from deeper down is no answer.
    static bool answers(const Path& asked, const BerNode& message);
    // The GetDirectory request for a node (empty: the root), a complete Glow root.
    static GlowCodec::Bytes request(const Path& node);

private:
    Step _ask(Path path, Micros now);

    EmberChannelModel::Tree& tree;
    EmberChannelModel::Nodes& nodes;
    std::set<Path>& seen;
    const Limits limits;
    std::deque<Path> toAsk;
    std::optional<Path> asked;  // the node whose answer is awaited
    Micros askedAt = 0;
    Micros heardAt = 0;
    bool isFull = false;
    std::set<Path> leftOut;  // named in the log once per walk
};
