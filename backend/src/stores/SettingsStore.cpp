/*
 * Keeps the settings document (cores, client settings, mapper preset, control API, surfaces and
 * routes) as one Poco JSON object, loaded once by the constructor and changed only through
 * _commit. Each mutator gives _commit a lambda that edits a draft parsed from storedText and
 * returns whether it changed anything. StoreCommit serializes the draft and reads it back with the
 * same object parser. The installer then swaps in document and storedText together and calls
 * _changedLocked, which raises generation and notifies every registered wakeup. Readers take
 * dataMutex and build records from the document, with defaults filling what the file lacks.
 */
#include "stores/SettingsStore.h"

#include "core/AtomicFile.h"
#include "core/Clock.h"
#include "core/Endpoint.h"
#include "core/ServiceInfo.h"
#include "core/SurfaceModel.h"
#include "stores/StoreDocument.h"

#include <Poco/Exception.h>
#include <Poco/JSON/Array.h>
#include <Poco/JSON/Stringifier.h>
#include <Poco/Logger.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <set>
#include <sstream>

using Poco::JSON::Array;
using Poco::JSON::Object;

namespace {

// Yields def when the key is absent, so a missing field and an explicit default read the same.
std::string textOf(const Object::Ptr& obj, const std::string& key, const std::string& def = "") {
    return obj->optValue<std::string>(key, def);
}

int intOf(const Object::Ptr& obj, const std::string& key, int def) { return obj->optValue<int>(key, def); }

bool boolOf(const Object::Ptr& obj, const std::string& key, bool def) { return obj->optValue<bool>(key, def); }

// Both fields must match; a stored element without "kind" reads as "" and so matches only an empty
// kind.
bool sameEndpoint(const Object::Ptr& obj, const std::string& kind, const std::string& name) {
    return textOf(obj, "kind") == kind && textOf(obj, "name") == name;
}

// Either end counts: a route with kindA "x", nameA "1", kindB "y", nameB "2" touches both
// ("x","1") and ("y","2").
bool routeTouches(const Object::Ptr& route, const std::string& kind, const std::string& name) {
    return (textOf(route, "kindA") == kind && textOf(route, "nameA") == name) ||
           (textOf(route, "kindB") == kind && textOf(route, "nameB") == name);
}

// The object elements of an array that do not match; elements that are not
// objects are dropped too.
template <typename Pred>
Array::Ptr objectsWithout(const Array::Ptr& array, Pred matches, bool& removedAny) {
    // A new array is built on every call, even when nothing matches. tryRemove and tryClearRoute
    // install it only when removedAny is set; saveRoute installs it in every case.
    Array::Ptr kept = new Array;
    removedAny = false;
    // The null check makes a missing array yield an empty result with removedAny false.
    for (unsigned i = 0; array && i < array->size(); ++i) {
        Object::Ptr obj = array->getObject(i);
        if (!obj) continue;
        if (matches(obj))
            removedAny = true;
        else
            kept->add(obj);
    }
    return kept;
}

// A stored core as every reader sees it, the defaults filling what the file lacks.
CoreRecord coreOf(const Object::Ptr& obj) {
    // id, host and token default to empty, sortOrder to 0 and faderSel to false; type, label,
    // connMode and fader2sel keep CoreRecord's own defaults.
    CoreRecord r;
    r.id = textOf(obj, "id");
    r.type = textOf(obj, "type", r.type);
    r.label = textOf(obj, "label", r.label);
    r.host = textOf(obj, "host");
    r.token = textOf(obj, "token");
    r.connMode = textOf(obj, "connMode", r.connMode);
    r.sortOrder = intOf(obj, "sortOrder", 0);
    r.faderSel = boolOf(obj, "faderSel", false);
    r.fader2sel = obj->optValue<double>("fader2sel", r.fader2sel);
    return r;
}

// Whether every field that basedOn names still holds that value in the record.
bool stillHolds(const CoreRecord& r, const SettingsStore::CorePatch& basedOn) {
    // A field that basedOn leaves unset is not compared, so an empty basedOn always holds.
    // faderSel and fader2sel are never compared.
    return (!basedOn.label || *basedOn.label == r.label) && (!basedOn.host || *basedOn.host == r.host) &&
           (!basedOn.token || *basedOn.token == r.token) && (!basedOn.connMode || *basedOn.connMode == r.connMode) &&
           (!basedOn.sortOrder || *basedOn.sortOrder == r.sortOrder);
}

// The first matching object element, skipping non-objects; a null pointer when the array is null
// or nothing matches.
template <typename Pred>
Object::Ptr firstObject(const Array::Ptr& array, Pred matches) {
    for (unsigned i = 0; array && i < array->size(); ++i) {
        Object::Ptr obj = array->getObject(i);
        if (obj && matches(obj)) return obj;
    }
    return {};
}

// One record per object element of an array that the reader accepts, in order.
template <typename Record, typename Reader>
std::vector<Record> readRecords(const Array::Ptr& array, Reader read) {
    // The reader returns nullopt to skip an element; a null array gives an empty vector.
    std::vector<Record> result;
    for (unsigned i = 0; array && i < array->size(); ++i) {
        Object::Ptr obj = array->getObject(i);
        if (!obj) continue;
        if (std::optional<Record> record = read(obj)) result.push_back(std::move(*record));
    }
    return result;
}

// The document before any file is read: "surfaces" and "wsapi" are absent, and readers treat that
// as no surfaces and the default control API.
Object::Ptr defaultDocument() {
    Object::Ptr doc = new Object;
    doc->set("version", 1);
    doc->set("cores", Array::Ptr(new Array));
    doc->set("client", Object::Ptr(new Object));
    doc->set("routes", Array::Ptr(new Array));
    return doc;
}

// A core record's stored fields but its id.
void setCoreFields(Object& target, const CoreRecord& record, bool withToken) {
    target.set("type", record.type);
    target.set("label", record.label);
    target.set("host", record.host);
    if (withToken) target.set("token", record.token);
    target.set("connMode", record.connMode);
    target.set("sortOrder", record.sortOrder);
}

// Why the client settings may not be stored as they are; empty when they may.
std::string clientRefusal(const Object& client) {
    // Each top-level key's nesting is checked first, and the first key over kClientDepth is named.
    // Only then is the whole client's serialized size checked; the limit is reported in KB by
    // integer division.
    std::vector<std::string> keys;
    client.getNames(keys);
    for (const auto& key : keys)
        if (StoreDocument::depthOf(client.get(key)) > SettingsStore::kClientDepth)
            return "settings." + key + " may nest at most " + std::to_string(SettingsStore::kClientDepth) + " levels";
    std::ostringstream out;
    Poco::JSON::Stringifier::stringify(client, out, 0, -1, Poco::JSON_WRAP_STRINGS);
    if (out.tellp() > static_cast<std::streamoff>(SettingsStore::kClientBytes))
        return "settings may hold at most " + std::to_string(SettingsStore::kClientBytes / 1024) + " KB in all";
    return {};
}

// An absent key passes, so only a present section of the wrong type is reported.
bool holdsArray(const Object::Ptr& doc, const std::string& key) { return !doc->has(key) || doc->isArray(key); }

bool holdsObject(const Object::Ptr& doc, const std::string& key) { return !doc->has(key) || doc->isObject(key); }

}  // namespace

