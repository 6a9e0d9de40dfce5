#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ember/BerDecoder.h"

// One channel of an Ember+ provider as the service sees it.
struct EmberChannelState {
    int index = 0;
    std::string label;
    double fader = 0.0;
    bool on = false;
    bool pfl = false;
    std::vector<int> labelPath;
    std::vector<int> faderPath;
    std::vector<int> onPath;
    std::vector<int> pflPath;
    std::string faderType;
};

// One qualified parameter found in a provider's answer.
struct DiscoveredParam {
    std::vector<int> path;
    std::string identifier;
    int valueType = 0;
    double real = 0.0;
    std::int64_t integer = 0;
    bool boolean = false;
    std::string text;
};

// How the client reads a provider's tree: which parameters make a channel and how a
// reported value changes the cached channels.
class EmberChannelModel {
public:
    enum class Role { None, Label, Fader, On, Pfl };

    // Levels beyond this (in dB) are no fader position, whoever sends them.
    static constexpr double kMaxAbsLevel = 1.0e6;

    static Role identifyRole(const std::string& identifier);
    static void collectParams(const BerNode& root, std::vector<DiscoveredParam>& out);
    static void collectNodes(const BerNode& root, std::vector<std::vector<int>>& out);
    static std::vector<EmberChannelState> buildChannels(const std::vector<DiscoveredParam>& params);
    static void applyParamUpdate(std::vector<EmberChannelState>& channels, const DiscoveredParam& param);
    // The level a fader of this type reads from a parameter: anything below a closed fader
    // (minus infinity too) reads as closed, anything above the top (plus infinity too) as
    // the top; nothing when the value is not a number.
    static std::optional<double> faderLevel(const std::string& faderType, const DiscoveredParam& param);
    // "/1/2/3"
    static std::string pathText(const std::vector<int>& path);
};
