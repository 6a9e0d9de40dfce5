/*
 * Derives the machine serial. Three readers give the CPU model, the machine id and the first
 * hardware MAC address; each is trimmed, the three are joined by "|", hashed with SHA-256 and cut
 * to 24 hex digits after "MIDI". interfacesUnder parses a sysfs-style tree that firstInterfaceMac
 * chooses from. serial() keeps one Serial per process, whose call_once reads the sources a single
 * time.
 */
#include "web/MachineSerial.h"

#include <Poco/DigestEngine.h>
#include <Poco/SHA2Engine.h>
#include <Poco/String.h>

#include <net/if.h>
#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace machineserial {

namespace {

// 24 of the digest's 64 hex digits, that is 96 bits.
constexpr std::size_t kHexDigits = 24;

// The whole file, or empty text when it cannot be read.
std::string fileText(const std::filesystem::path& path) {
    std::ifstream in(path);
    if (!in) return {};
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// A missing reader counts as empty text, so that field is empty but the separators stay, as in
// "cpu||mac".
std::string readOr(const std::function<std::string()>& reader) { return reader ? Poco::trim(reader()) : std::string(); }

}  // namespace

std::string cpuModelName(std::string_view cpuinfo) {
    std::istringstream lines{std::string(cpuinfo)};
    for (std::string line; std::getline(lines, line);) {
        const auto colon = line.find(':');
        // Lines without a colon or with another key are skipped; the first match wins.
        if (colon == std::string::npos || Poco::trim(line.substr(0, colon)) != "model name") continue;
        return Poco::trim(line.substr(colon + 1));
    }
    return {};
}

std::vector<NetInterface> interfacesUnder(const std::string& root) {
    std::vector<NetInterface> found;
    std::error_code ec;
    // The error_code form gives an empty list for a missing root instead of throwing.
    for (const auto& entry : std::filesystem::directory_iterator(root, ec)) {
        NetInterface nic;
        nic.name = entry.path().filename().string();
        try {
            // An unreadable file gives empty text, on which stoi and stoul throw, so that entry is
            // skipped; flags are read as hex.
            nic.index = std::stoi(fileText(entry.path() / "ifindex"));
            nic.loopback = (std::stoul(fileText(entry.path() / "flags"), nullptr, 16) & IFF_LOOPBACK) != 0;
        } catch (const std::exception&) {
            continue;  // gone meanwhile, or not an interface
        }
        nic.address = Poco::trim(fileText(entry.path() / "address"));
        try {
            nic.addressAssignType = std::stoi(fileText(entry.path() / "addr_assign_type"));
        } catch (const std::exception&) {
            // -1 is never 0, so firstInterfaceMac passes over this interface.
            nic.addressAssignType = -1;
        }
        found.push_back(std::move(nic));
    }
    return found;
}

std::string firstInterfaceMac(std::vector<NetInterface> interfaces) {
    // The vector is taken by value, so sorting leaves the caller's list unchanged.
    std::sort(interfaces.begin(), interfaces.end(), [](const auto& a, const auto& b) { return a.index < b.index; });
    for (const auto& nic : interfaces) {
        const bool hasAddress = std::any_of(nic.address.begin(), nic.address.end(), [](char c) {
            // Colons are not hex digits, so an empty or all-zero address such as
            // "00:00:00:00:00:00" counts as none.
            return std::isxdigit(static_cast<unsigned char>(c)) && c != '0';
        });
        if (nic.loopback || !hasAddress || nic.addressAssignType != 0) continue;
        return Poco::toUpper(nic.address);
    }
    return {};
}

Sources systemSources() {
    return {
        [] { return cpuModelName(fileText("/proc/cpuinfo")); },
        [] { return fileText("/etc/machine-id"); },
        [] { return firstInterfaceMac(interfacesUnder("/sys/class/net")); },
    };
}

std::string compute(const Sources& sources) {
    // One after another, in this order.
    const std::string cpu = readOr(sources.cpuBrand);
    const std::string platform = readOr(sources.platformSerial);
    const std::string mac = readOr(sources.macAddress);
    const std::string key = cpu + "|" + platform + "|" + mac;
    Poco::SHA2Engine sha(Poco::SHA2Engine::SHA_256);
    sha.update(key);
    // digestToHex writes lower-case digits.
    return "MIDI" + Poco::DigestEngine::digestToHex(sha.digest()).substr(0, kHexDigits);
}

const std::string& Serial::get() {
    // If compute throws, the flag stays unset and the next call tries again.
    std::call_once(once, [this] { value = compute(sources); });
    return value;
}

const std::string& serial() {
    // Built on the first call.
    static Serial process(systemSources());
    return process.get();
}

}  // namespace machineserial
