/*
 * Integration tests of the matrix endpoints under /api/matrix: connect, disconnect, replace,
 * favorite and clear, each taking POST only, plus a GET listing. SetUp stores the core "desk",
 * because connections and favourites must point at a stored core. Each test sends requests with
 * the fixture's call and then checks both the JSON answer and the store through matrix->list and
 * listFavorites. The tests cover field validation, the replace rules shared with the web page,
 * failed writes that must leave store and file unchanged, and a service run without stores.
 */
#include "WebApiFixture.h"

#include "support/BusLines.h"

#include <fstream>

namespace {

const std::string kOk = R"({"ok":true})";
// A valid connection of fader 3 to strip 2, reused as a request body and as the stored connection
// in later tests.
const std::string kConn = R"({"coreId":"desk","faderId":3,"surfaceKind":"usb","surfaceName":"iCON P1-M","mc":2})";

// Builds a connection body from raw JSON fragments. Each argument goes in as it is, so strings
// carry their own quotes, and an empty argument leaves its key out. For example, conn("\"desk\"",
// "4", "\"usb\"", "\"iCON P1-M\"", "") gives
// {"coreId":"desk","faderId":4,"surfaceKind":"usb","surfaceName":"iCON P1-M"}, with no mc.
std::string conn(const std::string& coreId, const std::string& faderId, const std::string& kind,
                 const std::string& name, const std::string& mc) {
    std::string body = "{";
    auto add = [&](const char* key, const std::string& json) {
        if (json.empty()) return;
        // A size above 1 means a field already follows the opening brace, so a comma goes first.
        if (body.size() > 1) body += ",";
        body += std::string("\"") + key + "\":" + json;
    };
    add("coreId", coreId);
    add("faderId", faderId);
    add("surfaceKind", kind);
    add("surfaceName", name);
    add("mc", mc);
    return body + "}";
}

// The service's error answers, compared as whole texts, so any change to their wording breaks
// these tests.
const std::string kFaderRange = R"({"error":"faderId must be a whole number from 0 to 2147483647"})";
const std::string kStripRange = R"({"error":"mc must be a whole number from 0 to 7"})";
const std::string kNoLength = R"({"error":"Data error: missing or oversized Content-Length"})";

class MatrixEndpoints : public WebApi {
protected:
    void SetUp() override {
        WebApi::SetUp();
        // A connection or favourite made points at a stored core.
        ASSERT_TRUE(settings->upsert({"desk", "dhd", "Desk", "h:1", "", "dhd", 0}));
    }
    // The stored connections, read straight from the store rather than through the API.
    std::vector<MatrixConnection> connections() { return matrix->list(); }
};

TEST_F(MatrixEndpoints, ConnectAnswers) {
    serve();
    struct Case {
        std::string body;
        Answer expected;
    } cases[] = {
        {kConn, {200, kOk}},
        {conn("\"desk\"", "4", "\"usb\"", "\"iCON P1-M\"", "3"), {200, kOk}},
        {conn("\"desk\"", "3", "\"usb\"", "\"iCON P1-M\"", "8"), {400, kStripRange}},
        {conn("\"desk\"", "3", "\"usb\"", "\"iCON P1-M\"", "-1"), {400, kStripRange}},
        {conn("\"desk\"", "-1", "\"usb\"", "\"iCON P1-M\"", "1"), {400, kFaderRange}},
        {conn("\"desk\"", "3", "\"usb\"", "\"\"", "1"), {400, R"({"error":"surfaceName required"})"}},
        {conn("\"desk\"", "3", "\"\"", "\"iCON P1-M\"", "1"), {400, R"({"error":"surfaceKind required"})"}},
        {conn("\"desk\"", "3", "\"usb\"", "\"iCON P1-M\"", ""), {400, R"({"error":"mc required"})"}},
        {"", {400, kNoLength}},
        // Each field of its own type: true is no fader, 2^64 + 1 no fader 1.
        {conn("\"desk\"", "true", "\"usb\"", "\"iCON P1-M\"", "1"), {400, kFaderRange}},
        {conn("\"desk\"", "3.5", "\"usb\"", "\"iCON P1-M\"", "1"), {400, kFaderRange}},
        {conn("\"desk\"", "[3]", "\"usb\"", "\"iCON P1-M\"", "1"), {400, kFaderRange}},
        {conn("[\"desk\"]", "3", "\"usb\"", "\"iCON P1-M\"", "1"), {400, R"({"error":"coreId must be a text"})"}},
        {conn("\"desk\"", "18446744073709551617", "\"usb\"", "\"iCON P1-M\"", "1"),
         {400, R"({"error":"Data error: a number is too large"})"}},
    };
    // Every answer, good or bad, is JSON and carries no cross-origin header.
    for (const auto& c : cases) {
        const HttpReply r = call("POST", "/api/matrix/connect", c.body);
        EXPECT_EQ(answerOf(r), c.expected) << c.body;
        EXPECT_EQ(r.contentType, "application/json");
        EXPECT_EQ(r.header("Access-Control-Allow-Origin"), "");
    }
    // A body that is a list, or not JSON at all, is refused as well.
    EXPECT_EQ(call("POST", "/api/matrix/connect", "[1]").status, 400);
    EXPECT_EQ(call("POST", "/api/matrix/connect", "{nope").status, 400);
    // Only the two accepted cases stored anything, so none of the refused bodies left a partial
    // connection behind.
    EXPECT_EQ(connections(), (std::vector<MatrixConnection>{{"desk", 3, "usb", "iCON P1-M", 2},
                                                            {"desk", 4, "usb", "iCON P1-M", 3}}));
}

TEST_F(MatrixEndpoints, ConnectReplacesTheStripAndMakesAFavourite) {
    serve();
    ASSERT_EQ(call("POST", "/api/matrix/connect", kConn).status, 200);
    // Same surface and strip 2 with fader 9: the strip's connection to fader 3 is replaced, and
    // both faders stay favourites.
    ASSERT_EQ(call("POST", "/api/matrix/connect", conn("\"desk\"", "9", "\"usb\"", "\"iCON P1-M\"", "2")).status, 200);
    const HttpReply list = call("GET", "/api/matrix");
    EXPECT_EQ(list.status, 200);
    // The listing writes its keys in alphabetical order (mc before surfaceKind). The preset is
    // empty because no preset was set.
    EXPECT_EQ(list.body,
              R"({"connections":[{"coreId":"desk","faderId":9,"mc":2,"surfaceKind":"usb","surfaceName":"iCON P1-M"}],)"
              R"("favorites":[{"coreId":"desk","faderId":3},{"coreId":"desk","faderId":9}],"preset":""})");
}

// Every change answers 405 to any method but POST and changes nothing.
TEST_F(MatrixEndpoints, ChangesOnlyOnPost) {
    // The connection also makes fader 3 a favourite, which the counts at the end rely on.
    ASSERT_TRUE(matrix->connect({"desk", 3, "usb", "iCON P1-M", 2}));
    serve();
    for (const char* path : {"/api/matrix/clear", "/api/matrix/connect", "/api/matrix/disconnect",
                             "/api/matrix/replace", "/api/matrix/favorite"}) {
        for (const char* method : {"GET", "PUT", "DELETE", "PATCH"}) {
            // GET is sent without a body; the other methods carry kConn, which a POST would
            // accept.
            const HttpReply r = call(method, path, method == std::string("GET") ? "" : kConn);
            EXPECT_EQ(answerOf(r), (Answer{405, R"({"error":"method not allowed"})"})) << method << " " << path;
            EXPECT_EQ(r.header("Allow"), "POST");
        }
    }
    // The one connection and its favourite are unchanged.
    EXPECT_EQ(connections().size(), 1u);
    EXPECT_EQ(matrix->listFavorites().size(), 1u);
}

TEST_F(MatrixEndpoints, DisconnectAnswers) {
    ASSERT_TRUE(matrix->connect({"desk", 3, "usb", "iCON P1-M", 2}));
    serve();
    // The fixture owns the bus; the no-op deleter keeps this shared_ptr from deleting it.
    BusLines lines(std::shared_ptr<MidiEventBus>(&bus, [](MidiEventBus*) {}));
    // A connection that does not exist is no error, and nothing is saved or told.
    EXPECT_EQ(answerOf(call("POST", "/api/matrix/disconnect", conn("\"desk\"", "3", "\"usb\"", "\"iCON P1-M\"", "1"))),
              (Answer{200, kOk}));
    EXPECT_TRUE(lines.drain().empty());
    // A disconnect checks its fields as strictly as a connect.
    EXPECT_EQ(answerOf(call("POST", "/api/matrix/disconnect", conn("\"desk\"", "3", "\"usb\"", "", "2"))),
              (Answer{400, R"({"error":"surfaceName required"})"}));
    EXPECT_EQ(answerOf(call("POST", "/api/matrix/disconnect", kConn)), (Answer{200, kOk}));
    // A real removal announces the new matrix once on the bus.
    EXPECT_EQ(lines.next(), "{\"type\":\"matrix\"}");
    EXPECT_TRUE(connections().empty());
}

TEST_F(MatrixEndpoints, ClearAnswersWithoutCrossOriginHeader) {
    ASSERT_TRUE(matrix->connect({"desk", 3, "usb", "iCON P1-M", 2}));
    serve();
    const HttpReply r = call("POST", "/api/matrix/clear");
    EXPECT_EQ(answerOf(r), (Answer{200, kOk}));
    EXPECT_EQ(r.header("Access-Control-Allow-Origin"), "");
    EXPECT_TRUE(connections().empty());
    // A clear removes the connections but keeps the favourites.
    EXPECT_EQ(matrix->listFavorites(), (std::vector<FavoriteChannel>{{"desk", 3}}));
    EXPECT_EQ(answerOf(call("POST", "/api/matrix/clear")), (Answer{200, kOk})) << "nothing to clear is no error";
}

TEST_F(MatrixEndpoints, ReplaceKeepsValidConnectionsAndForgetsThePresetName) {
    // The preset name "Show" is set so the test can show that a replace forgets it.
    ASSERT_TRUE(settings->setMapperPreset("Show"));
    ASSERT_TRUE(matrix->replaceAll({{"desk", 1, "usb", "A", 0}}, nullptr));
    ASSERT_TRUE(matrix->setFavorite("desk", 7, true));
    serve();
    const std::string body =
        R"({"connections":[{"coreId":"desk","faderId":2,"surfaceKind":"usb","surfaceName":"A","mc":0},)"
        R"({"coreId":"desk","faderId":5,"surfaceKind":"usb","surfaceName":"A","mc":0},)"
        R"({"faderId":6,"surfaceKind":"usb","surfaceName":"A","mc":1},)"
        R"({"coreId":"desk","faderId":6,"surfaceKind":"usb","surfaceName":"A","mc":9},7,)"
        R"({"coreId":"desk","faderId":8,"surfaceKind":"usb","surfaceName":"A","mc":2}],"preset":"Other"})";
    // Of six entries two are kept: the first is overtaken by the second for the same
    // strip, one lacks its core, one has no strip 9, one is no object.
    EXPECT_EQ(answerOf(call("POST", "/api/matrix/replace", body)), (Answer{200, R"({"dropped":4,"kept":2,"ok":true})"}));
    EXPECT_EQ(connections(), (std::vector<MatrixConnection>{{"desk", 5, "usb", "A", 0}, {"desk", 8, "usb", "A", 2}}));
    // Without a "favorites" list the favourites stay; the connected channels join them.
    EXPECT_EQ(matrix->listFavorites(),
              (std::vector<FavoriteChannel>{{"desk", 1}, {"desk", 7}, {"desk", 5}, {"desk", 8}}));
    // The body's "preset":"Other" is not taken up: a replace leaves no preset name at all.
    EXPECT_EQ(settings->mapperPreset(), "");

    // An explicit empty favourites list empties the favourites.
    EXPECT_EQ(answerOf(call("POST", "/api/matrix/replace", R"({"connections":[],"favorites":[]})")),
              (Answer{200, R"({"dropped":0,"kept":0,"ok":true})"}));
    EXPECT_TRUE(connections().empty());
    EXPECT_TRUE(matrix->listFavorites().empty());
}

// Without a list of connections a replace would empty the matrix: it is refused and
// changes nothing, the favourites and the preset name included.
TEST_F(MatrixEndpoints, ReplaceWithoutAListChangesNothing) {
    ASSERT_TRUE(matrix->replaceAll({{"desk", 1, "usb", "A", 0}}, nullptr));
    ASSERT_TRUE(matrix->setFavorite("desk", 7, true));
    ASSERT_TRUE(settings->setMapperPreset("Show"));
    BusLines lines(std::shared_ptr<MidiEventBus>(&bus, [](MidiEventBus*) {}));
    serve();
    const Answer refused{400, R"({"error":"\"connections\" must be a list"})"};
    // A missing list, a list held in a string, and a body with only favourites are all refused
    // alike.
    for (const char* body : {"{}", R"({"connections":"nope"})", R"({"connections":null})", R"({"connections":{}})",
                             R"({"connections":5})", R"({"connections":"[]"})", R"({"favorites":[]})"})
        EXPECT_EQ(answerOf(call("POST", "/api/matrix/replace", body)), refused) << body;
    EXPECT_EQ(connections(), (std::vector<MatrixConnection>{{"desk", 1, "usb", "A", 0}}));
    EXPECT_EQ(matrix->listFavorites(), (std::vector<FavoriteChannel>{{"desk", 1}, {"desk", 7}}));
    EXPECT_EQ(settings->mapperPreset(), "Show");
    EXPECT_TRUE(lines.drain().empty()) << "no change announced";

