/*
 * Checks the table of web files built into the program against the web folder it was made from.
 * Each entry is unscrambled and inflated to get the text it serves, and servedFiles collects these
 * texts by served path. sourceOf maps a served path back to the folder's relative path by dropping
 * the leading slash and the eight hex digit tag of an asset. The tests then check the gzip
 * framing, exact lookup, a one-to-one match with the folder's files, the links between files, the
 * content types, the fixed list of names and the shared structure of the manuals.
 */
#include "support/TempDir.h"
#include "support/TextPattern.h"
#include "web/EmbeddedFiles.h"
#include "web/EmbeddedStorage.h"

#include <Poco/DigestEngine.h>
#include <Poco/InflatingStream.h>
#include <Poco/SHA2Engine.h>
#include <Poco/StreamCopier.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <sstream>

namespace fs = std::filesystem;

namespace {

// Reads the bytes as a gzip stream, with its gzip header and trailer rather than a bare deflate
// stream, and returns the whole inflated text.
std::string inflate(const std::vector<unsigned char>& gzip) {
    std::istringstream in(std::string(gzip.begin(), gzip.end()));
    Poco::InflatingInputStream inflater(in, Poco::InflatingStreamBuf::STREAM_GZIP);
    std::string out;
    Poco::StreamCopier::copyToString(inflater, out);
    return out;
}

// Hex SHA-256 of the text, used to check the tags in asset names.
std::string sha256Hex(const std::string& text) {
    Poco::SHA2Engine sha(Poco::SHA2Engine::SHA_256);
    sha.update(text);
    return Poco::DigestEngine::digestToHex(sha.digest());
}

// Every served path with its content, and the source file each one comes from.
struct Served {
    std::string content;
    std::string source;  // path below the web folder
};

// Maps each served path to its inflated content; only content is filled in.
std::map<std::string, Served> servedFiles() {
    std::map<std::string, Served> out;
    for (const auto& [path, file] : embeddedFiles()) out[path].content = inflate(deobfuscate(file));
    return out;
}

// The served name of an asset: its name with an eight hex digit tag before the extension.
std::string sourceOf(const std::string& served) {
    // Example: "/assets/index-0123abcd.js" gives the groups "assets/index" and ".js", so the
    // source is "assets/index.js"; a path without a tag, such as "/index.html", only loses its
    // slash.
    const auto m = matchGroups(served, "/(assets/.*)-[0-9a-f]{8}(\\.[^./]+)");
    if (!m.empty()) return m[1] + m[2];
    return served.substr(1);
}

}  // namespace

TEST(EmbeddedFiles, EveryEntryIsGzipWithoutTimeStamp) {
    ASSERT_FALSE(embeddedFiles().empty());
    for (const auto& [path, file] : embeddedFiles()) {
        const std::vector<unsigned char> gzip = deobfuscate(file);
        // Eighteen bytes is a ten-byte gzip header plus the eight-byte trailer, so the header
        // indexes below stay in range.
        ASSERT_GE(gzip.size(), 18u) << path;
        // 0x1f 0x8b is the gzip signature.
        EXPECT_EQ(gzip[0], 0x1f) << path;
        EXPECT_EQ(gzip[1], 0x8b) << path;
        EXPECT_EQ(gzip[2], 8) << path << ": deflate";
        // Bytes four to seven hold the gzip modification time; zero there means the bytes do not
        // depend on when they were compressed.
        EXPECT_EQ(gzip[4] | gzip[5] | gzip[6] | gzip[7], 0) << path << ": no time stamp";
        EXPECT_NO_THROW(inflate(gzip)) << path;
        EXPECT_TRUE(file.gzip) << path;

        // Unscrambling the unscrambled bytes gives the stored form back.
        std::vector<unsigned char> again = gzip;
        embeddedstorage::scramble(again.data(), again.size());
        EXPECT_EQ(again, std::vector<unsigned char>(file.data, file.data + file.size)) << path;
        // Fails if scramble left the bytes unchanged, a case the round trip above would not catch.
        EXPECT_NE(again, gzip) << path << ": stored scrambled";
    }
    // A default entry, with no data, unscrambles to no bytes.
    EXPECT_TRUE(deobfuscate(EmbeddedFile{}).empty());
}

TEST(EmbeddedFiles, LookupIsExact) {
    const EmbeddedFile* index = embeddedFile("/index.html");
    ASSERT_NE(index, nullptr);
    EXPECT_STREQ(index->mimeType, "text/html; charset=utf-8");
    EXPECT_FALSE(index->immutable);
    // Lookup does not normalise: the root, a missing slash, other letter case, a query, and a
    // trailing or doubled slash all miss.
    for (const char* p : {"/", "", "index.html", "/INDEX.HTML", "/index.html?x", "/index.html/", "//index.html"})
        EXPECT_EQ(embeddedFile(p), nullptr) << p;
}

