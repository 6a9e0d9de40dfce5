#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct RtpServerCfg {
    uint16_t port = 5006;  // control port; the data port is the next one
    int virtBase = 256;    // first of the server's 25 virtual port indices
    std::string name;
};

// The optional "[feedback]" section: the mail server that feedback mail goes through.
// Holds a secret: never logged.
struct FeedbackConfig {
    std::string host;
    int port = 25;
    std::string account;  // empty: no login
    std::string password;
    std::string sender;     // the mails' From address
    std::string recipient;  // where feedback goes
    bool allowPlainLogin = false;  // log in even where the server offers no STARTTLS
    std::string caFile;            // certificates trusted for STARTTLS instead of the system's
};

struct MidiConfig {
    std::vector<RtpServerCfg> servers;  // never empty
    std::string backend = "winmm";
    FeedbackConfig feedback;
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

// The configuration text with the value of every line that sets the feedback
// password replaced by "***", and any other occurrence of that password too.
std::string redactFeedbackPassword(const std::string& text, const std::string& password);

// The commented default file for a given identity text.
std::string defaultMidiConfigText(const std::string& identity);
