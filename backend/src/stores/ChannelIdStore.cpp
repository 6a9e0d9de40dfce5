/*
 * Keeps every core's channel id table in one map, loaded from a JSON file at construction and
 * replaced only through _commit. _commit gives StoreCommit four things: a copy of the map taken
 * under dataMutex, the text writer, the parser, and an install step that moves the stored map in
 * and bumps generation. Each public change edits that copy and returns whether anything changed,
 * while readers copy under dataMutex. The owners map lets claim make one caller the only one whose
 * owner-checked saves are stored.
 */
#include "stores/ChannelIdStore.h"

#include "stores/StoreDocument.h"

#include <Poco/Exception.h>
#include <Poco/JSON/Array.h>
#include <Poco/Logger.h>

#include <algorithm>
#include <limits>
#include <set>

using Poco::JSON::Array;
using Poco::JSON::Object;

namespace {

// Turns one stored entry into a KnownChannel, or gives nothing for a null object, a missing or
// mistyped field (Poco throws), an empty path, a negative id or an id of INT32_MAX. The last is
// refused because parse sets next to the largest id plus one, which would overflow.
std::optional<KnownChannel> channelOf(const Object::Ptr& o) {
    if (!o) return std::nullopt;
    try {
        KnownChannel ch;
        ch.id = o->getValue<std::int32_t>("id");
        ch.name = StoreDocument::repairUtf8(o->optValue<std::string>("name", ""));
        const Array::Ptr path = o->getArray("path");
        for (unsigned i = 0; path && i < path->size(); ++i) ch.path.push_back(path->getElement<int>(i));
        if (ch.path.empty() || ch.id < 0 || ch.id == std::numeric_limits<std::int32_t>::max()) return std::nullopt;
        return ch;
    } catch (const Poco::Exception&) {
        return std::nullopt;
    }
}

}  // namespace

ChannelIdStore::ChannelIdStore(const std::string& path_)
    : path(path_), log(Poco::Logger::get("ChannelIdStore")), file(path_, log) {
    const std::string text = StoreDocument::readAtStart(path, " -- channel ids are given again", log);
    if (text.empty()) return;
    try {
        document = parse(text);
    } catch (const std::exception& e) {
        // The unusable file is kept aside and the map stays empty, so ids are given again.
        log.warning("Unusable channel ids (" + StoreDocument::errorText(e) + ") -- they are given again");
        StoreDocument::keepAside(path, log);
    }
}

// Writes one object per core id, in the map's sorted order, holding its channels in table order
// with path, name and id, and its next id; parse reads the same shape.
std::string ChannelIdStore::toText(const Document& document) {
    Object::Ptr cores = new Object;
    for (const auto& [coreId, table] : document) {
        Array::Ptr channels = new Array;
        for (const auto& ch : table.channels) {
            Object::Ptr o = new Object;
            Array::Ptr path = new Array;
            for (int n : ch.path) path->add(n);
            o->set("path", path);
            o->set("name", ch.name);
            o->set("id", ch.id);
            channels->add(o);
        }
        Object::Ptr t = new Object;
        t->set("channels", channels);
        t->set("next", table.next);
        cores->set(coreId, t);
    }
    Object::Ptr doc = new Object;
    doc->set("cores", cores);
    doc->set("version", 1);
    return StoreDocument::toText(doc);
}

// Throws only when the text is no object or lacks a "cores" object; anything wrong below that is
// dropped entry by entry, so one bad core or channel does not lose the rest.
ChannelIdStore::Document ChannelIdStore::parse(const std::string& text) {
    const Object::Ptr doc = StoreDocument::parseObject(text);
    if (!doc) throw Poco::DataFormatException("not a JSON object");
    const Object::Ptr cores = doc->getObject("cores");
    if (!cores) throw Poco::DataFormatException("no \"cores\" object");
    Document out;
    for (const auto& coreId : cores->getNames()) {
        const Object::Ptr t = cores->getObject(coreId);
        if (!t) continue;
        ChannelIdTable table;
        std::set<std::int32_t> ids;
        const Array::Ptr channels = t->getArray("channels");
        for (unsigned i = 0; channels && i < channels->size(); ++i) {
            auto ch = channelOf(channels->getObject(i));
            // A repeated id keeps its first entry: for ids 4, 9, 4 the third is left out.
            if (!ch || !ids.insert(ch->id).second) continue;
            table.channels.push_back(std::move(*ch));
        }
        // A mistyped next counts as 0 and a negative one becomes 0; then next is raised past every
        // kept id, so ids 3 and 7 with a stored next of 5 give 8.
        std::int32_t next = 0;
        try {
            next = std::max(t->optValue<std::int32_t>("next", 0), 0);
        } catch (const Poco::Exception&) {
        }
        table.next = std::max(next, ids.empty() ? 0 : *ids.rbegin() + 1);
        out.emplace(coreId, std::move(table));
    }
    return out;
}

