/*
 * Integration tests for the update endpoints, check and run, served by AppRequestHandlerFactory on
 * the real web port. An UpdateChecker reads its manifest from an HTTPS TestWebServer trusted
 * through the test certificate. It downloads into a temp folder and hands the image to a
 * shell-script opener that records its arguments. SetUp serves an image and a manifest that offers
 * it, fills UpdateSettings and calls start(). Tests that change settings call start() again, so
 * the checker and server are rebuilt from the new values. A second plain-HTTP server shows that
 * curl never reaches http URLs.
 */
#include "support/RequirePart.h"
#include "support/HttpCall.h"
#include "support/LogCapture.h"
#include "support/PrivateNetwork.h"
#include "support/TempDir.h"
#include "support/TestCertificate.h"
#include "support/TestWebServer.h"
#include "web/AppRequestHandlerFactory.h"
#include "web/AppState.h"
#include "web/UpdateChecker.h"
#include "web/WebServerParams.h"

#include <Poco/DigestEngine.h>
#include <Poco/DirectoryIterator.h>
#include <Poco/File.h>
#include <Poco/Path.h>
#include <Poco/Net/HTTPServer.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/SHA2Engine.h>
#include <Poco/ThreadPool.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <sys/stat.h>

// The update endpoints on the real web port, against an update server on loopback
// that speaks HTTPS with a certificate made for the test; curl trusts only it.

