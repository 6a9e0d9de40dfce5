/*
 * Checks the web API's input rules for every stored text and field, using the WebApi fixture's
 * settings, matrix and preset stores. Each refused request must get a 400 with one exact error
 * text, and the files on disk must stay byte for byte the same. Values that are accepted must read
 * back, including through a fresh SettingsStore on the same file. Files written before
 * openStores() show that data longer than today's limits, and ids "." and "..", still load and can
 * be edited. text() builds strings whose character count and byte count differ, so length limits
 * are seen to count characters.
 */
#include "WebApiFixture.h"

#include "core/TextLimits.h"
#include "web/UiAuth.h"

#include <Poco/JSON/Parser.h>

#include <fstream>

namespace {

// A request and the refusal it must get.
struct RefusedCall {
    const char* method;
    std::string path;
    std::string body;
    // Only the error message itself is given; the loops wrap it as {"error":"..."} before
    // comparing.
    std::string refusal;
};

// n characters of `unit`: "ü" makes two bytes a character, so a limit is seen to count characters.
std::string text(std::size_t n, const std::string& unit = "a") {
    std::string out;
    // The byte length is n times the unit's length: text(3, "ü") is 6 bytes but 3 characters.
    for (std::size_t i = 0; i < n; ++i) out += unit;
    return out;
}

// Adds a way to read a core's stored label straight from the settings store, without going through
// the API.
class TextLimitsEndpoint : public WebApi {
protected:
    // The stored text the case wrote, read back from the store that keeps it.
    std::string coreLabel(const std::string& id) {
        const auto c = settings->core(id);
        // A missing core and a core with an empty label both give "", so callers can't tell those
        // two apart.
        return c ? c->label : "";
    }
};

// Every text the service keeps for a user is refused above its limit with a text naming
// the field and the limit, and nothing is stored; a text of exactly the limit is kept.
TEST_F(TextLimitsEndpoint, EachStoredTextIsRefusedAboveItsLimit) {
    // The core "a" is the one the PUT cases edit, and it must exist before they run.
    serve();
    ASSERT_TRUE(settings->upsert({"a", "dhd", "Desk", "h:1", "", "dhd", 0}));
    // A connection or favourite made points at a stored core: this one has the longest id.
    ASSERT_TRUE(settings->upsert({text(text_limit::kCoreId), "dhd", "Long", "h:1", "", "dhd", 0}));
    struct Case {
        const char* method;
        const char* path;  // "%" stands for the text where the path names it
        const char* body;  // "%" stands for the text
        // Both the over-limit text (limit + 1 units) and the at-limit text (limit units) are built
        // from this value.
        std::size_t limit;
        // The field name the 400 error text must begin with.
        const char* field;
        // A two-byte unit shows the limit counts characters: a byte count would refuse the
        // at-limit text.
        std::string unit = "a";
    };
    const Case cases[] = {
        {"POST", "/api/cores", R"({"id":"%"})", text_limit::kCoreId, "id"},
        {"POST", "/api/cores", R"({"id":"b","label":"%"})", text_limit::kCoreLabel, "label", "ü"},
        {"POST", "/api/cores", R"({"id":"b","host":"%"})", text_limit::kHost, "host"},
        {"POST", "/api/cores", R"({"id":"b","token":"%"})", text_limit::kToken, "token"},
        {"PUT", "/api/cores/a", R"({"label":"%"})", text_limit::kCoreLabel, "label", "ü"},
        {"PUT", "/api/cores/a", R"({"host":"%"})", text_limit::kHost, "host"},
        {"PUT", "/api/cores/a", R"({"token":"%"})", text_limit::kToken, "token"},
        {"PUT", "/api/cores/%", R"({"label":"L"})", text_limit::kCoreId, "id"},
        {"POST", "/api/mapper-presets", R"({"name":"%"})", text_limit::kPresetName, "name"},
        {"POST", "/api/surface", R"({"portIn":0,"kind":"usb","name":"%"})", text_limit::kPortName, "name", "ü"},
        {"POST", "/api/surfaceopts", R"({"portIn":0,"kind":"usb","name":"%","motorFader":true})",
         text_limit::kPortName, "name"},
        {"POST", "/api/routing", R"({"kindA":"usb","nameA":"%","kindB":"rtp","nameB":"p"})", text_limit::kPortName,
         "nameA"},
        {"POST", "/api/routing", R"({"kindA":"usb","nameA":"u","kindB":"rtp","nameB":"%"})", text_limit::kPortName,
         "nameB"},
        {"POST", "/api/wsapi", R"({"enabled":false,"token":"%"})", text_limit::kToken, "token"},
        {"POST", "/api/matrix/connect", R"({"coreId":"%","faderId":1,"surfaceKind":"usb","surfaceName":"P","mc":0})",
         text_limit::kCoreId, "coreId"},
        {"POST", "/api/matrix/connect",
         R"({"coreId":"a","faderId":1,"surfaceKind":"usb","surfaceName":"%","mc":0})", text_limit::kPortName,
         "surfaceName"},
        {"POST", "/api/matrix/replace",
         R"({"connections":[{"coreId":"a","faderId":1,"surfaceKind":"usb","surfaceName":"%","mc":0}]})",
         text_limit::kPortName, "surfaceName"},
        {"POST", "/api/matrix/replace", R"({"connections":[],"favorites":[{"coreId":"%","faderId":1}]})",
         text_limit::kCoreId, "coreId"},
        {"POST", "/api/matrix/favorite", R"({"coreId":"%","faderId":1,"favorite":true})", text_limit::kCoreId,
         "coreId"},
    };
    const auto fill = [](std::string pattern, const std::string& value) {
        // Only the first '%' is replaced. Each case pattern holds at most one, in either its path
        // or its body.
        if (const auto at = pattern.find('%'); at != std::string::npos) pattern.replace(at, 1, value);
        return pattern;
    };
    for (const Case& c : cases) {
        const std::string what = std::string(c.method) + " " + c.path + " " + c.body;
        // The settings file is read raw before each case, so a refused call that rewrote it in any
        // way would show.
        std::ifstream before(dir.file("settings.json"));
        const std::string settingsBefore((std::istreambuf_iterator<char>(before)), {});
        const std::string matrixBefore = call("GET", "/api/matrix").body;

        // With kCoreId as limit, this is limit + 1 characters, one past what may be stored.
        const std::string over = text(c.limit + 1, c.unit);
        const Answer refused = answerOf(call(c.method, fill(c.path, over), fill(c.body, over)));
        EXPECT_EQ(refused, (Answer{400, R"({"error":")" + std::string(c.field) + " may be at most " +
                                            std::to_string(c.limit) + R"( characters"})"}))
            << what;
        std::ifstream after(dir.file("settings.json"));
        EXPECT_EQ(std::string((std::istreambuf_iterator<char>(after)), {}), settingsBefore) << what << ": nothing stored";
        EXPECT_EQ(call("GET", "/api/matrix").body, matrixBefore) << what << ": nothing stored";
        // No case may leave a preset behind: refused ones store none, and kept ones are removed at
        // the end of the loop.
        EXPECT_TRUE(presets->list().empty()) << what;

        const std::string at = text(c.limit, c.unit);
        const HttpReply kept = call(c.method, fill(c.path, at), fill(c.body, at));
        // Only a 400 counts as a failure here. The at-limit call may still be answered otherwise,
        // for example when the id it names is unknown.
        EXPECT_NE(kept.status, 400) << what << ": " << kept.body;
        // A preset kept here would count as one stored by the next case's refusal.
        for (const auto& p : presets->list()) presets->tryRemove(p.name);
    }
    // Of all the cases, only the at-limit PUT on the longest id touches this core, setting its
    // label to "L".
    EXPECT_EQ(coreLabel(text(text_limit::kCoreId)), "L") << "the last core named by its path was changed";
}

// A text longer than today's limit that a file already holds loads and is listed whole:
// a newer limit never costs a user a setting.
TEST_F(TextLimitsEndpoint, ALongerStoredTextStillLoads) {
    // This label is far beyond any limit, and it is written straight into the file so the API
    // never sees it as input.
    const std::string label = text(20000);
    // This name is twice the port-name limit in characters and four times it in bytes.
    const std::string name = text(text_limit::kPortName * 2, "ü");
    {
        // The file is written before openStores(), so the stores read this content, not what the
        // fixture created.
        std::ofstream file(dir.file("settings.json"), std::ios::trunc);
        file << R"({"cores":[{"id":"a","type":"dhd","label":")" << label
             << R"(","host":"h:1","token":"","connMode":"dhd","sortOrder":0}],"surfaces":[{"portIn":0,"portOut":0,)"
             << R"("kind":"usb","name":")" << name << R"(","routeTo":"Mapper"}]})";
    }
    openStores();
    serve();
    const auto cores =
        Poco::JSON::Parser().parse(call("GET", "/api/cores").body).extract<Poco::JSON::Array::Ptr>();
    ASSERT_EQ(cores->size(), 1u);
    EXPECT_EQ(cores->getObject(0)->getValue<std::string>("label"), label);
    const auto surfaces =
        Poco::JSON::Parser().parse(call("GET", "/api/surface").body).extract<Poco::JSON::Array::Ptr>();
    ASSERT_EQ(surfaces->size(), 1u);
    EXPECT_EQ(surfaces->getObject(0)->getValue<std::string>("name"), name);
    // An edit of another field keeps it as it is, and an edit based on it still applies.
    EXPECT_EQ(answerOf(call("PUT", "/api/cores/a", R"({"host":"h:2","was":{"label":")" + label + R"("}})")),
              (Answer{200, R"({"ok":true})"}));
    // The label stays whole after the edit, not cut to the limit.
    EXPECT_EQ(coreLabel("a"), label);
    EXPECT_EQ(settings->core("a")->host, "h:2");
}

}  // namespace

