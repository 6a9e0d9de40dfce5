#include "console/EmberChannelModel.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <map>
#include <type_traits>

#include "console/FaderLevels.h"
#include "ember/GlowCodec.h"
#include "stores/StoreDocument.h"

namespace {

std::vector<int> toInts(const std::vector<std::int32_t>& path) { return std::vector<int>(path.begin(), path.end()); }

// A fader carrying an integer counts hundredths of a dB.
std::string faderTypeOf(const DiscoveredParam& p) { return p.valueType == GlowValue::Integer ? "integer" : "real"; }

}  // namespace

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
    static_assert(std::is_same_v<std::int32_t, int>, "Glow paths are kept as they are read");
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
        },
        nullptr);
}

void EmberChannelModel::collectNodes(const BerNode& root, std::vector<std::vector<int>>& out) {
    GlowCodec::walk(root, nullptr, [&out](const GlowCodec::Path& path) { out.push_back(toInts(path)); });
}

std::optional<double> EmberChannelModel::faderLevel(const std::string& faderType, const DiscoveredParam& param) {
    double level = param.real;
    if (faderType == "integer") {
        // A real report is cut toward zero as a double, so that huge values cannot overflow.
        const double hundredths =
            param.valueType == GlowValue::Real ? std::trunc(param.real) : static_cast<double>(param.integer);
        level = hundredths / 100.0;
    }
    if (std::isnan(level)) return std::nullopt;
    return std::clamp(level, FaderLevels::kClosedDb, FaderLevels::kMaxDb);
}

std::vector<EmberChannelState> EmberChannelModel::buildChannels(const std::vector<DiscoveredParam>& params) {
    std::vector<std::vector<int>> order;
    std::map<std::vector<int>, std::vector<const DiscoveredParam*>> groups;
    for (const auto& p : params) {
        if (p.path.size() < 2) continue;
        std::vector<int> key(p.path.begin(), p.path.end() - 1);
        auto [it, inserted] = groups.try_emplace(key);
        if (inserted) order.push_back(key);
        it->second.push_back(&p);
    }
    std::vector<EmberChannelState> channels;
    for (const auto& key : order) {
        const auto& members = groups[key];
        const bool hasFader = std::any_of(members.begin(), members.end(), [](const DiscoveredParam* p) {
            return identifyRole(p->identifier) == Role::Fader &&
                   faderLevel(faderTypeOf(*p), *p).has_value();
        });
        if (!hasFader) continue;
        EmberChannelState ch;
        ch.index = static_cast<int>(channels.size());
        ch.label = "Ch " + std::to_string(ch.index + 1);
        for (const DiscoveredParam* p : members) {
            switch (identifyRole(p->identifier)) {
                case Role::Label:
                    ch.labelPath = p->path;
                    if (!p->text.empty()) ch.label = StoreDocument::repairUtf8(p->text);
                    break;
                case Role::Fader: {
                    const std::string type = faderTypeOf(*p);
                    const auto level = faderLevel(type, *p);
                    if (!level) break;  // unreadable: as if the provider had not sent it
                    ch.faderPath = p->path;
                    ch.faderType = type;
                    ch.fader = *level;
                    break;
                }
                case Role::On:
                    ch.onPath = p->path;
                    ch.on = p->boolean;
                    break;
                case Role::Pfl:
                    ch.pflPath = p->path;
                    ch.pfl = p->boolean;
                    break;
                case Role::None:
                    break;
            }
        }
        channels.push_back(std::move(ch));
    }
    return channels;
}

void EmberChannelModel::applyParamUpdate(std::vector<EmberChannelState>& channels, const DiscoveredParam& p) {
    // A parameter whose path could not be read would otherwise match every absent path.
    if (p.path.empty()) return;
    for (auto& ch : channels) {
        if (p.path == ch.labelPath) {
            if (!p.text.empty()) ch.label = StoreDocument::repairUtf8(p.text);
        } else if (p.path == ch.faderPath) {
            if (const auto level = faderLevel(ch.faderType, p)) ch.fader = *level;
        } else if (p.path == ch.onPath) {
            ch.on = p.boolean;
        } else if (p.path == ch.pflPath) {
            ch.pfl = p.boolean;
        }
    }
}

std::string EmberChannelModel::pathText(const std::vector<int>& path) {
    std::string out;
    for (int n : path) out += "/" + std::to_string(n);
    return out;
}
