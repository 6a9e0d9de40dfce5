#pragma once

#include <Poco/Dynamic/Var.h>
#include <Poco/JSON/Object.h>

#include <string>

namespace Poco {
class Logger;
}

// The JSON text of the stores' files: keys sorted, indent 2, and always text
// that the parser reads back.
class StoreDocument {
public:
    static std::string toText(const Poco::Dynamic::Var& document);

    // Null when the top-level value is not an object; throws on a syntax error.
    static Poco::JSON::Object::Ptr parseObject(const std::string& text);

    // Every invalid UTF-8 sequence becomes U+FFFD: the parser refuses such
    // bytes, and one bad name must not make a whole file unreadable.
    static std::string repairUtf8(const std::string& text);

    // The deepest nesting the parser reads (the document itself is level 1).
    static constexpr int kMaxDepth = 128;
    // Levels of arrays and objects in a value: 0 for a scalar.
    static int depthOf(const Poco::Dynamic::Var& value);

    // The text of a store's file at start-up, made private first (it may hold tokens);
    // empty when the file is missing or empty, or could not be read (then it is moved
    // aside, and keptAs names where).
    static std::string readAtStart(const std::string& path, const std::string& readErrorSuffix, Poco::Logger& log,
                                   std::string* keptAs = nullptr);

    // Moves an unusable file out of the way so no save overwrites it, says
    // where it went and returns that name; throws std::runtime_error when it cannot be moved.
    static std::string keepAside(const std::string& path, Poco::Logger& log);

    // Keeps a copy of a file that loads only in part, before a save can drop
    // what could not be read, and returns its name; throws std::runtime_error when it cannot.
    static std::string keepCopy(const std::string& path, const std::string& text, const std::string& why,
                                Poco::Logger& log);

    // The message of a JSON library or standard error.
    static std::string errorText(const std::exception& e);
};