CommitOutcome ChannelIdStore::_commit(const std::function<bool(Document&)>& change) {
    const StoreCommit<Document> commit{file,
                                       commitMutex,
                                       dataMutex,
                                       generation,
                                       log,
                                       "channel ids",
                                       [this] {
                                           std::lock_guard<std::mutex> lock(dataMutex);
                                           return document;
                                       },
                                       &ChannelIdStore::toText,
                                       &ChannelIdStore::parse,
                                       [this](Document&& stored, std::string&&) {
                                           document = std::move(stored);
                                           ++generation;
                                       }};
    return commit(change);
}

std::optional<ChannelIdTable> ChannelIdStore::table(const std::string& coreId) {
    std::lock_guard<std::mutex> lock(dataMutex);
    const auto it = document.find(coreId);
    if (it == document.end()) return std::nullopt;
    return it->second;
}

// A missing core gets an empty table through operator[]; an equal table makes the change report no
// change, and since only NotSaved counts as failure the call still returns true.
bool ChannelIdStore::save(const std::string& coreId, const ChannelIdTable& table) {
    return _commit([&](Document& d) {
               auto& stored = d[coreId];
               if (stored == table) return false;
               stored = table;
               return true;
           }) != CommitOutcome::NotSaved;
}

// Numbers come from ++lastOwner under commitMutex, so the first claim gets 1 and each later claim
// of the same core replaces the earlier owner, whose saves are then not stored.
ChannelIdStore::Owner ChannelIdStore::claim(const std::string& coreId) {
    std::lock_guard<std::mutex> lock(commitMutex);
    return owners[coreId] = ++lastOwner;
}

bool ChannelIdStore::save(const std::string& coreId, const ChannelIdTable& table, Owner owner) {
    return _commit([&](Document& d) {
               // The change runs under the commit lock, as every change of the owners does.
               const auto it = owners.find(coreId);
               // A core with no owner, as after forget or keepNamed, refuses every owner-checked
               // save until claimed again, and such a refusal still returns true.
               if (it == owners.end() || it->second != owner) return false;
               auto& stored = d[coreId];
               if (stored == table) return false;
               stored = table;
               return true;
           }) != CommitOutcome::NotSaved;
}

bool ChannelIdStore::forget(const std::string& coreId) {
    return _commit([&](Document& d) {
               owners.erase(coreId);
               return d.erase(coreId) > 0;
           }) != CommitOutcome::NotSaved;
}

// Dropping the owner keeps a late owner-checked save from restoring the table. A table that keeps
// channels keeps next, so a dropped id is not given again; with none kept, the table goes, next
// included.
bool ChannelIdStore::keepNamed(const std::string& coreId, const std::set<std::int32_t>& named) {
    return _commit([&](Document& d) {
               owners.erase(coreId);
               const auto it = d.find(coreId);
               if (it == d.end()) return false;
               auto& channels = it->second.channels;
               const auto before = channels.size();
               std::erase_if(channels, [&](const KnownChannel& ch) { return !named.count(ch.id); });
               if (channels.empty()) {
                   d.erase(it);
                   return true;
               }
               return channels.size() != before;
           }) != CommitOutcome::NotSaved;
}

std::vector<std::string> ChannelIdStore::cores() {
    std::lock_guard<std::mutex> lock(dataMutex);
    std::vector<std::string> out;
    for (const auto& [coreId, table] : document) out.push_back(coreId);
    return out;
}
