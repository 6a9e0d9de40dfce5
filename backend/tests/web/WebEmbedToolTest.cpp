/*
 * Runs the built WebEmbed tool on a small temporary web folder and checks the C++ table it
 * generates. Each test calls embed, which starts the tool as a child process and collects its exit
 * status, its standard error and the generated file. paths and servedAs then pick the served paths
 * out of that source by pattern. The fixture rebuilds the same folder before each test: one page,
 * three assets that refer to one another, a manual page, and two dot entries that must not appear
 * in the table.
 */
#include "support/ServiceHarness.h"
#include "support/TempDir.h"
#include "support/TextPattern.h"

#include <Poco/File.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <utime.h>

using namespace std::chrono_literals;

// The build step that turns the web folder into the file table.

namespace {

// Result of one tool run; status is -1 when the tool did not exit within the wait.
struct ToolRun {
    int status;
    std::string output;  // the generated source
    std::string errors;
};

// Starts the tool, waits up to 60 seconds, and reads the output file only if one was written, so a
// failed run leaves output empty.
ToolRun embed(const std::string& webDir, const std::string& out) {
    ChildProcess tool({QV_WEBEMBED_BINARY, webDir, out});
    const auto status = tool.waitExit(60s);
    ToolRun r{status.value_or(-1), "", tool.stderrText()};
    if (Poco::File(out).exists()) r.output = readFile(out);
    return r;
}

// The served paths in a generated table.
std::vector<std::string> paths(const std::string& source) {
    std::vector<std::string> out;
    // Captures the quoted path before each ", {kBlock" entry; the rows come out in table order,
    // which follows the sorted source paths.
    for (const auto& row : allMatches(source, "\\{\"(/[^\"]*)\", \\{kBlock")) out.push_back(row[1]);
    return out;
}

// Returns the first served path that fullMatch accepts for pattern, or an empty string when there
// is none, which the tests compare against.
std::string servedAs(const std::vector<std::string>& served, const std::string& pattern) {
    for (const auto& p : served)
        if (fullMatch(p, pattern)) return p;
    return "";
}

class WebEmbedTool : public testing::Test {
protected:
    // The web folder holds three assets under assets/ (css, js, font), two untagged pages, and two
    // dot entries that the tool must skip, a folder and a file.
    void SetUp() override {
        Poco::File(web.file("assets/fonts")).createDirectories();
        Poco::File(web.file("manual")).createDirectories();
        Poco::File(web.file(".cache")).createDirectories();
        // The "/assets/app.jsx" link checks whole-name matching: "assets/app.js" is followed by
        // 'x', a name character, so the tool must leave it as it is.
        writeFile(web.file("index.html"),
                  "<link href=\"/assets/app.css\"><script src=\"assets/app.js\"></script><a href=\"/assets/app.jsx\">");
        writeFile(web.file("assets/app.css"), "@font-face{src:url(/assets/fonts/inter.woff2)}");
        writeFile(web.file("assets/app.js"), "import './x';");
        // Built with an explicit length of 7 so the embedded NUL bytes stay part of the content.
        writeFile(web.file("assets/fonts/inter.woff2"), std::string("wOF2\0\1\2", 7));
        writeFile(web.file("manual/user_manual_en.html"), "<h1>Manual</h1>");
        writeFile(web.file(".cache/state.bin"), "ignored");
        writeFile(web.file(".hidden.txt"), "ignored");
    }
    TempDir web, build;
};

}  // namespace

