/*
 * Stores each preset as its own JSON file in one directory, in the matrix file's format, and keeps
 * nothing in memory. Every call that touches a preset file holds the one mutex, which save also
 * hands to StoreCommit as its commit lock, so reads, writes and deletes of this store do not
 * interleave. save reuses the matrix store's writer and parser with an empty snapshot and an
 * install that keeps nothing. It adds a put-back step that restores the file as it was before the
 * save.
 */
#include "stores/MapperPresetStore.h"

#include "core/AtomicFile.h"
#include "core/TextLimits.h"
#include "stores/StoreCommit.h"
#include "stores/StoreFile.h"

#include <Poco/DateTimeFormat.h>
#include <Poco/DateTimeFormatter.h>
#include <Poco/DirectoryIterator.h>
#include <Poco/Exception.h>
#include <Poco/File.h>
#include <Poco/Logger.h>
#include <Poco/Path.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>

namespace {

const std::string kSuffix = ".json";

}  // namespace

MapperPresetStore::MapperPresetStore(const std::string& directory_)
    : directory(directory_), log(Poco::Logger::get("MapperPresetStore")) {
    // A directory that cannot be created is only logged; later calls then fail on their file
    // operations, and list returns nothing.
    try {
        Poco::File(directory).createDirectories();
    } catch (const Poco::Exception& e) {
        log.warning("Cannot create " + directory + ": " + e.displayText());
    }
    // Saves a killed service never finished; the presets they were for are whole.
    for (const auto& name : AtomicFile::removeLeftovers(directory)) log.warning("Removed the unfinished save " + name);
    log.information("Ready: " + directory);
}

// Only the listed characters pass, so no separator can take the name out of the directory. A name
// of only spaces and points, such as ".", ".." or ". .", is refused, while "a.b" or "-" passes.
bool MapperPresetStore::isValidName(const std::string& name) {
    if (name.empty() || name.size() > text_limit::kPresetName) return false;
    bool meaningful = false;
    for (const unsigned char c : name) {
        const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (!alnum && c != ' ' && c != '.' && c != '-' && c != '_') return false;
        if (c != ' ' && c != '.') meaningful = true;
    }
    return meaningful;
}

std::string MapperPresetStore::_pathFor(const std::string& name) const {
    Poco::Path p(directory);
    p.makeDirectory();
    p.setFileName(name + kSuffix);
    return p.toString();
}

std::vector<MapperPresetMeta> MapperPresetStore::list() {
    std::vector<MapperPresetMeta> result;
    std::lock_guard<std::mutex> lock(mutex);
    try {
        const Poco::File dir(directory);
        if (!dir.exists() || !dir.isDirectory()) return result;
        for (Poco::DirectoryIterator it(directory), end; it != end; ++it) {
            const std::string& file = it.name();
            // Skips other files, and ".json" itself, which would give an empty name.
            if (file.size() <= kSuffix.size() || file.compare(file.size() - kSuffix.size(), kSuffix.size(), kSuffix) != 0)
                continue;
            if (it->isDirectory()) continue;
            MapperPresetMeta meta;
            meta.name = file.substr(0, file.size() - kSuffix.size());
            // Files whose names get, save and remove would refuse are left out too.
            if (!isValidName(meta.name)) continue;
            try {
                meta.modified =
                    Poco::DateTimeFormatter::format(it->getLastModified(), Poco::DateTimeFormat::ISO8601_FORMAT);
            } catch (const Poco::Exception&) {
                meta.modified.clear();
            }
            result.push_back(std::move(meta));
        }
    } catch (const Poco::Exception& e) {
        // Any failure while listing gives an empty list rather than part of one.
        log.warning("list() failed: " + e.displayText());
        return {};
    }
    std::sort(result.begin(), result.end(),
              [](const MapperPresetMeta& a, const MapperPresetMeta& b) { return a.name < b.name; });
    return result;
}

