#include "web/FeedbackMailer.h"

#include <Poco/JSON/Array.h>
#include <Poco/JSON/Object.h>
#include <Poco/JSON/ParseHandler.h>
#include <Poco/JSON/Parser.h>
#include <Poco/JSON/Stringifier.h>
#include <Poco/Net/Context.h>
#include <Poco/Net/MailMessage.h>
#include <Poco/Net/MailRecipient.h>
#include <Poco/Net/NetException.h>
#include <Poco/Net/NetSSL.h>
#include <Poco/Net/RejectCertificateHandler.h>
#include <Poco/Net/SMTPClientSession.h>
#include <Poco/Net/SSLManager.h>
#include <Poco/Net/SecureSMTPClientSession.h>
#include <Poco/Net/StringPartSource.h>
#include <Poco/String.h>

#include <algorithm>
#include <fstream>
#include <sstream>

namespace {

constexpr const char* kRecipientName = "Quorvanta MIDI Feedback";

bool isControl(unsigned char c) { return c < 0x20 || c == 0x7F; }

// The whole file, or the empty text when it is missing or cannot be read.
std::string readWhole(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return {};
    std::ostringstream text;
    text << in.rdbuf();
    return in.bad() ? std::string() : text.str();
}

bool isSecretKey(const std::string& key) {
    const std::string k = Poco::toLower(key);
    return k.find("token") != std::string::npos || k.find("password") != std::string::npos;
}

void maskSecrets(const Poco::Dynamic::Var& value) {
    if (value.type() == typeid(Poco::JSON::Object::Ptr)) {
        Poco::JSON::Object::Ptr object = value.extract<Poco::JSON::Object::Ptr>();
        std::vector<std::string> names;
        object->getNames(names);
        for (const auto& name : names) {
            if (isSecretKey(name))
                object->set(name, "***");
            else
                maskSecrets(object->get(name));
        }
    } else if (value.type() == typeid(Poco::JSON::Array::Ptr)) {
        Poco::JSON::Array::Ptr array = value.extract<Poco::JSON::Array::Ptr>();
        for (std::size_t i = 0; i < array->size(); ++i) maskSecrets(array->get(i));
    }
}

bool isAtext(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || std::string_view("!#$%&'*+/=?^_`{|}~-").find(c) != std::string_view::npos;
}

bool isDomainLabel(std::string_view label) {
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    return std::all_of(label.begin(), label.end(),
                       [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '-'; });
}

// The TLS settings for STARTTLS: the peer's certificate must be valid for the host.
Poco::Net::Context::Ptr tlsContext(const std::string& caFile) {
    static std::once_flag once;
    std::call_once(once, [] {
        Poco::Net::initializeSSL();
        // A certificate that does not verify is refused, never asked about.
        Poco::Net::SSLManager::instance().initializeClient(nullptr, new Poco::Net::RejectCertificateHandler(false),
                                                           nullptr);
    });
    Poco::Net::Context::Params params;
    params.verificationMode = Poco::Net::Context::VERIFY_RELAXED;
    params.loadDefaultCAs = caFile.empty();
    params.caLocation = caFile;
    return new Poco::Net::Context(Poco::Net::Context::TLS_CLIENT_USE, params);
}

}  // namespace

std::string headerText(std::string_view text) {
    std::string out;
    for (char c : text)
        if (!isControl(static_cast<unsigned char>(c))) out += c;
    return out;
}

bool isMailAddress(std::string_view text) {
    if (text.size() > 254) return false;
    const std::size_t at = text.find('@');
    if (at == std::string_view::npos || text.find('@', at + 1) != std::string_view::npos) return false;
    const std::string_view local = text.substr(0, at), domain = text.substr(at + 1);
    if (local.empty() || local.size() > 64 || local.front() == '.' || local.back() == '.' ||
        local.find("..") != std::string_view::npos)
        return false;
    if (!std::all_of(local.begin(), local.end(), [](char c) { return c == '.' || isAtext(c); })) return false;
    std::size_t start = 0;
    for (;;) {
        const std::size_t dot = domain.find('.', start);
        if (!isDomainLabel(domain.substr(start, dot == std::string_view::npos ? dot : dot - start))) return false;
        if (dot == std::string_view::npos) return true;
        start = dot + 1;
    }
}

