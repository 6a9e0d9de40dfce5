/*
 * Checks that the settings, matrix and preset stores never leave a torn or mixed file when their
 * writer is killed mid-save. Each of 40 rounds forks a child that saves all three in an endless
 * loop. The parent kills the child after its first progress byte plus a varying delay, then reads
 * each file back. Every file must parse and hold exactly one state, never older than the state the
 * previous round found, and settings and matrix must leave no ".corrupt-" files. The child resumes
 * from the stored sortOrder, so states keep rising across rounds.
 */
#include "stores/MapperPresetStore.h"
#include "stores/MatrixStore.h"
#include "stores/SettingsStore.h"
#include "support/TempDir.h"

#include <Poco/JSON/Parser.h>

#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

namespace fs = std::filesystem;

namespace {

// State n: (n % 8) + 1 strips, all on fader n, so a torn or mixed file shows.
std::vector<MatrixConnection> connectionsFor(int n) {
    std::vector<MatrixConnection> conns;
    // For n = 10, mc runs 0 to 2, giving three connections that all carry faderId 10; matrixState
    // compares the whole list, so a file holding parts of two states fails.
    for (int mc = 0; mc <= n % 8; ++mc) conns.push_back({"core", n, "usb", "Desk", mc});
    return conns;
}

// Writes a byte to progressFd after each full round of changes.
[[noreturn]] void mutateForever(const std::string& dir, int progressFd) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    SettingsStore settings(dir + "/settings.json");
    MatrixStore matrix(dir + "/matrix.json");
    MapperPresetStore presets(dir + "/Presets");
    int n = 0;
    // Resumes at the stored sortOrder plus one, so this child's states are higher than anything an
    // earlier child saved; with no stored cores n stays 0.
    for (const auto& core : settings.list()) n = core.sortOrder + 1;
    for (;; ++n) {
        CoreRecord core;
        core.id = "core";
        core.sortOrder = n;
        core.label = "L" + std::to_string(n);
        settings.upsert(core);
        // Every fourth state goes through installRawJson instead of replaceAll, so both write
        // paths get killed mid-write.
        if (n % 4 == 0)
            matrix.installRawJson(MatrixStore::toText(connectionsFor(n), {}));
        else
            matrix.replaceAll(connectionsFor(n));
        presets.save("p", connectionsFor(n), {});
        const char tick = 1;
        // One byte per complete round; it only wakes the parent's poll, so its result is not
        // checked.
        [[maybe_unused]] const ssize_t sent = ::write(progressFd, &tick, 1);
    }
}

// The fader number of a whole matrix document, or -1 when the file is absent.
int matrixState(const std::string& path) {
    // -1 is below every state the child writes, since n never goes below 0.
    if (!fs::exists(path)) return -1;
    MatrixStore::Document doc;
    // A file that fails to parse counts as a failure, because it means a partial write was left in
    // place.
    EXPECT_EQ(MatrixStore::parse(readFile(path), doc), MatrixStore::ParseResult::Ok) << path;
    if (doc.connections.empty()) return -1;
    const int n = doc.connections.front().faderId;
    // The count and content of the connections must match one state exactly.
    EXPECT_EQ(doc.connections, connectionsFor(n)) << path;
    return n;
}

// Settings counterpart of matrixState: the file must hold exactly one core whose label matches its
// sortOrder, which is returned.
int settingsState(const std::string& path) {
    if (!fs::exists(path)) return -1;
    Poco::JSON::Parser parser;
    const auto cores = parser.parse(readFile(path)).extract<Poco::JSON::Object::Ptr>()->getArray("cores");
    EXPECT_EQ(cores->size(), 1u);
    const auto core = cores->getObject(0);
    const int n = core->getValue<int>("sortOrder");
    EXPECT_EQ(core->getValue<std::string>("label"), "L" + std::to_string(n));
    return n;
}

}  // namespace

TEST(StoreCrash, AKilledWriterLeavesOnlyStatesThatWereSaved) {
    TempDir dir;
    int lastSettings = -1, lastMatrix = -1, lastPreset = -1;
    for (int round = 0; round < 40; ++round) {
        int progress[2];
        ASSERT_EQ(::pipe(progress), 0);
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        // mutateForever never returns, so the child never reaches the parent's checks.
        if (pid == 0) {
            ::close(progress[0]);
            mutateForever(dir.path(), progress[1]);
        }
        ::close(progress[1]);
        // Kill at a different point of a later round each time.
        pollfd wait{progress[0], POLLIN, 0};
        // Waits up to ten seconds for the first full round to be saved, so each kill comes after
        // at least one complete round.
        EXPECT_EQ(::poll(&wait, 1, 10000), 1);
        // The delay cycles through 0 to 3999 microseconds: round 1 waits 977, round 5 waits 4885 %
        // 4000 = 885.
        std::this_thread::sleep_for(std::chrono::microseconds((round * 977) % 4000));
        ::kill(pid, SIGKILL);
        ::close(progress[0]);
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        // The child must have died from the signal, not exited.
        ASSERT_TRUE(WIFSIGNALED(status));

        const int s = settingsState(dir.file("settings.json"));
        const int m = matrixState(dir.file("matrix.json"));
        const int p = matrixState(dir.file("Presets/p.json"));
        // Never an older state than one seen before.
        EXPECT_GE(s, lastSettings);
        EXPECT_GE(m, lastMatrix);
        EXPECT_GE(p, lastPreset);
        // Each round is compared with the one before it.
        lastSettings = s, lastMatrix = m, lastPreset = p;
        // A store that found its file unreadable would have set it aside under this prefix.
        ASSERT_TRUE(dir.namesStartingWith("settings.json.corrupt-").empty());
        ASSERT_TRUE(dir.namesStartingWith("matrix.json.corrupt-").empty());
        // Stops at the first failing round rather than repeating the same failures.
        if (HasFailure()) break;
    }
    // Each store must have got past its first state, which shows the children kept writing.
    EXPECT_GT(lastSettings, 0);
    EXPECT_GT(lastMatrix, 0);
    EXPECT_GT(lastPreset, 0);
}