// document starts as the default object, so it exists even when _load returns early.
SettingsStore::SettingsStore(const std::string& path_)
    : path(path_), document(defaultDocument()), log(Poco::Logger::get("SettingsStore")), file(path_, log) {
    _load();
    log.information("Ready: " + path);
}

void SettingsStore::_load() {
    std::string keptAs;
    // When a file was set aside, keptAs names where. The control API token went with it, so the
    // API is switched off before anything else is read.
    const std::string text = StoreDocument::readAtStart(path, " -- starting with empty settings", log, &keptAs);
    if (!keptAs.empty()) return _closeControlApiAfterLoss(keptAs);
    // Set from the default document before parsing, so every early return below leaves storedText
    // and document in step.
    storedText = StoreDocument::toText(document);
    // An empty text keeps the default document, and the control API is left as its defaults give
    // it.
    if (text.empty()) return;

    Object::Ptr parsed;
    // Stays as the message when parseObject returns null instead of throwing.
    std::string error = "top-level value is not an object";
    try {
        parsed = StoreDocument::parseObject(text);
    } catch (const std::exception& e) {
        error = StoreDocument::errorText(e);
    }
    if (!parsed) {
        log.warning("Parse error (" + error + ") -- starting with empty settings");
        return _closeControlApiAfterLoss(StoreDocument::keepAside(path, log));
    }

    // A section of the wrong type reads as empty. The file as it was read is
    // kept once, and the file then gets the section's empty form, so the next
    // start finds nothing to set aside again.
    std::vector<std::string> wrongTypes;
    // Order matters: wrongTypes.back() names the reason given for the copy. With both "cores" and
    // "wsapi" wrong, the reason names "wsapi".
    for (const char* key : {"cores", "routes", "surfaces"})
        if (!holdsArray(parsed, key)) wrongTypes.push_back(key);
    for (const char* key : {"client", "wsapi"})
        if (!holdsObject(parsed, key)) wrongTypes.push_back(key);
    if (!wrongTypes.empty()) {
        // The copy holds the text exactly as read. Removing the wrong keys then lets the lines
        // below give them their empty form, or leave them absent.
        keptAs = StoreDocument::keepCopy(path, text, "\"" + wrongTypes.back() + "\" has the wrong type", log);
        for (const auto& key : wrongTypes) parsed->remove(key);
    }

    // Only cores, client and routes are restored; surfaces and wsapi stay absent, which readers
    // treat as none and as defaults.
    if (!parsed->has("cores")) parsed->set("cores", Array::Ptr(new Array));
    if (!parsed->has("client")) parsed->set("client", Object::Ptr(new Object));
    if (!parsed->has("routes")) parsed->set("routes", Array::Ptr(new Array));
    // This store reads none of these keys. They leave the file on the next save, which happens at
    // once only when a section had the wrong type.
    for (const char* key : {"rtpPeers", "surfacePortIn", "surfacePortOut", "motorFaderEcho"}) parsed->remove(key);
    document = parsed;
    // A wrong-typed wsapi is handled like a lost file: the control API is closed, and that also
    // writes the document.
    if (std::find(wrongTypes.begin(), wrongTypes.end(), "wsapi") != wrongTypes.end())
        return _closeControlApiAfterLoss(keptAs);
    storedText = StoreDocument::toText(document);
    // The change returns true without editing anything, so the repaired document is written now
    // and the next start finds nothing to set aside.
    if (!wrongTypes.empty()) _commit([](Object&) { return true; });
}

