#pragma once

#include "core/MidiEventBus.h"

#include <atomic>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

// What both console managers share: one record per console core id holding the core's
// client and bus, all behind one lock. Clients are stopped only with that lock released,
// because a client thread may be waiting for it inside the manager's listener.
// A client replaced by getOrCreate or removed is stopped on a thread of its own, once it
// is unlisted: its caller may be a MIDI input or timer thread that must not wait for a
// session to end, or a save that is answered whatever the console does.
// The bus of a record that goes (removed, replaced, stopped) is closed: whoever follows
// it learns that the core's client is gone.
// Core needs the fields client, bus, stateLine and fadersLine; Client needs stop() and
// setCoreListener().
template <typename Client, typename Core>
class CoreRegistry {
public:
    CoreRegistry() = default;
    CoreRegistry(const CoreRegistry&) = delete;
    CoreRegistry& operator=(const CoreRegistry&) = delete;
    ~CoreRegistry() { _joinRetired(); }

    struct Entry {
        std::shared_ptr<Client> client;
        std::shared_ptr<MidiEventBus> bus;
    };
    enum class Outcome { Reused, Started, Replaced };

    // Keeps the core's record when reuse(record) holds; otherwise drops it and inserts
    // what make() returns (called under the lock; it builds, wires and starts the client).
    // An exception from make() reaches the caller; a dropped client is stopped either way.
    template <typename Reuse, typename Make>
    std::pair<Entry, Outcome> getOrCreate(const std::string& coreId, Reuse reuse, Make make) {
        std::shared_ptr<Client> replaced;
        std::shared_ptr<MidiEventBus> oldBus;
        std::shared_ptr<Core> fresh;
        std::exception_ptr failure;
        {
            std::lock_guard<std::mutex> guard(lock);
            auto it = cores.find(coreId);
            if (it != cores.end()) {
                if (reuse(*it->second)) return {Entry{it->second->client, it->second->bus}, Outcome::Reused};
                replaced = it->second->client;
                oldBus = it->second->bus;
                // The old client must not feed the record that takes its place.
                replaced->setCoreListener(nullptr);
                cores.erase(it);
            }
            try {
                fresh = make();
                cores.emplace(coreId, fresh);
            } catch (...) {
                failure = std::current_exception();
            }
        }
        const Outcome outcome = replaced ? Outcome::Replaced : Outcome::Started;
        if (oldBus) oldBus->close();
        if (replaced) _retire(std::move(replaced));
        if (failure) {
            fresh.reset();
            std::rethrow_exception(failure);
        }
        return {Entry{fresh->client, fresh->bus}, outcome};
    }

    Entry get(const std::string& coreId) const {
        std::lock_guard<std::mutex> guard(lock);
        auto it = cores.find(coreId);
        if (it == cores.end()) return {};
        return Entry{it->second->client, it->second->bus};
    }

    void remove(const std::string& coreId) {
        std::shared_ptr<Core> gone;
        {
            std::lock_guard<std::mutex> guard(lock);
            auto it = cores.find(coreId);
            if (it == cores.end()) return;
            gone = std::move(it->second);
            cores.erase(it);
        }
        if (gone->bus) gone->bus->close();
        gone->client->setCoreListener(nullptr);
        _retire(std::move(gone->client));
    }

    void stopAll() {
        std::vector<std::shared_ptr<Core>> gone;
        {
            std::lock_guard<std::mutex> guard(lock);
            for (auto& [id, core] : cores) gone.push_back(core);
            cores.clear();
        }
        for (auto& core : gone) {
            if (core->bus) core->bus->close();
            core->client->stop();
        }
        _joinRetired();
    }

    std::pair<std::string, std::string> lastSnapshot(const std::string& coreId) const {
        std::lock_guard<std::mutex> guard(lock);
        auto it = cores.find(coreId);
        if (it == cores.end()) return {};
        return {it->second->stateLine, it->second->fadersLine};
    }

    // fn(record or null) under the lock.
    template <typename Fn>
    auto read(const std::string& coreId, Fn fn) const {
        std::lock_guard<std::mutex> guard(lock);
        auto it = cores.find(coreId);
        return fn(it == cores.end() ? nullptr : static_cast<const Core*>(it->second.get()));
    }

    // fn(record) under the lock, only while the core's record belongs to the calling
    // client: a removed core or a client already replaced changes nothing.
    template <typename Fn>
    void update(const std::string& coreId, const Client* caller, Fn fn) {
        std::lock_guard<std::mutex> guard(lock);
        auto it = cores.find(coreId);
        if (it == cores.end() || it->second->client.get() != caller) return;
        fn(*it->second);
    }

private:
    struct Retired {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };

    void _retire(std::shared_ptr<Client> client) {
        std::lock_guard<std::mutex> guard(retireLock);
        for (auto it = retired.begin(); it != retired.end();) {
            if (it->done->load()) {
                it->thread.join();
                it = retired.erase(it);
            } else {
                ++it;
            }
        }
        auto done = std::make_shared<std::atomic<bool>>(false);
        retired.push_back({std::thread([client = std::move(client), done]() mutable {
                               client->stop();
                               client.reset();
                               done->store(true);
                           }),
                           done});
    }

    void _joinRetired() {
        std::vector<Retired> all;
        {
            std::lock_guard<std::mutex> guard(retireLock);
            all.swap(retired);
        }
        for (auto& r : all) r.thread.join();
    }

    mutable std::mutex lock;
    std::unordered_map<std::string, std::shared_ptr<Core>> cores;
    std::mutex retireLock;
    std::vector<Retired> retired;
};
