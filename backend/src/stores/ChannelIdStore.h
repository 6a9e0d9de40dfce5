#pragma once

#include "stores/StoreCommit.h"

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace Poco {
class Logger;
}

// A console channel as the service named it: the node's path of numbers and of identifiers.
struct KnownChannel {
    std::vector<int> path;
    std::string name;  // the identifiers from the root, joined by '/'; empty when the console gave none
    std::int32_t id = 0;
    bool operator==(const KnownChannel&) const = default;
};

// The channels of a core's console with the ids strips, favourites and presets name them by:
// those of its tree, and of those gone, the ones something still names and a few of the latest.
struct ChannelIdTable {
    std::vector<KnownChannel> channels;  // the least recently seen first
    std::int32_t next = 0;  // the id of the next channel not seen before; a gone channel's id is never given again
    bool operator==(const ChannelIdTable&) const = default;
};

// The channel ids of every Ember+ core, kept in "channel-ids.json" so that a channel keeps
// its id across restarts. A core without a table (a file of an earlier version, or none)
// has its ids given in path order at its first discovery, as those versions did.
class ChannelIdStore {
public:
    using Document = std::map<std::string, ChannelIdTable>;

    // An unreadable or unusable file is moved aside first; throws only when such a file cannot be kept.
    explicit ChannelIdStore(const std::string& path);
    ChannelIdStore(const ChannelIdStore&) = delete;
    ChannelIdStore& operator=(const ChannelIdStore&) = delete;

    std::optional<ChannelIdTable> table(const std::string& coreId);
    // Makes the caller the one that saves the core's table from now on: a save of an earlier
    // owner (a client replaced or removed, still ending) is not made, so a table forgotten
    // stays forgotten.
    using Owner = std::uint64_t;
    Owner claim(const std::string& coreId);
    // False only when the save failed.
    bool save(const std::string& coreId, const ChannelIdTable& table);
    bool save(const std::string& coreId, const ChannelIdTable& table, Owner owner);
    // The table goes, and its owner with it.
    bool forget(const std::string& coreId);
    // The core is gone: of its table only the channels `named` holds stay (a strip, favourite or
    // preset still names them, should the core come back); with none, the table goes.
    bool keepNamed(const std::string& coreId, const std::set<std::int32_t>& named);
    std::vector<std::string> cores();

    static std::string toText(const Document& document);
    // Entries without a path or with an id given twice are left out; throws when the text is no such document.
    static Document parse(const std::string& text);

private:
    CommitOutcome _commit(const std::function<bool(Document&)>& change);

    const std::string path;
    std::mutex commitMutex;
    std::mutex dataMutex;
    Document document;
    std::uint64_t generation = 0;
    std::map<std::string, Owner> owners;  // under commitMutex
    Owner lastOwner = 0;
    Poco::Logger& log;
    StoreFile file;
};
