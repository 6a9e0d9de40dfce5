/*
 * Loads the MIDI configuration from an INI file. It reads the file, or writes a default one
 * atomically when it is missing, then parses it with Poco's IniFileConfiguration into a MidiConfig
 * from the [midi], [feedback] and [rtp_N] sections. Failures fall back: an unreadable file or a
 * parse error gives one default RTP server, a bad entry is skipped with a warning, and an empty
 * server list gets the same fallback server. machineIdentityText supplies the text in default
 * server names, and redactFeedbackPassword masks the feedback password in text.
 */
#include "core/MidiConfig.h"

#include "core/AtomicFile.h"

#include <Poco/AutoPtr.h>
#include <Poco/Exception.h>
#include <Poco/File.h>
#include <Poco/Logger.h>
#include <Poco/Net/NetworkInterface.h>
#include <Poco/String.h>
#include <Poco/Util/IniFileConfiguration.h>

#include <cstdio>
#include <fstream>
#include <sstream>

namespace {

Poco::Logger& log() { return Poco::Logger::get("MidiConfig"); }

const char* const kDefaultHeader =
    "; Quorvanta MIDI Bridge -- server configuration\n"
    ";\n"
    "; USB MIDI backend (Windows only; ignored on other platforms)\n"
    ";\n"
    "; backend = winmm (default) | winuwp\n"
    ";   winmm  -- classic Windows Multimedia MIDI API. Long-proven default.\n"
    ";   winuwp -- WinRT MIDI API. Try this if a USB MIDI device's primary\n"
    ";             port intermittently fails to open with a WinMM \"No\n"
    ";             memory\" (MMSYSERR_NOMEM) error -- observed to sometimes\n"
    ";             happen when Windows' own \"Windows MIDI Service\"\n"
    ";             (midisrv) has interacted with the device.\n"
    ";\n"
    "[midi]\n"
    "backend = winmm\n"
    "\n"
    "; RTP-MIDI server instances (max 24)\n"
    ";\n"
    "; port    = UDP control port (data port = port+1)\n"
    ";           Space entries by >=2 to avoid ctrl/data port overlap.\n"
    "; name    = server name for mDNS advertisement\n"
    "; enabled = true | false\n"
    ";\n"
    "; [rtp_1] is enabled by default; [rtp_2]..[rtp_24] are\n"
    "; pre-populated below but disabled -- flip enabled to true to activate\n"
    "; an additional independent server instance.\n"
    "\n";

std::string displayText(const std::exception& e) {
    // Poco exceptions give their class name and message through displayText; others give what().
    if (auto* pe = dynamic_cast<const Poco::Exception*>(&e)) return pe->displayText();
    return e.what();
}

// Control port 5006, the first virtual block and the first default name, the same as the default
// [rtp_1].
RtpServerCfg fallbackServer() { return RtpServerCfg{5006, kFirstVirtualPort, defaultRtpName(1)}; }

MidiConfig fallbackConfig() {
    MidiConfig cfg;
    cfg.servers.push_back(fallbackServer());
    return cfg;
}

enum class ReadResult { Ok, Missing, Unreadable };

ReadResult readWhole(const std::string& path, std::string& out) {
    try {
        Poco::File file(path);
        // A missing file is told apart from one that cannot be read, because only a missing one is
        // created.
        if (!file.exists()) return ReadResult::Missing;
        // A directory or any other non-file at the path counts as unreadable, so it is never
        // written over.
        if (!file.isFile()) return ReadResult::Unreadable;
    } catch (const Poco::Exception&) {
        return ReadResult::Unreadable;
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) return ReadResult::Unreadable;
    std::ostringstream text;
    text << in.rdbuf();
    // Only a hard read error counts; an empty file reads as empty text.
    if (in.bad()) return ReadResult::Unreadable;
    out = text.str();
    return ReadResult::Ok;
}

// Writes the whole default file or nothing: only the complete file ever appears
// under its name, so a start cut short leaves no file that looks like a
// configuration. A file that exists is never replaced (`exists`).
bool writeWhole(const std::string& path, const std::string& text, bool& exists) {
    const auto written = AtomicFile::create(path, AtomicFile::tempName(path), text);
    // `exists` is set only for the Exists status, so the caller can tell a file written meanwhile
    // from a failed write.
    exists = written.status == AtomicFile::WriteStatus::Exists;
    const bool ok = written.ok();
    return ok;
}

constexpr const char* kFeedbackPasswordKey = "feedback.password";

// The optional "[feedback]" section; any bad value leaves feedback mail off. Values
// are read raw ("${...}" in a password is no reference) and never logged.
FeedbackConfig readFeedback(const Poco::Util::AbstractConfiguration& ini) {
    FeedbackConfig f;
    // `key` follows the value being read, so the warning names the one that threw.
    const char* key = "port";
    try {
        f.port = ini.getInt("feedback.port", f.port);
        // A port outside 1..65535 goes to the same handler as an unparsable value and turns
        // feedback off.
        if (f.port < 1 || f.port > 65535) throw Poco::RangeException();
        key = "allow_plain_login";
        f.allowPlainLogin = ini.getBool("feedback.allow_plain_login", false);
    } catch (const Poco::Exception&) {
        log().warning(std::string("[feedback] ") + key + " invalid -- feedback mail off");
        // An empty FeedbackConfig is returned, dropping any value already read.
        return {};
    }
    // Host, sender and recipient are trimmed; account, password and CA file keep their spaces.
    f.host = Poco::trim(ini.getRawString("feedback.host", ""));
    f.account = ini.getRawString("feedback.account", "");
    f.password = ini.getRawString(kFeedbackPasswordKey, "");
    f.sender = Poco::trim(ini.getRawString("feedback.sender", ""));
    f.recipient = Poco::trim(ini.getRawString("feedback.recipient", ""));
    f.caFile = ini.getRawString("feedback.ca_file", "");
    return f;
}

}  // namespace

