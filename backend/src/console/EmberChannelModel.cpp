/*
 * Turns decoded Glow messages from an Ember+ provider into a list of mixer channels, and turns
 * channel settings back into values to send. `collectParams` and `absorbNodes` fold each message
 * into a Tree of parameters keyed by path and a map of nodes. `absorb` reports when the channel
 * layout must be rebuilt. `channelsOf` groups parameters by their parent node, and each node whose
 * fader holds a number becomes a channel. The channel's label, on switch and PFL switch come from
 * sibling parameters. `applyParamUpdate` then patches those channels for value-only reports,
 * `faderLevel` and `faderValue` convert between provider units and dB, and `keepIds` gives each
 * rebuilt channel a stable id from a ChannelIdTable.
 */
#include "console/EmberChannelModel.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <map>
#include <type_traits>

#include "console/FaderLevels.h"
#include "stores/StoreDocument.h"

namespace {

// The element types match (see the static_assert in collectParams), so the values are copied
// unchanged.
std::vector<int> toInts(const std::vector<std::int32_t>& path) { return std::vector<int>(path.begin(), path.end()); }

bool isNumber(int valueType) { return valueType == GlowValue::Integer || valueType == GlowValue::Real; }

// A formula or a range of 0..1 turns the value into something we cannot tell in dB.
bool unitUnknown(const DiscoveredParam& p) {
    // For example, a declared minimum 0 and maximum 1 gives "unknown", while -90 and 10 do not; a
    // range with only one bound declared is not treated as 0..1.
    return p.formula || (p.minimum && p.maximum && *p.minimum == 0.0 && *p.maximum == 1.0);
}

// The unknown case takes precedence over the value type; every type other than Integer reads as
// "real", though channelsOf only calls this after isNumber has passed.
std::string faderTypeOf(const DiscoveredParam& p) {
    if (unitUnknown(p)) return "unknown";
    return p.valueType == GlowValue::Integer ? "integer" : "real";
}

// Real, String and any other type read as off.
bool switchState(const DiscoveredParam& p) {
    switch (p.valueType) {
        case GlowValue::Boolean:
            return p.boolean;
        case GlowValue::Integer:
            return p.integer != 0;  // an enumeration's first entry is its "off"
        default:
            return false;
    }
}

bool isSwitchType(int type) { return type == GlowValue::Boolean || type == GlowValue::Integer; }

// Formats to two decimals, then trims trailing zeros and a dangling point, e.g. -12.50 becomes
// "-12.5", 10.00 becomes "10", and -0.00 becomes "-0", which is returned as "0".
std::string dbText(double dB) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.2f", dB);
    std::string s = buf;
    while (s.back() == '0') s.pop_back();
    if (s.back() == '.') s.pop_back();
    return s == "-0" ? "0" : s;
}

}  // namespace

