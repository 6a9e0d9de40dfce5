/*
 * Walks a provider's tree breadth first, keeping a FIFO queue of nodes to ask and exactly one
 * outstanding GetDirectory at a time. `begin` must be called first; after that, each decoded
 * message goes to `take` and `next` is polled for the next step. `take` folds messages into the
 * shared tree, nodes and seen set, queues new nodes and clears the wait once the asked node
 * answers. `next` asks the next node, reports a timeout, or reports Done once nothing is queued
 * and the provider has been quiet for kSettleUs.
 */
#include "console/EmberDiscovery.h"

#include <algorithm>
#include <utility>

EmberDiscovery::EmberDiscovery(EmberChannelModel::Tree& tree_, EmberChannelModel::Nodes& nodes_,
                               std::set<Path>& seen_, Limits limits_)
    : tree(tree_), nodes(nodes_), seen(seen_), limits(limits_) {}

// For example, with [1,2] asked, an element at [1,2] or [1,2,5] answers, while one at [1,2,5,3] or
// [1] does not.
bool EmberDiscovery::answers(const Path& asked, const BerNode& message) {
    if (GlowCodec::emptyRoot(message)) return true;
    const auto elements = GlowCodec::elements(message);
    return std::any_of(elements.begin(), elements.end(), [&](const GlowCodec::Element& e) {
        // The size test ensures e.path is at least as long as asked, so std::equal stays within
        // bounds.
        const bool itselfOrChild = e.path.size() == asked.size() || e.path.size() == asked.size() + 1;
        return itselfOrChild && std::equal(asked.begin(), asked.end(), e.path.begin());
    });
}

GlowCodec::Bytes EmberDiscovery::request(const Path& node) {
    if (node.empty()) return GlowCodec::rootCommand(GlowCodec::kGetDirectory);
    return GlowCodec::nodeCommand(GlowCodec::Path(node.begin(), node.end()), GlowCodec::kGetDirectory);
}

EmberDiscovery::Step EmberDiscovery::_ask(Path path, Micros now) {
    asked = path;
    askedAt = now;
    return {Step::Ask, std::move(path)};
}

EmberDiscovery::Step EmberDiscovery::begin(Micros now) {
    // Only the seen set is cleared; tree and nodes keep what earlier walks learned.
    seen.clear();
    toAsk.clear();
    leftOut.clear();
    isFull = false;
    heardAt = now;
    return _ask({}, now);
}

std::vector<std::string> EmberDiscovery::take(const BerNode& root, Micros now) {
    std::vector<std::string> notes;
    heardAt = now;
    // The first message that answers ends the wait, even if more messages for the same node
    // follow.
    if (asked && answers(*asked, root)) asked.reset();
    // Logs the limit once per walk; after that, isFull stops new nodes and stops further asks.
    const auto bound = [&](const char* what, std::size_t limit) {
        if (!isFull)
            notes.push_back("offers more than " + std::to_string(limit) + " " + what +
                            "; discovery stopped, using the channels found so far");
        isFull = true;
    };
    std::vector<DiscoveredParam> params;
    EmberChannelModel::collectParams(root, params);
    EmberChannelModel::absorbNodes(root, nodes);
    for (const auto& e : GlowCodec::elements(root)) {
        if (e.kind == GlowCodec::Kind::Node) {
            Path node(e.path.begin(), e.path.end());
            // A node already seen is skipped, so each node is queued at most once per walk.
            if (isFull || seen.count(node)) continue;
            if (seen.size() >= limits.nodes) {
                bound("nodes", limits.nodes);
                continue;
            }
            seen.insert(node);
            // A node deeper than limits.depth is recorded as seen but never asked.
            if (node.size() <= limits.depth) toAsk.push_back(std::move(node));
        } else if (e.kind != GlowCodec::Kind::Parameter && leftOut.insert(Path(e.path.begin(), e.path.end())).second) {
            // No channel has a part in these; their insides are not asked for.
            notes.push_back(EmberChannelModel::pathText(Path(e.path.begin(), e.path.end())) + " is a " +
                            GlowCodec::kindName(e.kind) + ", not read");
        }
    }
    for (auto& p : params) {
        // At the parameter limit, reports for paths already in the tree still update them; only
        // new paths are dropped.
        if (tree.size() >= limits.params && !tree.count(p.path)) {
            bound("parameters", limits.params);
            continue;
        }
        EmberChannelModel::absorb(tree, std::move(p));
    }
    return notes;
}

EmberDiscovery::Step EmberDiscovery::next(Micros now) {
    // While an answer is awaited, this call keeps returning Wait until kAnswerWaitUs has passed,
    // then TimedOut with the node, without changing any state.
    if (asked) return now - askedAt > kAnswerWaitUs ? Step{Step::TimedOut, *asked} : Step{Step::Wait, {}};
    if (!isFull && !toAsk.empty()) {
        Path path = std::move(toAsk.front());
        toAsk.pop_front();
        return _ask(std::move(path), now);
    }
    // Done needs kSettleUs of quiet since the last message, as well as an empty queue or a full
    // walk.
    return now - heardAt >= kSettleUs ? Step{Step::Done, {}} : Step{Step::Wait, {}};
}
