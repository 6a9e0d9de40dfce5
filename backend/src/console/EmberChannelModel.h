#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "ember/BerDecoder.h"
#include "ember/GlowCodec.h"
#include "stores/ChannelIdStore.h"

// One channel of an Ember+ provider as the service sees it.
struct EmberChannelState {
    int index = 0;
    std::string label;
    double fader = 0.0;  // dB; not a number while the fader's unit is unknown
    bool on = false;
    bool pfl = false;
    std::vector<int> labelPath;
    std::vector<int> faderPath;
    std::vector<int> onPath;  // empty: the channel has no on switch
    std::vector<int> pflPath; // empty: the channel has no PFL switch
    // "integer" (value / factor is dB), "real" (dB) or "unknown" (a formula or a 0..1 range:
    // no level in dB is read or written).
    std::string faderType;
    // Units per dB of an integer fader; one that declares no factor counts hundredths of a dB,
    // as the consoles this service serves rely on.
    std::int64_t faderFactor = kHundredths;
    static constexpr std::int64_t kHundredths = 100;
    std::optional<double> faderMinimum;  // in the provider's own units
    std::optional<double> faderMaximum;
    bool online = true;  // false: the provider marked the fader offline; no command reaches it
    int onType = 0;   // GlowValue type the switch is read and set in
    int pflType = 0;
};

// One parameter found in a provider's answer; fields a message did not carry stay empty.
struct DiscoveredParam {
    std::vector<int> path;
    std::string identifier;
    int valueType = 0;
    double real = 0.0;
    std::int64_t integer = 0;
    bool boolean = false;
    std::string text;
    std::optional<double> minimum;
    std::optional<double> maximum;
    std::optional<std::int64_t> factor;
    bool formula = false;
    bool enumeration = false;
    std::optional<bool> online;
};

// How the client reads a provider's tree: which parameters make a channel and how a
// reported value changes the cached channels.
class EmberChannelModel {
public:
    enum class Role { None, Label, Fader, On, Pfl };
    // Every parameter the provider reported, by path, each with all it said of it so far.
    using Tree = std::map<std::vector<int>, DiscoveredParam>;
    // What the provider said of each node: its identifier (the console's name for a channel) and online flag.
    using Nodes = std::map<std::vector<int>, GlowCodec::NodeContents>;

    // Levels beyond this (in dB) are no fader position, whoever sends them.
    static constexpr double kMaxAbsLevel = 1.0e6;

    static Role identifyRole(const std::string& identifier);
    static void collectParams(const BerNode& root, std::vector<DiscoveredParam>& out);
    static void collectNodes(const BerNode& root, std::vector<std::vector<int>>& out);
    // Adds what the roots say of nodes; true when an identifier or online flag changed.
    static bool absorbNodes(const BerNode& root, Nodes& nodes);
    // Adds what a message says of a parameter to what was known of it: a later message
    // may carry only some fields. True when the channels must be built again (a new
    // parameter, or one whose identifier or unit changed); false when only a value changed.
    static bool absorb(Tree& tree, DiscoveredParam param);
    // The channels of a tree, in path order: a node holding a fader with a number is one.
    // `incomplete`, when given, names each node that has a channel's parts but no usable fader, and why.
    // A channel without a label text is called by its node's identifier; a node offline takes its channel offline.
    static std::vector<EmberChannelState> channelsOf(const Tree& tree, std::vector<std::string>* incomplete = nullptr,
                                                     const Nodes* nodes = nullptr);
    static std::vector<EmberChannelState> buildChannels(const std::vector<DiscoveredParam>& params);
    static void applyParamUpdate(std::vector<EmberChannelState>& channels, const DiscoveredParam& param);
    // The level a fader of this kind reads from a parameter: anything below a closed fader
    // (minus infinity too) reads as closed, anything above the top (plus infinity too) as
    // the top; nothing when the value is not a number or the unit is unknown.
    static std::optional<double> faderLevel(const EmberChannelState& channel, const DiscoveredParam& param);
    static std::optional<double> faderLevel(const std::string& faderType, const DiscoveredParam& param);
    // The value that sets the channel's fader to a level in dB, rounded to the nearest
    // hundredth of a dB and then to the provider's unit; nothing, with the refusal's text,
    // when the provider cannot take it.
    static std::optional<GlowValue> faderValue(const EmberChannelState& channel, double dB, std::string& refusal);
    // The value that sets a switch of this type.
    static GlowValue switchValue(int type, bool on);
    // A channel keeps the id of the known channel named as it is (when no other channel of
    // the tree has that name), else of the one last seen at its path whose name does not
    // differ; any other channel takes the table's next id. So a channel keeps its id whatever
    // the console added, removed or renumbered, and no id passes to another channel. Ids are
    // given in path order to channels the table does not know. Of the channels gone, the table
    // keeps those `named` says a strip, favourite or preset still names (asked only when more
    // are gone than the tree has channels) and, beside them, the tree's count of the latest
    // gone; an id is never given again. True when the table changed.
    using NamedIds = std::function<std::set<std::int32_t>()>;
    static bool keepIds(std::vector<EmberChannelState>& channels, const Nodes& nodes, ChannelIdTable& table,
                        const NamedIds& named = {});
    // The identifiers of a node and its parents, "mixer/ch6"; empty when one of them is unknown.
    static std::string nameOf(const std::vector<int>& node, const Nodes& nodes);
    // "/1/2/3"
    static std::string pathText(const std::vector<int>& path);

    static constexpr const char* kNoOnSwitch = "this channel has no on switch";
    static constexpr const char* kNoPflSwitch = "this channel has no PFL switch";
    static constexpr const char* kUnitUnknown = "this fader has no level in dB";
    static constexpr const char* kOffline = "this channel is offline";
};
