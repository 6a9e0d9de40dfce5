#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct RtpServerCfg {
    uint16_t port = 5006;  // control port; the data port is the next one
    int virtBase = 256;    // first of the server's 25 virtual port indices
    std::string name;
};

struct MidiConfig {
    std::vector<RtpServerCfg> servers;  // never empty
    std::string backend = "winmm";
};

constexpr int kMaxRtpServers = 24;
constexpr int kRtpPortsPerServer = 25;
constexpr int kFirstVirtualPort = 256;

inline int rtpVirtBase(int section) { return kFirstVirtualPort + kRtpPortsPerServer * (section - 1); }

// Reads the server configuration file; writes the commented default when no file exists.
MidiConfig loadMidiConfig(const std::string& path);

std::string defaultRtpName(int n);

// The hardware address of the first qualifying interface as 12 hex digits, else "Bridge".
std::string machineIdentityText();

// The commented default file for a given identity text.
std::string defaultMidiConfigText(const std::string& identity);
