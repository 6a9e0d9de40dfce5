#pragma once

#include "stores/StoreCommit.h"

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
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

// Every channel a core's console ever had, with the id strips, favourites and presets name it by.
struct ChannelIdTable {
    std::vector<KnownChannel> channels;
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
    // False only when the save failed.
    bool save(const std::string& coreId, const ChannelIdTable& table);
    bool forget(const std::string& coreId);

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
    Poco::Logger& log;
    StoreFile file;
};
