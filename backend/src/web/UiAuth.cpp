#include "web/UiAuth.h"

#include <Poco/Logger.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>

namespace uiauth {
namespace {

struct State {
    std::mutex mutex;
    std::string path;
    std::string record;
};

State& state() {
    static State s;
    return s;
}

Poco::Logger& log() { return Poco::Logger::get("UiAuth"); }

struct ParsedRecord {
    bool valid = false;
    long iterations = 0;
    std::string salt;
    std::string hash;
};

ParsedRecord parseRecord(const std::string& text) {
    static const std::string scheme = "pbkdf2$";
    ParsedRecord r;
    if (text.rfind(scheme, 0) != 0) return r;
    const std::string rest = text.substr(scheme.size());
    const auto d1 = rest.find('$');
    if (d1 == std::string::npos) return r;
    const auto d2 = rest.find('$', d1 + 1);
    if (d2 == std::string::npos) return r;
    const std::string iterText = rest.substr(0, d1);
    r.salt = rest.substr(d1 + 1, d2 - d1 - 1);
    const auto end = rest.find('\n', d2 + 1);
    r.hash = rest.substr(d2 + 1, end == std::string::npos ? std::string::npos : end - d2 - 1);
    if (iterText.empty() || r.salt.empty() || r.hash.empty()) return r;
    errno = 0;
    char* stop = nullptr;
    const long n = std::strtol(iterText.c_str(), &stop, 10);
    if (stop == iterText.c_str() || errno == ERANGE || n <= 0) return r;
    r.iterations = n;
    r.valid = true;
    return r;
}

}  // namespace

void load(const std::string& path) {
    auto& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.path = path;
    s.record.clear();
    try {
        std::ifstream in(path, std::ios::binary);
        if (!in) return;
        std::ostringstream text;
        text << in.rdbuf();
        std::string content = text.str();
        while (!content.empty() && (content.back() == ' ' || content.back() == '\t' || content.back() == '\n' ||
                                    content.back() == '\r'))
            content.pop_back();
        if (parseRecord(content).valid) {
            s.record = content;
        } else if (!content.empty()) {
            log().warning("ui_password.dat is malformed -- ignoring it, login stays disabled");
        }
    } catch (const std::exception& e) {
        log().warning(std::string("reading password file failed: ") + e.what());
        s.record.clear();
    }
    if (!s.record.empty())
        log().information("UI password is set -- remote access requires login (loopback stays exempt)");
    else
        log().information("No UI password set -- HTTP API is open to the LAN");
}

bool passwordSet() {
    auto& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    return !s.record.empty();
}

}  // namespace uiauth
