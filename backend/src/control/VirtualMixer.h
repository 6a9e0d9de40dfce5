#pragma once

#include "console/ConsoleSession.h"
#include "core/Clock.h"

#include <Poco/Dynamic/Var.h>
#include <Poco/JSON/Array.h>
#include <Poco/JSON/Object.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <string>
#include <vector>

class DhdClient;
class DhdManager;
class MapperPresetStore;
class MatrixStore;
class SettingsStore;

// The errors the control API answers with. Peers know them by code and message.
enum class ControlFault {
    InvalidValue,
    PresetNotFound,
    InvalidPath,
    UnknownMethod,
    ReadOnlyPath,
    NotWritable,
    CoreOffline,
    NoAnswer,  // the console answered no proof of life within the command window
    Superseded,  // a newer set for the same control went in its place
    PresetStorageUnavailable,
    Unauthorized,
    InvalidToken,
    TokensPaused,  // its address guessed too often: the token was not compared
};
int controlFaultCode(ControlFault fault);
const char* controlFaultMessage(ControlFault fault);

// One channel of the virtual mixer: a favourite and what its console says of it.
struct FaderRow {
    static constexpr double kNoLevelDb = -160.0;

    std::int32_t id = 0;  // 1-based position among the favourites
    std::string coreId;
    std::string coreLabel;
    std::string coreConnMode;  // only "dhd" rows are live and writable
    std::int32_t coreFader = 0;
    std::string label;
    double fader = kNoLevelDb;
    bool on = false;
    bool online = false;  // the console's fader list holds this fader
    std::vector<double> meters;
};

// The favourite channels of the matrix shown as mixer 0 of one console, computed
// afresh for every read from the stores and the DHD clients' cached fader lists.
// Any store and the manager may be null (a store that failed to open). Safe on any
// number of threads: what it reads guards itself.
class VirtualMixer {
public:
    // Loads a preset into the live matrix (the service's use case).
    using PresetLoader = std::function<bool(const std::string& name)>;

    static constexpr const char* kFadersPath = "/audio/mixers/0/faders";
    static constexpr const char* kFaderPrefix = "/audio/mixers/0/faders/";
    static constexpr const char* kGeneralPath = "/general";
    static constexpr const char* kPresetPath = "/general/preset";
    static constexpr const char* kPresetsPath = "/general/_presets";
    static constexpr int kMaxConnections = 8;

    struct Services {
        MatrixStore* matrix = nullptr;
        SettingsStore* settings = nullptr;
        DhdManager* dhd = nullptr;
        MapperPresetStore* presets = nullptr;
        PresetLoader loadPreset;
    };

    // "_uptime" counts from here, on `clock`.
    VirtualMixer(Services services, Clock& clock);

    std::vector<FaderRow> snapshot() const;
    static Poco::JSON::Object::Ptr faderJson(const FaderRow& row);
    // Row id in decimal -> fader object, for every row.
    static Poco::JSON::Object::Ptr fadersJson(const std::vector<FaderRow>& rows);
    Poco::JSON::Object::Ptr generalJson(int activeCount) const;
    Poco::JSON::Array::Ptr presetsJson() const;
    std::string currentPreset() const;

    // A set as far as it went at once: refused (fault), done, or given to a console whose
    // command's ticket tells the rest.
    struct Given {
        Given(std::optional<ControlFault> fault_ = std::nullopt, std::shared_ptr<DhdClient> client_ = {},
              ConsoleSession::Ticket ticket_ = {})
            : fault(fault_), client(std::move(client_)), ticket(std::move(ticket_)) {}
        std::optional<ControlFault> fault;
        std::shared_ptr<DhdClient> client;
        ConsoleSession::Ticket ticket;
    };
    // Writes one value without waiting for a console. Refuses, and changes nothing, a level
    // that is not a finite number within the consoles' range and an "on" that is not a boolean.
    Given giveSet(const std::string& path, const Poco::Dynamic::Var& value) const;
    // The answer to a set whose command came to this.
    static std::optional<ControlFault> faultOf(ConsoleSession::Outcome outcome);

private:
    std::optional<ControlFault> _setPreset(const Poco::Dynamic::Var& value) const;
    Given _setFader(const std::string& rest, const Poco::Dynamic::Var& value) const;

    const Services services;
    Clock& clock;
    const Clock::Micros startTime;
};