namespace {

// start() binds this port with address reuse on, so a test can stop the server and bind the port
// again straight away.
constexpr uint16_t kPort = 9151;
const std::string kManifestPath = "/updates/midi/macos_version.txt";
const std::string kImagePath = "/images/quorvanta-midi.dmg";

// Poco's digestToHex gives lowercase hex, so upper() is how the tests build the uppercase form of
// a digest.
std::string sha256Of(const std::string& bytes) {
    Poco::SHA2Engine sha;
    sha.update(bytes);
    return Poco::DigestEngine::digestToHex(sha.digest());
}

std::string upper(std::string text) {
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

// A linear congruential sequence whose top byte becomes each output byte gives the same 300 KiB
// (307200 bytes) on every call. Its digest is therefore stable, and the image stays well under the
// 1 MiB downloadLimit.
std::string imageBytes() {
    std::string bytes;
    uint32_t x = 12345;
    for (int i = 0; i < 300 * 1024; ++i) {
        x = x * 1103515245u + 12345u;
        bytes += static_cast<char>(x >> 24);
    }
    return bytes;
}

// The last two HttpCall fields stay empty in every call these tests make.
HttpCall get(const std::string& path) { return {"GET", path, "", {}, ""}; }
HttpCall post(const std::string& path, const std::string& body) { return {"POST", path, body, {}, ""}; }

// Values are pasted in without JSON escaping, so url and sha must not hold quotes or backslashes.
// An empty sha leaves the key out, which is how a run with no digest in the request is sent.
std::string runBody(const std::string& url, const std::string& sha = "") {
    return "{\"url\":\"" + url + "\"" + (sha.empty() ? "" : ",\"sha256\":\"" + sha + "\"") + "}";
}

// Keys appear in the order the server writes them, error before ok; bodies are compared as exact
// strings.
std::string failure(const std::string& error) { return "{\"error\":\"" + error + "\",\"ok\":false}"; }

class UpdateRun : public testing::Test {
protected:
    void SetUp() override {
        QV_REQUIRE_PART(qvtest::missingPrivateNetwork());
        // The true argument makes the HTTPS server; plainServer is the plain-HTTP one used to show
        // that http is refused.
        updateServer = std::make_unique<TestWebServer>(true);
        plainServer = std::make_unique<TestWebServer>(false);
        image = imageBytes();
        updateServer->serve(kImagePath, image);
        imageUrl = updateServer->url(kImagePath);
        // Offers one version above currentVersion 35.0924, with the image's lowercase digest, so a
        // plain run(imageUrl) succeeds by default.
        offer("35.0925", imageUrl, sha256Of(image));

        // The opener appends each argument on its own line to opened and exits with OPENER_EXIT,
        // or 0 if that is unset. openedText() == path + "\n" therefore means exactly one argument
        // was passed.
        writeFile(opener, "#!/bin/sh\nprintf '%s\\n' \"$@\" >> " + opened + "\nexit ${OPENER_EXIT:-0}\n");
        ::chmod(opener.c_str(), 0755);
        Poco::File(downloads).createDirectories();
        settings.currentVersion = "35.0924";
        settings.manifestUrl = updateServer->url(kManifestPath);
        settings.caFile = testCertificate().certFile;
        settings.opener = {opener};
        settings.downloadRoot = downloads;
        // 1 << 20 = 1048576 bytes, the "1 MiB limit" in the download errors.
        settings.downloadLimit = 1 << 20;
        start();
    }

    void TearDown() override {
        if (server) server->stopAll(true);
    }

    // The old server must stop before the port is bound again. It is also reset before pool is
    // replaced, because an HTTPServer works with a reference to its pool.
    void start() {
        if (server) server->stopAll(true);
        server.reset();
        checker = std::make_shared<UpdateChecker>(settings);
        pool = std::make_unique<Poco::ThreadPool>(webserver::kMinThreads, webserver::kMaxThreads);
        Poco::Net::ServerSocket socket;
        // A default IPAddress is the wildcard address; the two flags are reuse-address on and
        // IPv6-only off.
        socket.bind(Poco::Net::SocketAddress(Poco::Net::IPAddress(), kPort), true, false);
        socket.listen(webserver::kListenBacklog);
        server = std::make_unique<Poco::Net::HTTPServer>(
            new AppRequestHandlerFactory(AppState{}, WebServices{checker, nullptr}), *pool, socket, webserver::params());
        server->start();
    }

    void offer(const std::string& version, const std::string& url, const std::string& sha) {
        // The manifest has three lines: version, image URL and SHA-256.
        updateServer->serve(kManifestPath, version + "\n" + url + "\n" + sha + "\n");
    }

    HttpReply call(const HttpCall& c) { return httpCall("127.0.0.1", kPort, c); }
    HttpReply run(const std::string& url, const std::string& sha = "") { return call(post("/api/update/run", runBody(url, sha))); }

    // Every entry directly in downloads; after a successful run exactly one is expected.
    std::vector<std::string> downloadDirs() const {
        std::vector<std::string> out;
        for (Poco::DirectoryIterator it(downloads), end; it != end; ++it) out.push_back(it.name());
        return out;
    }
    // Empty when the opener has never run.
    std::string openedText() const { return Poco::File(opened).exists() ? readFile(opened) : ""; }

    TempDir dir;
    // These initializers call dir.file(), so dir must stay declared above them: members are built
    // in declaration order.
    const std::string opener = dir.file("opener.sh");
    const std::string opened = dir.file("opened.txt");
    const std::string downloads = dir.file("downloads");
    std::unique_ptr<TestWebServer> updateServer, plainServer;
    std::string image, imageUrl;
    UpdateSettings settings;
    std::shared_ptr<UpdateChecker> checker;
    std::unique_ptr<Poco::ThreadPool> pool;
    std::unique_ptr<Poco::Net::HTTPServer> server;
};

}  // namespace

// Each manifest is queried by both GET and POST, and the same JSON is expected. An uppercase
// digest is accepted and echoed unchanged. An equal version is not available. 35.10 is older than
// 35.0924, so versions compare by number per dotted part: 10 < 924. A bad digest still reports the
// version, while a missing third line empties every field.
TEST_F(UpdateRun, CheckReportsTheManifest) {
    const std::string sha = sha256Of(image);
    const struct {
        std::string manifest;
        std::string answer;
    } cases[] = {
        {"35.0925\n" + imageUrl + "\n" + upper(sha) + "\n",
         "{\"available\":true,\"current\":\"35.0924\",\"error\":\"\",\"latest\":\"35.0925\",\"sha256\":\"" + upper(sha) +
             "\",\"url\":\"" + imageUrl + "\"}"},
        {"35.0924\n" + imageUrl + "\n\n",
         "{\"available\":false,\"current\":\"35.0924\",\"error\":\"\",\"latest\":\"35.0924\",\"sha256\":\"\",\"url\":\"" +
             imageUrl + "\"}"},
        {"35.10\n" + imageUrl + "\n" + sha + "\n",
         "{\"available\":false,\"current\":\"35.0924\",\"error\":\"\",\"latest\":\"35.10\",\"sha256\":\"" + sha +
             "\",\"url\":\"" + imageUrl + "\"}"},
        // A newer version without a digest to check it by offers nothing to install.
        {"36.0101\n" + imageUrl + "\nnot-a-digest\n",
         "{\"available\":false,\"current\":\"35.0924\",\"error\":\"manifest: sha256 is not 64 hexadecimal digits\","
         "\"latest\":\"36.0101\",\"sha256\":\"not-a-digest\",\"url\":\"" + imageUrl + "\"}"},
        {"35.0925\n" + imageUrl + "\n",
         "{\"available\":false,\"current\":\"35.0924\",\"error\":\"manifest: missing sha256\",\"latest\":\"\","
         "\"sha256\":\"\",\"url\":\"\"}"},
    };
    for (const auto& c : cases) {
        updateServer->serve(kManifestPath, c.manifest);
        for (const std::string method : {"GET", "POST"}) {
            const HttpReply r = call({method, "/api/update/check", "", {}, ""});
            EXPECT_EQ(r.status, 200) << c.manifest;
            EXPECT_EQ(r.contentType, "application/json");
            EXPECT_EQ(r.body, c.answer) << c.manifest;
        }
    }
}

// These are curl's documented exit codes: 7 for no connection, 22 for an HTTP error status, 1 for
// an unsupported protocol (http, whether direct or by redirect) and 63 for a size limit exceeded.
// /huge.txt sends 2000 lines of 1001 bytes, about 2 MB, chunked with no announced length.
TEST_F(UpdateRun, CheckReportsCurlFailures) {
    const struct {
        std::string label;
        std::string manifestUrl;
        std::string error;
    } cases[] = {
        {"no server", "https://127.0.0.1:1" + kManifestPath, "curl exit 7"},
        {"not found", updateServer->url("/missing.txt"), "curl exit 22"},
        {"plain http", plainServer->url(kManifestPath), "curl exit 1"},
        {"redirect to http", updateServer->url("/moved.txt"), "curl exit 1"},
        {"over 1 MiB", updateServer->url("/huge.txt"), "curl exit 63"},
    };
    plainServer->serve(kManifestPath, "36.0101\n" + imageUrl + "\n" + sha256Of(image) + "\n");
    updateServer->route("/moved.txt", [&](Poco::Net::HTTPServerRequest&, Poco::Net::HTTPServerResponse& response) {
        response.redirect(plainServer->url(kManifestPath));
    });
    updateServer->route("/huge.txt", [](Poco::Net::HTTPServerRequest&, Poco::Net::HTTPServerResponse& response) {
        response.setChunkedTransferEncoding(true);
        std::ostream& out = response.send();
        const std::string line(1000, 'v');
        for (int i = 0; i < 2000 && out; ++i) out << line << "\n";
    });
    for (const auto& c : cases) {
        settings.manifestUrl = c.manifestUrl;
        // A fresh checker built from the changed settings is called directly, so the web server is
        // not restarted for each case.
        const UpdateInfo info = UpdateChecker(settings).check();
        EXPECT_EQ(info.error, c.error) << c.label;
        EXPECT_FALSE(info.available) << c.label;
        EXPECT_EQ(info.current, "35.0924");
        EXPECT_EQ(info.latest, "") << c.label;
    }
    // No case reaches the plain server, so http is refused before a request is made and not only
    // after the reply.
    EXPECT_EQ(plainServer->hits(kManifestPath), 0) << "curl never asked the plain server";
}

// A successful run answers {"ok":true} and logs the spawn. The image is written to a fresh
// directory under downloads, named with the quorvanta_midi_update. prefix, with mode 0700; the
// file itself gets 0600. The opener receives the file's path.
TEST_F(UpdateRun, InstallsTheOfferFromAPrivateDirectory) {
    LogCapture log("Application");
    const HttpReply r = run(imageUrl);  // no digest in the request: the manifest's is still checked
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.body, "{\"ok\":true}");
    EXPECT_EQ(r.contentType, "application/json");
    EXPECT_TRUE(log.contains(Poco::Message::PRIO_INFORMATION, "update installer spawned")) << log.dump();

