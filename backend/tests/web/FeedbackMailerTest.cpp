/*
 * Checks how a feedback request becomes a mail: header text cleaning, address checks, display
 * names, encoded words for long or non-ASCII text, line ends, settings with their tokens hidden, a
 * rate limit per client, and the built message. Most tests call the free functions directly. The
 * later ones run FeedbackMailer::build and write the MailMessage out, so they check the text
 * exactly as it would be sent.
 */
#include "support/ManualClock.h"
#include "support/TempDir.h"
#include "web/FeedbackMailer.h"

#include <Poco/Base64Decoder.h>
#include <Poco/Net/MailMessage.h>
#include <gtest/gtest.h>

#include <sstream>

namespace {

// The text of folded "=?UTF-8?B?...?=" words, each checked to hold whole characters.
std::string decodeWords(const std::string& folded) {
    std::string out;
    std::istringstream lines(folded);
    // Each folded line loses its CR and the single leading space of a continuation. It must fit
    // the 75-character limit of an encoded word and start with "=?UTF-8?B?". The ten-character
    // prefix and the two-character "?=" suffix are cut off before Base64 decoding.
    for (std::string line; std::getline(lines, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!line.empty() && line.front() == ' ') line.erase(0, 1);
        EXPECT_LE(line.size(), 75u) << line;
        EXPECT_EQ(line.rfind("=?UTF-8?B?", 0), 0u) << line;
        std::istringstream encoded(line.substr(10, line.size() - 12));
        Poco::Base64Decoder decoder(encoded);
        std::string bytes((std::istreambuf_iterator<char>(decoder)), std::istreambuf_iterator<char>());
        // A first byte of the form 10xxxxxx is a UTF-8 continuation byte, which would mean one
        // character was split across two words.
        EXPECT_FALSE(!bytes.empty() && (static_cast<unsigned char>(bytes[0]) & 0xC0) == 0x80) << "split character";
        out += bytes;
    }
    return out;
}

}  // namespace

TEST(FeedbackMail, HeaderTextLosesControlCharacters) {
    EXPECT_EQ(headerText("Hi\r\nBcc: x@y.z"), "HiBcc: x@y.z");
    // The literal is split so "\x7f" is not read as the longer escape "\x7fd", and the length 8
    // keeps the NUL; every control byte is dropped, including tab and DEL.
    EXPECT_EQ(headerText(std::string("a\0b\tc\x7f" "d\x1b", 8)), "abcd");
    // The bytes of multi-byte UTF-8 characters are kept.
    EXPECT_EQ(headerText("Grüße ✓"), "Grüße ✓");
}

TEST(FeedbackMail, OneValidAddressOnly) {
    for (const char* good : {"a@b.c", "first.last+tag@studio.example.org", "x_y-z@host", "o'neil@b-c.de", "A@B.C"})
        EXPECT_TRUE(isMailAddress(good)) << good;
    // These are refused: lists, angle brackets, display names, line breaks, dots at either end or
    // doubled, hyphens at label ends, empty labels, quoted local parts and address literals.
    for (const char* bad : {"", "a", "@b.c", "a@", "a@@b.c", "a@b@c", "a b@c.d", "a@b c.d", "a@b.c, d@e.f",
                            "<a@b.c>", "Name <a@b.c>", "a@b.c\r\nBcc: x@y.z", "a@b.c\n", ".a@b.c", "a.@b.c",
                            "a..b@c.d", "a@-b.c", "a@b-.c", "a@b..c", "a@.b", "a@b.", "\"a\"@b.c", "a@[1.2.3.4]"})
        EXPECT_FALSE(isMailAddress(bad)) << bad;
    // A 65-character local part and a 64-character domain label are too long.
    EXPECT_FALSE(isMailAddress(std::string(65, 'a') + "@b.c"));
    EXPECT_FALSE(isMailAddress("a@" + std::string(64, 'b') + ".c"));
}

TEST(FeedbackMail, DisplayNamesCannotAddAddressesOrLines) {
    const std::string to = "fb@studio.test";
    // Plain words go unquoted. Quotes, backslashes, angle brackets and line breaks are removed
    // first, and a name still holding other characters, such as a dot, @ or comma, is quoted. An
    // empty name leaves only the bracketed address, and a non-ASCII name becomes an encoded word.
    const struct {
        std::string name, mailbox;
    } cases[] = {
        {"Quorvanta MIDI", "Quorvanta MIDI <fb@studio.test>"},
        {"Jo Engineer", "Jo Engineer <fb@studio.test>"},
        {"J. Smith", "\"J. Smith\" <fb@studio.test>"},
        {"Evil <evil@x.y>, Other", "\"Evil evil@x.y, Other\" <fb@studio.test>"},
        {"a\"b\\c", "abc <fb@studio.test>"},
        {"Line\r\nBcc: victim@x.y", "\"LineBcc: victim@x.y\" <fb@studio.test>"},
        {"\r\n", "<fb@studio.test>"},
        {"Jörg", "=?UTF-8?B?SsO2cmc=?= <fb@studio.test>"},
    };
    for (const auto& c : cases) EXPECT_EQ(mailbox(c.name, to), c.mailbox) << c.name;
}

