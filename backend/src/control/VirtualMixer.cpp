/*
 * Builds the virtual mixer's view and applies writes to it. snapshot() joins the matrix favourites
 * with the core records from settings and, for DHD cores, with each client's live fader picture.
 * The JSON builders turn those rows into the objects peers read. giveSet() routes a path either to
 * the mapper preset or to one fader's level or on-switch. A fader write returns the client and its
 * ticket, and the caller waits on that ticket for the console's outcome. Each fault gets its code
 * and message from one table.
 */
#include "control/VirtualMixer.h"

#include "console/DhdManager.h"
#include "console/DhdProtocol.h"
#include "console/FaderLevels.h"
#include "core/CoreKind.h"
#include "core/ServiceInfo.h"
#include "stores/MapperPresetStore.h"
#include "stores/MatrixStore.h"
#include "stores/SettingsStore.h"

#include <Poco/Exception.h>

#include <algorithm>
#include <map>
#include <stdexcept>

using Poco::Dynamic::Var;
using Poco::JSON::Array;
using Poco::JSON::Object;

namespace {

struct FaultText {
    ControlFault fault;
    int code;
    const char* message;
};

// Several faults share a code, so peers tell them apart by message. Every ControlFault value needs
// an entry here, because faultText() dereferences find_if's result with no check for the end.
constexpr FaultText kFaults[] = {
    {ControlFault::InvalidValue, 1200, "invalid value"},
    {ControlFault::PresetNotFound, 1200, "preset not found"},
    {ControlFault::InvalidPath, 1203, "invalid path"},
    {ControlFault::UnknownMethod, 1203, "unknown method"},
    {ControlFault::ReadOnlyPath, 1203, "read-only path"},
    {ControlFault::NotWritable, 1203, "channel not writable"},
    {ControlFault::CoreOffline, 1203, "core offline"},
    {ControlFault::NoAnswer, 1203, "no answer"},
    {ControlFault::Superseded, 1203, ConsoleSession::kSupersededText},
    {ControlFault::PresetStorageUnavailable, 1203, "preset storage unavailable"},
    {ControlFault::Unauthorized, 1280, "unauthorized"},
    {ControlFault::InvalidToken, 1281, "invalid token"},
    {ControlFault::TokensPaused, 1281, "too many wrong tokens: tokens from this address are paused"},
};

const FaultText& faultText(ControlFault fault) {
    return *std::find_if(std::begin(kFaults), std::end(kFaults), [fault](const FaultText& f) { return f.fault == fault; });
}

constexpr const char* kApiVersion = "1.0";
constexpr int kSystemFrequency = 48000;

}  // namespace

// Offline, and any value the switch does not name, end as CoreOffline.
std::optional<ControlFault> VirtualMixer::faultOf(ConsoleSession::Outcome outcome) {
    switch (outcome) {
        case ConsoleSession::Outcome::Sent:
            return std::nullopt;
        case ConsoleSession::Outcome::NoAnswer:
            return ControlFault::NoAnswer;
        case ConsoleSession::Outcome::NoChannel:
            return ControlFault::InvalidValue;
        case ConsoleSession::Outcome::Superseded:
            return ControlFault::Superseded;
        case ConsoleSession::Outcome::Offline:
            break;
    }
    return ControlFault::CoreOffline;
}

int controlFaultCode(ControlFault fault) { return faultText(fault).code; }
const char* controlFaultMessage(ControlFault fault) { return faultText(fault).message; }

VirtualMixer::VirtualMixer(Services services_, Clock& clock_)
    : services(std::move(services_)), clock(clock_), startTime(clock_.now()) {}

