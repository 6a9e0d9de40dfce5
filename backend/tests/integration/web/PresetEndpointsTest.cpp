/*
 * Integration tests of the mapper preset endpoints under /api/mapper-presets: listing, reading and
 * deleting by the name in the URL, saving the live matrix under a name, and loading a preset into
 * the matrix. SetUp stores "Show 1" with two connections and three favourites. withLoader wires
 * the state's loadPreset to loadMapperPreset over the fixture's stores, which the tests of loading
 * and of bus lines need. The tests check how names are decoded and judged, the active preset name
 * kept in the settings, the presets line on the bus, and the 500s from failed writes.
 */
#include "WebApiFixture.h"

#include "app/UseCases.h"
#include "support/LogCapture.h"

#include <Poco/File.h>

namespace {

const std::string kOk = R"({"ok":true})";
const Answer kNotFound{404, R"({"error":"preset not found"})"};
const Answer kInvalidName{400, R"({"error":"invalid preset name"})"};
// The connections of "Show 1", and the matrix a load of it must leave.
const std::vector<MatrixConnection> kShow{{"desk", 1, "usb", "A", 0}, {"desk", 2, "usb", "A", 1}};

class PresetEndpoints : public WebApi {
protected:
    void SetUp() override {
        WebApi::SetUp();
        // The save is skipped when the base setup has already failed.
        if (HasFatalFailure()) return;
        // Fader 9 is a favourite without a connection, so favourites are kept apart from
        // connections.
        ASSERT_TRUE(presets->save("Show 1", kShow, {{"desk", 1}, {"desk", 2}, {"desk", 9}}));
    }
    AppState withLoader() {
        AppState s = state();
        // The lambda captures this, so the state it belongs to is only usable while the fixture
        // lives. Passing the settings lets a load record the active name.
        s.loadPreset = [this](const std::string& name) {
            return loadMapperPreset(*presets, *matrix, settings.get(), nullptr, name);
        };
        return s;
    }
    // The file a preset of this name is kept in, under Presets in the test directory.
    std::string presetFile(const std::string& name) { return dir.file("Presets/" + name + ".json"); }
};

TEST_F(PresetEndpoints, ListAndRead) {
    ASSERT_TRUE(presets->save("a", {}, {}));
    serve();
    // The list answers with and without a trailing slash.
    for (const char* path : {"/api/mapper-presets", "/api/mapper-presets/"}) {
        const HttpReply r = call("GET", path);
        EXPECT_EQ(r.status, 200) << path;
        EXPECT_EQ(r.header("Access-Control-Allow-Origin"), "");
        EXPECT_NE(r.body.find(R"({"createdAt":")"), std::string::npos) << r.body;
        EXPECT_LT(r.body.find(R"("name":"Show 1")"), std::string::npos);
        // Bytewise, 'S' sorts before 'a', so "Show 1" comes first.
        EXPECT_LT(r.body.find(R"("name":"Show 1")"), r.body.find(R"("name":"a")")) << "sorted by name, bytewise";
    }
    // %20 decodes to a space. Connection keys come out in alphabetical order, and all three
    // favourites are returned.
    EXPECT_EQ(answerOf(call("GET", "/api/mapper-presets/Show%201")),
              (Answer{200, R"({"connections":[{"coreId":"desk","faderId":1,"mc":0,"surfaceKind":"usb","surfaceName":"A"},)"
                           R"({"coreId":"desk","faderId":2,"mc":1,"surfaceKind":"usb","surfaceName":"A"}],)"
                           R"("favorites":[{"coreId":"desk","faderId":1},{"coreId":"desk","faderId":2},)"
                           R"({"coreId":"desk","faderId":9}],"name":"Show 1"})"}));
}

// Names come through the URL: decoded once, then judged by the store alone, so no escape
// or traversal reaches a file outside the presets directory.
TEST_F(PresetEndpoints, NamesThroughTheUrl) {
    // A valid preset text outside the presets directory: any traversal that reached it would
    // answer 200.
    writeFile(dir.file("secret.json"), MatrixStore::toText(kShow, {}));
    serve();
    LogCapture log("ApiMapperPresets");
    struct Case {
        std::string path;
        Answer read;
    } cases[] = {
        {"/api/mapper-presets/Show+1", kNotFound},  // '+' is no space in a path
        {"/api/mapper-presets/%53how%201", {200, ""}},
        {"/api/mapper-presets/Show%2", kInvalidName},
        {"/api/mapper-presets/Show%zz", kInvalidName},
        {"/api/mapper-presets/../secret", kNotFound},
        {"/api/mapper-presets/..%2Fsecret", kNotFound},
        {"/api/mapper-presets/%2E%2E%2Fsecret", kNotFound},
        {"/api/mapper-presets/%2Fetc%2Fpasswd", kNotFound},
        {"/api/mapper-presets/Show%201%00", kNotFound},
        {"/api/mapper-presets/..", kNotFound},
        {"/api/mapper-presets/.%20.", kNotFound},
        {"/api/mapper-presets/. .", {400, ""}},  // a space ends the request's target: no request at all
        {"/api/mapper-presets/" + std::string(129, 'x'), kNotFound},
        {"/api/mapper-presets/%" + std::string(300, 'x'), kInvalidName},
    };
    for (const auto& c : cases) {
        const HttpReply r = call("GET", c.path);
        // For a readable name only the status is checked, and it is not deleted.
        if (c.read.status == 200) {
            EXPECT_EQ(r.status, 200) << c.path << " " << r.body;
            continue;
        }
        EXPECT_EQ(answerOf(r), c.read) << c.path;
        // A delete of the same name never removes anything but that preset.
        EXPECT_EQ(answerOf(call("DELETE", c.path)), c.read) << c.path;
    }
    // A decode failure is logged as a warning.
    EXPECT_TRUE(log.contains(Poco::Message::PRIO_WARNING, "preset name decode failed: ")) << log.dump();
    // Both files survive every delete above.
    EXPECT_TRUE(Poco::File(dir.file("secret.json")).exists());
    EXPECT_TRUE(Poco::File(presetFile("Show 1")).exists());

    // A name of exactly 128 bytes is a name.
    const std::string longest(128, 'n');
    ASSERT_TRUE(presets->save(longest, {}, {}));
    EXPECT_EQ(call("GET", "/api/mapper-presets/" + longest).status, 200);
}

TEST_F(PresetEndpoints, SaveRecordsTheNameAndDeleteForgetsIt) {
    ASSERT_TRUE(matrix->replaceAll({{"desk", 5, "usb", "B", 3}}, nullptr));
    serve();
    EXPECT_EQ(answerOf(call("POST", "/api/mapper-presets", R"({"name":"Late show"})")), (Answer{200, kOk}));
    // A save also records its name as the active preset.
    EXPECT_EQ(settings->mapperPreset(), "Late show");
    ASSERT_TRUE(presets->get("Late show"));
    // The preset holds the live matrix as it was at the time of the save.
    EXPECT_EQ(presets->get("Late show")->connections, matrix->list());
    // Saving under a name replaces that preset.
    ASSERT_TRUE(matrix->clearAll());
    EXPECT_EQ(answerOf(call("POST", "/api/mapper-presets", R"({"name":"Late show"})")), (Answer{200, kOk}));
    EXPECT_TRUE(presets->get("Late show")->connections.empty());

    EXPECT_EQ(answerOf(call("DELETE", "/api/mapper-presets/Show%201")), (Answer{200, kOk}));
    // Only deleting the active preset clears the recorded name.
    EXPECT_EQ(settings->mapperPreset(), "Late show") << "another preset's delete leaves the name";
    EXPECT_EQ(answerOf(call("DELETE", "/api/mapper-presets/Late%20show")), (Answer{200, kOk}));
    EXPECT_EQ(settings->mapperPreset(), "");
    EXPECT_EQ(answerOf(call("DELETE", "/api/mapper-presets/Late%20show")), kNotFound);
}

// Every open page follows the presets and the active one's name: a save, a load and a
// delete are each a line; a request refused or naming no preset is none.
TEST_F(PresetEndpoints, EverySaveLoadAndDeleteIsALine) {
    serve(withLoader());
    // The subscription starts before any request, so no line is missed.
    const auto lines = bus.subscribe();
    const std::string presetsLine = R"({"type":"presets"})";
    struct Case {
        const char* method;
        const char* path;
        const char* body;
        int status;
        bool line;
    } cases[] = {
        {"POST", "/api/mapper-presets", R"({"name":"Nacht"})", 200, true},
        {"POST", "/api/mapper-presets", R"({"name":"a/b"})", 400, false},
        {"POST", "/api/mapper-presets/load", R"({"name":"Show 1"})", 200, true},
        {"POST", "/api/mapper-presets/load", R"({"name":"Missing"})", 404, false},
        {"DELETE", "/api/mapper-presets/Nacht", "", 200, true},
        {"DELETE", "/api/mapper-presets/Nacht", "", 404, false},
        {"GET", "/api/mapper-presets", "", 200, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(call(c.method, c.path, c.body).status, c.status) << c.method << " " << c.path << " " << c.body;
        // A load's new matrix is a line of its own.
        std::vector<std::string> seen;
        // A line that is expected gets 200 ms, while checking for no line waits only 50 ms; an
        // empty piece also ends the read.
        while (auto line = lines->pop(c.line ? 200 : 50)) {
            if (line->empty()) break;
            if (*line != R"({"type":"matrix"})") seen.push_back(*line);
        }
        EXPECT_EQ(seen, c.line ? std::vector<std::string>{presetsLine} : std::vector<std::string>{})
            << c.method << " " << c.path << " " << c.body;
    }
}

TEST_F(PresetEndpoints, SaveAnswers) {
    serve();
    struct Case {
        std::string body;
        Answer expected;
    } cases[] = {
        {"{}", {400, R"({"error":"name required"})"}},
        {R"({"name":""})", {400, R"({"error":"name required"})"}},
        {R"({"name":null})", {400, R"({"error":"name required"})"}},
        {R"({"name":".."})", kInvalidName},
        {R"({"name":"a/b"})", kInvalidName},
        {R"({"name":")" + std::string(129, 'x') + R"("})", {400, R"({"error":"name may be at most 128 characters"})"}},
        {"", {400, R"({"error":"Data error: missing or oversized Content-Length"})"}},
        {R"({"name":true})", {400, R"({"error":"name must be a text"})"}},
        {R"({"name":["Show"]})", {400, R"({"error":"name must be a text"})"}},
        {R"({"name":"Show\n2"})", {400, R"({"error":"name may not hold control characters"})"}},
    };
    for (const auto& c : cases) EXPECT_EQ(answerOf(call("POST", "/api/mapper-presets", c.body)), c.expected) << c.body;
    // No refused save left a preset behind: only "Show 1" is stored.
    EXPECT_EQ(presets->list().size(), 1u);
}

TEST_F(PresetEndpoints, MethodsOtherThanTheirsAre405) {
    serve();
    const Answer refused{405, R"({"error":"method not allowed"})"};
    struct Case {
        const char* method;
        const char* path;
    } cases[] = {
        {"POST", "/api/mapper-presets/Show%201"}, {"DELETE", "/api/mapper-presets"}, {"DELETE", "/api/mapper-presets/"},
        {"PUT", "/api/mapper-presets"},           {"PUT", "/api/mapper-presets/Show%201"},
        {"PATCH", "/api/mapper-presets/load"},    {"PUT", "/api/mapper-presets/load"},
    };
    // A method refused on a path also changes nothing, so "Show 1" survives the DELETE and PUT
    // cases.
    for (const auto& c : cases)
        EXPECT_EQ(answerOf(call(c.method, c.path, R"({"name":"Show 1"})")), refused) << c.method << " " << c.path;
    EXPECT_TRUE(presets->get("Show 1"));
    // Another method on the load path is a preset of that name.
    EXPECT_EQ(answerOf(call("GET", "/api/mapper-presets/load")), kNotFound);
}

TEST_F(PresetEndpoints, LoadMakesThePresetTheLiveMatrix) {
    ASSERT_TRUE(matrix->replaceAll({{"desk", 7, "usb", "B", 0}}, nullptr));
    serve(withLoader());
    // A load that finds no preset leaves the matrix as it was; a name reaching outside the presets
    // directory is simply not found.
    EXPECT_EQ(answerOf(call("POST", "/api/mapper-presets/load", R"({"name":"Missing"})")), kNotFound);
    EXPECT_EQ(matrix->list(), (std::vector<MatrixConnection>{{"desk", 7, "usb", "B", 0}}));
    EXPECT_EQ(answerOf(call("POST", "/api/mapper-presets/load", R"({"name":"../matrix"})")), kNotFound);
    EXPECT_EQ(answerOf(call("POST", "/api/mapper-presets/load", "{}")), (Answer{400, R"({"error":"name required"})"}));
    EXPECT_EQ(answerOf(call("POST", "/api/mapper-presets/load", R"({"name":"Show 1"})")), (Answer{200, kOk}));
    EXPECT_EQ(matrix->list(), kShow);
    // After a load the matrix listing names the loaded preset.
    EXPECT_NE(call("GET", "/api/matrix").body.find(R"("preset":"Show 1")"), std::string::npos);
}

TEST_F(PresetEndpoints, FailedWritesAre500) {
    ASSERT_TRUE(settings->setMapperPreset("Before"));
    serve(withLoader());
    // The preset's own file cannot be deleted: a directory stands in its place.
    Poco::File(presetFile("Stuck")).createDirectories();
    writeFile(presetFile("Stuck") + "/inside", "x");
    EXPECT_EQ(answerOf(call("DELETE", "/api/mapper-presets/Stuck")), (Answer{500, R"({"error":"delete failed"})"}));

    // The load's settings write fails after its matrix write has succeeded.
    failWrites("settings.json");
    EXPECT_EQ(answerOf(call("POST", "/api/mapper-presets/load", R"({"name":"Show 1"})")),
              (Answer{500, R"({"error":"settings save failed: the disk is full"})"}));
    // The name cannot be recorded: the matrix is the preset's, the answer says the write failed.
    EXPECT_EQ(matrix->list(), kShow);
    ASSERT_TRUE(settings->setMapperPreset("Show 1"));
    // The delete removes the preset, yet the name still cannot be cleared, so the answer is 500.
    failWrites("settings.json");
    EXPECT_EQ(answerOf(call("DELETE", "/api/mapper-presets/Show%201")),
              (Answer{500, R"({"error":"settings save failed: the disk is full"})"}));
    EXPECT_FALSE(presets->get("Show 1"));
    // A save answered as failed leaves no preset behind, nor a changed one.
    failWrites("settings.json");
    EXPECT_EQ(answerOf(call("POST", "/api/mapper-presets", R"({"name":"Evening"})")),
              (Answer{500, R"({"error":"settings save failed: the disk is full"})"}));
    EXPECT_FALSE(presets->get("Evening"));
    EXPECT_EQ(settings->mapperPreset(), "Show 1");

    // No file can be written into a presets directory that is a file.
    ASSERT_TRUE(Poco::File(dir.file("Presets")).exists());
    // The presets directory is replaced by a plain file, so the preset file cannot be created.
    Poco::File(dir.file("Presets")).remove(true);
    writeFile(dir.file("Presets"), "not a directory");
    EXPECT_EQ(answerOf(call("POST", "/api/mapper-presets", R"({"name":"New"})")),
              (Answer{500, R"({"error":"save failed: Not a directory"})"}));

    // The live matrix cannot be written.
    Poco::File(dir.file("Presets")).remove();
    Poco::File(dir.file("Presets")).createDirectories();
    ASSERT_TRUE(presets->save("Again", kShow, {}));
    // matrix.json becomes a directory, so writing the live matrix fails with the system's error
    // text.
    std::filesystem::remove(dir.file("matrix.json"));
    std::filesystem::create_directory(dir.file("matrix.json"));
    EXPECT_EQ(answerOf(call("POST", "/api/mapper-presets/load", R"({"name":"Again"})")),
              (Answer{500, R"({"error":"matrix save failed: Is a directory"})"}));
}

TEST_F(PresetEndpoints, WithoutAStore) {
    AppState s = withLoader();
    // Without the preset store, listing, deleting and loading all answer 503.
    s.presets = nullptr;
    serve(s);
    const Answer unavailable{503, R"({"error":"preset storage unavailable"})"};
    EXPECT_EQ(answerOf(call("GET", "/api/mapper-presets")), unavailable);
    EXPECT_EQ(answerOf(call("DELETE", "/api/mapper-presets/Show%201")), unavailable);
    EXPECT_EQ(answerOf(call("POST", "/api/mapper-presets/load", R"({"name":"Show 1"})")), unavailable);
}

TEST_F(PresetEndpoints, LoadNeedsTheMatrixStore) {
    AppState s = withLoader();
    // A load without the matrix store is refused with the same message as one without the preset
    // store.
    s.matrix = nullptr;
    serve(s);
    EXPECT_EQ(answerOf(call("POST", "/api/mapper-presets/load", R"({"name":"Show 1"})")),
              (Answer{503, R"({"error":"preset storage unavailable"})"}));
}

}  // namespace
