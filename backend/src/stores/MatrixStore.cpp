/*
 * Keeps the live matrix, connections from a core's fader to a surface strip plus the favourite
 * channels, in memory, loaded from a JSON file at construction. Each change is a function passed
 * to _commit. _commit gives StoreCommit a copy taken under dataMutex, the writer, readBack, and an
 * install step that moves the stored document in and bumps generation; onChange follows when the
 * outcome is Saved. installRawJson goes around that path: it writes the given text under
 * commitMutex and the file lock, then reloads memory from the file. Load, connect, replaceAll and
 * install each add a favourite for every connected channel.
 */
#include "stores/MatrixStore.h"

#include "core/AtomicFile.h"
#include "stores/StoreDocument.h"

#include <Poco/Exception.h>
#include <Poco/JSON/Array.h>
#include <Poco/Logger.h>

#include <algorithm>

using Poco::JSON::Array;
using Poco::JSON::Object;

// fetch_add gives every install its own number for its temporary name, even across MatrixStore
// objects.
std::atomic<std::uint64_t> MatrixStore::installCounter{0};

// mc is compared as unsigned, so a negative value wraps far above 7 and fails: -1 becomes
// 4294967295.
bool MatrixConnection::valid() const {
    return !coreId.empty() && !surfaceKind.empty() && !surfaceName.empty() && faderId >= 0 &&
           static_cast<std::uint32_t>(mc) <= 7;
}

// A strip is its surface kind, name and mc, whatever core or fader it shows; connect and
// replaceAll keep one connection per strip.
bool MatrixConnection::sameStrip(const MatrixConnection& other) const {
    return surfaceKind == other.surfaceKind && surfaceName == other.surfaceName && mc == other.mc;
}

MatrixStore::MatrixStore(const std::string& path_)
    : path(path_), log(Poco::Logger::get("MatrixStore")), file(path_, log) {
    _loadAtStart();
    log.information("Ready: " + path);
}

Array::Ptr MatrixStore::connectionsJson(const std::vector<MatrixConnection>& connections) {
    Array::Ptr list = new Array;
    for (const auto& c : connections) {
        Object::Ptr o = new Object;
        o->set("coreId", c.coreId);
        o->set("faderId", c.faderId);
        o->set("surfaceKind", c.surfaceKind);
        o->set("surfaceName", c.surfaceName);
        o->set("mc", c.mc);
        list->add(o);
    }
    return list;
}

Array::Ptr MatrixStore::favoritesJson(const std::vector<FavoriteChannel>& favorites) {
    Array::Ptr list = new Array;
    for (const auto& f : favorites) {
        Object::Ptr o = new Object;
        o->set("coreId", f.coreId);
        o->set("faderId", f.faderId);
        list->add(o);
    }
    return list;
}

std::string MatrixStore::toText(const std::vector<MatrixConnection>& connections,
                                const std::vector<FavoriteChannel>& favorites) {
    Object::Ptr doc = new Object;
    doc->set("connections", connectionsJson(connections));
    doc->set("favoriteChannels", favoritesJson(favorites));
    doc->set("version", 1);
    return StoreDocument::toText(doc);
}