    // Each accepted replace answers its counts. Here null, "x", [] and the negative fader are the
    // four entries dropped.
    const struct {
        std::string list;
        std::string answer;
    } counts[] = {
        {"[]", R"({"dropped":0,"kept":0,"ok":true})"},
        {R"([{"coreId":"desk","faderId":2,"surfaceKind":"usb","surfaceName":"A","mc":0}])",
         R"({"dropped":0,"kept":1,"ok":true})"},
        {R"([{"coreId":"desk","faderId":2,"surfaceKind":"usb","surfaceName":"A","mc":0},null,"x",[],)"
         R"({"coreId":"desk","faderId":-1,"surfaceKind":"usb","surfaceName":"A","mc":1}])",
         R"({"dropped":4,"kept":1,"ok":true})"},
    };
    for (const auto& c : counts)
        EXPECT_EQ(answerOf(call("POST", "/api/matrix/replace", R"({"connections":)" + c.list + "}")),
                  (Answer{200, c.answer}))
            << c.list;
}

// What a replace keeps and drops, case by case from the table the web page's preview runs
// too (web/tests/matrix-rule.test.mjs): the page predicts what the service does.
TEST_F(MatrixEndpoints, ReplaceCountsAsTheSharedTableSays) {
    // Each line of the table reads name | kept | dropped | connections JSON, split at its first
    // three " | " separators.
    serve();
    std::ifstream table(QV_FIXTURE_DIR "/matrix-replace-cases.txt");
    ASSERT_TRUE(table) << "no table of cases";
    int cases = 0;
    for (std::string line; std::getline(table, line);) {
        // Blank lines and lines starting with '#' are skipped.
        if (line.empty() || line.front() == '#') continue;
        std::vector<std::string> fields;
        std::size_t start = 0;
        // Only three separators are cut, so everything after the third, separators included, is
        // the connections list as written.
        for (int i = 0; i < 3; ++i) {
            const std::size_t bar = line.find(" | ", start);
            ASSERT_NE(bar, std::string::npos) << line;
            fields.push_back(line.substr(start, bar - start));
            start = bar + 3;
        }
        const std::string& name = fields[0];
        // The expected answer puts dropped before kept, matching the service's alphabetical key
        // order.
        const std::string answer =
            R"({"dropped":)" + fields[2] + R"(,"kept":)" + fields[1] + R"(,"ok":true})";
        EXPECT_EQ(answerOf(call("POST", "/api/matrix/replace", R"({"connections":)" + line.substr(start) + "}")),
                  (Answer{200, answer}))
            << name;
        // The kept count must also match the store, so a case cannot pass on its answer alone.
        EXPECT_EQ(connections().size(), std::stoul(fields[1])) << name;
        ++cases;
    }
    // At least ten cases must run, so an emptied or truncated table fails.
    EXPECT_GE(cases, 10);
}