void SettingsStore::_closeControlApiAfterLoss(const std::string& keptAs) {
    // The token went with the file: a control API left on would take commands from anyone.
    Object::Ptr ws = new Object;
    // The section is replaced whole, so any other keys it held are dropped.
    ws->set("enabled", false);
    ws->set("port", WsApiConfig{}.port);
    ws->set("token", std::string());
    document->set("wsapi", ws);
    // Kept until setWsApi saves; controlApiLostWith reports it.
    controlApiLost = keptAs;
    storedText = StoreDocument::toText(document);
    log.warning("Control API switched off until it is set again: its settings were in " + keptAs);
    // Written at once, so a start before any change finds it off, not a fresh install.
    _commit([](Object&) { return true; });
}

std::string SettingsStore::controlApiLostWith() {
    // Empty when no control API settings were lost, or after setWsApi has saved new ones.
    std::lock_guard<std::mutex> lock(dataMutex);
    return controlApiLost;
}

SettingsStore::Outcome SettingsStore::_commit(const std::function<bool(Object&)>& change, std::string* refusal,
                                              const std::function<void()>& apply) {
    // An object the whole way: the file's text of an object reads back as one.
    const auto object = [](const std::string& text) {
        // Used both to build the draft and to read the saved text back. A text that is not an
        // object throws, so it is never installed.
        Object::Ptr parsed = StoreDocument::parseObject(text);
        if (!parsed) throw Poco::DataFormatException("the document is not an object");
        return parsed;
    };
    // Arguments in order: the file, both mutexes, the generation counter, the log, a name for
    // messages, the draft maker, the serializer, the read-back parser and the installer.
    const StoreCommit<Object::Ptr> commit{
        file, commitMutex, dataMutex, generation, log, "settings",
        [&] { return object(storedText); },
        [](const Object::Ptr& draft) { return StoreDocument::toText(draft); },
        object,
        [this](Object::Ptr&& stored, std::string&& text) {
            // The document and its text are swapped together, so later drafts start from exactly
            // what was saved.
            document = std::move(stored);
            storedText = std::move(text);
            _changedLocked();
        }};
    // refusal and apply are passed through unchanged to the commit.
    return commit([&](Object::Ptr& draft) { return change(*draft); }, refusal, {}, apply);
}

