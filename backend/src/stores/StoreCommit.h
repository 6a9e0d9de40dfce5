#pragma once

#include "stores/StoreDocument.h"
#include "stores/StoreFile.h"

#include <Poco/Logger.h>

#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <string>

// "Change, store, then apply", the one way a store's document changes. The change is
// made on a copy; the copy's text is read back with the reader the next start uses
// (a file the service wrote always loads), saved, and only then installed as the
// document: a save that fails leaves memory as the file is. What the running service
// does with it (a route, an echo) is applied last, only once saved.
enum class CommitOutcome { NotNeeded, Saved, NotSaved, Refused };

template <class Document>
struct StoreCommit {
    StoreFile& file;
    std::mutex& commitMutex;  // held from the copy to the install: changes land one after the other
    std::mutex& dataMutex;
    const std::uint64_t& generation;  // the install advances it
    Poco::Logger& log;
    std::string what;  // "settings", "matrix"
    std::function<Document()> copy;
    std::function<std::string(const Document&)> toText;
    std::function<Document(const std::string&)> readBack;  // throws when the text does not read back
    std::function<void(Document&&, std::string&&)> install;  // called with the data lock held
    // For a change another store records too: returns the file to what it was before;
    // false when it could not (it says why in the log).
    std::function<bool()> putBack = {};

    // change returns false when it has nothing to do. Refused: the text would not read
    // back (refusal says why). alongside, when given, is what another store records with
    // this change (a preset's name in the settings), once the file is saved: when it
    // fails, putBack returns the file to what it was and the change is NotSaved. apply,
    // when given, makes the running service follow a Saved change, in the order the
    // changes were saved (the commit lock is held, the data lock is not).
    // Must not be called with the data lock held.
    CommitOutcome operator()(const std::function<bool(Document&)>& change, std::string* refusal = nullptr,
                             const std::function<bool()>& alongside = {},
                             const std::function<void()>& apply = {}) const {
        std::lock_guard<std::mutex> writing(commitMutex);
        Document draft;
        std::string text;
        try {
            draft = copy();
            if (!change(draft)) return CommitOutcome::NotNeeded;
            text = toText(draft);
        } catch (const std::exception& e) {
            log.warning("Save failed: " + StoreDocument::errorText(e));
            return CommitOutcome::NotSaved;
        }
        Document stored;
        try {
            stored = readBack(text);
        } catch (const std::exception& e) {
            log.warning("Refused a change the " + what + " file could not be read back with: " +
                        StoreDocument::errorText(e));
            if (refusal) *refusal = what + " would not read back: " + StoreDocument::errorText(e);
            return CommitOutcome::Refused;
        }
        std::uint64_t next = 0;
        {
            std::lock_guard<std::mutex> lock(dataMutex);
            next = generation + 1;
        }
        if (!file.save(text, next)) return CommitOutcome::NotSaved;
        if (alongside && !alongside()) {
            if (putBack && !putBack()) {
                log.error("The " + what + " file could not be put back as it was: it holds a change answered as failed");
                if (refusal) *refusal = what + " file could not be put back as it was";
            }
            return CommitOutcome::NotSaved;
        }
        {
            std::lock_guard<std::mutex> lock(dataMutex);
            install(std::move(stored), std::move(text));
        }
        if (apply) apply();
        return CommitOutcome::Saved;
    }
};