std::vector<FaderRow> VirtualMixer::snapshot() const {
    std::vector<FaderRow> rows;
    // Without the matrix or the settings store there is nothing to show: the result is an empty
    // list, not an error.
    if (!services.matrix || !services.settings) return rows;
    std::map<std::string, CoreRecord> cores;
    // If two core records share an id, the later one wins.
    for (auto& core : services.settings->list()) cores.insert_or_assign(core.id, std::move(core));
    const auto favorites = services.matrix->listFavorites();

    // Each console's fader list is copied once per computation.
    std::map<std::string, std::vector<DhdFader>> faderLists;
    // Each core id is looked up once per snapshot. A core with no client, or with no live session,
    // caches an empty list, so all its rows stay offline.
    auto fadersOf = [&](const std::string& coreId) -> const std::vector<DhdFader>& {
        auto it = faderLists.find(coreId);
        if (it != faderLists.end()) return it->second;
        std::vector<DhdFader> list;
        // Only a live session's list is the console's: the last known one is not shown as online.
        if (auto entry = services.dhd->get(coreId); entry.client) {
            auto picture = entry.client->picture();
            // A picture whose session is 0 is not live, so its faders are not used even if some
            // are listed.
            if (picture.session != 0) list = std::move(picture.faders);
        }
        return faderLists.emplace(coreId, std::move(list)).first->second;
    };

    // Row ids are 1-based positions in the favourites' order (1, 2, 3, …). If the favourites are
    // reordered, the same id points at a different favourite.
    std::int32_t id = 0;
    for (const auto& favorite : favorites) {
        FaderRow row;
        row.id = ++id;
        row.coreId = favorite.coreId;
        row.coreFader = favorite.faderId;
        if (auto core = cores.find(favorite.coreId); core != cores.end()) {
            row.coreLabel = core->second.label;
            row.coreConnMode = core->second.connMode;
        }
        // Rows on non-DHD cores keep their defaults: kNoLevelDb, off and offline.
        if (isCoreKind(row.coreConnMode, CoreKind::Dhd) && services.dhd) {
            const auto& faders = fadersOf(row.coreId);
            auto fader = std::find_if(faders.begin(), faders.end(),
                                      [&row](const DhdFader& f) { return f.index == row.coreFader; });
            if (fader != faders.end()) {
                row.label = fader->label;
                row.fader = fader->fader;
                row.on = fader->on;
                row.meters = fader->meters;
                row.online = true;
            }
        }
        // The fallback label is the core label and the fader number, so "Studio" with fader 3
        // gives "Studio 3". With no core label it is "ch 3".
        if (row.label.empty())
            row.label = row.coreLabel.empty() ? "ch " + std::to_string(row.coreFader)
                                              : row.coreLabel + " " + std::to_string(row.coreFader);
        rows.push_back(std::move(row));
    }
    return rows;
}

Object::Ptr VirtualMixer::faderJson(const FaderRow& row) {
    Object::Ptr fader = new Object;
    fader->set("id", row.id);
    fader->set("label", row.label);
    fader->set("fader", row.fader);
    fader->set("on", row.on);
    fader->set("_coreid", row.coreId);
    fader->set("_corelabel", row.coreLabel);
    fader->set("_corefader", row.coreFader);
    fader->set("_online", row.online);
    Array::Ptr input = new Array;
    // With no meters, two kNoLevelDb values fill "_input", so the array is never empty.
    if (row.meters.empty()) {
        input->add(FaderRow::kNoLevelDb);
        input->add(FaderRow::kNoLevelDb);
    }
    for (double level : row.meters) input->add(level);
    Object::Ptr meter = new Object;
    meter->set("_input", input);
    fader->set("meter", meter);
    return fader;
}

Object::Ptr VirtualMixer::fadersJson(const std::vector<FaderRow>& rows) {
    Object::Ptr faders = new Object;
    for (const auto& row : rows) faders->set(std::to_string(row.id), faderJson(row));
    return faders;
}

Object::Ptr VirtualMixer::generalJson(int activeCount) const {
    Object::Ptr general = new Object;
    general->set("preset", currentPreset());
    general->set("_presets", presetsJson());
    general->set("_activewebsockets", activeCount);
    general->set("_api_version", std::string(kApiVersion));
    general->set("_firmware_version", std::string(service::kVersion));
    general->set("_maxwebsockets", kMaxConnections);
    general->set("_systemfrequency", kSystemFrequency);
    // The clock difference is in microseconds and is divided down to whole seconds, truncating:
    // 2,500,000 µs reports 2.
    general->set("_uptime", static_cast<Poco::Int64>((clock.now() - startTime).count() / 1'000'000));
    return general;
}

