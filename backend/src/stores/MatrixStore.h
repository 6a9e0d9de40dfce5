#pragma once

#include "stores/StoreCommit.h"

#include <Poco/JSON/Array.h>
#include <Poco/JSON/Object.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace Poco {
class Logger;
}

// One console fader assigned to one surface strip.
struct MatrixConnection {
    std::string coreId;
    std::int32_t faderId = -1;
    std::string surfaceKind;
    std::string surfaceName;
    std::int32_t mc = -1;

    bool valid() const;
    bool sameStrip(const MatrixConnection& other) const;
    bool operator==(const MatrixConnection&) const = default;
};

struct FavoriteChannel {
    std::string coreId;
    std::int32_t faderId = -1;

    bool valid() const { return !coreId.empty() && faderId >= 0; }
    bool operator==(const FavoriteChannel&) const = default;
};

// The connection matrix with its favourite channels, kept in "matrix.json".
// Mutators that change the matrix save it, then call onChange with no lock of
// the store held; a mutator returns false when it changed nothing it was asked
// to or when the save failed (the matrix in memory stays as the file is then).
class MatrixStore {
public:
    // The matrix document read from text: valid entries only, in document order.
    struct Document {
        std::vector<MatrixConnection> connections;
        std::vector<FavoriteChannel> favorites;
        bool favoritesWereArray = true;
    };
    enum class ParseResult { Ok, NotObject, NoConnections };

    std::function<void()> onChange;

    // An unreadable or unusable file is moved aside first; throws only when
    // such a file cannot be kept.
    explicit MatrixStore(const std::string& path);
    MatrixStore(const MatrixStore&) = delete;
    MatrixStore& operator=(const MatrixStore&) = delete;

    std::vector<MatrixConnection> list();
    std::vector<FavoriteChannel> listFavorites();

    // What removing a connection did; NotSaved removed nothing.
    enum class Removal { NotFound, Saved, NotSaved };

    // False when refused or when the save failed.
    bool connect(const MatrixConnection& connection);
    Removal removeConnection(const MatrixConnection& connection);
    // False when nothing was removed or when the save failed.
    bool disconnect(const std::string& coreId, std::int32_t faderId, const std::string& surfaceKind,
                    const std::string& surfaceName, std::int32_t mc);
    // These report only a failed save; having nothing to change is no failure.
    bool disconnectSurface(const std::string& surfaceKind, const std::string& surfaceName);
    // Every connection and favourite of a console core goes (its console is another now).
    bool forgetCore(const std::string& coreId);
    bool clearAll();
    // `kept`, when given, learns how many of the connections the matrix now holds.
    bool replaceAll(const std::vector<MatrixConnection>& connections,
                    const std::vector<FavoriteChannel>* favorites = nullptr, std::size_t* kept = nullptr);
    bool setFavorite(const std::string& coreId, std::int32_t faderId, bool favorite);

    // Writes a preset's text as the matrix file and loads it; true when the
    // text was installed and read back cleanly.
    bool installRawJson(const std::string& text);

    // The document's lists; the API answers show them the same way.
    static Poco::JSON::Array::Ptr connectionsJson(const std::vector<MatrixConnection>& connections);
    static Poco::JSON::Array::Ptr favoritesJson(const std::vector<FavoriteChannel>& favorites);
    // Shared with the preset files, which use the same document.
    static std::string toText(const std::vector<MatrixConnection>& connections,
                              const std::vector<FavoriteChannel>& favorites);
    // Throws on a syntax error.
    static ParseResult parse(const std::string& text, Document& out);
    // The document a saved text holds, as StoreCommit reads it back; throws when there is none.
    static Document readBack(const std::string& text);

private:
    void _loadAtStart();
    bool _readBackLocked(const std::string& path);
    static void _ensureFavoritesForConnections(const std::vector<MatrixConnection>& connections,
                                               std::vector<FavoriteChannel>& favorites);
    // Every mutator's change, through StoreCommit; onChange follows a change saved.
    CommitOutcome _commit(const std::function<bool(Document&)>& change);

    const std::string path;
    std::mutex commitMutex;
    std::mutex dataMutex;
    std::vector<MatrixConnection> connections;
    std::vector<FavoriteChannel> favorites;
    std::uint64_t generation = 0;
    Poco::Logger& log;
    StoreFile file;

    static std::atomic<std::uint64_t> installCounter;
};