std::string redactFeedbackPassword(const std::string& text, const std::string& password) {
    std::string out;
    std::string section;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        // getline drops the newline. Reaching eof means the last line had none, so none is added
        // back and the text keeps its ending.
        const bool hadNewline = !in.eof();
        const std::string content = Poco::trimLeft(line);
        if (!content.empty() && content[0] == '[') {
            // "[feedback]" gives "feedback". A header without ']' gives npos, and npos - 1 takes
            // the rest of the line as the name.
            section = Poco::trim(content.substr(1, content.find(']') - 1));
        } else if (!content.empty() && content[0] != ';') {
            const std::size_t eq = line.find('=');
            if (eq != std::string::npos) {
                const std::string key = Poco::trim(line.substr(0, eq));
                const std::string full = section.empty() ? key : section + "." + key;
                // Matched case-insensitively as section.key: "Password = x" under [Feedback]
                // becomes "Password = ***". The key and its spacing before '=' are kept.
                if (Poco::icompare(full, kFeedbackPasswordKey) == 0) line = line.substr(0, eq + 1) + " ***";
            }
        }
        out += line;
        if (hadNewline) out += '\n';
    }
    // Whatever the layout, the password itself never leaves the machine.
    if (!password.empty()) Poco::replaceInPlace(out, password, std::string("***"));
    return out;
}

std::string machineIdentityText() {
    try {
        // Loopback interfaces, those without IPv4, and hardware addresses that are not six bytes
        // or are all zero are passed over. The first that remains gives twelve upper-case hex
        // digits, so bytes 0x0A 0xFF begin "0AFF".
        for (const auto& nif : Poco::Net::NetworkInterface::list(true, true)) {
            if (nif.isLoopback() || !nif.supportsIPv4()) continue;
            const auto& mac = nif.macAddress();
            if (mac.size() != 6) continue;
            bool allZero = true;
            for (unsigned char b : mac) allZero = allZero && b == 0;
            if (allZero) continue;
            static const char* hex = "0123456789ABCDEF";
            std::string out;
            for (unsigned char b : mac) {
                out += hex[b >> 4];
                out += hex[b & 0x0F];
            }
            return out;
        }
    } catch (...) {
    }
    return "Bridge";
}

std::string defaultRtpName(int n) {
    char num[16];
    // %02d pads the number, so server 3 gives "03", written straight after the identity text.
    std::snprintf(num, sizeof num, "%02d", n);
    return "Quorvanta MIDI " + machineIdentityText() + num;
}