TEST(FeedbackMail, LongOrForeignHeaderTextGoesAsFoldedWords) {
    // Plain ASCII of up to 76 characters is returned unchanged. At 77 characters, and for
    // non-ASCII text, text that already looks like an encoded word, or bytes that are not valid
    // UTF-8, the text is encoded and must decode back to the input.
    EXPECT_EQ(encodedWords("Fader 3 sticks"), "Fader 3 sticks");
    EXPECT_EQ(encodedWords(std::string(76, 'a')), std::string(76, 'a'));
    std::string euros;
    for (int i = 0; i < 100; ++i) euros += "€";
    for (const std::string& text : {std::string(77, 'a'), std::string(5000, 'b'), euros, "Grüße ✓ " + euros + "x",
                                    std::string("=?UTF-8?B?QQ==?="), std::string("\xff\xfe\x80\x80")}) {
        const std::string folded = encodedWords(text);
        EXPECT_NE(folded, text);
        EXPECT_EQ(decodeWords(folded), text) << folded;
    }
}

// The mail's header lines as they go out stay within the limit of encoded words, folded
// before the first word where the header's name leaves too little room; and they still
// say what was asked.
TEST(FeedbackMail, HeaderLinesStayWithinTheLimit) {
    const std::string longName = "Chief Broadcast Engineer of the Evening News Studio Two West Wing";
    const std::string umlauts = "Jörg Müller-Lüdenscheidt, Tonmeister im Übertragungswagen Süd";
    const std::string longSubject = "Fader 3 of the second desk jumps back when the console's snapshot loads again";
    std::string euros;
    for (int i = 0; i < 40; ++i) euros += "€";
    const struct {
        std::string name, subject, from;
    } cases[] = {
        {"Jo", "Fader 3 sticks", "jo@studio.test"},
        {longName, longSubject, "jo@studio.test"},
        {umlauts, "Grüße aus dem Ü-Wagen ✓", "joerg.mueller-luedenscheidt@broadcast-centre.example.org"},
        {"Jörg", euros, "j@s.t"},
        {euros, "x", "jo@studio.test"},
        {"J. Smith (Studio 4, Gallery B; Evening News and Weather Desk)", std::string(67, 's'), "j@s.t"},
        {"Ann", std::string(68, 's'), ""},
        {std::string(70, 'n'), "s", "replies.for.the.evening.news@departments.broadcast-centre.example.org"},
    };
    for (const auto& c : cases) {
        FeedbackConfig config;
        config.host = "mail.test";
        config.sender = "feedback@quorvanta.test";
        config.recipient = "inbox@quorvanta.test";
        FeedbackMailer mailer(config, "/nonexistent");
        Poco::Net::MailMessage message;
        mailer.build({c.name, c.from, c.subject, "<p>hi</p>"}, message, [](const std::string&) {});
        std::ostringstream out;
        message.write(out);
        std::istringstream lines(out.str());
        // Header lines run up to the empty line that ends the head, seen as "\r" after getline;
        // the CR is not counted against kHeaderLineMax.
        for (std::string line; std::getline(lines, line) && line != "\r";)
            EXPECT_LE(line.size() - (line.back() == '\r'), kHeaderLineMax) << c.name << " / " << c.subject << ": " << line;

        std::string subject = message.getSubject();
        // A subject folded before its first word starts with CR LF and a space, which is dropped
        // before decoding.
        if (subject.rfind("\r\n ", 0) == 0) subject.erase(0, 3);
        // Encoded subjects are decoded before the comparison; plain ones are compared as they are.
        EXPECT_EQ(subject.rfind("=?", 0) == 0 ? decodeWords(subject) : subject, c.subject);
        EXPECT_TRUE(message.getSender().ends_with("<feedback@quorvanta.test>")) << message.getSender();
        // The case with an empty from address has no Reply-To to check.
        if (!c.from.empty()) {
            EXPECT_TRUE(message.get("Reply-To").ends_with("<" + c.from + ">")) << message.get("Reply-To");
        }
    }
}

TEST(FeedbackMail, EveryLineEndBecomesCrlf) {
    // Each LF, CR or CR LF becomes one CR LF, and "\n\r" counts as two line ends, so "d\n\re"
    // gives "d\r\n\r\ne".
    EXPECT_EQ(crlfLines("a\nb\rc\r\nd\n\re\r\r\n"), "a\r\nb\r\nc\r\nd\r\n\r\ne\r\n\r\n");
    // Lines holding a single dot are left unchanged here.
    EXPECT_EQ(crlfLines(".\n.\r\n"), ".\r\n.\r\n");
    EXPECT_EQ(crlfLines(""), "");
}