SettingsStore::Change SettingsStore::changeOf(Outcome outcome) {
    // Saved and NotNeeded carry over; any other outcome counts as NotSaved.
    if (outcome == Outcome::Saved) return Change::Saved;
    if (outcome == Outcome::NotNeeded) return Change::NotNeeded;
    return Change::NotSaved;
}

// ---- cores

std::uint64_t SettingsStore::changeCount() {
    // Raised by _changedLocked on each installed change, so two reads that differ show that a
    // change was saved in between.
    std::lock_guard<std::mutex> lock(dataMutex);
    return generation;
}

void SettingsStore::addChangeWakeup(Wakeup* wakeup) {
    std::lock_guard<std::mutex> lock(dataMutex);
    // Stored as a raw pointer and notified on every change: it must be removed before it is
    // destroyed. Adding one twice notifies it twice, and removal then erases both copies.
    changeWakeups.push_back(wakeup);
}

void SettingsStore::removeChangeWakeup(Wakeup* wakeup) {
    std::lock_guard<std::mutex> lock(dataMutex);
    std::erase(changeWakeups, wakeup);
}

void SettingsStore::_changedLocked() {
    ++generation;
    // A wakeup's own lock is taken by nothing that waits for this one.
    for (Wakeup* wakeup : changeWakeups) wakeup->notify();
}

std::vector<CoreRecord> SettingsStore::list() {
    std::lock_guard<std::mutex> lock(dataMutex);
    // Elements without an id are skipped.
    auto records = readRecords<CoreRecord>(document->getArray("cores"), [](const Object::Ptr& obj) -> std::optional<CoreRecord> {
        CoreRecord r = coreOf(obj);
        if (r.id.empty()) return std::nullopt;
        return r;
    });
    // An id written twice (a hand-edited or older file) names its first record, for every
    // reader and for every change (upsert and setCoreFaderSel edit the first one too).
    std::set<std::string> seen;
    // insert returns false for an id already seen, so the later record is dropped: ids a, b, a
    // give a, b.
    std::erase_if(records, [&seen](const CoreRecord& r) { return !seen.insert(r.id).second; });
    return records;
}

std::optional<CoreRecord> SettingsStore::core(const std::string& id) {
    // Goes through list, so duplicate ids resolve to the first record here too; the record is a
    // copy.
    for (auto& record : list())
        if (record.id == id) return std::move(record);
    return std::nullopt;
}

bool SettingsStore::upsert(const CoreRecord& record, StoredToken token) {
    // Only the first record with the id is edited. A new record always gets the token; an existing
    // one keeps its token only under StoredToken::Keep. The result is true only for Saved.
    return _commit([&](Object& document) {
        Array::Ptr cores = document.getArray("cores");
        if (!cores) {
            cores = new Array;
            document.set("cores", cores);
        }
        Object::Ptr target = firstObject(cores, [&](const Object::Ptr& o) { return textOf(o, "id") == record.id; });
        const bool keepToken = target && token == StoredToken::Keep;
        if (!target) {
            target = new Object;
            target->set("id", record.id);
            cores->add(target);
        }
        setCoreFields(*target, record, !keepToken);
        return true;
    }) == Outcome::Saved;
}

bool SettingsStore::patchCore(const std::string& id, const CorePatch& patch) {
    // An empty basedOn is never stale, so only Saved counts as success.
    return editCore(id, patch, {}) == CoreEdit::Saved;
}

// An empty id is refused without touching the file.
SettingsStore::CoreEdit SettingsStore::editCore(const std::string& id, const CorePatch& patch, const CorePatch& basedOn) {
    if (id.empty()) return CoreEdit::NotSaved;
    // Any set field makes the edit conditional on the stored record.
    const bool based = basedOn.label || basedOn.host || basedOn.token || basedOn.connMode || basedOn.sortOrder;
    bool stale = false;
    const Outcome outcome = _commit([&](Object& document) {
        Array::Ptr cores = document.getArray("cores");
        if (!cores) {
            cores = new Array;
            document.set("cores", cores);
        }
        Object::Ptr target = firstObject(cores, [&](const Object::Ptr& o) { return textOf(o, "id") == id; });
        // A missing core is stale under a condition. Example: basedOn.host "a" while the stored
        // host is now "b" marks the edit stale, and nothing is written.
        if (based && !(target && stillHolds(coreOf(target), basedOn))) {
            stale = true;
            return false;
        }
        // Without a condition a missing core is created with CoreRecord's defaults, token
        // included, before the patch applies.
        if (!target) {
            target = new Object;
            target->set("id", id);
            setCoreFields(*target, CoreRecord{}, true);
            cores->add(target);
        }
        if (patch.label) target->set("label", *patch.label);
        if (patch.host) target->set("host", *patch.host);
        if (patch.token) target->set("token", *patch.token);
        if (patch.connMode) {
            // connMode and type are kept equal.
            target->set("connMode", *patch.connMode);
            target->set("type", *patch.connMode);
        }
        if (patch.sortOrder) target->set("sortOrder", *patch.sortOrder);
        return true;
    });
    // Stale wins over whatever the commit reported, since the change refused itself.
    if (stale) return CoreEdit::Stale;
    return outcome == Outcome::Saved ? CoreEdit::Saved : CoreEdit::NotSaved;
}