std::string defaultMidiConfigText(const std::string& identity) {
    std::string text = kDefaultHeader;
    // Every section up to kMaxRtpServers is written, with only the first enabled, so any other can
    // be switched on by changing one value.
    for (int n = 1; n <= kMaxRtpServers; ++n) {
        char num[16];
        std::snprintf(num, sizeof num, "%02d", n);
        text += "[rtp_" + std::to_string(n) + "]\n";
        // Ports go up by two from 5006 (5006, 5008, ...), because each server also uses the port
        // after its control port.
        text += "port    = " + std::to_string(5004 + 2 * n) + "\n";
        text += "name    = Quorvanta MIDI " + identity + num + "\n";
        text += std::string("enabled = ") + (n == 1 ? "true" : "false") + "\n";
        text += "\n";
    }
    return text;
}

MidiConfig loadMidiConfig(const std::string& path) {
    std::string text;
    switch (readWhole(path, text)) {
    case ReadResult::Ok:
        break;
    case ReadResult::Missing: {
        // The default text is built from the machine's identity; when the write succeeds, this
        // same text is parsed.
        text = defaultMidiConfigText(machineIdentityText());
        bool exists = false;
        if (writeWhole(path, text, exists)) {
            log().information("Created default config: " + path);
        } else if (exists && readWhole(path, text) == ReadResult::Ok) {
            // Another start wrote it meanwhile: that file is the configuration.
        } else {
            log().warning("Could not write default config: " + path + " -- using defaults");
            text = defaultMidiConfigText(machineIdentityText());
        }
        break;
    }
    case ReadResult::Unreadable:
        // Never overwrite a file we could not read: it may hold a studio's set-up.
        log().warning("Config unreadable: " + path + " -- using defaults, file left as it is");
        return fallbackConfig();
    }

    Poco::AutoPtr<Poco::Util::IniFileConfiguration> ini;
    try {
        std::istringstream in(text);
        // Parsing the text held in memory means the file is read only once, and a parse error
        // leaves the file as it was.
        ini = new Poco::Util::IniFileConfiguration(in);
    } catch (const std::exception& e) {
        log().error("Config parse failed: " + displayText(e) + " -- using defaults");
        return fallbackConfig();
    }

    MidiConfig cfg;
    try {
        // Any text is taken as the backend name; only an exception while reading the value falls
        // back to winmm.
        cfg.backend = ini->getString("midi.backend", "winmm");
    } catch (const std::exception& e) {
        log().warning("[midi] backend invalid (" + displayText(e) + ") -- using winmm");
        cfg.backend = "winmm";
    }
    log().information("USB MIDI backend: " + cfg.backend);
    cfg.feedback = readFeedback(*ini);

    for (int n = 1; n <= kMaxRtpServers; ++n) {
        const std::string section = "rtp_" + std::to_string(n);
        // The virtual block follows the section's number, not its place in the list, so skipping
        // one section leaves the others' blocks unchanged.
        const int base = rtpVirtBase(n);
        try {
            // A section without a port is skipped, so a name alone creates no server.
            if (!ini->hasProperty(section + ".port")) continue;
            // enabled defaults to true: a section with a port and no enabled key runs.
            if (!ini->getBool(section + ".enabled", true)) continue;
            const int port = ini->getInt(section + ".port", 5006);
            // Ports below 1024 are refused, and the top of 65533 keeps the data port at port+1
            // within range.
            if (port < 1024 || port > 65533) {
                log().warning(section + ": port " + std::to_string(port) + " out of range, skipping");
                continue;
            }
            const std::string name = ini->getString(section + ".name", defaultRtpName(n));
            // After the range check the port fits uint16_t.
            cfg.servers.push_back(RtpServerCfg{static_cast<uint16_t>(port), base, name});
            log().information(section + ": UDP " + std::to_string(port) + "/" + std::to_string(port + 1) + "  virt " +
                              std::to_string(base) + "-" + std::to_string(base + kRtpPortsPerServer - 1) + "  \"" +
                              name + "\"");
        } catch (const std::exception& e) {
            // A value that fails to convert, such as port = abc, drops only that section.
            log().warning(section + ": malformed entry (" + displayText(e) + "), skipping");
        }
    }

    if (cfg.servers.empty()) {
        log().warning("No RTP-MIDI servers enabled -- using defaults");
        // Every path of this function returns at least one server, so the caller never gets an
        // empty list.
        cfg.servers.push_back(fallbackServer());
    }
    return cfg;
}