// Only a non-object text or a missing "connections" array fails, and then out is left untouched;
// entries that are no objects or fail valid() are dropped, and missing fields take defaults
// valid() refuses.
MatrixStore::ParseResult MatrixStore::parse(const std::string& text, Document& out) {
    const Object::Ptr doc = StoreDocument::parseObject(text);
    if (!doc) return ParseResult::NotObject;
    const Array::Ptr conns = doc->getArray("connections");
    if (!conns) return ParseResult::NoConnections;
    out = Document{};
    for (unsigned i = 0; i < conns->size(); ++i) {
        const Object::Ptr o = conns->getObject(i);
        if (!o) continue;
        MatrixConnection c;
        c.coreId = o->optValue<std::string>("coreId", "");
        c.faderId = o->optValue<int>("faderId", -1);
        c.surfaceKind = o->optValue<std::string>("surfaceKind", "");
        c.surfaceName = o->optValue<std::string>("surfaceName", "");
        c.mc = o->optValue<int>("mc", -1);
        if (c.valid()) out.connections.push_back(std::move(c));
    }
    const Array::Ptr favs = doc->getArray("favoriteChannels");
    // True when the value is an array, absent or null; any other value, such as a number or
    // string, gives false, which _loadAtStart answers by keeping a copy.
    out.favoritesWereArray = favs || !doc->has("favoriteChannels") || doc->isNull("favoriteChannels");
    for (unsigned i = 0; favs && i < favs->size(); ++i) {
        const Object::Ptr o = favs->getObject(i);
        if (!o) continue;
        FavoriteChannel f{o->optValue<std::string>("coreId", ""), o->optValue<int>("faderId", -1)};
        if (f.valid()) out.favorites.push_back(std::move(f));
    }
    return ParseResult::Ok;
}

// Throwing form of parse for StoreCommit; any failure, a non-object included, throws the same
// message.
MatrixStore::Document MatrixStore::readBack(const std::string& text) {
    Document stored;
    if (parse(text, stored) != ParseResult::Ok) throw Poco::DataFormatException("no \"connections\" array");
    return stored;
}

void MatrixStore::_loadAtStart() {
    const std::string text = StoreDocument::readAtStart(path, " -- keeping previous in-memory matrix", log);
    // Empty text leaves both lists empty.
    if (text.empty()) return;
    Document doc;
    try {
        switch (parse(text, doc)) {
        // A file of the wrong shape is kept aside and nothing is loaded.
        case ParseResult::NotObject:
            log.warning("matrix.json is not a JSON object -- keeping previous state");
            StoreDocument::keepAside(path, log);
            return;
        case ParseResult::NoConnections:
            log.warning("matrix.json has no \"connections\" array -- keeping previous state");
            StoreDocument::keepAside(path, log);
            return;
        case ParseResult::Ok:
            break;
        }
    } catch (const Poco::Exception& e) {
        log.warning("Parse error (" + e.displayText() + ") -- keeping previous in-memory matrix");
        StoreDocument::keepAside(path, log);
        return;
    }
    // A non-array favourites value loses those favourites: a copy of the file is kept, and the
    // favourites are rebuilt from the connections below.
    if (!doc.favoritesWereArray) StoreDocument::keepCopy(path, text, "\"favoriteChannels\" is not an array", log);
    {
        std::lock_guard<std::mutex> lock(dataMutex);
        connections = std::move(doc.connections);
        favorites = std::move(doc.favorites);
        _ensureFavoritesForConnections(connections, favorites);
    }
    // The copy holds the file as it was read; the file now gets a list, so the
    // next start finds nothing to set aside again.
    if (!doc.favoritesWereArray) _commit([](Document&) { return true; });
}

// Appends, in connection order, the channel of each connection that is not yet a favourite; a
// second connection on the same channel finds the first one added and adds nothing. Existing
// favourites are never removed.
void MatrixStore::_ensureFavoritesForConnections(const std::vector<MatrixConnection>& connections,
                                                 std::vector<FavoriteChannel>& favorites) {
    for (const auto& c : connections) {
        if (c.coreId.empty() || c.faderId < 0) continue;
        const FavoriteChannel f{c.coreId, c.faderId};
        if (std::find(favorites.begin(), favorites.end(), f) == favorites.end()) favorites.push_back(f);
    }
}

CommitOutcome MatrixStore::_commit(const std::function<bool(Document&)>& change) {
    const StoreCommit<Document> commit{
        file, commitMutex, dataMutex, generation, log, "matrix",
        [this] {
            std::lock_guard<std::mutex> lock(dataMutex);
            Document draft;
            draft.connections = connections;
            draft.favorites = favorites;
            return draft;
        },
        [](const Document& draft) { return toText(draft.connections, draft.favorites); },
        readBack,
        [this](Document&& stored, std::string&&) {
            connections = std::move(stored.connections);
            favorites = std::move(stored.favorites);
            ++generation;
        }};
    const CommitOutcome outcome = commit(change);
    // Listeners hear only of stored changes; NotNeeded and NotSaved stay silent.
    if (outcome == CommitOutcome::Saved && onChange) onChange();
    return outcome;
}