TEST_F(MatrixEndpoints, FavoriteAnswers) {
    serve();
    EXPECT_EQ(answerOf(call("POST", "/api/matrix/favorite", R"({"coreId":"desk","faderId":4,"favorite":true})")),
              (Answer{200, kOk}));
    EXPECT_EQ(matrix->listFavorites(), (std::vector<FavoriteChannel>{{"desk", 4}}));
    // Nothing to change is no error.
    EXPECT_EQ(answerOf(call("POST", "/api/matrix/favorite", R"({"coreId":"desk","faderId":5,"favorite":false})")),
              (Answer{200, kOk}));
    EXPECT_EQ(answerOf(call("POST", "/api/matrix/favorite", R"({"coreId":"desk","faderId":4,"favorite":false})")),
              (Answer{200, kOk}));
    EXPECT_TRUE(matrix->listFavorites().empty());
}

// "favorite" is JSON true or false: "no" once added a favourite.
TEST_F(MatrixEndpoints, FavoriteTakesOnlyTrueOrFalse) {
    // Fader 4 starts as a favourite and fader 5 does not, so a wrongly taken value could show up
    // as either an addition or a removal.
    ASSERT_TRUE(matrix->setFavorite("desk", 4, true));
    serve();
    const Answer refused{400, R"({"error":"favorite must be true or false"})"};
    for (const char* value : {R"("no")", R"("yes")", R"("true")", R"("false")", "1", "0", "[]"}) {
        for (const char* fader : {"4", "5"}) {
            std::string body = std::string(R"({"coreId":"desk","faderId":)") + fader;
            if (*value) body += std::string(R"(,"favorite":)") + value;
            EXPECT_EQ(answerOf(call("POST", "/api/matrix/favorite", body + "}")), refused) << body;
        }
    }
    // Null and an absent key both count as no value.
    for (const char* missing : {R"({"coreId":"desk","faderId":5,"favorite":null})", R"({"coreId":"desk","faderId":5})"})
        EXPECT_EQ(answerOf(call("POST", "/api/matrix/favorite", missing)),
                  (Answer{400, R"({"error":"favorite required"})"}))
            << missing;
    EXPECT_EQ(matrix->listFavorites(), (std::vector<FavoriteChannel>{{"desk", 4}})) << "nothing changed";
}