bool MapperPresetStore::save(const std::string& name, const std::vector<MatrixConnection>& connections,
                             const std::vector<FavoriteChannel>& favorites, const std::function<bool()>& alsoRecord,
                             bool* notPutBack) {
    if (notPutBack) *notPutBack = false;
    if (!isValidName(name)) return false;
    const std::string target = _pathFor(name);
    StoreFile file(target, log, "Write failed (" + target + "): ");
    std::mutex noCache;  // nothing is kept in memory: the file is the preset
    // written and noCache fill StoreCommit's generation and data-lock places; with the empty
    // snapshot and the install that keeps nothing, only the file matters.
    const std::uint64_t written = 0;
    AtomicFile::ReadResult before;
    const StoreCommit<MatrixStore::Document> commit{
        file, mutex, noCache, written, log, "preset",
        [] { return MatrixStore::Document{}; },
        [](const MatrixStore::Document& draft) { return MatrixStore::toText(draft.connections, draft.favorites); },
        MatrixStore::readBack,
        [](MatrixStore::Document&&, std::string&&) {},
        [&] {
            // The file's second snapshot: the first was the change.
            if (before.status == AtomicFile::ReadStatus::Ok) return file.save(before.text, 2);
            // No earlier file was read, so putting back means removing the new one;
            // std::filesystem::remove sets no error when the file is already gone.
            std::error_code failed;
            std::filesystem::remove(target, failed);
            if (failed) log.warning("Cannot remove " + target + ": " + failed.message());
            return !failed;
        }};
    std::string notBack;
    const CommitOutcome outcome = commit(
                           [&](MatrixStore::Document& draft) {
                               before = AtomicFile::read(target);  // under the commit lock: what putBack restores
                               draft.connections = connections;
                               draft.favorites = favorites;
                               return true;
                           },
                           &notBack, alsoRecord);
    // Set only for a failed save about which StoreCommit left text in notBack.
    if (notPutBack) *notPutBack = outcome == CommitOutcome::NotSaved && !notBack.empty();
    // Only Saved counts as success; the change always reports a change.
    return outcome == CommitOutcome::Saved;
}

std::optional<MapperPresetContent> MapperPresetStore::get(const std::string& name) {
    if (!isValidName(name)) return std::nullopt;
    std::lock_guard<std::mutex> lock(mutex);
    const auto read = AtomicFile::read(_pathFor(name));
    // An unreadable, empty or unparseable file all read as no preset; whether favoriteChannels was
    // an array is ignored here.
    if (read.status != AtomicFile::ReadStatus::Ok || read.text.empty()) return std::nullopt;
    try {
        MatrixStore::Document doc;
        if (MatrixStore::parse(read.text, doc) != MatrixStore::ParseResult::Ok) return std::nullopt;
        return MapperPresetContent{std::move(doc.connections), std::move(doc.favorites)};
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::optional<std::string> MapperPresetStore::readRaw(const std::string& name) {
    if (!isValidName(name)) return std::nullopt;
    std::lock_guard<std::mutex> lock(mutex);
    const std::string target = _pathFor(name);
    // Gives the file's text unparsed, logging missing and empty files apart.
    const auto read = AtomicFile::read(target);
    if (read.status != AtomicFile::ReadStatus::Ok) {
        log.warning("readRaw: preset not found: " + target);
        return std::nullopt;
    }
    if (read.text.empty()) {
        log.warning("readRaw: preset file empty: " + target);
        return std::nullopt;
    }
    return read.text;
}

MapperPresetStore::Removal MapperPresetStore::tryRemove(const std::string& name) {
    // A refused name reads as NotFound without touching the disk.
    if (!isValidName(name)) return Removal::NotFound;
    std::lock_guard<std::mutex> lock(mutex);
    try {
        Poco::File file(_pathFor(name));
        if (!file.exists()) return Removal::NotFound;
        file.remove();
        return Removal::Removed;
    } catch (const Poco::Exception& e) {
        log.warning("remove() failed: " + e.displayText());
        return Removal::Failed;
    }
}