    const std::string path = checker->lastImagePath();
    EXPECT_EQ(openedText(), path + "\n") << "the opener got the image's path as its one argument";
    EXPECT_EQ(readFile(path), image);
    // rfind(prefix, 0) == 0 is the starts-with test.
    EXPECT_EQ(path.rfind(downloads + "/quorvanta_midi_update.", 0), 0u) << path;
    struct stat st {};
    ASSERT_EQ(::stat(Poco::Path(path).parent().toString().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // The next run replaces the last one's directory.
    EXPECT_EQ(run(imageUrl, sha256Of(image)).status, 200);
    // The second run gets a new path, the old file is gone and only one directory remains.
    EXPECT_NE(checker->lastImagePath(), path);
    EXPECT_FALSE(Poco::File(path).exists());
    EXPECT_EQ(downloadDirs().size(), 1u);
}

// Every refusal answers JSON with ok false, and none of them downloads anything. A request digest
// must equal the manifest's exactly, so the uppercase form of the right digest is refused. A
// manifest the checker cannot read or trust gives 502 rather than 400.
TEST_F(UpdateRun, RefusesWhatTheManifestDoesNotOffer) {
    const std::string sha = sha256Of(image);
    const struct {
        std::string label;
        HttpCall call;
        int status;
        std::string body;
    } cases[] = {
        {"GET", get("/api/update/run"), 405, failure("POST required")},
        {"no url", post("/api/update/run", "{\"sha256\":\"" + sha + "\"}"), 400, failure("missing url")},
        {"null url", post("/api/update/run", "{\"url\":null}"), 400, failure("missing url")},
        {"no body", post("/api/update/run", ""), 400, failure("Data error: missing or oversized Content-Length")},
        {"other url", post("/api/update/run", runBody(imageUrl + "?x")), 400,
         failure("that is not the update the manifest offers")},
        {"other digest", post("/api/update/run", runBody(imageUrl, std::string(64, 'a'))), 400,
         failure("that is not the update the manifest offers")},
        {"digest in another case", post("/api/update/run", runBody(imageUrl, upper(sha))), 400,
         failure("that is not the update the manifest offers")},
    };
    for (const auto& c : cases) {
        const HttpReply r = call(c.call);
        EXPECT_EQ(r.status, c.status) << c.label;
        EXPECT_EQ(r.body, c.body) << c.label;
        EXPECT_EQ(r.contentType, "application/json") << c.label;
    }
    const HttpReply bad = call(post("/api/update/run", "{not json"));
    EXPECT_EQ(bad.status, 400);
    EXPECT_NE(bad.body.find("\"ok\":false"), std::string::npos);

    // The offer matches the current version, so nothing newer is installable.
    offer("35.0924", imageUrl, sha);
    EXPECT_EQ(run(imageUrl).body, failure("there is no newer version to install"));
    // An empty digest line makes the manifest unusable for confirming the run.
    offer("36.0101", imageUrl, "");
    const HttpReply noDigest = run(imageUrl);
    EXPECT_EQ(noDigest.status, 502);
    EXPECT_EQ(noDigest.body,
              failure("cannot confirm the update against the manifest: manifest: sha256 is not 64 hexadecimal digits"));
    settings.manifestUrl = "https://127.0.0.1:1" + kManifestPath;
    // The settings changed, so the checker must be rebuilt for the unreachable manifest to take
    // effect.
    start();
    EXPECT_EQ(run(imageUrl).body, failure("cannot confirm the update against the manifest: curl exit 7"));

    EXPECT_EQ(updateServer->hits(kImagePath), 0) << "nothing was downloaded";
    EXPECT_EQ(openedText(), "");
    EXPECT_TRUE(downloadDirs().empty());
}

// Each case offers its own URL first, so the run passes the manifest match and fails only in the
// download. Each failure gives 500, logs a warning, leaves no directory and clears
// lastImagePath().
TEST_F(UpdateRun, FailedDownloadsLeaveNothingAndOpenNothing) {
    plainServer->serve(kImagePath, image);
    updateServer->route("/to-http.dmg", [&](Poco::Net::HTTPServerRequest&, Poco::Net::HTTPServerResponse& response) {
        response.redirect(plainServer->url(kImagePath));
    });
    // No length announced: only our own count can stop it.
    updateServer->route("/chunked.dmg", [](Poco::Net::HTTPServerRequest&, Poco::Net::HTTPServerResponse& response) {
        response.setChunkedTransferEncoding(true);
        std::ostream& out = response.send();
        const std::string block(64 * 1024, 'z');
        // 48 blocks of 64 KiB are 3 MiB with no Content-Length; the checker must stop counting at
        // 1 MiB.
        for (int i = 0; i < 48 && out; ++i) out << block;
    });
    // 2 << 20 is 2 MiB, served with its length announced, so it is refused on the announced size
    // or the count.
    const std::string big(2 << 20, 'b');
    updateServer->serve("/announced.dmg", big);
    const struct {
        std::string label;
        std::string url;
        std::string error;
    } cases[] = {
        {"not found", updateServer->url("/missing.dmg"), "download failed: curl exit 22"},
        {"redirect to http", updateServer->url("/to-http.dmg"), "download failed: curl exit 1"},
        {"plain http", plainServer->url(kImagePath), "download failed: curl exit 1"},
        {"chunked over the limit", updateServer->url("/chunked.dmg"), "download failed: download exceeds 1 MiB limit"},
        {"announced over the limit", updateServer->url("/announced.dmg"),
         "download failed: download exceeds 1 MiB limit"},
    };
    for (const auto& c : cases) {
        LogCapture log("Application");
        offer("35.0925", c.url, sha256Of(image));
        const HttpReply r = run(c.url);
        EXPECT_EQ(r.status, 500) << c.label;
        EXPECT_EQ(r.body, failure(c.error)) << c.label;
        EXPECT_TRUE(log.contains(Poco::Message::PRIO_WARNING, "update run failed: " + c.error)) << log.dump();
        EXPECT_TRUE(downloadDirs().empty()) << c.label;
        EXPECT_EQ(checker->lastImagePath(), "") << c.label;
    }
    EXPECT_EQ(plainServer->hits(kImagePath), 0) << "curl never followed to http";
    EXPECT_EQ(openedText(), "");
}

// The manifest and request agree on an uppercase digest of other data, so the run passes the match
// and fails after download. The error reports both digests in lowercase, and the file is kept for
// inspection.
TEST_F(UpdateRun, DigestMismatchOpensNothing) {
    const std::string other = sha256Of("another image");
    offer("35.0925", imageUrl, upper(other));
    const HttpReply r = run(imageUrl, upper(other));
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body, failure("SHA-256 mismatch: expected " + other + " got " + sha256Of(image)));
    EXPECT_EQ(openedText(), "");
    EXPECT_EQ(readFile(checker->lastImagePath()), image) << "the image stays where it was checked";
}

// OPENER_EXIT is set in this process so the spawned opener inherits it; it is unset before the
// assertions so later runs exit 0. The opener did run, as opened shows.
TEST_F(UpdateRun, OpenerFailuresAreReported) {
    ::setenv("OPENER_EXIT", "3", 1);
    const HttpReply failed = run(imageUrl);
    ::unsetenv("OPENER_EXIT");
    EXPECT_EQ(failed.status, 500);
    EXPECT_EQ(failed.body, failure("open failed: " + opener + " exit 3"));
    EXPECT_EQ(openedText(), checker->lastImagePath() + "\n");

    // A path with no file behind it fails at spawn, and the error carries the system's message.
    settings.opener = {dir.file("no-such-opener")};
    start();
    const HttpReply missing = run(imageUrl);
    EXPECT_EQ(missing.status, 500);
    EXPECT_EQ(missing.body, failure("open failed: cannot start " + dir.file("no-such-opener") + ": No such file or directory"));
}

// /slow.dmg sends 1000 bytes, then blocks for up to 20 s until release. While the first run is
// held there, a second run gets 409 and a check still answers. After release the first completes,
// the image was fetched once, and a new run is allowed.
TEST_F(UpdateRun, OneRunAtATime) {
    std::mutex m;
    std::condition_variable cv;
    bool downloading = false, release = false;
    updateServer->route("/slow.dmg", [&](Poco::Net::HTTPServerRequest&, Poco::Net::HTTPServerResponse& response) {
        response.setContentLength64(static_cast<Poco::Int64>(image.size()));
        std::ostream& out = response.send();
        // The flush puts the first bytes on the wire, so the download is under way before
        // downloading is signalled.
        out.write(image.data(), 1000).flush();
        std::unique_lock<std::mutex> lock(m);
        downloading = true;
        cv.notify_all();
        cv.wait_for(lock, std::chrono::seconds(20), [&] { return release; });
        out.write(image.data() + 1000, static_cast<std::streamsize>(image.size() - 1000));
    });
    const std::string slowUrl = updateServer->url("/slow.dmg");
    offer("35.0925", slowUrl, sha256Of(image));

    // The first run goes on its own thread because its reply waits on release, which this thread
    // sets.
    auto first = std::async(std::launch::async, [&] { return run(slowUrl); });
    {
        std::unique_lock<std::mutex> lock(m);
        ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(20), [&] { return downloading; }));
    }
    const HttpReply second = run(slowUrl);
    EXPECT_EQ(second.status, 409);
    EXPECT_EQ(second.body, failure("an update is already running"));
    EXPECT_EQ(call(get("/api/update/check")).status, 200) << "a check still goes through";
    {
        std::lock_guard<std::mutex> lock(m);
        release = true;
    }
    cv.notify_all();
    const HttpReply done = first.get();
    EXPECT_EQ(done.status, 200) << done.body;
    EXPECT_EQ(updateServer->hits("/slow.dmg"), 1);
    EXPECT_EQ(run(slowUrl).status, 200) << "the next run may go once the first is done";
}