// A change the store could not write is reported, never answered as done, and is no
// change: the matrix and its favourites stay as the file is, after a restart too.
TEST_F(MatrixEndpoints, AFailedWriteIsA500) {
    // The connection also makes fader 3 a favourite, so both lists have something to lose.
    ASSERT_TRUE(matrix->connect({"desk", 3, "usb", "iCON P1-M", 2}));
    const auto before = connections();
    const auto favourites = matrix->listFavorites();
    serve();
    const Answer failed{500, R"({"error":"matrix save failed: the disk is full"})"};
    struct Case {
        const char* path;
        std::string body;
    } cases[] = {
        {"/api/matrix/connect", conn("\"desk\"", "4", "\"usb\"", "\"iCON P1-M\"", "5")},
        {"/api/matrix/favorite", R"({"coreId":"desk","faderId":11,"favorite":true})"},
        {"/api/matrix/favorite", R"({"coreId":"desk","faderId":3,"favorite":false})"},
        {"/api/matrix/disconnect", conn("\"desk\"", "3", "\"usb\"", "\"iCON P1-M\"", "2")},
        {"/api/matrix/replace", R"({"connections":[]})"},
        {"/api/matrix/clear", ""},
    };
    for (const auto& c : cases) {
        // The write failure is armed again before each request.
        failWrites("matrix.json");
        EXPECT_EQ(answerOf(call("POST", c.path, c.body)), failed) << c.path << " " << c.body;
        EXPECT_EQ(connections(), before) << c.path << " " << c.body;
        EXPECT_EQ(matrix->listFavorites(), favourites) << c.path << " " << c.body;
    }
    // The store is reopened from its file after a stop, to show that the file itself kept the
    // state from before the failures.
    stop();
    matrix = std::make_unique<MatrixStore>(dir.file("matrix.json"));
    EXPECT_EQ(connections(), before);
    EXPECT_EQ(matrix->listFavorites(), favourites);
    serve();
    // The settings store failing to forget the preset name after a replace is reported too.
    ASSERT_TRUE(settings->setMapperPreset("Show"));
    // Only the settings write fails here, after the matrix write has succeeded.
    failWrites("settings.json");
    EXPECT_EQ(answerOf(call("POST", "/api/matrix/replace", R"({"connections":[]})")),
              (Answer{500, R"({"error":"settings save failed: the disk is full"})"}));
}

TEST_F(MatrixEndpoints, WithoutAStore) {
    AppState s = state();
    // With neither store, every change answers 503.
    s.matrix = nullptr;
    s.settings = nullptr;
    serve(s);
    const Answer unavailable{503, R"({"error":"matrix storage unavailable"})"};
    for (const char* path : {"/api/matrix/connect", "/api/matrix/disconnect", "/api/matrix/replace",
                             "/api/matrix/favorite", "/api/matrix/clear"}) {
        EXPECT_EQ(answerOf(call("POST", path, kConn)), unavailable) << path;
    }
    // The listing still answers, with empty lists and no preset.
    EXPECT_EQ(answerOf(call("GET", "/api/matrix")), (Answer{200, R"({"connections":[],"favorites":[],"preset":""})"}));
}

}  // namespace