std::vector<MatrixConnection> MatrixStore::list() {
    std::lock_guard<std::mutex> lock(dataMutex);
    return connections;
}

std::vector<FavoriteChannel> MatrixStore::listFavorites() {
    std::lock_guard<std::mutex> lock(dataMutex);
    return favorites;
}

bool MatrixStore::connect(const MatrixConnection& connection) {
    // An invalid connection is refused without a commit. The new one replaces any on the same
    // strip and goes to the end, and only Saved returns true.
    if (!connection.valid()) return false;
    return _commit([&](Document& d) {
        std::erase_if(d.connections, [&](const MatrixConnection& c) { return c.sameStrip(connection); });
        d.connections.push_back(connection);
        _ensureFavoritesForConnections(d.connections, d.favorites);
        return true;
    }) == CommitOutcome::Saved;
}

MatrixStore::Removal MatrixStore::removeConnection(const MatrixConnection& gone) {
    // std::erase removes every element equal to gone; with none, the change reports no change and
    // the outcome maps to NotFound.
    const CommitOutcome outcome = _commit([&](Document& d) { return std::erase(d.connections, gone) > 0; });
    if (outcome == CommitOutcome::NotNeeded) return Removal::NotFound;
    return outcome == CommitOutcome::Saved ? Removal::Saved : Removal::NotSaved;
}

bool MatrixStore::disconnect(const std::string& coreId, std::int32_t faderId, const std::string& surfaceKind,
                             const std::string& surfaceName, std::int32_t mc) {
    // The fields go in MatrixConnection's member order; a connection not found gives false, like a
    // failed save.
    return removeConnection({coreId, faderId, surfaceKind, surfaceName, mc}) == Removal::Saved;
}

bool MatrixStore::disconnectSurface(const std::string& surfaceKind, const std::string& surfaceName) {
    // Every mc of the surface goes and favourites stay; nothing to remove still returns true.
    return _commit([&](Document& d) {
        return std::erase_if(d.connections, [&](const MatrixConnection& c) {
            return c.surfaceKind == surfaceKind && c.surfaceName == surfaceName;
        }) > 0;
    }) != CommitOutcome::NotSaved;
}

bool MatrixStore::forgetCore(const std::string& coreId) {
    return _commit([&](Document& d) {
        // Connections and favourites of the core both go; the sum of the two counts decides
        // whether anything changed.
        return std::erase_if(d.connections, [&](const MatrixConnection& c) { return c.coreId == coreId; }) +
                   std::erase_if(d.favorites, [&](const FavoriteChannel& f) { return f.coreId == coreId; }) >
               0;
    }) != CommitOutcome::NotSaved;
}

bool MatrixStore::clearAll() {
    // Favourites stay; with no connections nothing is written and true is returned.
    return _commit([](Document& d) {
        if (d.connections.empty()) return false;
        d.connections.clear();
        return true;
    }) != CommitOutcome::NotSaved;
}

bool MatrixStore::replaceAll(const std::vector<MatrixConnection>& given, const std::vector<FavoriteChannel>* givenFavs,
                             std::size_t* keptCount) {
    std::vector<MatrixConnection> kept;
    for (const auto& c : given) {
        if (!c.valid()) continue;
        // A later entry for a strip replaces an earlier one and moves to the end: A on strip 1, B
        // on strip 2, C on strip 1 keep B then C, and keptCount is 2.
        std::erase_if(kept, [&](const MatrixConnection& k) { return k.sameStrip(c); });
        kept.push_back(c);
    }
    // keptCount is set before the commit, so it holds even when the save fails.
    if (keptCount) *keptCount = kept.size();
    std::vector<FavoriteChannel> keptFavs;
    if (givenFavs)
        for (const auto& f : *givenFavs)
            if (f.valid()) keptFavs.push_back(f);
    return _commit([&](Document& d) {
        d.connections = std::move(kept);
        // Without givenFavs the current favourites stay; either way every kept connection's
        // channel is added to them.
        if (givenFavs) d.favorites = std::move(keptFavs);
        _ensureFavoritesForConnections(d.connections, d.favorites);
        return true;
    }) == CommitOutcome::Saved;
}