SettingsStore::Removal SettingsStore::tryRemove(const std::string& id) {
    // Every record with the id goes, duplicates included. Any non-object elements of "cores" are
    // dropped with it.
    const Outcome outcome = _commit([&](Object& document) {
        Array::Ptr cores = document.getArray("cores");
        if (!cores) return false;
        bool removed = false;
        Array::Ptr kept = objectsWithout(cores, [&](const Object::Ptr& o) { return textOf(o, "id") == id; }, removed);
        if (!removed) return false;
        document.set("cores", kept);
        return true;
    });
    // The change returns false when nothing matched, which is read here as NotFound.
    if (outcome == Outcome::NotNeeded) return Removal::NotFound;
    return outcome == Outcome::Saved ? Removal::Removed : Removal::NotSaved;
}

SettingsStore::Change SettingsStore::trySetCoreFaderSel(const std::string& id, bool on) {
    // An empty id reports nothing to change without a commit.
    if (id.empty()) return Change::NotNeeded;
    return changeOf(_commit([&](Object& document) {
        Object::Ptr target =
            firstObject(document.getArray("cores"), [&](const Object::Ptr& o) { return textOf(o, "id") == id; });
        // Only the first record with the id is edited; a missing one is left alone, not created.
        if (!target) return false;
        target->set("faderSel", on);
        return true;
    }));
}

// ---- client settings

Object::Ptr SettingsStore::getClient() {
    std::lock_guard<std::mutex> lock(dataMutex);
    // The copy is made by serializing and parsing again, so edits by the caller never reach the
    // stored document.
    Object::Ptr client = document->getObject("client");
    if (!client) return new Object;
    try {
        std::ostringstream out;
        Poco::JSON::Stringifier::stringify(client, out, 0, -1, Poco::JSON_WRAP_STRINGS);
        // repairUtf8 runs on the text before it is parsed again.
        Object::Ptr copy = StoreDocument::parseObject(StoreDocument::repairUtf8(out.str()));
        return copy ? copy : Object::Ptr(new Object);
    } catch (const Poco::Exception& e) {
        log.warning("getClient: re-parse failed (" + e.displayText() + ") -- returning empty client settings");
    } catch (const std::exception& e) {
        log.warning(std::string("getClient: re-parse failed: ") + e.what());
    }
    // Returned after either kind of failure, so callers always get an object.
    return new Object;
}

SettingsStore::ClientPatch SettingsStore::patchClient(const Object::Ptr& patch) {
    // A null patch returns the default result without a commit.
    if (!patch) return {};
    ClientPatch result;
    const Outcome outcome = _commit(
        [&](Object& document) {
        Object::Ptr client = document.getObject("client");
        if (!client) {
            client = new Object;
            document.set("client", client);
        }
        std::vector<std::string> keys;
        patch->getNames(keys);
        // The merge goes one level deep. With client {ui:{a:1,b:2}}, the patch {ui:{b:3}} gives
        // {ui:{a:1,b:3}}. An empty object, a non-object value or a key the client lacks replaces
        // the stored value whole, so {ui:{}} leaves ui empty.
        for (const auto& key : keys) {
            Object::Ptr value = patch->getObject(key);
            Object::Ptr current = client->getObject(key);
            if (value && value->size() > 0 && current) {
                std::vector<std::string> inner;
                value->getNames(inner);
                for (const auto& k : inner) current->set(k, value->get(k));
            } else {
                client->set(key, patch->get(key));
            }
        }
        // The check covers the merged client. A refusal makes the change return false, so nothing
        // is written and the reason reaches the caller in result.refusal.
        result.refusal = clientRefusal(*client);
        return result.refusal.empty();
    },
        &result.refusal);
    result.saved = outcome == Outcome::Saved;
    return result;
}