TEST(FeedbackMail, SettingsLoseEveryTokenValue) {
    const std::string in = R"({"cores":[{"id":"a","host":"h","token":"t0p"},{"id":"b","token":""}],)"
                           R"("wsapi":{"enabled":true,"port":9255,"token":"ws-secret"},"client":{"apiToken":"x","n":1}})";
    const auto out = redactSettings(in);
    ASSERT_TRUE(out.has_value());
    // The quotes around x keep the search from matching other x characters; apiToken is hidden as
    // well as the token members, both in arrays and in nested objects.
    for (const char* secret : {"t0p", "ws-secret", "\"x\""}) EXPECT_EQ(out->find(secret), std::string::npos) << *out;
    // The output is pretty-printed with a space after each colon, and hidden values become "***".
    EXPECT_NE(out->find("\"token\": \"***\""), std::string::npos) << *out;
    EXPECT_NE(out->find("\"port\": 9255"), std::string::npos) << *out;
    EXPECT_LT(out->find("\"cores\""), out->find("\"wsapi\"")) << "members keep their order";
    // Truncated JSON gives no value rather than a partial result.
    EXPECT_FALSE(redactSettings("{\"token\":").has_value());
}

TEST(FeedbackMail, OneMailPerIntervalPerClient) {
    ManualClock clock;
    FeedbackMailer mailer({}, "/nonexistent", clock);
    EXPECT_TRUE(mailer.tryReserve("10.0.0.1"));
    EXPECT_FALSE(mailer.tryReserve("10.0.0.1"));
    EXPECT_TRUE(mailer.tryReserve("10.0.0.2")) << "another client has its own turn";
    // One microsecond before kInterval is still too early; exactly kInterval later is allowed.
    clock.advance(FeedbackMailer::kInterval - std::chrono::microseconds(1));
    EXPECT_FALSE(mailer.tryReserve("10.0.0.1"));
    clock.advance(std::chrono::microseconds(1));
    EXPECT_TRUE(mailer.tryReserve("10.0.0.1"));
    mailer.release("10.0.0.1");
    EXPECT_TRUE(mailer.tryReserve("10.0.0.1")) << "a mail that was not sent gives its turn back";
}

TEST(FeedbackMail, ConfiguredNeedsServerSenderAndRecipient) {
    FeedbackConfig c;
    c.host = "mail.studio.test";
    c.sender = "midi@studio.test";
    c.recipient = "help@studio.test";
    EXPECT_TRUE(FeedbackMailer(c, "/x").configured());
    // The unary plus turns each captureless lambda into a function pointer, so the braced list has
    // a single element type.
    for (auto change : {+[](FeedbackConfig& f) { f.host.clear(); }, +[](FeedbackConfig& f) { f.sender.clear(); },
                        +[](FeedbackConfig& f) { f.recipient = "two@a.b, three@a.b"; }}) {
        FeedbackConfig broken = c;
        change(broken);
        EXPECT_FALSE(FeedbackMailer(broken, "/x").configured());
    }
    EXPECT_FALSE(FeedbackMailer({}, "/x").configured());
}

TEST(FeedbackMail, MessageHeadersStayInTheirLines) {
    TempDir dir;
    FeedbackConfig c;
    c.host = "mail.studio.test";
    c.sender = "midi@studio.test";
    c.recipient = "help@studio.test";
    FeedbackMailer mailer(c, dir.path());
    FeedbackRequest request;
    // Line breaks are placed in the display name, the reply address and the subject.
    request.displayName = "Eve\r\nBcc: victim@x.y";
    request.fromEmail = "eve@x.y\r\nX-Injected: 1";
    request.subject = "Hello\r\nX-Injected: 2\r\n\r\nbody";
    request.htmlBody = "<p>hi</p>";
    Poco::Net::MailMessage message;
    std::vector<std::string> warnings;
    mailer.build(request, message, [&](const std::string& w) { warnings.push_back(w); });
    std::ostringstream out;
    message.write(out);
    const std::string text = out.str();
    const std::string head = text.substr(0, text.find("\r\n\r\n"));
    // The head is cut at the first empty line; an injected header would begin right after a line
    // feed.
    EXPECT_EQ(head.find("\nBcc"), std::string::npos) << head;
    EXPECT_EQ(head.find("\nX-Injected"), std::string::npos) << head;
    // A from address holding a line break is not one valid address, so no Reply-To is added.
    EXPECT_EQ(head.find("Reply-To"), std::string::npos) << "not one valid address";
    // Line breaks are removed rather than replaced, so the rest of the text stays on the same
    // header line.
    EXPECT_NE(head.find("From: \"EveBcc: victim@x.y\" <midi@studio.test>"), std::string::npos) << head;
    EXPECT_NE(head.find("Subject: HelloX-Injected: 2body"), std::string::npos) << head;
    EXPECT_TRUE(warnings.empty());
}
