/*
 * Tests how EmberDiscovery recognises directory answers and walks a provider's tree. The helpers
 * encode Glow elements in qualified form, which carries a full path, and in plain form, which
 * carries one number nested in its parent; decode turns the bytes back into a BerNode. The table
 * test checks GlowCodec::elements, which lists each element with its path, kind and whether it
 * came qualified. It also checks EmberDiscovery::answers, which decides whether a message answers
 * a GetDirectory for a path. The EmberWalk fixture drives the walk step by step: begin and next
 * return Ask, Wait, Done or TimedOut, take feeds a decoded message and returns its warnings, and
 * each test moves the time forward itself.
 */
#include <gtest/gtest.h>

#include "console/EmberDiscovery.h"
#include "ember/BerEncoder.h"
#include "ember/GlowCodec.h"

namespace {

using E = BerEncoder;
using Bytes = std::vector<std::uint8_t>;
using G = GlowCodec;
using Kind = GlowCodec::Kind;
using Path = std::vector<int>;

// A contents set at context 1 holding the identifier at context 0.
Bytes contents(const std::string& identifier) { return E::context(1, E::set(E::context(0, E::utf8(identifier)))); }

// Children as an element collection at context 2.
Bytes children(const std::vector<Bytes>& elements) { return E::context(2, G::elementCollection(elements)); }

// A qualified element: its path, an identifier and, for a node, its children.
Bytes qualified(std::uint32_t tag, const std::vector<std::int32_t>& path, const std::vector<Bytes>& inside = {}) {
    // Parameters get the identifier fader and the integer value -1000, and other non-template
    // kinds get the identifier q. Children are added only when inside is non-empty, so an empty
    // list gives a node with no children field.
    Bytes body = E::context(0, E::relativeOid(path));
    if (tag == G::kQualifiedTemplate) {
        // A template's element is a plain element of its own, no part of the tree.
        appendBytes(body, E::context(1, E::application(G::kParameter, E::context(0, E::integer(1)))));
    } else if (tag == G::kQualifiedParameter) {
        Bytes set = E::context(0, E::utf8("fader"));
        appendBytes(set, E::context(2, E::integer(-1000)));
        appendBytes(body, E::context(1, E::set(set)));
    } else {
        appendBytes(body, contents("q"));
    }
    if (!inside.empty()) appendBytes(body, children(inside));
    return E::application(tag, body);
}

// A plain element: its number inside its parent's children.
Bytes plain(std::uint32_t tag, int number, const std::vector<Bytes>& inside = {}) {
    // The number at context 0 is only the element's last path step. Its full path comes from the
    // plain parents around it, as the cases show.
    Bytes body = E::context(0, E::integer(number));
    appendBytes(body, contents("p"));
    if (!inside.empty()) appendBytes(body, children(inside));
    return E::application(tag, body);
}

// A decode failure fails the EXPECT, but the node is still returned so the remaining cases run.
BerNode decode(const Bytes& glow) {
    auto decoded = BerDecoder::decode(glow);
    EXPECT_EQ(decoded.status, BerDecoder::Status::Ok);
    return std::move(decoded.node);
}

// One message, the path asked, whether the message answers that path, and the elements
// GlowCodec::elements should list.
struct AnswerCase {
    const char* name;
    Path asked;
    Bytes message;
    bool answers;
    std::vector<GlowCodec::Element> elements;
};

// Every shape in which the project's providers answer a GetDirectory: node-emberplus (each
// child qualified, one message; an empty node as itself), emberplus-connection (plain elements
// nested in their parents from the root) and the test provider (the node qualified with its
// qualified children, or one message per child).
TEST(EmberDirectoryAnswers, TheNodeAskedOrAnyChildOfItAnswersIt) {
    // Worked cases: a matrix at /1/20 does not answer /1/2, so paths compare number by number, not
    // as text. A parameter at /1/1/2 answers /1/1 but neither /1 nor the root. A message holding
    // just the parent /1 does not answer /1/2. An empty message answers the root and /1 alike.
    const std::vector<AnswerCase> cases = {
        {"qualified node itself, no children", {2}, G::root({qualified(G::kQualifiedNode, {2})}), true,
         {{{2}, Kind::Node, true}}},
        {"qualified node with qualified children", {1, 1},
         G::root({qualified(G::kQualifiedNode, {1, 1},
                            {qualified(G::kQualifiedParameter, {1, 1, 2}), qualified(G::kQualifiedNode, {1, 1, 5})})}),
         true,
         {{{1, 1}, Kind::Node, true}, {{1, 1, 2}, Kind::Parameter, true}, {{1, 1, 5}, Kind::Node, true}}},
        {"one qualified parameter child", {1, 1}, G::root({qualified(G::kQualifiedParameter, {1, 1, 2})}), true,
         {{{1, 1, 2}, Kind::Parameter, true}}},
        {"one qualified node child", {1}, G::root({qualified(G::kQualifiedNode, {1, 4})}), true,
         {{{1, 4}, Kind::Node, true}}},
        {"qualified matrix child", {2}, G::root({qualified(G::kQualifiedMatrix, {2, 0})}), true,
         {{{2, 0}, Kind::Matrix, true}}},
        {"qualified function child", {3}, G::root({qualified(G::kQualifiedFunction, {3, 1})}), true,
         {{{3, 1}, Kind::Function, true}}},
        {"qualified template child", {4}, G::root({qualified(G::kQualifiedTemplate, {4, 1})}), true,
         {{{4, 1}, Kind::Template, true}}},
        {"every kind of child, one message", {5},
         G::root({qualified(G::kQualifiedMatrix, {5, 1}), qualified(G::kQualifiedFunction, {5, 2}),
                  qualified(G::kQualifiedTemplate, {5, 3}), qualified(G::kQualifiedParameter, {5, 4})}),
         true,
         {{{5, 1}, Kind::Matrix, true},
          {{5, 2}, Kind::Function, true},
          {{5, 3}, Kind::Template, true},
          {{5, 4}, Kind::Parameter, true}}},
        {"qualified matrix on the root", {}, G::root({qualified(G::kQualifiedMatrix, {1})}), true,
         {{{1}, Kind::Matrix, true}}},
        {"plain nodes on the root", {}, G::root({plain(G::kNode, 1), plain(G::kNode, 2)}), true,
         {{{1}, Kind::Node, false}, {{2}, Kind::Node, false}}},
        {"plain node holding a plain matrix", {2}, G::root({plain(G::kNode, 2, {plain(G::kMatrix, 0)})}), true,
         {{{2}, Kind::Node, false}, {{2, 0}, Kind::Matrix, false}}},
        {"plain nodes from the root to a plain function", {1, 3},
         G::root({plain(G::kNode, 1, {plain(G::kNode, 3, {plain(G::kFunction, 1)})})}), true,
         {{{1}, Kind::Node, false}, {{1, 3}, Kind::Node, false}, {{1, 3, 1}, Kind::Function, false}}},
        {"plain nodes from the root to a plain parameter", {1, 3},
         G::root({plain(G::kNode, 1, {plain(G::kNode, 3, {plain(G::kParameter, 2)})})}), true,
         {{{1}, Kind::Node, false}, {{1, 3}, Kind::Node, false}, {{1, 3, 2}, Kind::Parameter, false}}},
        {"plain template in a plain node", {4}, G::root({plain(G::kNode, 4, {plain(G::kTemplate, 1)})}), true,
         {{{4}, Kind::Node, false}, {{4, 1}, Kind::Template, false}}},
        {"a plain node inside a matrix has no path", {2},
         G::root({qualified(G::kQualifiedMatrix, {2, 0}, {plain(G::kNode, 7)})}), true,
         {{{2, 0}, Kind::Matrix, true}}},
        // No answer to the node asked.
        {"another node's parameter", {2}, G::root({qualified(G::kQualifiedParameter, {3, 1})}), false,
         {{{3, 1}, Kind::Parameter, true}}},
        {"a value report from below a child", {1}, G::root({qualified(G::kQualifiedParameter, {1, 1, 2})}), false,
         {{{1, 1, 2}, Kind::Parameter, true}}},
        {"a value report on the root", {}, G::root({qualified(G::kQualifiedParameter, {1, 1, 2})}), false,
         {{{1, 1, 2}, Kind::Parameter, true}}},
        {"a sibling whose number begins the same", {1, 2}, G::root({qualified(G::kQualifiedMatrix, {1, 20})}), false,
         {{{1, 20}, Kind::Matrix, true}}},
        {"only the parent", {1, 2}, G::root({qualified(G::kQualifiedNode, {1})}), false, {{{1}, Kind::Node, true}}},
        {"a command", {1}, G::rootCommand(G::kGetDirectory), false, {}},
        // The test provider's empty tree.
        {"an empty message", {}, G::root({}), true, {}},
        {"an empty message for a node", {1}, G::root({}), true, {}},
    };
    for (const auto& c : cases) {
        const BerNode root = decode(c.message);
        // A plain node inside a matrix is left out of the list because no path can be built for
        // it.
        const auto elements = GlowCodec::elements(root);
        EXPECT_EQ(elements, c.elements) << c.name;
        EXPECT_EQ(EmberDiscovery::answers(c.asked, root), c.answers) << c.name;
    }
}

class EmberWalk : public ::testing::Test {
protected:
    using Step = EmberDiscovery::Step;

