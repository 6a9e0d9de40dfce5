#pragma once

#include "core/Clock.h"
#include "core/MidiConfig.h"

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace Poco::Net {
class MailMessage;
}

// What the web UI's feedback form sends, after the defaults.
struct FeedbackRequest {
    std::string displayName = "Quorvanta MIDI";
    std::string fromEmail;  // only ever the Reply-To, and only when it is one valid address
    std::string subject = "(no subject)";
    std::string htmlBody;
};

// Builds and sends the feedback mail through the configured mail server: STARTTLS
// whenever the server offers it, a login only on an encrypted connection unless the
// settings allow otherwise. Keeps one mail per client address per interval.
class FeedbackMailer {
public:
    static constexpr std::chrono::milliseconds kInterval{30000};
    static constexpr std::size_t kMaxBody = 256 * 1024;
    static constexpr int kTimeoutSeconds = 30;

    // The clock times the turns and must outlive the mailer.
    FeedbackMailer(FeedbackConfig config, std::string dataDir, Clock& clock = Clock::system());

    // A mail server, a valid sender and a valid recipient are set.
    bool configured() const;

    // Takes the client's turn; false when its last mail is less than kInterval old.
    bool tryReserve(const std::string& client);
    // Gives back a turn whose mail was not sent.
    void release(const std::string& client);

    // The mail: from the configured sender (with the request's display name), to the
    // recipient, with the data directory's settings and configuration attached with
    // their secrets masked. Warnings for left-out attachments go to warn.
    void build(const FeedbackRequest& request, Poco::Net::MailMessage& message,
               const std::function<void(const std::string&)>& warn) const;

    // Throws the library's exceptions (Poco::Net::SMTPException for a refusal).
    void send(const Poco::Net::MailMessage& message) const;

private:
    const FeedbackConfig config;
    const std::string dataDir;
    Clock& clock;
    std::mutex mutex;
    std::map<std::string, Clock::Micros> lastMail;  // client address -> time of its last mail
};

// Every line end (CR, LF or both) as CRLF, as mail carries it.
std::string crlfLines(std::string_view text);

// The longest line of a mail header, as encoded words allow it (RFC 2047).
inline constexpr std::size_t kHeaderLineMax = 76;

// Header text as it goes out after `used` characters of its first line (the header's
// name, colon and space): printable ASCII that fits as it is, anything else as UTF-8
// encoded words on lines of their own, folded before the first one where it would not fit.
std::string encodedWords(std::string_view text, std::size_t used = 0);

// Text for a mail header: every control character (CR and LF among them) removed.
std::string headerText(std::string_view text);

// One plain address (local@domain), nothing around it.
bool isMailAddress(std::string_view text);

// "Name <address>" with a display name that cannot add an address, a header or a
// line: control characters and '"', '\\', '<', '>' removed, quoted or encoded as needed.
// Every line within kHeaderLineMax after `used` characters (short of a longer address).
std::string mailbox(std::string_view displayName, const std::string& address, std::size_t used = 0);

// settings.json with the value of every member named like a token or a password
// replaced by "***"; nothing when the text is not JSON.
std::optional<std::string> redactSettings(const std::string& text);
