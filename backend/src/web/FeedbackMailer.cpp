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
#include <Poco/Base64Encoder.h>
#include <Poco/Environment.h>
#include <Poco/String.h>

#include <algorithm>
#include <fstream>
#include <set>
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

std::string base64(std::string_view bytes) {
    std::ostringstream out;
    Poco::Base64Encoder encoder(out);
    encoder.rdbuf()->setLineLength(0);  // one SMTP command line
    encoder.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    encoder.close();
    return out.str();
}

// Printable ASCII that ends within the line limit when `used` characters precede it.
bool fitsPlain(std::string_view text, std::size_t used) {
    return used + text.size() <= kHeaderLineMax && text.find("=?") == std::string_view::npos &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= 0x20 && c < 0x7F; });
}

// The text as UTF-8 encoded words, one per line; the first one on a line of its own too
// when it would not end within the limit after the `used` characters before it.
std::string encodeAll(std::string_view text, std::size_t used) {
    // 45 bytes make 60 base64 characters: each word stays within 72 characters, so it
    // fits a continuation line (a space, then the word).
    constexpr std::size_t kBytesPerWord = 45;
    std::string out;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = std::min(start + kBytesPerWord, text.size());
        // A character's bytes stay in one word.
        while (end < text.size() && end > start + 1 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
        const std::string word = "=?UTF-8?B?" + base64(text.substr(start, end - start)) + "?=";
        if (!out.empty() || used + word.size() > kHeaderLineMax) out += "\r\n ";
        out += word;
        start = end;
    }
    return out;
}

// How long the last line of a header ends up when `used` characters precede its value.
std::size_t lastLineLength(std::string_view value, std::size_t used) {
    const std::size_t fold = value.rfind("\r\n");
    return fold == std::string_view::npos ? used + value.size() : value.size() - fold - 2;
}

// The session with its greeting exchange at hand: the features the server names in
// it say which logins it offers.
class MailSession : public Poco::Net::SecureSMTPClientSession {
public:
    using SecureSMTPClientSession::SecureSMTPClientSession;

    // EHLO (HELO when refused); the server's answer, one line per feature.
    std::string hello() {
        std::string features;
        login(Poco::Environment::nodeName(), features);
        return features;
    }

    // The one command the server must answer with status class `expected`.
    void step(const std::string& command, int expected, const std::string& failure) {
        std::string response;
        const int status = sendCommand(command, response);
        if (status / 100 != expected) throw Poco::Net::SMTPException(failure, response, status);
    }
};

// The mechanisms of the greeting's AUTH lines ("250-AUTH LOGIN PLAIN", also "AUTH=").
std::set<std::string> loginMechanisms(const std::string& features) {
    std::set<std::string> found;
    std::istringstream lines(features);
    for (std::string line; std::getline(lines, line);) {
        if (line.size() < 9) continue;
        const std::string feature = Poco::toUpper(Poco::trim(line.substr(4)));
        if (feature.compare(0, 5, "AUTH ") != 0 && feature.compare(0, 5, "AUTH=") != 0) continue;
        std::istringstream words(feature.substr(5));
        for (std::string word; words >> word;) found.insert(word);
    }
    return found;
}

// LOGIN where offered, else PLAIN. The server's prompts are only informational: LOGIN
// always asks for the name first, then the password.
void logIn(MailSession& session, const std::string& features, const std::string& account,
           const std::string& password) {
    const auto offered = loginMechanisms(features);
    if (offered.count("LOGIN")) {
        session.step("AUTH LOGIN", 3, "Cannot authenticate using LOGIN");
        session.step(base64(account), 3, "Login using LOGIN username failed");
        session.step(base64(password), 2, "Login using LOGIN password failed");
    } else if (offered.count("PLAIN")) {
        session.step("AUTH PLAIN " + base64(std::string(1, '\0') + account + '\0' + password), 2,
                     "Login using PLAIN failed");
    } else {
        throw Poco::Net::SMTPException("the mail server offers no login by LOGIN or PLAIN");
    }
}

}  // namespace

