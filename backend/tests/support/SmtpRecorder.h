#pragma once

#include "support/ServiceHarness.h"
#include "support/TempDir.h"

#include <Poco/JSON/Object.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// Debian's aiosmtpd as a mail server for tests: records every message and every
// login attempt (fixtures/smtp-recorder.py), parsed by Python's own mail parser.
class SmtpRecorder {
public:
    struct Options {
        std::string user;      // the one account it accepts
        std::string password;
        bool starttls = false;  // offer STARTTLS with the test certificate
        std::vector<std::string> prefix;  // run it under this command (e.g. nsenter into a namespace)
        std::string mechanisms = "LOGIN,PLAIN";  // the logins it offers
    };

    explicit SmtpRecorder(const Options& options);
    uint16_t port() const { return listenPort; }

    // The nth message recorded (from 1), waiting up to timeout; null when none came.
    Poco::JSON::Object::Ptr mail(int n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
    int mailCount() const { return count("mail-"); }
    // The login attempts so far.
    std::vector<Poco::JSON::Object::Ptr> logins() const;

private:
    int count(const std::string& prefix) const;

    TempDir dir;
    std::unique_ptr<ChildProcess> process;
    uint16_t listenPort = 0;
};

// Convenience readers over the recorded JSON.
std::string mailHeader(const Poco::JSON::Object::Ptr& mail, const std::string& name, bool decoded = false);
int mailHeaderCount(const Poco::JSON::Object::Ptr& mail, const std::string& name);
// The mail as its reader sees it: each header decoded on a line, then each part's text.
std::string mailText(const Poco::JSON::Object::Ptr& mail);