// False when the section or the key is missing, or when the save failed.
bool SettingsStore::removeClientNestedKey(const std::string& section, const std::string& key) {
    return _commit([&](Object& document) {
        Object::Ptr client = document.getObject("client");
        Object::Ptr nested = client ? client->getObject(section) : Object::Ptr();
        if (!nested || !nested->has(key)) return false;
        nested->remove(key);
        return true;
    }) == Outcome::Saved;
}

// ---- mapper preset and control API

std::string SettingsStore::mapperPreset() {
    std::lock_guard<std::mutex> lock(dataMutex);
    // Empty when no preset was ever set.
    return textOf(document, "mapperPreset");
}

bool SettingsStore::setMapperPreset(const std::string& name) {
    return _commit([&](Object& document) {
        // The same name changes nothing, and the result below is still true, since only NotSaved
        // is a failure.
        if (document.optValue<std::string>("mapperPreset", "") == name) return false;
        document.set("mapperPreset", name);
        return true;
    }) != Outcome::NotSaved;
}

// Missing fields keep WsApiConfig's defaults. If reading throws, fields read before the throw keep
// their new values.
SettingsStore::WsApiConfig SettingsStore::wsApi() {
    WsApiConfig config;
    std::lock_guard<std::mutex> lock(dataMutex);
    try {
        Object::Ptr ws = document->getObject("wsapi");
        if (!ws) return config;
        config.enabled = boolOf(ws, "enabled", config.enabled);
        config.port = intOf(ws, "port", config.port);
        config.token = textOf(ws, "token", config.token);
    } catch (const Poco::Exception& e) {
        log.warning("wsapi parse failed: " + e.displayText() + " -- using defaults");
    }
    return config;
}

std::string SettingsStore::wsApiPortRefusal(const WsApiConfig& config) {
    // A disabled config is never refused, whatever its port. Example: enabled with port 80 is
    // refused, and so is the web interface's port.
    if (!config.enabled) return {};
    if (config.port < 1024 || config.port > 65535) return "port must be 1024-65535";
    if (config.port == service::kWebPort) return "port is already used by the web interface";
    return {};
}

bool SettingsStore::setWsApi(const WsApiConfig& config) {
    // The section is replaced whole with the values given; the port is written as it comes, and
    // wsApiPortRefusal is a separate check.
    const bool saved = _commit([&](Object& document) {
        Object::Ptr ws = new Object;
        ws->set("enabled", config.enabled);
        ws->set("port", config.port);
        ws->set("token", config.token);
        document.set("wsapi", ws);
        return true;
    }) == Outcome::Saved;
    if (saved) {
        // Cleared only after a saved write, so a failed save still reports where the old settings
        // went.
        std::lock_guard<std::mutex> lock(dataMutex);
        controlApiLost.clear();
    }
    return saved;
}

// ---- surfaces

Object::Ptr SettingsStore::_findOrCreateSurface(Object& document, int portIn, int portOut, const std::string& kind,
                                                const std::string& name) {
    Array::Ptr surfaces = document.getArray("surfaces");
    if (!surfaces) {
        surfaces = new Array;
        document.set("surfaces", surfaces);
    }
    // Counted once; the loops below only edit elements and never add any.
    const unsigned count = static_cast<unsigned>(surfaces->size());

    // The surface is looked up in three ways: by kind and name, then by portIn, and otherwise it
    // is created. A match by name takes over portIn.
    if (!name.empty()) {
        for (unsigned i = 0; i < count; ++i) {
            Object::Ptr obj = surfaces->getObject(i);
            if (!obj || !sameEndpoint(obj, kind, name)) continue;
            if (portIn >= 0) {
                // One surface holds a given portIn. With A{portIn:3} and B{name:"x",portIn:5}, a
                // call with portIn 3 and name "x" sets A's portIn to -1 and B's to 3.
                for (unsigned j = 0; j < count; ++j) {
                    Object::Ptr other = surfaces->getObject(j);
                    if (other && j != i && intOf(other, "portIn", -1) == portIn) other->set("portIn", -1);
                }
                obj->set("portIn", portIn);
            }
            // A negative portIn or portOut leaves the stored value as it is.
            if (portOut >= 0) obj->set("portOut", portOut);
            return obj;
        }
    }

    if (portIn >= 0) {
        for (unsigned i = 0; i < count; ++i) {
            Object::Ptr obj = surfaces->getObject(i);
            if (!obj || intOf(obj, "portIn", -1) != portIn) continue;
            const std::string stored = textOf(obj, "name");
            // A surface matched by port alone adopts the call's kind and name, unless both it and
            // the call are named and the names differ.
            if (!stored.empty() && !name.empty() && stored != name) continue;
            if (portOut >= 0) obj->set("portOut", portOut);
            if (!kind.empty()) obj->set("kind", kind);
            if (!name.empty()) obj->set("name", name);
            return obj;
        }
    }

    Object::Ptr created = new Object;
    created->set("portIn", portIn);
    // A negative portOut falls back to portIn. New surfaces route nowhere and have motor fader
    // echo off.
    created->set("portOut", portOut >= 0 ? portOut : portIn);
    if (!kind.empty()) created->set("kind", kind);
    if (!name.empty()) created->set("name", name);
    created->set("routeTo", std::string(routeTargetText(RouteTarget::NoRouting)));
    created->set("motorFaderEcho", false);
    surfaces->add(created);
    return created;
}