std::string crlfLines(std::string_view text) {
    std::string out;
    out.reserve(text.size() + text.size() / 32);
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '\r' || c == '\n') {
            out += "\r\n";
            if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
        } else {
            out += c;
        }
    }
    return out;
}

std::string encodedWords(std::string_view text, std::size_t used) {
    return fitsPlain(text, used) ? std::string(text) : encodeAll(text, used);
}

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

std::string mailbox(std::string_view displayName, const std::string& address, std::size_t used) {
    std::string name;
    for (char c : headerText(displayName))
        if (c != '"' && c != '\\' && c != '<' && c != '>') name += c;
    name = Poco::trim(name);
    const std::string angle = "<" + address + ">";
    if (name.empty()) return angle;
    if (name.find_first_of("()[]:;@,.") != std::string::npos) name = "\"" + name + "\"";
    // A quoted name that does not fit is encoded without its quotes: words need none.
    if (!fitsPlain(name, used)) name = encodeAll(name.front() == '"' ? name.substr(1, name.size() - 2) : name, used);
    const bool fits = lastLineLength(name, used) + 1 + angle.size() <= kHeaderLineMax;
    return name + (fits ? " " : "\r\n ") + angle;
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
    // Each header's value follows its name, a colon and a space on the first line.
    const auto after = [](std::string_view header) { return header.size() + 2; };
    message.setSender(mailbox(request.displayName, config.sender, after(MailMessage::HEADER_FROM)));
    message.addRecipient(Poco::Net::MailRecipient(Poco::Net::MailRecipient::PRIMARY_RECIPIENT, config.recipient,
                                                  kRecipientName));
    const std::string replyTo = Poco::trim(request.fromEmail);
    if (isMailAddress(replyTo)) message.set("Reply-To", mailbox(request.displayName, replyTo, after("Reply-To")));
    message.setSubject(encodedWords(headerText(request.subject), after(MailMessage::HEADER_SUBJECT)));
    // Every line of the mail ends in CRLF and stays far below 998 bytes: the text is
    // quoted-printable, the files base64.
    message.addPart("", new Poco::Net::StringPartSource(crlfLines(request.htmlBody), "text/html; charset=UTF-8"),
                    MailMessage::CONTENT_INLINE, MailMessage::ENCODING_QUOTED_PRINTABLE);

    const std::string settings = readWhole(dataDir + "/settings.json");
    if (!settings.empty()) {
        if (const auto masked = redactSettings(settings))
            message.addAttachment("settings.json", new Poco::Net::StringPartSource(*masked, "application/json"),
                                  MailMessage::ENCODING_BASE64);
        else
            warn("feedback: settings.json is not JSON; not attached");
    }
    const std::string cfg = readWhole(dataDir + "/quorvanta-midi.cfg");
    if (!cfg.empty())
        message.addAttachment("quorvanta-midi.cfg",
                              new Poco::Net::StringPartSource(redactFeedbackPassword(cfg, config.password), "text/plain"),
                              MailMessage::ENCODING_BASE64);
}

void FeedbackMailer::send(const Poco::Net::MailMessage& message) const {
    MailSession session(config.host, static_cast<Poco::UInt16>(config.port));
    session.setTimeout(Poco::Timespan(kTimeoutSeconds, 0));
    std::string features = session.hello();
    const bool encrypted = session.startTLS(tlsContext(config.caFile));
    // The features before STARTTLS are forgotten; the server names them again.
    if (encrypted) features = session.hello();
    if (!config.account.empty()) {
        if (!encrypted && !config.allowPlainLogin)
            throw Poco::Net::SMTPException("the mail server offers no STARTTLS; no login on an unencrypted connection");
        logIn(session, features, config.account, config.password);
    }
    session.sendMessage(message);
    session.close();
}
