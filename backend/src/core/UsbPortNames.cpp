/*
 * Works out which MIDI ports belong to one device from their names. A sub-port name has the form
 * "MIDIIN2 (Desk) 3"; its base is the device in the parentheses. Any other name is primary, and
 * its base is the name without a trailing unit number. pairPrimaryUsbPorts groups primary inputs
 * and outputs by base and pairs them in index order. resolveUsbPortOut uses those pairs to find
 * the output for an input. The UsbPortDirectory overloads read the input names before the output
 * names. scanSurfacePortsByName takes the first input whose name marks a surface, and then the
 * first such output.
 */
#include "core/UsbPortNames.h"

#include <cctype>
#include <optional>

namespace {

bool isDigit(char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; }
bool isSpace(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

// The start of the run of characters at the end of text[from, to) that pass the test.
template <class Test>
std::size_t trailingRun(const std::string& text, std::size_t from, std::size_t to, Test test) {
    while (to > from && test(text[to - 1])) --to;
    // Returns from when every character passes, and to when the last one fails.
    return to;
}

// Each text character is upper-cased and compared with word, so word must be in upper case.
bool startsWithNoCase(const std::string& text, std::size_t at, const char* word) {
    for (; *word; ++word, ++at)
        if (at >= text.size() || std::toupper(static_cast<unsigned char>(text[at])) != *word) return false;
    return true;
}

// The device of a sub-port: "MIDIIN" or "MIDIOUT" (any case), a number, optional
// blanks, the device in parentheses (one line, not empty), optional blanks and a number.
std::optional<std::string> subPortDevice(const std::string& name) {
    if (!startsWithNoCase(name, 0, "MIDI")) return std::nullopt;
    std::size_t at = 4;
    if (startsWithNoCase(name, at, "IN")) at += 2;
    else if (startsWithNoCase(name, at, "OUT")) at += 3;
    else return std::nullopt;
    const std::size_t digits = at;
    while (at < name.size() && isDigit(name[at])) ++at;
    if (at == digits) return std::nullopt;
    while (at < name.size() && isSpace(name[at])) ++at;
    if (at == name.size() || name[at] != '(') return std::nullopt;
    const std::size_t open = at;
    // Trailing digits and then trailing blanks are dropped from the end, which leaves close on the
    // last kept character. In "MIDIIN2 (Desk) 3" that character is ')', and the device is "Desk".
    const std::size_t close = trailingRun(name, open, trailingRun(name, open, name.size(), isDigit), isSpace) - 1;
    // "()" gives an empty device and is refused; a name with nothing past the '(' leaves close
    // before open and is refused as well.
    if (close <= open + 1 || name[close] != ')') return std::nullopt;
    std::string device = name.substr(open + 1, close - open - 1);
    if (device.find_first_of("\r\n") != std::string::npos) return std::nullopt;
    return device;
}

std::map<std::string, std::vector<int>> primaryByBase(const std::vector<std::string>& names) {
    std::map<std::string, std::vector<int>> byBase;
    for (int i = 0; i < static_cast<int>(names.size()); ++i)
        if (isPrimaryUsbPortName(names[i])) byBase[baseUsbPortName(names[i])].push_back(i);
    return byBase;
}

}  // namespace

// Any name that does not parse as a sub-port is primary.
bool isPrimaryUsbPortName(const std::string& name) { return !subPortDevice(name); }

std::string baseUsbPortName(const std::string& name) {
    if (auto device = subPortDevice(name)) return *device;
    // A unit number after blanks goes, with the blanks.
    const std::size_t digits = trailingRun(name, 0, name.size(), isDigit);
    const std::size_t blanks = trailingRun(name, 0, digits, isSpace);
    return digits < name.size() && blanks < digits ? name.substr(0, blanks) : name;
}

std::map<int, int> pairPrimaryUsbPorts(const std::vector<std::string>& inputs, const std::vector<std::string>& outputs) {
    const auto ins = primaryByBase(inputs);
    const auto outs = primaryByBase(outputs);
    std::map<int, int> pairs;
    for (const auto& [base, inList] : ins) {
        auto it = outs.find(base);
        // Within one base, the k-th input goes with the k-th output in index order. Extra ports on
        // either side stay unpaired.
        if (it == outs.end()) continue;
        for (std::size_t k = 0; k < inList.size() && k < it->second.size(); ++k) pairs[inList[k]] = it->second[k];
    }
    return pairs;
}

std::map<int, int> pairPrimaryUsbPorts(UsbPortDirectory& usb) {
    // The separate variable makes inputNames run before outputNames, since the order in which
    // function arguments are evaluated is unspecified.
    const auto inputs = usb.inputNames();
    return pairPrimaryUsbPorts(inputs, usb.outputNames());
}

int resolveUsbPortOut(const std::vector<std::string>& inputs, const std::vector<std::string>& outputs, int inIndex) {
    const auto pairs = pairPrimaryUsbPorts(inputs, outputs);
    if (auto it = pairs.find(inIndex); it != pairs.end()) return it->second;
    // Without a pair, an output of exactly the same name is used. Failing that, the input index
    // itself is returned as the output index.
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
    // Outputs are searched only when an input matched; otherwise out and outName keep their
    // initial values.
    if (scan.in < 0) return scan;
    for (int o = 0; o < static_cast<int>(outputs.size()); ++o) {
        if (!isSurfaceMarkerName(outputs[o])) continue;
        scan.out = o;
        scan.outName = outputs[o];
        break;
    }
    return scan;
}
