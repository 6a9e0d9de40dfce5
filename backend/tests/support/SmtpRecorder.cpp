/*
 * Runs a Python recorder script as a child process, after any prefix command, with its output
 * directory (a TempDir owned by this object) and optional login, mechanism and STARTTLS arguments.
 * The constructor waits for a stdout line holding "PORT " and parses the number after it. The
 * script writes each message as mail-N.json and each login attempt as auth-N.json in that
 * directory; the readers list or poll those files and parse them with Poco's JSON parser. The free
 * functions read headers and parts of one parsed mail.
 */
#include "support/SmtpRecorder.h"

#include "support/TestCertificate.h"

#include <Poco/File.h>
#include <Poco/JSON/Array.h>
#include <Poco/JSON/Parser.h>
#include <Poco/String.h>

#include <stdexcept>
#include <thread>

SmtpRecorder::SmtpRecorder(const Options& options) {
    // The prefix comes first so the whole command runs under it, e.g. nsenter and its arguments
    // before python3.
    std::vector<std::string> argv = options.prefix;
    for (const std::string& a : {std::string("/usr/bin/python3"), std::string(QV_FIXTURE_DIR "/smtp-recorder.py"),
                                 std::string("--out"), dir.path()})
        argv.push_back(a);
    if (!options.user.empty()) {
        // The password is passed only with a non-empty user; an empty user adds no login
        // arguments.
        argv.insert(argv.end(), {"--user", options.user, "--password", options.password});
    }
    argv.insert(argv.end(), {"--mechanisms", options.mechanisms});
    if (options.starttls) {
        const TestCertificate& cert = testCertificate();
        argv.insert(argv.end(), {"--cert", cert.certFile, "--key", cert.keyFile});
    }
    process = std::make_unique<ChildProcess>(argv);
    if (!process->waitForStdoutLine("PORT ", std::chrono::seconds(20)))
        throw std::runtime_error("smtp-recorder did not start: " + process->stderrText());
    const std::string out = process->stdoutText();
    // find takes the first "PORT " in all stdout so far; stoi stops at the first non-digit, so
    // "PORT 2525\n" gives 2525.
    listenPort = static_cast<uint16_t>(std::stoi(out.substr(out.find("PORT ") + 5)));
}

int SmtpRecorder::count(const std::string& prefix) const {
    int n = 0;
    for (const auto& name : dir.namesStartingWith(prefix))
        if (name.size() > 5 && name.substr(name.size() - 5) == ".json") ++n;
    return n;
}

Poco::JSON::Object::Ptr SmtpRecorder::mail(int n, std::chrono::milliseconds timeout) const {
    const std::string path = dir.file("mail-" + std::to_string(n) + ".json");
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // Polls every 20 ms until the file exists; null once the deadline passes.
    while (!Poco::File(path).exists()) {
        if (std::chrono::steady_clock::now() >= deadline) return nullptr;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    Poco::JSON::Parser parser;
    return parser.parse(readFile(path)).extract<Poco::JSON::Object::Ptr>();
}

std::vector<Poco::JSON::Object::Ptr> SmtpRecorder::logins() const {
    std::vector<Poco::JSON::Object::Ptr> out;
    // Reads auth-1.json, auth-2.json and on, stopping at the first number with no file.
    for (int i = 1;; ++i) {
        const std::string path = dir.file("auth-" + std::to_string(i) + ".json");
        if (!Poco::File(path).exists()) return out;
        Poco::JSON::Parser parser;
        out.push_back(parser.parse(readFile(path)).extract<Poco::JSON::Object::Ptr>());
    }
}

std::string mailHeader(const Poco::JSON::Object::Ptr& mail, const std::string& name, bool decoded) {
    // Decoded: the first name in the "decoded" object equal to name ignoring case, or empty when
    // none.
    if (decoded) {
        const auto map = mail->getObject("decoded");
        std::vector<std::string> keys;
        map->getNames(keys);
        for (const auto& k : keys)
            if (Poco::icompare(k, name) == 0) return map->getValue<std::string>(k);
        return {};
    }
    // Raw: the value of the first pair in "headers" whose name matches ignoring case; later
    // repeats are not returned, which mailHeaderCount counts.
    const auto headers = mail->getArray("headers");
    for (std::size_t i = 0; i < headers->size(); ++i) {
        const auto pair = headers->getArray(i);
        if (Poco::icompare(pair->getElement<std::string>(0), name) == 0) return pair->getElement<std::string>(1);
    }
    return {};
}

std::string mailText(const Poco::JSON::Object::Ptr& mail) {
    std::string text;
    const auto headers = mail->getArray("headers");
    for (std::size_t i = 0; i < headers->size(); ++i) {
        const std::string name = headers->getArray(i)->getElement<std::string>(0);
        // Names follow the raw order but values come from the decoded map, so a header repeated
        // twice prints the same decoded value twice.
        text += name + ": " + mailHeader(mail, name, true) + "\n";
    }
    const auto parts = mail->getArray("parts");
    // Each part's text follows a newline, so the first part is set off from the headers by a blank
    // line.
    for (std::size_t i = 0; i < parts->size(); ++i) text += "\n" + parts->getObject(i)->getValue<std::string>("text");
    return text;
}

int mailHeaderCount(const Poco::JSON::Object::Ptr& mail, const std::string& name) {
    int n = 0;
    const auto headers = mail->getArray("headers");
    for (std::size_t i = 0; i < headers->size(); ++i)
        if (Poco::icompare(headers->getArray(i)->getElement<std::string>(0), name) == 0) ++n;
    return n;
}