TEST(EmbeddedFiles, TableIsTheWebFolder) {
    const std::map<std::string, Served> served = servedFiles();
    std::map<std::string, std::string> sources;
    // Collects every regular file under the web folder except dot files, keyed by its path
    // relative to the folder with forward slashes, which is the form sourceOf gives.
    for (const auto& entry : fs::recursive_directory_iterator(QV_WEB_DIR)) {
        if (!entry.is_regular_file() || entry.path().filename().string()[0] == '.') continue;
        sources[fs::relative(entry.path(), QV_WEB_DIR).generic_string()] = readFile(entry.path().string());
    }
    std::map<std::string, std::string> servedBySource;
    for (const auto& [path, s] : served) servedBySource[sourceOf(path)] = path;
    // Both sizes must equal the folder's file count, and together they make served paths and
    // source files one to one.
    ASSERT_EQ(servedBySource.size(), sources.size());
    ASSERT_EQ(served.size(), sources.size());

    for (const auto& [source, text] : sources) {
        ASSERT_TRUE(servedBySource.count(source)) << source << " is not served";
        const std::string& path = servedBySource[source];
        std::string content = served.at(path).content;
        // Put the original asset names back: then it is the source, byte for byte.
        for (const auto& [otherPath, other] : served) {
            const std::string from = otherPath.substr(1), to = sourceOf(otherPath);
            // The search starts over after each replacement until no match is left; for untagged
            // paths from equals to, and the guard keeps the loop from replacing a name with itself
            // forever.
            for (std::size_t at; from != to && (at = content.find(from)) != std::string::npos;)
                content.replace(at, from.size(), to);
        }
        EXPECT_EQ(content, text) << source;

        const EmbeddedFile& file = *embeddedFile(path);
        // Only files under assets/ are tagged and marked immutable; index.html and the rest are
        // not.
        const bool asset = source.rfind("assets/", 0) == 0;
        EXPECT_EQ(file.immutable, asset) << path;
        if (asset) {
            // The tag is the first eight hex digits of the SHA-256 of the served content, which
            // has tagged names inside it, not of the source file.
            EXPECT_EQ(path.substr(path.rfind('-') + 1, 8), sha256Hex(served.at(path).content).substr(0, 8)) << path;
        }
    }
}

TEST(EmbeddedFiles, ReferencesNameServedAssets) {
    std::size_t references = 0;
    for (const auto& [path, s] : servedFiles()) {
        // Each absolute /assets/ path in any served text must be an exact table key, tag included.
        for (const auto& ref : allMatches(s.content, "/assets/[A-Za-z0-9._/-]+")) {
            ++references;
            EXPECT_NE(embeddedFile(ref[0]), nullptr) << path << " refers to " << ref[0];
        }
    }
    // At least one reference must exist, so the loop above has really checked something.
    EXPECT_GT(references, 0u);
}

TEST(EmbeddedFiles, ContentTypes) {
    const std::map<std::string, std::string> types = {
        {".html", "text/html; charset=utf-8"}, {".css", "text/css; charset=utf-8"},
        {".js", "text/javascript; charset=utf-8"}, {".svg", "image/svg+xml"}, {".woff2", "font/woff2"},
    };
    for (const auto& [path, file] : embeddedFiles()) {
        const std::string ext = fs::path(path).extension().string();
        // Every served extension must be one of these five, and its type must match exactly,
        // charset included.
        ASSERT_TRUE(types.count(ext)) << path;
        EXPECT_EQ(file.mimeType, types.at(ext)) << path;
    }
}

// The sixteen files of the web application: start page, the page's script and the
// shared worker's, one style sheet, the two Inter fonts, three images and the manual in
// seven languages.
TEST(EmbeddedFiles, HoldsTheApplicationAndTheSevenManuals) {
    std::vector<std::string> names;
    // Strips the eight hex digit tag, so "/assets/index-0123abcd.js" compares as
    // "/assets/index.js".
    for (const auto& [path, file] : embeddedFiles()) names.push_back(replaceMatches(path, "-[0-9a-f]{8}\\.", "."));
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{
                         "/assets/index.css", "/assets/index.js", "/assets/inter-latin-wght-italic.woff2",
                         "/assets/inter-latin-wght-normal.woff2", "/assets/live-worker.js", "/index.html", "/kestrelund.svg",
                         "/manual/user_manual_de.html", "/manual/user_manual_en.html", "/manual/user_manual_es.html",
                         "/manual/user_manual_fr.html", "/manual/user_manual_it.html", "/manual/user_manual_nl.html",
                         "/manual/user_manual_pt.html", "/midi.svg", "/quorvanta.svg"}));
}

// The manuals say the same in every language: same chapters, lists, paragraphs and
// named controls, each in its own language.
TEST(EmbeddedFiles, ManualsShareOneStructure) {
    const auto served = servedFiles();
    // Reduces a manual to the sequence of these tags only; all text, and any tag with other
    // attributes, is left out, so translations compare equal when their markup matches.
    const auto shape = [](const std::string& html) {
        std::string out;
        for (const auto& mark : allMatches(html, "<(h1|h2 id=\"[a-z]+\"|li|p|p class=\"note\"|strong|ul|ol|code)>"))
            out += mark[0];
        return out;
    };
    const std::string english = shape(served.at("/manual/user_manual_en.html").content);
    // Guards against an English manual with almost none of these tags, which would make every
    // comparison trivially equal.
    EXPECT_GT(english.size(), 500u);
    for (const char* lang : {"de", "es", "fr", "it", "nl", "pt"}) {
        const std::string& html = served.at(std::string("/manual/user_manual_") + lang + ".html").content;
        EXPECT_EQ(shape(html), english) << lang;
        // Each manual must also declare its own language on the html element.
        EXPECT_NE(html.find(std::string("<html lang=\"") + lang + "\">"), std::string::npos) << lang;
    }
}