bool MatrixStore::setFavorite(const std::string& coreId, std::int32_t faderId, bool favorite) {
    const FavoriteChannel channel{coreId, faderId};
    // An invalid channel cannot be a favourite, so the call succeeds without a change; asking for
    // the state the channel is already in writes nothing and also returns true.
    if (!channel.valid()) return true;
    return _commit([&](Document& d) {
        const auto found = std::find(d.favorites.begin(), d.favorites.end(), channel);
        if (favorite && found == d.favorites.end())
            d.favorites.push_back(channel);
        else if (!favorite && found != d.favorites.end())
            d.favorites.erase(found);
        else
            return false;
        return true;
    }) != CommitOutcome::NotSaved;
}

// Reads the file at target and, only when it parses as a matrix, replaces both lists and records
// the new generation through markWrittenLocked; otherwise memory stays as it was and false is
// returned. installRawJson calls it holding commitMutex and the file lock.
bool MatrixStore::_readBackLocked(const std::string& target) {
    const auto read = AtomicFile::read(target);
    Document doc;
    try {
        if (read.status != AtomicFile::ReadStatus::Ok || read.text.empty()) return false;
        switch (parse(read.text, doc)) {
        case ParseResult::NotObject:
            log.warning("matrix.json is not a JSON object -- keeping previous state");
            return false;
        case ParseResult::NoConnections:
            log.warning("matrix.json has no \"connections\" array -- keeping previous state");
            return false;
        case ParseResult::Ok:
            break;
        }
    } catch (const std::exception& e) {
        log.warning("Parse error (" + StoreDocument::errorText(e) + ") -- keeping previous in-memory matrix");
        return false;
    }
    // Taken inside the file lock so that no save of an older snapshot can
    // land between the install and the matrix it installed.
    std::lock_guard<std::mutex> lock(dataMutex);
    connections = std::move(doc.connections);
    favorites = std::move(doc.favorites);
    _ensureFavoritesForConnections(connections, favorites);
    file.markWrittenLocked(++generation);
    return true;
}

bool MatrixStore::installRawJson(const std::string& text) {
    if (text.empty()) {
        log.warning("installRawJson: empty payload -- matrix.json untouched");
        return false;
    }
    try {
        Document doc;
        // Only the shape is checked here; the parsed document is dropped, and memory is loaded
        // from the file once written.
        const auto result = parse(text, doc);
        if (result == ParseResult::NotObject) throw Poco::SyntaxException("not a JSON object");
        if (result == ParseResult::NoConnections) throw Poco::SyntaxException("no \"connections\" array");
    } catch (const std::exception& e) {
        log.warning("installRawJson: unparseable payload (" + StoreDocument::errorText(e) + ") -- matrix.json untouched");
        return false;
    }

    bool loaded = false;
    {
        std::lock_guard<std::mutex> writing(commitMutex);
        auto fileLock = file.lock();
        const std::string tmp = AtomicFile::tempName(path, "install." + std::to_string(installCounter.fetch_add(1)));
        // A failed write returns before onChange, leaving memory as it was.
        if (!file.writeLocked(tmp, text, "installRawJson: cannot write ", "installRawJson failed: ")) return false;
        loaded = _readBackLocked(path);
    }
    if (!loaded) log.warning("installRawJson: published bytes did not reload cleanly");
    // onChange runs once the text was written, even when it did not reload.
    if (onChange) onChange();
    return loaded;
}