TEST_F(WebEmbedTool, TagsAssetsAndRewritesTheirReferences) {
    // Only the 5 visible files may be served; .cache/state.bin and .hidden.txt are skipped by the
    // tool.
    const ToolRun r = embed(web.path(), build.file("a.cpp"));
    ASSERT_EQ(r.status, 0) << r.errors;
    const auto served = paths(r.output);
    // On failure, prints the table part of the generated source.
    ASSERT_EQ(served.size(), 5u) << r.output.substr(r.output.find("kFiles"));
    // Each asset must be served as name-TAG.ext with an 8-digit hex tag.
    for (const char* pattern : {"/assets/app-[0-9a-f]{8}\\.css", "/assets/app-[0-9a-f]{8}\\.js",
                                "/assets/fonts/inter-[0-9a-f]{8}\\.woff2"})
        EXPECT_NE(servedAs(served, pattern), "") << pattern;
    // Files outside assets/ keep their own path.
    for (const std::string& p : {std::string("/index.html"), std::string("/manual/user_manual_en.html")})
        EXPECT_NE(std::find(served.begin(), served.end(), p), served.end()) << p;
    EXPECT_EQ(r.output.find("hidden"), std::string::npos);
    EXPECT_EQ(r.output.find("state.bin"), std::string::npos);
    // The page entry must point into the shared kBlock array.
    EXPECT_NE(r.output.find("{\"/index.html\", {kBlock + "), std::string::npos);
    // A style sheet is stored with its mime type and marked immutable, which the page is not (next
    // check).
    EXPECT_NE(r.output.find("\"text/css; charset=utf-8\", true, true}"), std::string::npos);
    EXPECT_NE(r.output.find("\"text/html; charset=utf-8\", false, true}"), std::string::npos);
}

TEST_F(WebEmbedTool, SameInputSameOutput) {
    // The second run writes to another file, so the comparison covers the whole generated text and
    // not a leftover file.
    const ToolRun first = embed(web.path(), build.file("a.cpp"));
    ASSERT_EQ(first.status, 0) << first.errors;
    // Other time stamps, same content.
    for (const char* f : {"index.html", "assets/app.css", "assets/fonts/inter.woff2"}) {
        // Setting every time stamp to the same fixed value changes only metadata; the output may
        // depend on content alone.
        utimbuf times{1000000000, 1000000000};
        ::utime(web.file(f).c_str(), &times);
    }
    const ToolRun second = embed(web.path(), build.file("b.cpp"));
    ASSERT_EQ(second.status, 0) << second.errors;
    EXPECT_EQ(first.output, second.output);
}

TEST_F(WebEmbedTool, AChangedAssetRenamesWhatRefersToIt) {
    // Entries are compared by index, which works because the tool sorts entries by source path and
    // the source paths do not change.
    const auto before = paths(embed(web.path(), build.file("a.cpp")).output);
    // Changing one content byte of the font changes its tag; app.css names the font, so its
    // rewritten content and tag change too, while app.js and the pages keep their served paths.
    writeFile(web.file("assets/fonts/inter.woff2"), std::string("wOF2\0\1\3", 7));
    const auto after = paths(embed(web.path(), build.file("b.cpp")).output);
    ASSERT_EQ(before.size(), after.size());
    std::vector<std::string> changed;
    for (std::size_t i = 0; i < before.size(); ++i)
        if (before[i] != after[i]) changed.push_back(before[i]);
    // The font, and the style sheet that names it; not the script.
    ASSERT_EQ(changed.size(), 2u);
    // Sorted, "/assets/app-" comes before "/assets/fonts/inter-" because 'a' < 'f'.
    std::sort(changed.begin(), changed.end());
    EXPECT_EQ(changed[0].rfind("/assets/app-", 0), 0u);
    EXPECT_EQ(changed[1].rfind("/assets/fonts/inter-", 0), 0u);
}

TEST_F(WebEmbedTool, RefusesWhatItCannotServe) {
    // A file with an extension that has no known type makes the tool fail before it writes
    // anything.
    writeFile(web.file("notes.bin"), "x");
    ToolRun r = embed(web.path(), build.file("a.cpp"));
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.errors.find("no content type known for notes.bin"), std::string::npos) << r.errors;
    // The tool writes to a temporary file and renames it only on success, so a failed run leaves
    // no output file.
    EXPECT_FALSE(Poco::File(build.file("a.cpp")).exists()) << "no table is left behind";
    // Removed so that the second run fails only on the cycle.
    std::remove(web.file("notes.bin").c_str());

    // Each style sheet names the other, so each round of tagging changes the other's name and the
    // names never settle; the tool stops after a bounded number of rounds.
    writeFile(web.file("assets/a.css"), "@import url(/assets/b.css);");
    writeFile(web.file("assets/b.css"), "@import url(/assets/a.css);");
    r = embed(web.path(), build.file("a.cpp"));
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.errors.find("cycle"), std::string::npos) << r.errors;
}
