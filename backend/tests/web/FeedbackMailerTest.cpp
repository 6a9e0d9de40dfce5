#include "support/ManualClock.h"
#include "support/TempDir.h"
#include "web/FeedbackMailer.h"

#include <Poco/Net/MailMessage.h>
#include <gtest/gtest.h>

#include <sstream>

TEST(FeedbackMail, HeaderTextLosesControlCharacters) {
    EXPECT_EQ(headerText("Hi\r\nBcc: x@y.z"), "HiBcc: x@y.z");
    EXPECT_EQ(headerText(std::string("a\0b\tc\x7f" "d\x1b", 8)), "abcd");
    EXPECT_EQ(headerText("Grüße ✓"), "Grüße ✓");
}

TEST(FeedbackMail, OneValidAddressOnly) {
    for (const char* good : {"a@b.c", "first.last+tag@studio.example.org", "x_y-z@host", "o'neil@b-c.de", "A@B.C"})
        EXPECT_TRUE(isMailAddress(good)) << good;
    for (const char* bad : {"", "a", "@b.c", "a@", "a@@b.c", "a@b@c", "a b@c.d", "a@b c.d", "a@b.c, d@e.f",
                            "<a@b.c>", "Name <a@b.c>", "a@b.c\r\nBcc: x@y.z", "a@b.c\n", ".a@b.c", "a.@b.c",
                            "a..b@c.d", "a@-b.c", "a@b-.c", "a@b..c", "a@.b", "a@b.", "\"a\"@b.c", "a@[1.2.3.4]"})
        EXPECT_FALSE(isMailAddress(bad)) << bad;
    EXPECT_FALSE(isMailAddress(std::string(65, 'a') + "@b.c"));
    EXPECT_FALSE(isMailAddress("a@" + std::string(64, 'b') + ".c"));
}

TEST(FeedbackMail, DisplayNamesCannotAddAddressesOrLines) {
    const std::string to = "fb@studio.test";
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
        {"Jörg", "=?UTF-8?q?J=C3=B6rg?= <fb@studio.test>"},
    };
    for (const auto& c : cases) EXPECT_EQ(mailbox(c.name, to), c.mailbox) << c.name;
}

TEST(FeedbackMail, SettingsLoseEveryTokenValue) {
    const std::string in = R"({"cores":[{"id":"a","host":"h","token":"t0p"},{"id":"b","token":""}],)"
                           R"("wsapi":{"enabled":true,"port":9255,"token":"ws-secret"},"client":{"apiToken":"x","n":1}})";
    const auto out = redactSettings(in);
    ASSERT_TRUE(out.has_value());
    for (const char* secret : {"t0p", "ws-secret", "\"x\""}) EXPECT_EQ(out->find(secret), std::string::npos) << *out;
    EXPECT_NE(out->find("\"token\": \"***\""), std::string::npos) << *out;
    EXPECT_NE(out->find("\"port\": 9255"), std::string::npos) << *out;
    EXPECT_LT(out->find("\"cores\""), out->find("\"wsapi\"")) << "members keep their order";
    EXPECT_FALSE(redactSettings("{\"token\":").has_value());
}

TEST(FeedbackMail, OneMailPerIntervalPerClient) {
    ManualClock clock;
    FeedbackMailer mailer({}, "/nonexistent", clock);
    EXPECT_TRUE(mailer.tryReserve("10.0.0.1"));
    EXPECT_FALSE(mailer.tryReserve("10.0.0.1"));
    EXPECT_TRUE(mailer.tryReserve("10.0.0.2")) << "another client has its own turn";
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
    EXPECT_EQ(head.find("\nBcc"), std::string::npos) << head;
    EXPECT_EQ(head.find("\nX-Injected"), std::string::npos) << head;
    EXPECT_EQ(head.find("Reply-To"), std::string::npos) << "not one valid address";
    EXPECT_NE(head.find("From: \"EveBcc: victim@x.y\" <midi@studio.test>"), std::string::npos) << head;
    EXPECT_NE(head.find("Subject: HelloX-Injected: 2body"), std::string::npos) << head;
    EXPECT_TRUE(warnings.empty());
}