    // Decodes the message and hands it to the walk at the current time.
    std::vector<std::string> take(const Bytes& message) { return walk.take(decode(message), now); }

    EmberChannelModel::Tree tree;
    EmberChannelModel::Nodes nodes;
    std::set<Path> seen;
    // Declared after tree, nodes and seen, so those members are constructed before the walk that
    // is given them.
    EmberDiscovery walk{tree, nodes, seen, {}};
    // Time in microseconds. The tests move it forward by hand to reach the settle and answer-wait
    // limits.
    EmberDiscovery::Micros now = 1'000'000;
};

// A channel node /1/n with a fader parameter at /1/n/2, which is enough for channelsOf to make one
// channel.
Bytes channelNode(std::int32_t n) {
    return qualified(G::kQualifiedNode, {1, n}, {qualified(G::kQualifiedParameter, {1, n, 2})});
}

// A router node holding only a matrix and a node holding only a function are answered as
// node-emberplus answers them; the walk goes on to the end and names what it left out.
TEST_F(EmberWalk, NodesHoldingOnlyAMatrixOrAFunctionAreAnsweredAndTheWalkEnds) {
    // The walk asks nodes in the order it finds them: the root, then /1, /2, /3, then /1/1 and
    // /1/2. next returns Wait while an answer is outstanding.
    EXPECT_EQ(walk.begin(now), (Step{Step::Ask, {}}));
    EXPECT_EQ(walk.next(now), (Step{Step::Wait, {}}));
    EXPECT_TRUE(take(G::root({qualified(G::kQualifiedNode, {1}), qualified(G::kQualifiedNode, {2}),
                              qualified(G::kQualifiedNode, {3})}))
                    .empty());
    EXPECT_EQ(walk.next(now), (Step{Step::Ask, {1}}));
    take(G::root({qualified(G::kQualifiedNode, {1, 1}), qualified(G::kQualifiedNode, {1, 2})}));
    EXPECT_EQ(walk.next(now), (Step{Step::Ask, {2}}));
    EXPECT_EQ(take(G::root({qualified(G::kQualifiedMatrix, {2, 0})})),
              (std::vector<std::string>{"/2/0 is a matrix, not read"}));
    EXPECT_EQ(walk.next(now), (Step{Step::Ask, {3}}));
    EXPECT_EQ(take(G::root({plain(G::kNode, 3, {plain(G::kFunction, 1)})})),
              (std::vector<std::string>{"/3/1 is a function, not read"}));
    EXPECT_EQ(walk.next(now), (Step{Step::Ask, {1, 1}}));
    take(G::root({channelNode(1)}));
    EXPECT_EQ(walk.next(now), (Step{Step::Ask, {1, 2}}));
    // The matrix again: named once.
    EXPECT_TRUE(take(G::root({channelNode(2), qualified(G::kQualifiedMatrix, {2, 0})})).empty());
    EXPECT_EQ(walk.next(now), (Step{Step::Wait, {}}));
    // After the last answer the walk waits kSettleUs before Done. full() is false after a walk
    // that left a matrix and a function unread.
    now += EmberDiscovery::kSettleUs;
    EXPECT_EQ(walk.next(now), (Step{Step::Done, {}}));
    EXPECT_EQ(EmberChannelModel::channelsOf(tree).size(), 2u);
    EXPECT_FALSE(walk.full());
}

TEST_F(EmberWalk, ANodeLeftUnansweredEndsTheWalkOnceItsWaitIsOver) {
    walk.begin(now);
    take(G::root({qualified(G::kQualifiedNode, {1})}));
    EXPECT_EQ(walk.next(now), (Step{Step::Ask, {1}}));
    // A report about another node is no answer.
    take(G::root({qualified(G::kQualifiedParameter, {7, 1})}));
    // At exactly kAnswerWaitUs the walk still waits. One microsecond later it times out and names
    // the unanswered node /1.
    now += EmberDiscovery::kAnswerWaitUs;
    EXPECT_EQ(walk.next(now), (Step{Step::Wait, {}}));
    now += 1;
    EXPECT_EQ(walk.next(now), (Step{Step::TimedOut, {1}}));
}

TEST(EmberDirectoryRequests, TheRootAndANodeAreAskedAsGlowCommands) {
    // The root is asked with a root command, and a node with a command that carries its path.
    EXPECT_EQ(EmberDiscovery::request({}), G::rootCommand(G::kGetDirectory));
    EXPECT_EQ(EmberDiscovery::request({1, 2}), G::nodeCommand({1, 2}, G::kGetDirectory));
}

}  // namespace