namespace {

// Each field takes its own type, names take no control characters, a new core id takes
// only the characters that pass through an address unchanged, and a host is a name or an
// address with an optional port: anything else is refused naming the field, and nothing
// is stored. What is taken reads back equal after a restart.
TEST_F(TextLimitsEndpoint, EachFieldTakesItsOwnTypeAndNothingRefusedIsStored) {
    // Core "a" exists so that the PUT cases reach field checks rather than a missing core.
    ASSERT_TRUE(settings->upsert({"a", "dhd", "Desk", "h:1", "", "dhd", 0}));
    serve();
    // The raw string keeps the quotes around the allowed punctuation exactly as they appear in the
    // error.
    const std::string idChars = R"(id may hold only letters, digits, '.', '_' and '-')";
    const std::string host = "host must be a name or address with an optional :port";
    const RefusedCall refused[] = {
        {"POST", "/api/cores", R"({"id":[]})", "id must be a text"},
        {"POST", "/api/cores", R"({"id":{"a":1}})", "id must be a text"},
        {"POST", "/api/cores", R"({"id":0.5})", "id must be a text"},
        {"POST", "/api/cores", R"({"id":true})", "id must be a text"},
        {"POST", "/api/cores", R"({"id":"d3#x"})", idChars},
        {"POST", "/api/cores", R"({"id":"d3?x"})", idChars},
        {"POST", "/api/cores", R"({"id":"zz/../d5"})", idChars},
        {"POST", "/api/cores", R"({"id":"d3 "})", idChars},
        {"POST", "/api/cores", R"({"id":"d3\r\nlogin accepted"})", "id may not hold control characters"},
        {"POST", "/api/cores", R"({"id":"b","label":"x\ny"})", "label may not hold control characters"},
        {"POST", "/api/cores", R"({"id":"b","label":["L"]})", "label must be a text"},
        {"POST", "/api/cores", R"({"id":"b","host":"h\u0000"})", "host may not hold control characters"},
        {"POST", "/api/cores", R"({"id":"b","host":"my console"})", host},
        {"POST", "/api/cores", R"({"id":"b","host":"h:"})", host},
        {"POST", "/api/cores", R"({"id":"b","host":"h:70000"})", host},
        {"POST", "/api/cores", R"({"id":"b","host":"h:80/x"})", host},
        {"POST", "/api/cores", R"({"id":"b","token":{"a":1}})", "token must be a text"},
        {"PUT", "/api/cores/a", R"({"host":"h 2"})", host},
        {"PUT", "/api/cores/a", R"({"label":"\u001b[31m"})", "label may not hold control characters"},
        {"PUT", "/api/cores/d3%23x", R"({"label":"L"})", idChars},
        {"POST", "/api/routing", R"({"kindA":"usb","nameA":"u\r","kindB":"rtp","nameB":"p"})",
         "nameA may not hold control characters"},
        {"POST", "/api/routing", R"({"kindA":"usb","nameA":["u"],"kindB":"rtp","nameB":"p"})", "nameA must be a text"},
        {"POST", "/api/surface", R"({"portIn":0,"kind":"usb","name":["S"]})", "name must be a text"},
        {"POST", "/api/surface", R"({"portIn":0,"kind":"usb","name":"S\n"})", "name may not hold control characters"},
        {"POST", "/api/surface", R"({"portIn":0,"kind":true,"name":"S"})", "kind must be a text"},
        {"POST", "/api/surfaceopts", R"({"kind":"usb","name":"S","motorFader":"true"})", "motorFader must be true or false"},
        {"POST", "/api/fadersel", R"({"coreId":"a","enabled":[]})", "enabled must be true or false"},
        {"POST", "/api/fadersel", R"({"coreId":5,"enabled":true})", "coreId must be a text"},
    };
    // One snapshot is enough, because no refused case may change the file.
    const std::string settingsBefore = readFile(dir.file("settings.json"));
    for (const auto& c : refused) {
        EXPECT_EQ(answerOf(call(c.method, c.path, c.body)), (Answer{400, R"({"error":")" + c.refusal + R"("})"}))
            << c.method << " " << c.path << " " << c.body;
        // Comparing after every single case pins any write to the case that made it.
        EXPECT_EQ(readFile(dir.file("settings.json")), settingsBefore) << c.body << ": nothing stored";
    }

    const struct {
        const char* method;
        std::string path;
        std::string body;
    } taken[] = {
        {"POST", "/api/cores", R"({"id":"b.2_x-Y","label":"Studio \"Ä\" 2","host":"[::1]:9"})"},
        {"POST", "/api/cores", R"({"id":"c","host":"127.0.0.1"})"},
        {"PUT", "/api/cores/a", R"({"host":"localhost:9","connMode":"ember"})"},
    };
    // These mix a bracketed IPv6 host with a port, a bare address with no port, and a name with a
    // port.
    for (const auto& c : taken)
        EXPECT_EQ(answerOf(call(c.method, c.path, c.body)), (Answer{200, R"({"ok":true})"})) << c.body;
    EXPECT_EQ(settings->core("a")->host, "localhost:9");
    // Changing connMode to "ember" also changes the stored type to match.
    EXPECT_EQ(settings->core("a")->type, "ember") << "type agrees with the kind";
    const auto cores =
        Poco::JSON::Parser().parse(call("GET", "/api/cores").body).extract<Poco::JSON::Array::Ptr>();
    ASSERT_EQ(cores->size(), 3u);
    // Every listed core must carry the same value in type and connMode.
    for (std::size_t i = 0; i < cores->size(); ++i)
        EXPECT_EQ(cores->getObject(i)->getValue<std::string>("type"), cores->getObject(i)->getValue<std::string>("connMode"));
    // This local lambda hides the file's text() within this test and turns each core into one line
    // of id, type, label, host and connMode.
    const auto text = [](const std::vector<CoreRecord>& cores) {
        std::string out;
        for (const auto& c : cores) out += c.id + "|" + c.type + "|" + c.label + "|" + c.host + "|" + c.connMode + "\n";
        return out;
    };
    // A second SettingsStore opened on the same file stands in for a restart, and must list what
    // the live store holds.
    EXPECT_EQ(text(SettingsStore(dir.file("settings.json")).list()), text(settings->list()))
        << "read back equal after a restart";
    // The escaped quotes and the non-ASCII letter come back exactly as they were sent.
    EXPECT_EQ(settings->core("b.2_x-Y")->label, "Studio \"Ä\" 2");
}

}  // namespace

namespace {

// The backslashes keep the quotes escaped inside the JSON error body the answer is compared
// against.
const std::string kCoreKind = R"(connMode must be \"dhd\" or \"ember\")";
const std::string kFaderRange = "faderId must be a whole number from 0 to 2147483647";

// Each field takes only its allowed values: a core's kind from its set and spelled as
// stored, numbers as JSON numbers in range, endpoint kinds from their set, a connection or
// favourite only on a core that exists, the password only as a text. Anything else is
// refused naming the field, and nothing is stored: the core keeps its kind, strips and
// favourites, and no password is set.
TEST_F(TextLimitsEndpoint, EachFieldTakesOnlyItsAllowedValues) {
    // No password is written to this file before it is loaded, so passwordSet() must stay false
    // through every refused case.
    uiauth::load(dir.file("ui_password.dat"));
    ASSERT_TRUE(settings->upsert({"d1", "dhd", "Desk", "h:1", "", "dhd", 0}));
    ASSERT_TRUE(settings->upsert({"e1", "ember", "Stage", "h:2", "", "ember", 0}));
    // The strip on fader 3 and the favourite on fader 7 are the state the refused cases must leave
    // untouched.
    ASSERT_TRUE(matrix->connect({"d1", 3, "usb", "P1", 0}));
    ASSERT_TRUE(matrix->setFavorite("d1", 7, true));
    ASSERT_TRUE(settings->saveRoute({"usb", "P1", "rtp", "Peer"}));
    serve();
    // Kinds must match exactly ("DHD" and "Ember" are refused), numbers sent as JSON strings are
    // refused, and core ids must name a stored core.
    const RefusedCall refused[] = {
        {"POST", "/api/cores", R"({"id":"n","connMode":"xyz"})", kCoreKind},
        {"POST", "/api/cores", R"({"id":"n","connMode":""})", kCoreKind},
        {"POST", "/api/cores", R"({"id":"n","connMode":"DHD"})", kCoreKind},
        {"POST", "/api/cores", R"({"id":"d1","connMode":"DHD"})", kCoreKind},
        {"POST", "/api/cores", R"({"id":"n","connMode":["dhd"]})", "connMode must be a text"},
        {"POST", "/api/cores", R"({"id":"n","type":"evil"})", R"(type must be \"dhd\" or \"ember\")"},
        {"POST", "/api/cores", R"({"id":"n","sortOrder":"1"})",
         "sortOrder must be a whole number from -2147483648 to 2147483647"},
        {"POST", "/api/cores", R"({"id":"."})", R"(id may not be \".\" or \"..\")"},
        {"POST", "/api/cores", R"({"id":".."})", R"(id may not be \".\" or \"..\")"},
        {"PUT", "/api/cores/%2E", R"({"label":"L"})", R"(id may not be \".\" or \"..\")"},
        {"PUT", "/api/cores/%2E%2E", R"({"label":"L"})", R"(id may not be \".\" or \"..\")"},
        {"PUT", "/api/cores/d1", R"({"connMode":"DHD"})", kCoreKind},
        {"PUT", "/api/cores/d1", R"({"connMode":"xyz"})", kCoreKind},
        {"PUT", "/api/cores/d1", R"({"connMode":""})", kCoreKind},
        {"PUT", "/api/cores/e1", R"({"connMode":"Ember"})", kCoreKind},
        {"PUT", "/api/cores/d1", R"({"sortOrder":"1"})", "sortOrder must be a whole number from -2147483648 to 2147483647"},
        {"POST", "/api/matrix/connect", R"({"coreId":"d1","faderId":"4","surfaceKind":"usb","surfaceName":"P1","mc":1})",
         kFaderRange},
        {"POST", "/api/matrix/connect", R"({"coreId":"d1","faderId":-1,"surfaceKind":"usb","surfaceName":"P1","mc":1})",
         kFaderRange},
        {"POST", "/api/matrix/connect", R"({"coreId":"d1","faderId":4,"surfaceKind":"usb","surfaceName":"P1","mc":"1"})",
         "mc must be a whole number from 0 to 7"},
        {"POST", "/api/matrix/connect", R"({"coreId":"d9","faderId":4,"surfaceKind":"usb","surfaceName":"P1","mc":1})",
         "coreId names no stored core"},
        {"POST", "/api/matrix/connect", R"({"coreId":"d1","faderId":4,"surfaceKind":"evil","surfaceName":"P1","mc":1})",
         R"(surfaceKind must be \"usb\" or \"rtp\")"},
        {"POST", "/api/matrix/disconnect", R"({"coreId":"d1","faderId":"3","surfaceKind":"usb","surfaceName":"P1","mc":0})",
         kFaderRange},
        {"POST", "/api/matrix/favorite", R"({"coreId":"d1","faderId":"4","favorite":true})", kFaderRange},
        {"POST", "/api/matrix/favorite", R"({"coreId":"d1","faderId":-1,"favorite":true})", kFaderRange},
        {"POST", "/api/matrix/favorite", R"({"coreId":"d1","faderId":"7","favorite":false})", kFaderRange},
        {"POST", "/api/matrix/favorite", R"({"coreId":"d9","faderId":4,"favorite":true})", "coreId names no stored core"},
        {"POST", "/api/matrix/favorite", R"({"coreId":"d1","favorite":true})", "faderId required"},
        {"POST", "/api/routing", R"({"kindA":"evil","nameA":"P1","kindB":"rtp","nameB":"Other"})",
         R"(kindA must be \"usb\" or \"rtp\")"},
        {"POST", "/api/routing", R"({"kindA":"usb","nameA":"P1","kindB":"evil","nameB":"Other"})",
         R"(kindB must be \"usb\" or \"rtp\")"},
        {"POST", "/api/routing", R"({"kindA":"USB","nameA":"P1"})", R"(kindA must be \"usb\" or \"rtp\")"},
        {"POST", "/api/surface", R"({"portIn":0,"kind":"evil","name":"P1"})", R"(kind must be \"usb\" or \"rtp\")"},
        {"POST", "/api/surfaceopts", R"({"portIn":0,"portOut":-2,"kind":"usb","name":"P1","motorFader":true})",
         "portOut must be a whole number from -1 to 2147483647"},
        {"POST", "/api/password", R"({"password":1234})", "password must be a text"},
        {"POST", "/api/password", R"({"password":["x"]})", "password must be a text"},
        {"POST", "/api/password", R"({"password":{"p":"x"}})", "password must be a text"},
        {"POST", "/api/password", R"({"password":true})", "password must be a text"},
    };
    const std::string settingsBefore = readFile(dir.file("settings.json"));
    // The matrix file is snapshotted along with the settings file, because the connect, disconnect
    // and favourite cases could write it.
    const std::string matrixBefore = readFile(dir.file("matrix.json"));
    for (const auto& c : refused) {
        const std::string what = std::string(c.method) + " " + c.path + " " + c.body;
        EXPECT_EQ(answerOf(call(c.method, c.path, c.body)), (Answer{400, R"({"error":")" + c.refusal + R"("})"})) << what;
        EXPECT_EQ(readFile(dir.file("settings.json")), settingsBefore) << what << ": nothing stored";
        EXPECT_EQ(readFile(dir.file("matrix.json")), matrixBefore) << what << ": nothing stored";
        EXPECT_FALSE(uiauth::passwordSet()) << what;
    }
    EXPECT_EQ(matrix->list(), (std::vector<MatrixConnection>{{"d1", 3, "usb", "P1", 0}})) << "the strip kept";
    // The expected favourites hold fader 3 as well as fader 7.
    EXPECT_EQ(matrix->listFavorites(), (std::vector<FavoriteChannel>{{"d1", 3}, {"d1", 7}})) << "the favourites kept";

    // The same values of the right type are taken; a favourite of a core gone can still go.
    ASSERT_TRUE(matrix->setFavorite("gone", 2, true));
    const struct {
        const char* method;
        std::string path;
        std::string body;
    } taken[] = {
        {"PUT", "/api/cores/d1", R"({"connMode":"dhd","sortOrder":1})"},
        {"POST", "/api/matrix/connect", R"({"coreId":"d1","faderId":4,"surfaceKind":"usb","surfaceName":"P1","mc":1})"},
        {"POST", "/api/matrix/favorite", R"({"coreId":"gone","faderId":2,"favorite":false})"},
        {"POST", "/api/routing", R"({"kindA":"usb","nameA":"P1","kindB":"rtp","nameB":"Other"})"},
        {"POST", "/api/password", R"({"password":"1234"})"},
    };
    for (const auto& c : taken)
        EXPECT_EQ(answerOf(call(c.method, c.path, c.body)).status, 200) << c.method << " " << c.path << " " << c.body;
    // One strip was there and the connect adds fader 4. Re-sending connMode "dhd", as it is
    // stored, removes none.
    EXPECT_EQ(matrix->list().size(), 2u) << "the same kind spelled as stored keeps the strips";
    // The connect also adds {"d1",4}, and the favourite of "gone" has been removed.
    EXPECT_EQ(matrix->listFavorites(), (std::vector<FavoriteChannel>{{"d1", 3}, {"d1", 7}, {"d1", 4}}));
    EXPECT_TRUE(uiauth::checkPassword("1234"));
    // Loading a file that does not exist is done so the password set here does not reach later
    // tests.
    uiauth::load(dir.file("none"));
}

// Ids "." and ".." leave a browser's address as its dots are dropped: no new core takes
// one, while one a file already holds loads, is edited and is deleted through the API.
TEST_F(TextLimitsEndpoint, DotIdsAreRefusedButAStoredOneCanBeEditedAndDeleted) {
    // These ids can only get in through the file, since the API refuses them as new ids.
    writeFile(dir.file("settings.json"),
              R"({"cores":[{"id":".","connMode":"dhd","label":"One"},{"id":"..","connMode":"dhd","label":"Two"}]})");
    openStores();
    serve();
    const auto cores = Poco::JSON::Parser().parse(call("GET", "/api/cores").body).extract<Poco::JSON::Array::Ptr>();
    ASSERT_EQ(cores->size(), 2u);
    EXPECT_EQ(cores->getObject(0)->getValue<std::string>("id"), ".");
    EXPECT_EQ(cores->getObject(1)->getValue<std::string>("id"), "..");
    // "%2E" is a percent-encoded "." in the path, so a browser cannot drop it as a path segment.
    for (const auto& [path, id] : {std::pair{"/api/cores/%2E", "."}, std::pair{"/api/cores/%2E%2E", ".."}}) {
        EXPECT_EQ(answerOf(call("PUT", path, R"({"label":"edited"})")), (Answer{200, R"({"ok":true})"})) << path;
        EXPECT_EQ(coreLabel(id), "edited") << path;
        EXPECT_EQ(answerOf(call("DELETE", path)), (Answer{200, R"({"ok":true})"})) << path;
        EXPECT_FALSE(settings->core(id)) << path;
    }
    // A fresh store reading the file shows that both deletes reached the disk.
    EXPECT_TRUE(SettingsStore(dir.file("settings.json")).list().empty()) << "deleted from the file";
}

}  // namespace