std::vector<SettingsStore::SurfaceRecord> SettingsStore::listSurfaces() {
    std::lock_guard<std::mutex> lock(dataMutex);
    return readRecords<SurfaceRecord>(
        document->getArray("surfaces"), [](const Object::Ptr& obj) -> std::optional<SurfaceRecord> {
            SurfaceRecord r;
            r.portIn = intOf(obj, "portIn", -1);
            r.portOut = intOf(obj, "portOut", -1);
            // Surfaces whose portIn was cleared to -1 stay in the file but do not appear here.
            if (r.portIn < 0 || r.portOut < 0) return std::nullopt;
            r.kind = textOf(obj, "kind");
            r.name = textOf(obj, "name");
            // A stored surface without routeTo reads as routed to the mapper, unlike a newly
            // created one.
            r.routeTo = textOf(obj, "routeTo", std::string(routeTargetText(RouteTarget::Mapper)));
            r.motorFaderEcho = boolOf(obj, "motorFaderEcho", false);
            const bool icon = isIconSurfaceName(r.name);
            // motorFader and vpotSelect default to whether the name is an icon surface name;
            // fader100mm defaults to true.
            r.motorFader = boolOf(obj, "motorFader", icon);
            r.fader100mm = boolOf(obj, "fader100mm", true);
            r.vpotSelect = boolOf(obj, "vpotSelect", icon);
            return r;
        });
}

bool SettingsStore::addSurface(int portIn, int portOut, const std::string& kind, const std::string& name) {
    // A negative portIn is refused, so the surface is always found or created with a port.
    if (portIn < 0) return false;
    return _commit([&](Object& document) {
        // routeTo is set to the mapper even when the surface already had another target.
        _findOrCreateSurface(document, portIn, portOut, kind, name)
            ->set("routeTo", std::string(routeTargetText(RouteTarget::Mapper)));
        return true;
    }) == Outcome::Saved;
}

bool SettingsStore::migrateSurfacePort(int portIn, int portOut, const std::string& kind, const std::string& name) {
    // Needs a name and a port. Routing is left alone, so a surface created here keeps NoRouting.
    if (portIn < 0 || name.empty()) return false;
    return _commit([&](Object& document) {
        _findOrCreateSurface(document, portIn, portOut, kind, name);
        return true;
    }) == Outcome::Saved;
}

bool SettingsStore::dedupeSurfacePort(int portIn, const std::string& kind, const std::string& name) {
    if (portIn < 0) return false;
    return _commit([&](Object& document) {
        Array::Ptr surfaces = document.getArray("surfaces");
        bool changed = false;
        for (unsigned i = 0; surfaces && i < surfaces->size(); ++i) {
            Object::Ptr obj = surfaces->getObject(i);
            // The surface with the given kind and name keeps the port; every other holder loses
            // it. False when nothing held it, or when the save failed.
            if (!obj || intOf(obj, "portIn", -1) != portIn || sameEndpoint(obj, kind, name)) continue;
            obj->set("portIn", -1);
            changed = true;
        }
        return changed;
    }) == Outcome::Saved;
}

