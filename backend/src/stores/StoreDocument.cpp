/*
 * Turns a store's in-memory JSON into the text its file holds and back, and deals with a store
 * file at start-up: reading it made private, moving an unreadable one aside, or keeping a copy of
 * one that loads only in part. toText and parseObject are the two halves of a file's text, and
 * depthOf lets a caller hold a value within the nesting the parser reads. The AtomicFile helpers
 * do the file work; these functions add the log lines and return the names files were kept under.
 */
#include "stores/StoreDocument.h"

#include "core/AtomicFile.h"
#include "core/Utf8Text.h"

#include <Poco/Exception.h>
#include <Poco/JSON/Parser.h>
#include <Poco/JSON/Stringifier.h>
#include <Poco/Logger.h>

#include <Poco/JSON/Array.h>

#include <algorithm>
#include <sstream>
#include <stdexcept>

std::string StoreDocument::toText(const Poco::Dynamic::Var& document) {
    std::ostringstream out;
    Poco::JSON::Stringifier::stringify(document, out, 2, -1, Poco::JSON_WRAP_STRINGS);
    // The repair runs on the finished text, so one bad byte in any key or string becomes U+FFFD
    // instead of text the parser would refuse on the next load.
    return repairUtf8(out.str());
}

Poco::JSON::Object::Ptr StoreDocument::parseObject(const std::string& text) {
    Poco::JSON::Parser parser;
    const Poco::Dynamic::Var value = parser.parse(text);
    // A top-level array or scalar parses without error but is no document: callers get null rather
    // than an exception, so they can tell the wrong shape from a syntax error.
    if (value.type() != typeid(Poco::JSON::Object::Ptr)) return {};
    return value.extract<Poco::JSON::Object::Ptr>();
}

std::string StoreDocument::repairUtf8(const std::string& text) { return ::repairUtf8(text); }

// Recurses into object values and array elements. Worked example: for {"a":[1,{"b":2}]} the inner
// object gives 1, the array 2 and the outer object 3; an empty object or array is 1.
int StoreDocument::depthOf(const Poco::Dynamic::Var& value) {
    int deepest = 0;
    if (value.type() == typeid(Poco::JSON::Object::Ptr)) {
        const auto object = value.extract<Poco::JSON::Object::Ptr>();
        for (auto it = object->begin(); it != object->end(); ++it) deepest = std::max(deepest, depthOf(it->second));
    } else if (value.type() == typeid(Poco::JSON::Array::Ptr)) {
        const auto array = value.extract<Poco::JSON::Array::Ptr>();
        for (const auto& element : *array) deepest = std::max(deepest, depthOf(element));
    } else {
        return 0;
    }
    return deepest + 1;
}

std::string StoreDocument::readAtStart(const std::string& path, const std::string& readErrorSuffix,
                                       Poco::Logger& log, std::string* keptAs) {
    if (const std::string failed = AtomicFile::makePrivate(path); !failed.empty())
        log.warning("Cannot make the file private (" + failed + ")");
    auto read = AtomicFile::read(path);
    // Only a Failed read moves the file aside; any other status returns read.text as it is, which
    // may be empty.
    if (read.status == AtomicFile::ReadStatus::Failed) {
        log.warning("Read error (" + read.error + ")" + readErrorSuffix);
        // keepAside throws when the file cannot be moved, and then keptAs is left untouched.
        const std::string kept = keepAside(path, log);
        if (keptAs) *keptAs = kept;
        return {};
    }
    return std::move(read.text);
}

std::string StoreDocument::keepAside(const std::string& path, Poco::Logger& log) {
    std::string kept = AtomicFile::moveAside(path);
    log.warning("Kept the unusable file " + path + " as " + kept);
    return kept;
}

std::string StoreDocument::keepCopy(const std::string& path, const std::string& text, const std::string& why,
                                    Poco::Logger& log) {
    // The copy is written from the text already read rather than by moving the file, so the
    // original stays in place for the partial load to carry on.
    std::string kept = AtomicFile::corruptName(path);
    if (!AtomicFile::write(kept, AtomicFile::tempName(kept), text).ok())
        throw std::runtime_error("cannot keep a copy of " + path + " as " + kept);
    log.warning(why + " in " + path + " -- kept a copy as " + kept);
    return kept;
}

std::string StoreDocument::errorText(const std::exception& e) {
    // For a Poco exception, displayText gives the class name with its message, where what() would
    // give less.
    if (const auto* poco = dynamic_cast<const Poco::Exception*>(&e)) return poco->displayText();
    return e.what();
}
