/*
 * Tests EmberChannelModel's path from decoded Glow trees to mixer channels. collectParams and
 * collectNodes flatten a decoded message, and absorb merges parameter reports into a Tree.
 * channelsOf or buildChannels turns that into channel states, and applyParamUpdate applies later
 * value reports to them. faderLevel and faderValue convert between provider values and dB in both
 * directions. Messages are built with the BerEncoder and GlowCodec helpers and decoded back, so
 * the model sees what a provider's bytes would give. The later tests feed a captured stream
 * through the S101 and message readers, and check that keepIds gives each channel a lasting id in
 * a ChannelIdTable that ChannelIdStore saves.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <limits>
#include <optional>

#include <Poco/File.h>

#include <algorithm>
#include <set>

#include "console/EmberChannelModel.h"
#include "stores/ChannelIdStore.h"
#include "support/TempDir.h"
#include "ember/BerEncoder.h"
#include "ember/GlowCodec.h"
#include "ember/S101Codec.h"

namespace {

using E = BerEncoder;
using Bytes = std::vector<std::uint8_t>;
using Role = EmberChannelModel::Role;

// Builds a DiscoveredParam with every field taken from the arguments. The defaults give type 0
// with zero values, which the model treats as a parameter whose value has not arrived yet, as /1/4
// in the second channel test shows.
DiscoveredParam param(std::vector<int> path, std::string id, int type = 0, double real = 0, std::int64_t integer = 0,
                      bool boolean = false, std::string text = {}) {
    DiscoveredParam p;
    p.path = std::move(path);
    p.identifier = std::move(id);
    p.valueType = type;
    p.real = real;
    p.integer = integer;
    p.boolean = boolean;
    p.text = std::move(text);
    return p;
}

// Declares a factor of 100, so an integer fader reads in hundredths: -200 becomes -2 dB, and a
// later report of -450 becomes -4.5 dB.
DiscoveredParam hundredths(DiscoveredParam p) {
    p.factor = 100;
    return p;
}

// Matching ignores case but nothing else. A leading space, a digit after fader, pfl2 and a space
// inside "channel on" all give None, while pfl1 and channel_on are accepted and an empty
// identifier gives None.
TEST(EmberRoles, IdentifierDecidesCaseInsensitively) {
    const std::vector<std::pair<const char*, Role>> cases = {
        {"label", Role::Label}, {"LABEL", Role::Label},     {"Fader", Role::Fader},   {"fAdEr", Role::Fader},
        {"on", Role::On},       {"ChannelOn", Role::On},    {"channel_on", Role::On}, {"PFL", Role::Pfl},
        {"pfl1", Role::Pfl},    {" fader", Role::None},     {"fader1", Role::None},   {"", Role::None},
        {"pfl2", Role::None},   {"channel on", Role::None},
    };
    for (const auto& [id, role] : cases) EXPECT_EQ(EmberChannelModel::identifyRole(id), role) << id;
}

// Encodes a qualified parameter: its path as a relative OID at context 0, then a set at context 1
// holding the identifier at context 0 and the value at context 2, wrapped in the
// qualified-parameter application tag.
Bytes qp(const std::vector<std::int32_t>& path, const std::string& id, const Bytes& value) {
    Bytes set = E::context(0, E::utf8(id));
    appendBytes(set, E::context(2, value));
    Bytes body = E::context(0, E::relativeOid(path));
    appendBytes(body, E::context(1, E::set(set)));
    return E::application(GlowCodec::kQualifiedParameter, body);
}

// Encodes a qualified node with its path at context 0 and its children as an element collection at
// context 2. It has no contents set, so the node carries no identifier.
Bytes qn(const std::vector<std::int32_t>& path, const std::vector<Bytes>& children) {
    Bytes body = E::context(0, E::relativeOid(path));
    appendBytes(body, E::context(2, GlowCodec::elementCollection(children)));
    return E::application(GlowCodec::kQualifiedNode, body);
}

// Three parameters nested two nodes deep give one channel at index 0. The integer fader -1000
// declares no factor, so it reads as hundredths: -1000 / 100 = -10 dB.
TEST(EmberChannels, NestedQualifiedAnswerGivesOneChannel) {
    const auto glow = GlowCodec::root(
        {qn({1}, {qn({1, 1}, {qp({1, 1, 1}, "LABEL", E::utf8("Host Mic")), qp({1, 1, 2}, "Fader", E::integer(-1000)),
                              qp({1, 1, 3}, "ON", E::boolean(true))})})});
    const auto decoded = BerDecoder::decode(glow);
    ASSERT_EQ(decoded.status, BerDecoder::Status::Ok);
    std::vector<DiscoveredParam> params;
    std::vector<std::vector<int>> nodes;
    // collectParams gathers the parameters from inside the nested nodes, and collectNodes lists
    // the node paths with the parent before its child.
    EmberChannelModel::collectParams(decoded.node, params);
    EmberChannelModel::collectNodes(decoded.node, nodes);
    EXPECT_EQ(nodes, (std::vector<std::vector<int>>{{1}, {1, 1}}));

    const auto ch = EmberChannelModel::buildChannels(params);
    ASSERT_EQ(ch.size(), 1u);
    EXPECT_EQ(ch[0].index, 0);
    EXPECT_EQ(ch[0].label, "Host Mic");
    EXPECT_EQ(ch[0].fader, -10.0);
    EXPECT_EQ(ch[0].faderType, "integer");
    EXPECT_TRUE(ch[0].on);
    EXPECT_FALSE(ch[0].pfl);
    EXPECT_EQ(ch[0].labelPath, (std::vector<int>{1, 1, 1}));
    EXPECT_EQ(ch[0].faderPath, (std::vector<int>{1, 1, 2}));
    EXPECT_EQ(ch[0].onPath, (std::vector<int>{1, 1, 3}));
    EXPECT_TRUE(ch[0].pflPath.empty());
}

// Channels are named by their position among the channels, not by node number. Node /1/5 becomes
// Ch 2 because /1/1 is Ch 1 and /1/2, /1/3 and /1/4 give no channel.
TEST(EmberChannels, OnlyNodesWithANumberFaderBecomeChannelsAndTheRestAreNamed) {
    EmberChannelModel::Tree tree;
    for (auto p : {
             // The fader at /7 sits directly below the root and makes neither a channel nor an
             // entry in the incomplete list. The integer on switch at /1/5/5 still sets on, while
             // the text pfl at /1/5/6 leaves no pfl path.
             param({1, 1, 2}, "fader", 2, -6.5, -6),
             param({1, 2, 1}, "label", 3, 0, 0, false, "No fader"),
             param({1, 2, 3}, "on", 4, 0, 0, true),
             param({7}, "fader", 1, 0, 0),  // directly under the root: no channel
             param({1, 3, 2}, "FADER", 3, 0, 0, false, "-3"),
             param({1, 4, 2}, "fader"),  // no value yet
             param({1, 5, 2}, "fader", 1, 0, -1200),
             param({1, 5, 5}, "on", 1, 1, 1),  // an integer switch
             param({1, 5, 6}, "pfl", 3, 0, 0, false, "yes"),  // no switch at all
         })
        EmberChannelModel::absorb(tree, p);
    std::vector<std::string> incomplete;
    // channelsOf appends one reason, as path and cause, for each node that holds role parameters
    // but yields no channel.
    const auto ch = EmberChannelModel::channelsOf(tree, &incomplete);
    ASSERT_EQ(ch.size(), 2u);
    EXPECT_EQ(ch[0].label, "Ch 1");
    EXPECT_EQ(ch[0].faderType, "real");
    EXPECT_EQ(ch[0].fader, -6.5);
    EXPECT_TRUE(ch[0].onPath.empty());
    EXPECT_EQ(ch[1].label, "Ch 2");
    EXPECT_EQ(ch[1].faderPath, (std::vector<int>{1, 5, 2}));
    EXPECT_EQ(ch[1].faderType, "integer");
    EXPECT_EQ(ch[1].fader, -12.0);  // no factor declared: hundredths of a dB
    EXPECT_TRUE(ch[1].on);
    EXPECT_EQ(ch[1].onType, GlowValue::Integer);
    EXPECT_TRUE(ch[1].pflPath.empty());
    EXPECT_EQ(incomplete, (std::vector<std::string>{"/1/2: no fader", "/1/3: the fader's value is no number",
                                                     "/1/4: the fader has no value yet"}));
}

// One message per child, in any order, and value reports without identifiers: each adds to what is known.
TEST(EmberChannels, ChildrenFromSeveralMessagesMakeOneChannel) {
    EmberChannelModel::Tree tree;
    // absorb returns true for each of these first reports. Only node /1/1 has a fader so far, so
    // one channel results.
    EXPECT_TRUE(EmberChannelModel::absorb(tree, param({1, 2, 3}, "on", 4, 0, 0, true)));
    EXPECT_TRUE(EmberChannelModel::absorb(tree, param({1, 2, 1}, "label", 3, 0, 0, false, "Guest")));
    EXPECT_TRUE(EmberChannelModel::absorb(tree, param({1, 1, 2}, "fader", 2, -1.5)));
    EXPECT_TRUE(EmberChannelModel::channelsOf(tree).size() == 1);
    EXPECT_TRUE(EmberChannelModel::absorb(tree, param({1, 2, 2}, "fader", 2, -3.0)));
    // A report without an identifier that only changes the value returns false, yet the value is
    // kept: ch[1].fader later reads -4.
    EXPECT_FALSE(EmberChannelModel::absorb(tree, param({1, 2, 2}, "", 2, -4.0)));  // a value alone
    auto withFactor = param({1, 2, 2}, "");
    withFactor.maximum = 10.0;
    // A report without an identifier and without a value, adding only a maximum, returns true and
    // leaves the fader at -4 rather than clearing it.
    EXPECT_TRUE(EmberChannelModel::absorb(tree, withFactor));
    const auto ch = EmberChannelModel::channelsOf(tree);
    ASSERT_EQ(ch.size(), 2u);
    EXPECT_EQ(ch[1].label, "Guest");
    EXPECT_EQ(ch[1].fader, -4.0);
    EXPECT_EQ(ch[1].faderMaximum, 10.0);
    EXPECT_TRUE(ch[1].on);
}

TEST(EmberChannels, ReportedValuesFollowTheChannelsFaderType) {
    // Channel 1 is real-typed and channel 2 is integer with factor 100. The reports below carry no
    // identifier, so their path alone decides which channel and role they reach.
    auto ch = EmberChannelModel::buildChannels(
        {param({1, 1, 1}, "label", 3, 0, 0, false, "Mic"), param({1, 1, 2}, "fader", 2, -6.5, -6),
         hundredths(param({1, 2, 2}, "fader", 1, -200, -200)), param({1, 2, 4}, "pfl", 4, 0, 0, false)});
    ASSERT_EQ(ch.size(), 2u);
    EmberChannelModel::applyParamUpdate(ch, param({1, 1, 2}, "", 1, 30, 30));
    EXPECT_EQ(ch[0].fader, 30.0);  // a real channel takes an integer report undivided
    // -450 divided by the factor 100 gives -4.5 dB.
    EmberChannelModel::applyParamUpdate(ch, param({1, 2, 2}, "", 1, -450, -450));
    EXPECT_EQ(ch[1].fader, -4.5);
    EmberChannelModel::applyParamUpdate(ch, param({1, 1, 1}, "", 3));
    EXPECT_EQ(ch[0].label, "Mic");  // an empty text leaves the label
    EmberChannelModel::applyParamUpdate(ch, param({1, 2, 4}, "", 4, 0, 0, true));
    EXPECT_TRUE(ch[1].pfl);
    // A report whose path could not be read changes nothing.
    EmberChannelModel::applyParamUpdate(ch, param({}, "", 3, 0, 0, true, "Ghost"));
    // Neither the text nor the boolean of the pathless report reaches any channel: the label stays
    // the default Ch 2 and on stays false.
    EXPECT_EQ(ch[1].label, "Ch 2");
    EXPECT_FALSE(ch[0].on);
}

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// One row of the level table: the report's type and values, the channel type it is read for, and
// the dB level expected, clamped to the -144 to 50 dB range that the rows show.
struct LevelCase {
    const char* name;
    int valueType;  // as the provider sent it: 1 integer, 2 real
    double real;
    std::int64_t integer;
    const char* channelType;
    std::optional<double> level;  // nothing: the report is skipped
};

class EmberLevels : public ::testing::TestWithParam<LevelCase> {};

// Discovery and later reports read a level the same way.
TEST_P(EmberLevels, ProviderLevelsAreClampedToAClosedFaderAndTheTop) {
    const auto& c = GetParam();
    // faderLevel reads the report for the given channel type and returns no value when the level
    // cannot be read, as with NaN.
    auto reported = param({1, 1, 2}, "fader", c.valueType, c.real, c.integer);
    EXPECT_EQ(EmberChannelModel::faderLevel(c.channelType, reported), c.level);

    // Builds a channel from a fader that has no value, then sets it to -20 dB as a marker, so a
    // skipped report must leave -20 in place.
    auto ch = EmberChannelModel::buildChannels({param({1, 1, 2}, "fader", std::string(c.channelType) == "integer" ? 1 : 2)});
    ASSERT_EQ(ch.size(), 1u);
    ch[0].fader = -20.0;
    EmberChannelModel::applyParamUpdate(ch, reported);
    EXPECT_EQ(ch[0].fader, c.level.value_or(-20.0));

    // At discovery an unreadable fader is as if the provider had not sent it.
    const auto built = EmberChannelModel::buildChannels({reported});
    // buildChannels takes the channel type from the report itself, so the discovery check only
    // holds when the report's type matches the row's channel type. Mismatched rows end here.
    if (std::string(c.channelType) != (c.valueType == 1 ? "integer" : "real")) return;
    ASSERT_EQ(built.size(), c.level ? 1u : 0u);
    if (c.level) {
        EXPECT_EQ(built[0].fader, *c.level);
    }
}

// Worked rows: -4500 hundredths on an integer channel reads -45 dB, and -20000 is -200 dB, which
// clamps to the closed fader at -144. The lowest and highest int64 clamp to -144 and 50 dB. NaN is
// skipped even on an integer channel.
INSTANTIATE_TEST_SUITE_P(
    Table, EmberLevels,
    ::testing::Values(LevelCase{"minus_infinity", 2, -kInf, 0, "real", -144.0},
                      LevelCase{"nan", 2, kNaN, 0, "real", std::nullopt},
                      LevelCase{"nan_on_integer_channel", 2, kNaN, 0, "integer", std::nullopt},
                      LevelCase{"plus_infinity", 2, kInf, 0, "real", 50.0},
                      LevelCase{"plus_infinity_on_integer_channel", 2, kInf, 0, "integer", 50.0},
                      LevelCase{"plus_1e300", 2, 1e300, 0, "real", 50.0},
                      LevelCase{"minus_1e300", 2, -1e300, 0, "real", -144.0},
                      LevelCase{"minus_1e300_on_integer_channel", 2, -1e300, 0, "integer", -144.0},
                      LevelCase{"closed_fader", 2, -144.0, 0, "real", -144.0},
                      LevelCase{"just_above_closed", 2, -143.9, 0, "real", -143.9},
                      LevelCase{"below_closed", 2, -144.01, 0, "real", -144.0},
                      LevelCase{"top", 2, 50.0, 0, "real", 50.0},
                      LevelCase{"above_top", 2, 50.5, 0, "real", 50.0},
                      LevelCase{"zero", 2, 0.0, 0, "real", 0.0},
                      LevelCase{"integer_hundredths", 1, -4500, -4500, "integer", -45.0},
                      LevelCase{"integer_below_closed", 1, -20000, -20000, "integer", -144.0},
                      LevelCase{"integer_lowest", 1, -9.2e18, std::numeric_limits<std::int64_t>::min(), "integer",
                                -144.0},
                      LevelCase{"integer_highest", 1, 9.2e18, std::numeric_limits<std::int64_t>::max(), "integer",
                                50.0}),
    [](const auto& info) { return std::string(info.param.name); });

// A channel without a label text is called what the console calls its node; a node
// marked offline takes its channel offline.
TEST(EmberChannels, TheNodeNamesAChannelWithoutLabelAndTakesItOffline) {
    // Both channel nodes hold only a fader, so their labels must come from the Nodes map or fall
    // back to the default.
    const auto glow = GlowCodec::root({qn({1}, {qn({1, 1}, {qp({1, 1, 2}, "fader", E::real(-3.0))}),
                                                qn({1, 2}, {qp({1, 2, 2}, "fader", E::real(-4.0))})})});
    const auto decoded = BerDecoder::decode(glow);
    ASSERT_EQ(decoded.status, BerDecoder::Status::Ok);
    EmberChannelModel::Tree tree;
    std::vector<DiscoveredParam> params;
    EmberChannelModel::collectParams(decoded.node, params);
    for (auto& p : params) EmberChannelModel::absorb(tree, p);
    EmberChannelModel::Nodes nodes;
    // Nodes is keyed by node path. The entries set here are what absorbNodes would otherwise fill
    // in from node elements.
    nodes[{1, 1}].identifier = "Kanal 001";
    nodes[{1, 2}].online = false;
    const auto ch = EmberChannelModel::channelsOf(tree, nullptr, &nodes);
    ASSERT_EQ(ch.size(), 2u);
    EXPECT_EQ(ch[0].label, "Kanal 001");
    EXPECT_TRUE(ch[0].online);
    EXPECT_EQ(ch[1].label, "Ch 2");
    EXPECT_FALSE(ch[1].online);

    // The identifier and online flag as a node element carries them.
    Bytes body = E::context(0, E::relativeOid({1, 2}));
    Bytes set = E::context(0, E::utf8("Kanal 002"));
    appendBytes(set, E::context(3, E::boolean(true)));
    appendBytes(body, E::context(1, E::set(set)));
    const auto node = BerDecoder::decode(GlowCodec::root({E::application(GlowCodec::kQualifiedNode, body)}));
    ASSERT_EQ(node.status, BerDecoder::Status::Ok);
    // absorbNodes returns true when the message changes the map, and false when the same element
    // is absorbed a second time.
    EXPECT_TRUE(EmberChannelModel::absorbNodes(node.node, nodes));
    EXPECT_FALSE(EmberChannelModel::absorbNodes(node.node, nodes));
    const auto again = EmberChannelModel::channelsOf(tree, nullptr, &nodes);
    EXPECT_EQ(again[1].label, "Kanal 002");
    EXPECT_TRUE(again[1].online);
}

// Forces the fader onto /1/1/2 with the identifier fader, so callers set only type, value and
// declared units. A missing channel fails the EXPECT and is replaced by a default state so the
// later checks still run.
EmberChannelState channelWith(DiscoveredParam fader) {
    fader.path = {1, 1, 2};
    fader.identifier = "fader";
    const auto ch = EmberChannelModel::buildChannels({fader});
    EXPECT_EQ(ch.size(), 1u);
    return ch.empty() ? EmberChannelState{} : ch[0];
}

// Sets the declared factor, range and formula flag, where std::nullopt leaves each one undeclared.
DiscoveredParam declared(DiscoveredParam p, std::optional<std::int64_t> factor, std::optional<double> min,
                         std::optional<double> max, bool formula = false) {
    p.factor = factor;
    p.minimum = min;
    p.maximum = max;
    p.formula = formula;
    return p;
}

TEST(EmberUnits, TheProvidersFactorRangeAndTypeDecideTheLevel) {
    std::string refusal;
    // Factor 32, -128 .. +10 dB.
    const auto factor32 = channelWith(declared(param({}, "", 1, -320, -320), 32, -4096, 320));
    // -320 / 32 = -10 dB, and the range -4096 to 320 divides to -128 to 10 dB. So 12 and -130 dB
    // are refused, and 10 dB goes out as 10 × 32 = 320.
    EXPECT_EQ(factor32.faderType, "integer");
    EXPECT_EQ(factor32.fader, -10.0);
    auto v = EmberChannelModel::faderValue(factor32, -10.0, refusal);
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(v->type, GlowValue::Integer);
    EXPECT_EQ(v->integer, -320);
    EXPECT_EQ(EmberChannelModel::faderValue(factor32, 10.0, refusal)->integer, 320);
    EXPECT_FALSE(EmberChannelModel::faderValue(factor32, 12.0, refusal).has_value());
    EXPECT_EQ(refusal, "level outside the console's range of -128 to 10 dB");
    EXPECT_FALSE(EmberChannelModel::faderValue(factor32, -130.0, refusal).has_value());

    // A real fader passes dB through unchanged, and its range is already in dB, so 10.01 is
    // refused.
    const auto real = channelWith(declared(param({}, "", 2, -3.0), std::nullopt, -100.0, 10.0));
    EXPECT_EQ(real.fader, -3.0);
    v = EmberChannelModel::faderValue(real, -2.55, refusal);
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(v->type, GlowValue::Real);
    EXPECT_EQ(v->real, -2.55);
    EXPECT_FALSE(EmberChannelModel::faderValue(real, 10.01, refusal).has_value());
    EXPECT_EQ(refusal, "level outside the console's range of -100 to 10 dB");

    // A unit we cannot tell: shown without a level, never set as dB.
    for (const auto& unknown : {channelWith(declared(param({}, "", 1, 50, 50), std::nullopt, 0, 100, true)),
                                channelWith(declared(param({}, "", 2, 0.5), std::nullopt, 0.0, 1.0))}) {
        // Two cases come out as unknown: an integer fader flagged with a formula, and a real fader
        // whose range is 0 to 1. For both the level shows as NaN and faderValue refuses with
        // kUnitUnknown.
        EXPECT_EQ(unknown.faderType, "unknown");
        EXPECT_TRUE(std::isnan(unknown.fader));
        refusal.clear();
        EXPECT_FALSE(EmberChannelModel::faderValue(unknown, -3.0, refusal).has_value());
        EXPECT_EQ(refusal, EmberChannelModel::kUnitUnknown);
    }
}

// One conversion case: the fader as discovered, the dB it should read, the dB asked for, and
// either the value expected on the wire or the refusal text.
struct UnitCase {
    const char* name;
    DiscoveredParam fader;  // as discovered
    double read;            // dB
    double set;             // dB asked for
    std::optional<GlowValue> sent;  // nothing: refused
    const char* refusal;
};

// Real carries the same number as integer because the test compares both fields of the value sent.
GlowValue integerValue(std::int64_t v) {
    GlowValue g;
    g.type = GlowValue::Integer;
    g.integer = v;
    g.real = static_cast<double>(v);
    return g;
}

// Integer stays at its default, which the comparison of sent values also checks.
GlowValue realValue(double v) {
    GlowValue g;
    g.type = GlowValue::Real;
    g.real = v;
    return g;
}

// An integer fader counts hundredths of a dB unless it declares a factor of its own, and its
// range is in the same units; a real fader is dB.
TEST(EmberUnits, AnIntegerFaderCountsHundredthsUnlessItDeclaresAFactor) {
    // Worked cases: -41 dB goes out as -4100 with no factor or factor 100, as -41 × 32 = -1312
    // with factor 32, and as -41 with factor 1. A hundredths range of -7200 to 1000 reads as -72
    // to 10 dB, so 12 dB is refused.
    const std::vector<UnitCase> cases = {
        {"integer, no factor", param({}, "", 1, -1000, -1000), -10.0, -41.0, integerValue(-4100), ""},
        {"integer, no factor, range in hundredths", declared(param({}, "", 1, -1000, -1000), std::nullopt, -7200, 1000),
         -10.0, 12.0, std::nullopt, "level outside the console's range of -72 to 10 dB"},
        {"integer, factor 100", declared(param({}, "", 1, -1000, -1000), 100, std::nullopt, std::nullopt), -10.0, -41.0,
         integerValue(-4100), ""},
        {"integer, factor 32", declared(param({}, "", 1, -320, -320), 32, std::nullopt, std::nullopt), -10.0, -41.0,
         integerValue(-1312), ""},
        {"integer, factor 1", declared(param({}, "", 1, -10, -10), 1, std::nullopt, std::nullopt), -10.0, -41.0,
         integerValue(-41), ""},
        {"real, no factor", param({}, "", 2, -10.0, -10), -10.0, -41.0, realValue(-41.0), ""},
    };
    for (const auto& c : cases) {
        auto ch = channelWith(c.fader);
        EXPECT_EQ(ch.fader, c.read) << c.name;
        std::string refusal;
        const auto sent = EmberChannelModel::faderValue(ch, c.set, refusal);
        ASSERT_EQ(sent.has_value(), c.sent.has_value()) << c.name;
        EXPECT_EQ(refusal, c.refusal) << c.name;
        if (!sent) continue;
        EXPECT_EQ(sent->type, c.sent->type) << c.name;
        EXPECT_EQ(sent->integer, c.sent->integer) << c.name;
        EXPECT_EQ(sent->real, c.sent->real) << c.name;
        // A later report reads in the same units.
        auto report = c.fader;
        // Feeding the sent value back as a report must read exactly the dB asked for, so
        // faderValue and applyParamUpdate must share one scale.
        report.path = ch.faderPath;
        report.integer = sent->integer;
        report.real = sent->real;
        std::vector<EmberChannelState> channels{ch};
        EmberChannelModel::applyParamUpdate(channels, report);
        EXPECT_EQ(channels[0].fader, c.set) << c.name;
    }
}

// What the page sends, a level in hundredths of a dB, goes out as that hundredth.
TEST(EmberUnits, EveryHundredthFromMinus100To10dBGoesOutAsItself) {
    // Uses a factor-100 integer fader and a plain real fader. Every two-decimal level from -100.00
    // to 10.00 dB must become exactly k hundredths on the first and exactly the parsed double on
    // the second.
    const auto hundredthsFader = channelWith(declared(param({}, "", 1, 0, 0), 100, std::nullopt, std::nullopt));
    const auto realFader = channelWith(param({}, "", 2, 0.0));
    std::string refusal;
    int wrong = 0;
    int levels = 0;
    for (int k = -10000; k <= 1000; ++k, ++levels) {
        char text[16];
        // Printing with two decimals and parsing the text back gives the double a page would send
        // for k hundredths.
        std::snprintf(text, sizeof text, "%.2f", k / 100.0);
        const double dB = std::strtod(text, nullptr);
        const auto asInteger = EmberChannelModel::faderValue(hundredthsFader, dB, refusal);
        const auto asReal = EmberChannelModel::faderValue(realFader, dB, refusal);
        if (!asInteger || asInteger->integer != k || !asReal || asReal->real != dB) ++wrong;
    }
    // -10000 to 1000 inclusive is 11001 levels.
    EXPECT_EQ(levels, 11001);
    EXPECT_EQ(wrong, 0);
    // A subnormal level is 0 dB.
    for (double tiny : {1e-310, 4.9e-324, -4.9e-324}) {
        // Subnormals round to 0 hundredths and to a real of positive zero, even when the input is
        // -4.9e-324.
        EXPECT_EQ(EmberChannelModel::faderValue(hundredthsFader, tiny, refusal)->integer, 0) << tiny;
        const auto v = EmberChannelModel::faderValue(realFader, tiny, refusal);
        EXPECT_EQ(v->real, 0.0) << tiny;
        EXPECT_FALSE(std::signbit(v->real)) << tiny;
    }
}

TEST(EmberChannels, LabelsThatAreNotUtf8AreRepaired) {
    // An invalid byte in a label is replaced both at discovery and in a later report, while the
    // valid multi-byte sequence after it passes through unchanged.
    auto ch = EmberChannelModel::buildChannels(
        {param({1, 1, 1}, "label", 3, 0, 0, false, "Mic \xFF" "1"), param({1, 1, 2}, "fader", 2, -6.5)});
    ASSERT_EQ(ch.size(), 1u);
    EXPECT_EQ(ch[0].label, "Mic \xEF\xBF\xBD" "1");
    EmberChannelModel::applyParamUpdate(ch, param({1, 1, 1}, "", 3, 0, 0, false, "\xC3\x28ok \xC3\xA9"));
    EXPECT_EQ(ch[0].label, "\xEF\xBF\xBD(ok \xC3\xA9");
}

}  // namespace

namespace {

// The bytes node-emberplus sent for a full discovery of an 80-channel mixer, read as the
// client reads them (4096 bytes at a time).
TEST(EmberChannels, CapturedDiscoveryOfTheIndependentPeerBuildsEightyChannels) {
    // The fixture must exceed 10000 bytes, which also fails the test if the file could not be read
    // and came back empty.
    std::ifstream in(std::string(QV_FIXTURE_DIR) + "/ember/discovery80.bin", std::ios::binary);
    const std::vector<std::uint8_t> wire((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_GT(wire.size(), 10000u);

    // Both readers keep state between feeds, so frames and messages split across the 4096-byte
    // chunks must still join up without warnings.
    S101Decoder frames;
    EmberMessageReader messages;
    std::vector<DiscoveredParam> params;
    std::size_t roots = 0;
    for (std::size_t pos = 0; pos < wire.size(); pos += 4096) {
        S101Decoder::Output framed;
        frames.feed(wire.data() + pos, std::min<std::size_t>(4096, wire.size() - pos), framed);
        EXPECT_TRUE(framed.warnings.empty());
        EmberMessageReader::Output decoded;
        for (const auto& p : framed.packets) messages.onPacket(p, decoded);
        EXPECT_TRUE(decoded.warnings.empty());
        roots += decoded.roots.size();
        for (const auto& root : decoded.roots) EmberChannelModel::collectParams(root, params);
    }
    // 82 roots decode from the stream. The parameters gathered from them build 80 channels, the
    // last at node /1/80 with its pfl at /1/80/4.
    EXPECT_EQ(roots, 82u);
    const auto ch = EmberChannelModel::buildChannels(params);
    ASSERT_EQ(ch.size(), 80u);
    EXPECT_EQ(ch[79].label, "Input 80");
    EXPECT_EQ(ch[79].faderType, "real");
    EXPECT_EQ(ch[79].fader, -120.0);
    EXPECT_TRUE(ch[78].on);
    EXPECT_FALSE(ch[79].on);
    EXPECT_EQ(ch[79].pflPath, (std::vector<int>{1, 80, 4}));
}

}  // namespace

namespace {

// A console channel node as a tree shows it: its path and identifier ("" when none is known).
struct NodeSeen {
    std::vector<int> path;
    std::string identifier;
};

// One keepIds case: the table as saved before, the console's channel nodes, the ids expected in
// order, and the table's next id afterwards.
struct IdCase {
    const char* name;
    ChannelIdTable before;
    std::vector<NodeSeen> console;
    std::vector<int> ids;  // the id each channel of the console gets
    std::int32_t next;
};

// A mixer of eight channels as it was last seen: /1/n named mixer/chn, id n - 1.
ChannelIdTable eightSeen() {
    // Each entry holds a node path, a name joining the parent's and the node's identifiers, and an
    // id. next is the first id not yet given.
    ChannelIdTable table;
    for (int n = 1; n <= 8; ++n) table.channels.push_back({{1, n}, "mixer/ch" + std::to_string(n), n - 1});
    table.next = 8;
    return table;
}

// Turns (number, name) pairs into nodes at /1/number named ch plus the name, so a channel can move
// to another number and keep its name.
std::vector<NodeSeen> mixer(const std::vector<std::pair<int, int>>& numberAndName) {
    std::vector<NodeSeen> nodes;
    for (const auto& [number, name] : numberAndName) nodes.push_back({{1, number}, "ch" + std::to_string(name)});
    return nodes;
}

}  // namespace

// A channel keeps its id by what the console calls it; one that is gone leaves its id unused,
// and no id ever passes to another channel.
TEST(EmberChannels, AChannelKeepsItsIdByItsNameOrPathAndNoIdPassesToAnother) {
    // A table saved without names, for the case where names are learnt later.
    ChannelIdTable unnamed;
    for (int n = 1; n <= 3; ++n) unnamed.channels.push_back({{1, n}, "", n - 1});
    unnamed.next = 3;
    // ch3 lived at /1/3 and went; ch9 took its place and was seen there last.
    const ChannelIdTable goneAndNewerAtOnePath{
        {{{1, 3}, "mixer/ch3", 2}, {{1, 1}, "mixer/ch1", 0}, {{1, 2}, "mixer/ch2", 1}, {{1, 3}, "mixer/ch9", 8}}, 9};
    // Worked cases: with ch3 gone and ch4 to ch8 moved down to /1/3 to /1/7, each keeps its id by
    // name, giving 0, 1, 3 and so on. A new ch9 gets 8 and next becomes 9. With no identifiers
    // known, the path decides and next stays 8. When ch1 appears twice, the one at /1/1 keeps 0
    // and the other gets a new id 8.
    const std::vector<IdCase> cases = {
        {"no table: path order, as earlier versions", {}, mixer({{1, 1}, {2, 2}, {3, 3}}), {0, 1, 2}, 3},
        {"the same console again", eightSeen(), mixer({{1, 1}, {2, 2}, {3, 3}, {4, 4}, {5, 5}, {6, 6}, {7, 7}, {8, 8}}),
         {0, 1, 2, 3, 4, 5, 6, 7}, 8},
        {"one fewer, numbers kept", eightSeen(), mixer({{1, 1}, {2, 2}, {4, 4}, {5, 5}, {6, 6}, {7, 7}, {8, 8}}),
         {0, 1, 3, 4, 5, 6, 7}, 8},
        {"one fewer, numbers closed up", eightSeen(),
         mixer({{1, 1}, {2, 2}, {3, 4}, {4, 5}, {5, 6}, {6, 7}, {7, 8}}), {0, 1, 3, 4, 5, 6, 7}, 8},
        {"a new channel where a gone one was: a new id", eightSeen(), mixer({{1, 1}, {2, 2}, {3, 9}}), {0, 1, 8}, 9},
        {"a channel added at the end takes the next id, not a gone one's", eightSeen(),
         mixer({{1, 1}, {2, 2}, {9, 9}}), {0, 1, 8}, 9},
        {"no identifiers known: by path", eightSeen(), {{{1, 1}, ""}, {{1, 2}, ""}, {{1, 4}, ""}}, {0, 1, 3}, 8},
        {"names learnt for a table without them", unnamed, mixer({{1, 1}, {2, 2}, {3, 3}}), {0, 1, 2}, 3},
        {"one name twice: by path", eightSeen(), {{{1, 1}, "ch1"}, {{1, 2}, "ch1"}, {{1, 3}, "ch3"}}, {0, 8, 2}, 9},
        {"no identifier known: the channel seen last at the path, not a gone one", goneAndNewerAtOnePath,
         {{{1, 1}, ""}, {{1, 2}, ""}, {{1, 3}, ""}}, {0, 1, 8}, 9},
    };
    for (const auto& c : cases) {
        EmberChannelModel::Nodes nodes;
        // The parent /1 is named mixer, so a node called ch1 below it matches the table name
        // mixer/ch1.
        nodes[{1}].identifier = "mixer";
        std::vector<EmberChannelState> channels;
        for (const auto& node : c.console) {
            if (!node.identifier.empty()) nodes[node.path].identifier = node.identifier;
            EmberChannelState ch;
            ch.faderPath = node.path;
            // These channels carry only a fader path under their node. keepIds works from that
            // path and the Nodes map, and writes each id into index.
            ch.faderPath.push_back(2);
            channels.push_back(ch);
        }
        ChannelIdTable table = c.before;
        EmberChannelModel::keepIds(channels, nodes, table);
        std::vector<int> ids;
        for (const auto& ch : channels) ids.push_back(ch.index);
        EXPECT_EQ(ids, c.ids) << c.name;
        EXPECT_EQ(table.next, c.next) << c.name;
        // The table is what the next start reads: the same console gives the same ids.
        auto again = channels;
        ChannelIdTable kept = table;
        // Run again on the table it has just updated, keepIds returns false and gives the same
        // ids, so its return value tells whether the table changed.
        EXPECT_FALSE(EmberChannelModel::keepIds(again, nodes, kept)) << c.name;
        for (std::size_t i = 0; i < again.size(); ++i) EXPECT_EQ(again[i].index, c.ids[i]) << c.name;
    }
}

namespace {

// The channels of a 64-channel mixer whose node identifiers change on every connection.
std::vector<EmberChannelState> renamedMixer(int connection, EmberChannelModel::Nodes& nodes) {
    // Clears the map first so no name from an earlier connection can match. Each call gives 64
    // channel nodes whose identifiers carry the connection number.
    nodes.clear();
    nodes[{1}].identifier = "mixer";
    std::vector<EmberChannelState> channels;
    for (int n = 1; n <= 64; ++n) {
        nodes[{1, n}].identifier = "ch" + std::to_string(n) + "-" + std::to_string(connection);
        EmberChannelState ch;
        ch.faderPath = {1, n, 2};
        channels.push_back(ch);
    }
    return channels;
}

}  // namespace

// Every connection brings 64 channels never seen before. The table keeps the ids a strip,
// favourite or preset names and the latest 64 gone beside the tree's own; the file stays
// as small as that, and no id is given twice.
TEST(EmberChannels, AProviderRenamingItsNodesOnEveryConnectionKeepsTheTableBounded) {
    TempDir dir;
    const std::string path = dir.file("channel-ids.json");
    ChannelIdStore store(path);
    // The value claim returns is passed to every save of the e1 table.
    const auto owner = store.claim("e1");
    ChannelIdTable table;
    // A strip and favourites on channels of the first connection, and on one of the sixteenth.
    const std::set<std::int32_t> named{0, 5, 63, 1000};
    int asked = 0;
    // Returns the ids that are still named elsewhere and counts its calls, so the test can check
    // when keepIds asks.
    const EmberChannelModel::NamedIds namedIds = [&] {
        ++asked;
        return named;
    };
    std::set<std::int32_t> given;
    std::size_t largest = 0;
    for (int connection = 1; connection <= 200; ++connection) {
        EmberChannelModel::Nodes nodes;
        auto channels = renamedMixer(connection, nodes);
        EXPECT_TRUE(EmberChannelModel::keepIds(channels, nodes, table, namedIds));
        // Each id must be new: with 64 fresh names per connection, none may reuse an id from an
        // earlier connection.
        for (const auto& ch : channels) EXPECT_TRUE(given.insert(ch.index).second) << "id " << ch.index << " again";
        ASSERT_TRUE(store.save("e1", table, owner));
        largest = std::max(largest, table.channels.size());
    }
    EXPECT_EQ(given.size(), 64u * 200);
    EXPECT_EQ(table.next, 64 * 200);
    // The table peaks at 64 entries for the current tree, 64 for the latest gone and the 4 named
    // ids, 132 in all.
    EXPECT_EQ(largest, 64u + 64 + named.size()) << "the tree, the latest gone, and those named";
    // Connections 1 and 2 leave at most 64 gone channels, no more than the tree's 64. The callback
    // is first asked on connection 3, so 200 - 2 = 198 calls.
    EXPECT_EQ(asked, 198) << "asked only when more are gone than the tree holds";
    std::set<std::int32_t> kept;
    for (const auto& known : table.channels) kept.insert(known.id);
    for (std::int32_t id : named) EXPECT_TRUE(kept.count(id)) << id;
    // Reading the file back through a fresh store must give the same table.
    EXPECT_EQ(ChannelIdStore(path).table("e1"), table);
    // 1.8 MB before the bound.
    EXPECT_LT(Poco::File(path).getSize(), 24'000u);
}