Array::Ptr VirtualMixer::presetsJson() const {
    Array::Ptr names = new Array;
    if (services.presets)
        for (const auto& preset : services.presets->list()) names->add(preset.name);
    return names;
}

std::string VirtualMixer::currentPreset() const {
    return services.settings ? services.settings->mapperPreset() : std::string();
}

// Paths must match exactly, with no trailing slash. Anything under the fader prefix passes its
// remainder on, such as "3/fader".
VirtualMixer::Given VirtualMixer::giveSet(const std::string& path, const Var& value) const {
    if (path == kPresetPath) return {_setPreset(value)};
    if (path == kPresetsPath) return {ControlFault::ReadOnlyPath};
    const std::string prefix = kFaderPrefix;
    if (path.compare(0, prefix.size(), prefix) == 0) return _setFader(path.substr(prefix.size()), value);
    return {ControlFault::InvalidPath};
}

std::optional<ControlFault> VirtualMixer::_setPreset(const Var& value) const {
    if (value.isEmpty()) return ControlFault::InvalidValue;
    std::string name;
    try {
        name = value.convert<std::string>();
    } catch (const Poco::Exception&) {
        return ControlFault::InvalidValue;
    }
    // An empty name clears the stored preset name and loads nothing. It succeeds even with no
    // settings store, in which case nothing changes.
    if (name.empty()) {
        if (services.settings) services.settings->setMapperPreset("");
        return std::nullopt;
    }
    if (!services.presets || !services.matrix || !services.loadPreset) return ControlFault::PresetStorageUnavailable;
    if (!services.loadPreset(name)) return ControlFault::PresetNotFound;
    return std::nullopt;
}

// "3/fader" gives the id 3 and the field "fader". "3" alone is an invalid path. "3/fader/x" gives
// the field "fader/x" and so is refused as read-only.
VirtualMixer::Given VirtualMixer::_setFader(const std::string& rest, const Var& value) const {
    const auto slash = rest.find('/');
    if (slash == std::string::npos) return {ControlFault::InvalidPath};
    const auto id = DhdProtocol::readInt(rest.substr(0, slash));
    if (!id) return {ControlFault::InvalidPath};
    const std::string field = rest.substr(slash + 1);

    // A fresh snapshot resolves the id, so the id means the favourite at that position at the
    // moment of the write.
    const auto rows = snapshot();
    const auto row = std::find_if(rows.begin(), rows.end(), [&id](const FaderRow& r) { return r.id == *id; });
    if (row == rows.end()) return {ControlFault::InvalidPath};
    // An id that exists but sits on a non-DHD core is NotWritable. A DHD core with no client at
    // all is CoreOffline.
    if (!isCoreKind(row->coreConnMode, CoreKind::Dhd) || !services.dhd) return {ControlFault::NotWritable};
    const auto client = services.dhd->get(row->coreId).client;
    if (!client) return {ControlFault::CoreOffline};

    try {
        if (field == "fader") {
            const auto level = FaderLevels::fromJson(value);
            if (!level) return {ControlFault::InvalidValue};
            // The command is only handed to the client here. Its outcome arrives later through the
            // ticket and is mapped by faultOf().
            return {std::nullopt, client, client->setFader(row->coreFader, *level)};
        } else if (field == "on") {
            if (!value.isBoolean()) return {ControlFault::InvalidValue};
            return {std::nullopt, client, client->setOn(row->coreFader, value.extract<bool>())};
        } else {
            return {ControlFault::ReadOnlyPath};
        }
    } catch (const Poco::Exception&) {
        return {ControlFault::InvalidValue};
    } catch (const std::exception&) {
        return {ControlFault::InvalidValue};
    }
}