SettingsStore::Change SettingsStore::trySetSurfaceRouteTo(int portIn, const std::string& routeTo,
                                                         const std::string& kind, const std::string& name) {
    if (portIn < 0) return Change::NotNeeded;
    return changeOf(_commit([&](Object& document) {
        Array::Ptr surfaces = document.getArray("surfaces");
        if (!surfaces) return false;
        // With a name, the kind and name match wins; otherwise, or when none matched, the first
        // surface with the port is used. routeTo is stored as given.
        Object::Ptr target;
        if (!name.empty())
            target = firstObject(surfaces, [&](const Object::Ptr& o) { return sameEndpoint(o, kind, name); });
        if (!target)
            target = firstObject(surfaces, [&](const Object::Ptr& o) { return intOf(o, "portIn", -1) == portIn; });
        // An unknown surface is not created, and this reports NotNeeded.
        if (!target) return false;
        target->set("routeTo", routeTo);
        return true;
    }));
}

bool SettingsStore::setSurfaceFlag(int portIn, int portOut, const std::string& kind, const std::string& name,
                                   const std::string& flag, bool value) {
    if (kind.empty() || name.empty()) return false;
    // Only these three flags are stored; any other name is refused without a commit.
    if (flag != "motorFader" && flag != "fader100mm" && flag != "vpotSelect") return false;
    return _commit([&](Object& document) {
        // With a negative portIn, a surface found by kind and name keeps its stored port.
        _findOrCreateSurface(document, portIn, portOut, kind, name)->set(flag, value);
        return true;
    }) == Outcome::Saved;
}

bool SettingsStore::setMotorFaderEcho(int portIn, int portOut, const std::string& kind, const std::string& name,
                                      bool on, const std::function<void()>& apply) {
    if (kind.empty() || name.empty()) return false;
    // apply goes to the commit with the change, as saveRoute and tryClearRoute also pass it.
    return _commit(
               [&](Object& document) {
                   _findOrCreateSurface(document, portIn, portOut, kind, name)->set("motorFaderEcho", on);
                   return true;
               },
               nullptr, apply) == Outcome::Saved;
}

// ---- routes

std::vector<SettingsStore::RouteRecord> SettingsStore::listRoutes() {
    std::lock_guard<std::mutex> lock(dataMutex);
    // Routes missing any of their four fields are skipped.
    return readRecords<RouteRecord>(document->getArray("routes"), [](const Object::Ptr& obj) -> std::optional<RouteRecord> {
        RouteRecord r{textOf(obj, "kindA"), textOf(obj, "nameA"), textOf(obj, "kindB"), textOf(obj, "nameB")};
        if (r.kindA.empty() || r.nameA.empty() || r.kindB.empty() || r.nameB.empty()) return std::nullopt;
        return r;
    });
}

bool SettingsStore::saveRoute(const RouteRecord& record, const std::function<void()>& apply) {
    // A route needs both ends named; otherwise it is refused without a commit.
    if (record.kindA.empty() || record.nameA.empty() || record.kindB.empty() || record.nameB.empty()) return false;
    return _commit(
        [&](Object& document) {
        bool removed = false;
        // Every route touching either end goes first, so each endpoint ends up in at most one
        // route. With a↔b and c↔d stored, saving a↔c leaves only a↔c.
        Array::Ptr kept = objectsWithout(
            document.getArray("routes"),
            [&](const Object::Ptr& o) {
                return routeTouches(o, record.kindA, record.nameA) || routeTouches(o, record.kindB, record.nameB);
            },
            removed);
        Object::Ptr route = new Object;
        route->set("kindA", record.kindA);
        route->set("nameA", record.nameA);
        route->set("kindB", record.kindB);
        route->set("nameB", record.nameB);
        kept->add(route);
        document.set("routes", kept);
        // Always true, so the document is written even when the same route was already stored.
        return true;
    },
        nullptr, apply) == Outcome::Saved;
}

SettingsStore::Change SettingsStore::tryClearRoute(const std::string& kind, const std::string& name,
                                                   const std::function<void()>& apply) {
    // An empty kind or name reports nothing to change without a commit.
    if (kind.empty() || name.empty()) return Change::NotNeeded;
    return changeOf(_commit(
        [&](Object& document) {
        Array::Ptr routes = document.getArray("routes");
        if (!routes) return false;
        bool removed = false;
        Array::Ptr kept =
            objectsWithout(routes, [&](const Object::Ptr& o) { return routeTouches(o, kind, name); }, removed);
        if (!removed) return false;
        document.set("routes", kept);
        return true;
    },
        nullptr, apply));
}