std::string mailbox(std::string_view displayName, const std::string& address) {
    std::string name;
    for (char c : headerText(displayName))
        if (c != '"' && c != '\\' && c != '<' && c != '>') name += c;
    name = Poco::trim(name);
    const bool ascii = std::all_of(name.begin(), name.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    if (!ascii)
        name = Poco::Net::MailMessage::encodeWord(name, "UTF-8");
    else if (name.find_first_of("()[]:;@,.") != std::string::npos)
        name = "\"" + name + "\"";
    return name.empty() ? "<" + address + ">" : name + " <" + address + ">";
}

std::optional<std::string> redactSettings(const std::string& text) {
    try {
        Poco::JSON::Parser parser(new Poco::JSON::ParseHandler(true));
        const Poco::Dynamic::Var document = parser.parse(text);
        maskSecrets(document);
        std::ostringstream out;
        Poco::JSON::Stringifier::stringify(document, out, 2, -1, Poco::JSON_WRAP_STRINGS);
        return out.str();
    } catch (const Poco::Exception&) {
        return std::nullopt;
    }
}

FeedbackMailer::FeedbackMailer(FeedbackConfig config_, std::string dataDir_, Clock& clock_)
    : config(std::move(config_)), dataDir(std::move(dataDir_)), clock(clock_) {}

bool FeedbackMailer::configured() const {
    return !config.host.empty() && isMailAddress(config.sender) && isMailAddress(config.recipient);
}

bool FeedbackMailer::tryReserve(const std::string& client) {
    const Clock::Micros now = clock.now();
    std::lock_guard<std::mutex> lock(mutex);
    std::erase_if(lastMail, [now](const auto& entry) { return now - entry.second >= kInterval; });
    return lastMail.emplace(client, now).second;
}

void FeedbackMailer::release(const std::string& client) {
    std::lock_guard<std::mutex> lock(mutex);
    lastMail.erase(client);
}

void FeedbackMailer::build(const FeedbackRequest& request, Poco::Net::MailMessage& message,
                           const std::function<void(const std::string&)>& warn) const {
    using Poco::Net::MailMessage;
    message.setSender(mailbox(request.displayName, config.sender));
    message.addRecipient(Poco::Net::MailRecipient(Poco::Net::MailRecipient::PRIMARY_RECIPIENT, config.recipient,
                                                  kRecipientName));
    const std::string replyTo = Poco::trim(request.fromEmail);
    if (isMailAddress(replyTo)) message.set("Reply-To", mailbox(request.displayName, replyTo));
    message.setSubject(MailMessage::encodeWord(headerText(request.subject), "UTF-8"));
    message.addPart("", new Poco::Net::StringPartSource(request.htmlBody, "text/html; charset=UTF-8"),
                    MailMessage::CONTENT_INLINE, MailMessage::ENCODING_8BIT);

    const std::string settings = readWhole(dataDir + "/settings.json");
    if (!settings.empty()) {
        if (const auto masked = redactSettings(settings))
            message.addAttachment("settings.json", new Poco::Net::StringPartSource(*masked, "application/json"),
                                  MailMessage::ENCODING_8BIT);
        else
            warn("feedback: settings.json is not JSON; not attached");
    }
    const std::string cfg = readWhole(dataDir + "/quorvanta-midi.cfg");
    if (!cfg.empty())
        message.addAttachment("quorvanta-midi.cfg",
                              new Poco::Net::StringPartSource(redactFeedbackPassword(cfg, config.password), "text/plain"),
                              MailMessage::ENCODING_8BIT);
}

void FeedbackMailer::send(const Poco::Net::MailMessage& message) const {
    Poco::Net::SecureSMTPClientSession session(config.host, static_cast<Poco::UInt16>(config.port));
    session.setTimeout(Poco::Timespan(kTimeoutSeconds, 0));
    session.login();
    const bool encrypted = session.startTLS(tlsContext(config.caFile));
    if (config.account.empty()) {
        if (encrypted) session.login();
    } else {
        if (!encrypted && !config.allowPlainLogin)
            throw Poco::Net::SMTPException("the mail server offers no STARTTLS; no login on an unencrypted connection");
        session.login(Poco::Net::SMTPClientSession::AUTH_LOGIN, config.account, config.password);
    }
    session.sendMessage(message);
    session.close();
}
