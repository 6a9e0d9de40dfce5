#pragma once

#include <string>

// The two files an installation puts in place, optionally under a staging root (DESTDIR).
// install_helper.sh writes exactly these paths; whether either exists decides the installer's mode.
class InstallPaths {
public:
    static constexpr const char* kServiceBinary =
        "/Library/Application Support/Kestrelund/Quorvanta/MIDI/quorvanta-midi-svc";
    static constexpr const char* kUnitFile = "/etc/systemd/user/local.kestrelund.quorvanta.midi.svc.service";

    explicit InstallPaths(std::string stagingRoot = {});
    // The staging root from the DESTDIR environment variable, none when it is unset or empty.
    static InstallPaths fromEnvironment();

    const std::string& stagingRoot() const { return root; }
    std::string serviceBinary() const { return root + kServiceBinary; }
    std::string unitFile() const { return root + kUnitFile; }
    // The folder of the service binary, which also holds the user's settings.
    std::string dataDir() const;

    // True when the unit file or the service binary answers a status query.
    bool installed() const;

private:
    std::string root;
};