// Matching ignores case but is otherwise exact, so "FADER" is a fader while "fader1" has no role.
EmberChannelModel::Role EmberChannelModel::identifyRole(const std::string& identifier) {
    std::string id = identifier;
    std::transform(id.begin(), id.end(), id.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (id == "label") return Role::Label;
    if (id == "fader") return Role::Fader;
    if (id == "on" || id == "channelon" || id == "channel_on") return Role::On;
    if (id == "pfl" || id == "pfl1") return Role::Pfl;
    return Role::None;
}

void EmberChannelModel::collectParams(const BerNode& root, std::vector<DiscoveredParam>& out) {
    // The path move below takes over the Glow path vector directly, which relies on std::int32_t
    // being int.
    static_assert(std::is_same_v<std::int32_t, int>, "Glow paths are kept as they are read");
    // Only the parameter callback is given; each parameter is appended in walk order, and repeats
    // of a path are left for absorb to merge.
    GlowCodec::walk(
        root,
        [&out](GlowParameter&& p) {
            DiscoveredParam& d = out.emplace_back();
            d.path = std::move(p.path);
            d.identifier = std::move(p.identifier);
            d.valueType = p.value.type;
            d.real = p.value.real;
            d.integer = p.value.integer;
            d.boolean = p.value.boolean;
            d.text = std::move(p.value.text);
            d.minimum = p.minimum;
            d.maximum = p.maximum;
            d.factor = p.factor;
            d.formula = p.formula;
            d.enumeration = p.enumeration;
            d.online = p.online;
        },
        nullptr);
}

void EmberChannelModel::collectNodes(const BerNode& root, std::vector<std::vector<int>>& out) {
    // Appends the path of each node the message names, without removing repeats.
    GlowCodec::walk(root, nullptr, [&out](const GlowCodec::Path& path) { out.push_back(toInts(path)); });
}

bool EmberChannelModel::absorbNodes(const BerNode& root, Nodes& nodes) {
    bool changed = false;
    // operator[] creates an entry for every node named, even one whose message carries nothing
    // new, yet that alone does not count as a change; an empty identifier or an absent online flag
    // keeps what was known.
    GlowCodec::walk(root, nullptr, nullptr, [&](const GlowCodec::Path& path, GlowCodec::NodeContents&& c) {
        auto& known = nodes[toInts(path)];
        if (!c.identifier.empty() && c.identifier != known.identifier) {
            known.identifier = std::move(c.identifier);
            changed = true;
        }
        if (c.online && c.online != known.online) {
            known.online = c.online;
            changed = true;
        }
    });
    return changed;
}

bool EmberChannelModel::absorb(Tree& tree, DiscoveredParam p) {
    // A parameter without a path is dropped and asks for no rebuild.
    if (p.path.empty()) return false;
    auto [it, inserted] = tree.try_emplace(p.path);
    DiscoveredParam& known = it->second;
    if (inserted) {
        // The first sighting of a path is stored whole and always asks for a rebuild.
        known = std::move(p);
        return true;
    }
    bool reshaped = false;
    if (!p.identifier.empty() && p.identifier != known.identifier) {
        known.identifier = std::move(p.identifier);
        reshaped = true;
    }
    // The value fields are replaced only when the message carried a value; a report of None keeps
    // the old value, type and text.
    if (p.valueType != GlowValue::None) {
        // A cleared text changes what its channel is called.
        reshaped = reshaped || p.valueType != known.valueType || (p.text.empty() && !known.text.empty());
        known.valueType = p.valueType;
        known.real = p.real;
        known.integer = p.integer;
        known.boolean = p.boolean;
        known.text = std::move(p.text);
    }
    // Copies an optional field only when the message carried it and it differs, e.g. a known
    // minimum of -90 stays unchanged (and is no reshape) when the message says -90 or says
    // nothing.
    const auto take = [&reshaped](auto& into, const auto& from) {
        if (!from || into == from) return;
        into = from;
        reshaped = true;
    };
    take(known.minimum, p.minimum);
    take(known.maximum, p.maximum);
    take(known.factor, p.factor);
    take(known.online, p.online);
    // The formula and enumeration flags only ever go from false to true; a later message without
    // them never clears them.
    if (p.formula && !known.formula) known.formula = reshaped = true;
    if (p.enumeration && !known.enumeration) known.enumeration = reshaped = true;
    // False means only the value changed, so the cached channels can be patched with
    // applyParamUpdate instead of being rebuilt.
    return reshaped;
}

// A "real" fader reports dB directly; an "integer" fader is divided by its factor, e.g. -1250 with
// factor 100 reads -12.5 dB. NaN yields nothing, while infinities and out-of-range numbers are
// clamped to the FaderLevels bounds.
std::optional<double> EmberChannelModel::faderLevel(const EmberChannelState& channel, const DiscoveredParam& param) {
    if (channel.faderType == "unknown") return std::nullopt;
    double level = param.real;
    if (channel.faderType == "integer") {
        // A real report is taken as a double, so that huge values cannot overflow.
        const double units =
            param.valueType == GlowValue::Real ? param.real : static_cast<double>(param.integer);
        level = units / static_cast<double>(channel.faderFactor);
    }
    if (std::isnan(level)) return std::nullopt;
    return std::clamp(level, FaderLevels::kClosedDb, FaderLevels::kMaxDb);
}

// The channel built here keeps the default factor kHundredths, so an integer parameter is read as
// hundredths of a dB.
std::optional<double> EmberChannelModel::faderLevel(const std::string& faderType, const DiscoveredParam& param) {
    EmberChannelState channel;
    channel.faderType = faderType;
    return faderLevel(channel, param);
}

std::optional<GlowValue> EmberChannelModel::faderValue(const EmberChannelState& channel, double dB,
                                                       std::string& refusal) {
    if (channel.faderType == "unknown") {
        refusal = kUnitUnknown;
        return std::nullopt;
    }
    // NaN, infinities and magnitudes above kMaxAbsLevel are refused before any rounding or
    // scaling.
    if (!std::isfinite(dB) || std::fabs(dB) > kMaxAbsLevel) {
        refusal = "fader level out of range";
        return std::nullopt;
    }
    // Hundredths of a dB, the nearest one; a subnormal is 0 here.
    const double hundredths = std::round(dB * 100.0);
    GlowValue v;
    double units = 0.0;
    if (channel.faderType == "integer") {
        v.type = GlowValue::Integer;
        // For example, -12.345 dB rounds to -1235 hundredths; with factor 100 that is -1235 units,
        // and with factor 10 it is -123.5, which rounds to -124.
        units = std::round(hundredths * static_cast<double>(channel.faderFactor) / 100.0);
        v.integer = static_cast<std::int64_t>(units);
        v.real = units;
    } else {
        v.type = GlowValue::Real;
        units = hundredths / 100.0;
        // Turns a negative zero, e.g. from -0.004 dB, into a plain 0.
        v.real = units == 0.0 ? 0.0 : units;
    }
    const double factor = channel.faderType == "integer" ? static_cast<double>(channel.faderFactor) : 1.0;
    // Bounds are compared in the provider's own units, the same units as the value to send; a
    // bound the provider did not declare is not checked.
    const bool below = channel.faderMinimum && units < *channel.faderMinimum;
    const bool above = channel.faderMaximum && units > *channel.faderMaximum;
    if (below || above) {
        // The refusal shows the bounds in dB, with FaderLevels defaults for a missing bound; min
        // and max are taken so that reversed bounds still read low to high, e.g. -9000 and 1000
        // with factor 100 give "-90 to 10 dB".
        const double low = channel.faderMinimum ? *channel.faderMinimum / factor : FaderLevels::kMinDb;
        const double high = channel.faderMaximum ? *channel.faderMaximum / factor : FaderLevels::kMaxDb;
        refusal = "level outside the console's range of " + dbText(std::min(low, high)) + " to " +
                  dbText(std::max(low, high)) + " dB";
        return std::nullopt;
    }
    return v;
}

// Any type other than Integer yields a Boolean; both fields are filled, so the value reads the
// same whichever one the encoder uses.
GlowValue EmberChannelModel::switchValue(int type, bool on) {
    GlowValue v;
    v.type = type == GlowValue::Integer ? GlowValue::Integer : GlowValue::Boolean;
    v.integer = on ? 1 : 0;
    v.boolean = on;
    return v;
}

std::vector<EmberChannelState> EmberChannelModel::channelsOf(const Tree& tree, std::vector<std::string>* incomplete,
                                                            const Nodes* nodeStates) {
    // Parameters are grouped by parent node (the path without its last index), so one at the top
    // level never forms a channel; the map keeps nodes in path order.
    std::map<std::vector<int>, std::vector<const DiscoveredParam*>> nodes;
    for (const auto& [path, param] : tree)
        if (path.size() >= 2) nodes[std::vector<int>(path.begin(), path.end() - 1)].push_back(&param);
    std::vector<EmberChannelState> channels;
    for (const auto& [node, members] : nodes) {
        const DiscoveredParam* fader = nullptr;
        bool parts = false;
        for (const DiscoveredParam* p : members) {
            const Role role = identifyRole(p->identifier);
            // If a node holds several faders, the first in path order is used.
            if (role == Role::Fader && !fader) fader = p;
            // Records whether the node has any recognised part, so only nodes that look like
            // channels are reported as incomplete.
            parts = parts || role != Role::None;
        }
        // For example, an integer fader whose unit is unknown is still usable, while a real fader
        // whose value is NaN is not.
        const bool usable = fader && isNumber(fader->valueType) &&
                            (faderTypeOf(*fader) == "unknown" || !std::isnan(fader->real));
        if (!usable) {
            if (incomplete && parts)
                incomplete->push_back(pathText(node) + ": " +
                                      (!fader ? "no fader"
                                              : fader->valueType == GlowValue::None ? "the fader has no value yet"
                                                                                    : "the fader's value is no number"));
            continue;
        }
        EmberChannelState ch;
        // The index is the position among channels built so far; keepIds later replaces it with a
        // stable id.
        ch.index = static_cast<int>(channels.size());
        const GlowCodec::NodeContents* named = nullptr;
        if (nodeStates)
            if (const auto it = nodeStates->find(node); it != nodeStates->end()) named = &it->second;
        // The node's identifier names the channel; failing that, it is named "Ch N" with a 1-based
        // position. A non-empty Label text in the loop below overrides either.
        ch.label = named && !named->identifier.empty() ? StoreDocument::repairUtf8(named->identifier)
                                                       : "Ch " + std::to_string(ch.index + 1);
        ch.faderPath = fader->path;
        ch.faderType = faderTypeOf(*fader);
        // Only integer faders take the declared factor; others keep the default, which faderLevel
        // and faderValue ignore for them.
        if (ch.faderType == "integer" && fader->factor) ch.faderFactor = *fader->factor;
        // An absent online flag on the fader counts as online; only an explicit false on the node
        // takes the channel offline.
        ch.online = fader->online.value_or(true) && !(named && named->online == false);
        ch.faderMinimum = fader->minimum;
        ch.faderMaximum = fader->maximum;
        // A fader whose unit is unknown holds NaN, as EmberChannelState documents.
        ch.fader = faderLevel(ch, *fader).value_or(std::nan(""));
        for (const DiscoveredParam* p : members) {
            switch (identifyRole(p->identifier)) {
                case Role::Label:
                    ch.labelPath = p->path;
                    // labelPath is kept even when the text is empty, so a later report can still
                    // set the label.
                    if (!p->text.empty()) ch.label = StoreDocument::repairUtf8(p->text);
                    break;
                case Role::On:
                    // The first on switch of a switch type is used; later ones and those of other
                    // types are ignored.
                    if (!isSwitchType(p->valueType) || !ch.onPath.empty()) break;
                    ch.onPath = p->path;
                    ch.onType = p->valueType;
                    ch.on = switchState(*p);
                    break;
                case Role::Pfl:
                    if (!isSwitchType(p->valueType) || !ch.pflPath.empty()) break;
                    ch.pflPath = p->path;
                    ch.pflType = p->valueType;
                    ch.pfl = switchState(*p);
                    break;
                case Role::Fader:
                case Role::None:
                    break;
            }
        }
        channels.push_back(std::move(ch));
    }
    return channels;
}

// Without node information, labels come only from Label parameters or fall back to "Ch N", and the
// indices stay positions.
std::vector<EmberChannelState> EmberChannelModel::buildChannels(const std::vector<DiscoveredParam>& params) {
    Tree tree;
    for (const auto& p : params) absorb(tree, p);
    return channelsOf(tree);
}

void EmberChannelModel::applyParamUpdate(std::vector<EmberChannelState>& channels, const DiscoveredParam& p) {
    // A parameter whose path could not be read would otherwise match every absent path.
    if (p.path.empty()) return;
    // Each channel is checked, and within one channel a path matches at most one role, in the
    // order label, fader, on, PFL.
    for (auto& ch : channels) {
        if (p.path == ch.labelPath) {
            if (p.valueType == GlowValue::String && !p.text.empty()) ch.label = StoreDocument::repairUtf8(p.text);
        } else if (p.path == ch.faderPath) {
            // A report that yields no level, because the value is NaN or the unit is unknown,
            // keeps the previous level.
            if (const auto level = faderLevel(ch, p)) ch.fader = *level;
        } else if (p.path == ch.onPath) {
            if (isSwitchType(p.valueType)) ch.on = switchState(p);
        } else if (p.path == ch.pflPath) {
            if (isSwitchType(p.valueType)) ch.pfl = switchState(p);
        }
    }
}

// Joins the identifiers of each prefix of the path, e.g. node [1,3] with identifiers "mixer" and
// "ch6" gives "mixer/ch6"; the first prefix that is unknown or unnamed makes the result empty.
std::string EmberChannelModel::nameOf(const std::vector<int>& node, const Nodes& nodes) {
    std::string name;
    for (std::size_t depth = 1; depth <= node.size(); ++depth) {
        const auto it = nodes.find(std::vector<int>(node.begin(), node.begin() + static_cast<std::ptrdiff_t>(depth)));
        if (it == nodes.end() || it->second.identifier.empty()) return {};
        name += (depth > 1 ? "/" : "") + StoreDocument::repairUtf8(it->second.identifier);
    }
    return name;
}

bool EmberChannelModel::keepIds(std::vector<EmberChannelState>& channels, const Nodes& nodes, ChannelIdTable& table,
                                const NamedIds& named) {
    // A snapshot of the table, kept to tell whether anything changed.
    const ChannelIdTable before = table;
    std::vector<std::vector<int>> paths;
    std::vector<std::string> names;
    std::map<std::string, int> namedInTree;
    for (const auto& ch : channels) {
        // The channel's node is its fader path without the last index; channelsOf only forms
        // channels from paths of at least two indices, so this is never empty.
        paths.emplace_back(ch.faderPath.begin(), ch.faderPath.end() - 1);
        names.push_back(nameOf(paths.back(), nodes));
        // Counting names lets a name shared by two channels be left out of name matching, since it
        // cannot identify either one.
        if (!names.back().empty()) ++namedInTree[names.back()];
    }
    constexpr std::size_t kNone = static_cast<std::size_t>(-1);
    std::vector<std::size_t> entry(channels.size(), kNone);
    std::vector<bool> taken(table.channels.size(), false);
    // The table runs from the least recently seen channel to the latest: at a path where
    // several lived, the one seen last is the one that is there.
    auto claim = [&](std::size_t i, auto matches) {
        for (std::size_t j = table.channels.size(); j-- > 0 && entry[i] == kNone;)
            if (!taken[j] && matches(table.channels[j])) {
                taken[j] = true;
                entry[i] = j;
            }
    };
    // First pass: channels whose name is unique in the tree claim a table entry with the same
    // name, wherever it now sits.
    for (std::size_t i = 0; i < channels.size(); ++i)
        if (!names[i].empty() && namedInTree[names[i]] == 1)
            claim(i, [&](const KnownChannel& known) { return known.name == names[i]; });
    // Second pass: channels still without an entry claim one at the same path, unless both names
    // are known and differ, so a channel renamed in place does not inherit an old id.
    for (std::size_t i = 0; i < channels.size(); ++i)
        if (entry[i] == kNone)
            claim(i, [&](const KnownChannel& known) {
                return known.path == paths[i] && (known.name.empty() || names[i].empty() || known.name == names[i]);
            });
    // Entries no channel claimed stay in their old order, oldest first.
    std::vector<KnownChannel> gone;
    for (std::size_t j = 0; j < table.channels.size(); ++j)
        if (!taken[j]) gone.push_back(std::move(table.channels[j]));
    // Pruning happens only when more entries are gone than there are channels. Every id named by
    // strips, favourites or presets is kept, plus the newest of the rest up to the channel count,
    // e.g. 10 channels and 15 gone with 2 named keeps those 2 and 10 more. The walk runs newest
    // first, so the result is reversed back to oldest first.
    if (gone.size() > channels.size()) {
        const std::set<std::int32_t> kept = named ? named() : std::set<std::int32_t>{};
        std::size_t room = channels.size();
        std::vector<KnownChannel> latest;
        for (auto it = gone.rbegin(); it != gone.rend(); ++it) {
            if (kept.count(it->id)) {
                latest.push_back(std::move(*it));
            } else if (room > 0) {
                --room;
                latest.push_back(std::move(*it));
            }
        }
        gone.assign(std::make_move_iterator(latest.rbegin()), std::make_move_iterator(latest.rend()));
    }
    std::vector<KnownChannel> seen(channels.size());
    for (std::size_t i = 0; i < channels.size(); ++i) {
        KnownChannel& known = seen[i];
        if (entry[i] == kNone) {
            // Unmatched channels take fresh ids in path order; next only increases, so an id is
            // never issued twice.
            known.id = table.next++;
        } else {
            known = std::move(table.channels[entry[i]]);
        }
        known.path = paths[i];
        // A name already known stays when the tree now reports none.
        if (!names[i].empty()) known.name = names[i];
        channels[i].index = known.id;
    }
    // The table ends with the gone entries followed by the current channels in path order, keeping
    // the oldest-to-newest order that claim relies on.
    table.channels = std::move(gone);
    for (auto& known : seen) table.channels.push_back(std::move(known));
    return table != before;
}

// An empty path gives an empty string.
std::string EmberChannelModel::pathText(const std::vector<int>& path) {
    std::string out;
    for (int n : path) out += "/" + std::to_string(n);
    return out;
}
