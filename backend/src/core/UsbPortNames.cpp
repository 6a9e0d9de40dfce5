#include "core/UsbPortNames.h"

// GCC 12 reports false "maybe uninitialized" warnings inside <regex> under sanitizers.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <regex>
#pragma GCC diagnostic pop

namespace {

const std::regex& subPortPattern() {
    static const std::regex pattern(R"(^MIDI(?:IN|OUT)\d+\s*\(.+\)\s*\d*$)",
                                    std::regex::ECMAScript | std::regex::icase);
    return pattern;
}

const std::regex& wrapperPattern() {
    static const std::regex pattern(R"(^MIDI(?:IN|OUT)\d+\s*\((.+)\)\s*\d*$)",
                                    std::regex::ECMAScript | std::regex::icase);
    return pattern;
}

const std::regex& trailingDigits() {
    static const std::regex pattern(R"(\s+\d+$)", std::regex::ECMAScript);
    return pattern;
}

std::map<std::string, std::vector<int>> primaryByBase(const std::vector<std::string>& names) {
    std::map<std::string, std::vector<int>> byBase;
    for (int i = 0; i < static_cast<int>(names.size()); ++i)
        if (isPrimaryUsbPortName(names[i])) byBase[baseUsbPortName(names[i])].push_back(i);
    return byBase;
}

}  // namespace

bool isPrimaryUsbPortName(const std::string& name) { return !std::regex_match(name, subPortPattern()); }

std::string baseUsbPortName(const std::string& name) {
    std::smatch match;
    if (std::regex_match(name, match, wrapperPattern())) return match[1].str();
    return std::regex_replace(name, trailingDigits(), "");
}

std::map<int, int> pairPrimaryUsbPorts(const std::vector<std::string>& inputs, const std::vector<std::string>& outputs) {
    const auto ins = primaryByBase(inputs);
    const auto outs = primaryByBase(outputs);
    std::map<int, int> pairs;
    for (const auto& [base, inList] : ins) {
        auto it = outs.find(base);
        if (it == outs.end()) continue;
        for (std::size_t k = 0; k < inList.size() && k < it->second.size(); ++k) pairs[inList[k]] = it->second[k];
    }
    return pairs;
}

std::map<int, int> pairPrimaryUsbPorts(UsbPortDirectory& usb) {
    const auto inputs = usb.inputNames();
    return pairPrimaryUsbPorts(inputs, usb.outputNames());
}

int resolveUsbPortOut(const std::vector<std::string>& inputs, const std::vector<std::string>& outputs, int inIndex) {
    const auto pairs = pairPrimaryUsbPorts(inputs, outputs);
    if (auto it = pairs.find(inIndex); it != pairs.end()) return it->second;
    if (inIndex >= 0 && inIndex < static_cast<int>(inputs.size()))
        for (int o = 0; o < static_cast<int>(outputs.size()); ++o)
            if (outputs[o] == inputs[inIndex]) return o;
    return inIndex;
}

int resolveUsbPortOut(UsbPortDirectory& usb, int inIndex) {
    const auto inputs = usb.inputNames();
    return resolveUsbPortOut(inputs, usb.outputNames(), inIndex);
}

SurfacePortScan scanSurfacePortsByName(const std::vector<std::string>& inputs, const std::vector<std::string>& outputs) {
    SurfacePortScan scan;
    for (int i = 0; i < static_cast<int>(inputs.size()); ++i) {
        if (!isSurfaceMarkerName(inputs[i])) continue;
        scan.in = i;
        scan.inName = inputs[i];
        break;
    }
    if (scan.in < 0) return scan;
    for (int o = 0; o < static_cast<int>(outputs.size()); ++o) {
        if (!isSurfaceMarkerName(outputs[o])) continue;
        scan.out = o;
        scan.outName = outputs[o];
        break;
    }
    return scan;
}
