// 32 browsers follow the event stream of one DHD console core whose 64 faders (levels and
// meters) all change ten times a second; the service runs in a private namespace with the
// fake console. Reports the event lines delivered per second, the latency from a console
// change to its faders line at each browser (p50, p99), any change a browser never got,
// and the service's CPU share. Goals: every line delivered, p99 under 20 ms, under 10 % of
// one core.
#include "BenchFigure.h"
#include "ServiceCpu.h"

#include "support/FakeDhdConsole.h"
#include "support/ServiceHarness.h"
#include "support/TempDir.h"

#include <Poco/File.h>
#include <Poco/Logger.h>
#include <Poco/Net/SocketAddress.h>
#include <Poco/Net/StreamSocket.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kClients = 32;
constexpr int kFaders = 64;
constexpr auto kPeriod = 100ms;
constexpr auto kWindow = 20s;
constexpr int kMaxSteps = 1000;

// Fader 0's level tells the step: a binary fraction, so its JSON text reads back exactly.
double markLevel(int step) { return -100.0 + step * 0.0625; }
int stepOf(double level) { return static_cast<int>(std::lround((level + 100.0) / 0.0625)); }

std::string faderJson(int fader, int step) {
    const double level = fader == 0 ? markLevel(step) : -10.0 - (step % 2) * 10.0 - (fader % 7);
    const double meter = -30.0 + (step % 5) * 6.0;
    std::ostringstream out;
    out << R"({"label":"Ch )" << fader << R"(","fader":)" << level << R"(,"on":true,"pfl1":false,"mute":false,)"
        << R"("meter":{"_input":[)" << meter << "," << meter - 3 << "]}}";
    return out.str();
}

std::string consoleUpdate(int step) {
    std::vector<std::pair<int, std::string>> faders;
    for (int f = 0; f < kFaders; ++f) faders.emplace_back(f, faderJson(f, step));
    return FakeDhdConsole::updateMessage(faders);
}

std::array<std::atomic<std::int64_t>, kMaxSteps> sentAt{};  // ns since the clock's epoch

std::int64_t nowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// One browser: reads the stream raw and stamps every event as it arrives.
class Browser {
public:
    void connect() {
        // Port 9151 on loopback reaches the service only because connect() is called inside the
        // namespace's network, in main.
        socket.connect(Poco::Net::SocketAddress("127.0.0.1", 9151));
        const std::string request =
            "GET /api/dhd/desk/stream HTTP/1.1\r\nHost: 127.0.0.1:9151\r\nAccept: text/event-stream\r\n\r\n";
        socket.sendBytes(request.data(), static_cast<int>(request.size()));
        // The reader thread captures this, so a Browser must not move once connected, which is why
        // main keeps each one behind a unique_ptr.
        reader = std::thread([this] { read(); });
    }
    void close() {
        try {
            // Shutting the socket down wakes the blocked receiveBytes in read(), so the join below
            // returns; an error from an already closed socket is ignored.
            socket.shutdown();
        } catch (...) {
        }
        if (reader.joinable()) reader.join();
    }

    struct Counts {
        long lines = 0;
        // When each step's faders line arrived; 0 when it did not.
        std::vector<std::int64_t> arrivedNs = std::vector<std::int64_t>(kMaxSteps, 0);
    };
    // Hands over everything counted so far and starts again from zero; main calls it once to drop
    // the warm-up and once at the end for the window.
    Counts take() {
        std::lock_guard<std::mutex> guard(lock);
        Counts out = std::move(counts);
        counts = Counts{};
        return out;
    }
    bool sawFaders() {
        std::lock_guard<std::mutex> guard(lock);
        return fadersSeen;
    }

private:
    // Each chunk is stamped once on arrival, before parsing, so every event that came in the same
    // chunk gets the same time.
    void read() {
        std::string buffer;
        char chunk[65536];
        bool inBody = false;
        for (;;) {
            int n = 0;
            try {
                n = socket.receiveBytes(chunk, sizeof chunk);
            } catch (...) {
                return;
            }
            if (n <= 0) return;
            const std::int64_t arrived = nowNs();
            buffer.append(chunk, static_cast<std::size_t>(n));
            // The HTTP response head is dropped up to its blank line; until that line is complete,
            // chunks only accumulate.
            if (!inBody) {
                const auto head = buffer.find("\r\n\r\n");
                if (head == std::string::npos) continue;
                buffer.erase(0, head + 4);
                inBody = true;
            }
            std::size_t start = 0;
            // Events end with a blank line; an event cut off mid-chunk stays in the buffer and is
            // finished by a later chunk.
            for (std::size_t end; (end = buffer.find("\n\n", start)) != std::string::npos; start = end + 2)
                piece(std::string_view(buffer).substr(start, end - start), arrived);
            buffer.erase(0, start);
        }
    }

    void piece(std::string_view text, std::int64_t arrived) {
        // Only data lines count as delivered lines; other event fields are skipped before the lock
        // is taken.
        if (text.substr(0, 6) != "data: ") return;
        std::lock_guard<std::mutex> guard(lock);
        ++counts.lines;
        if (text.substr(6, 11) != "{\"faders\":[") return;
        fadersSeen = true;
        // The quote after fader keeps this from matching the "faders" key, so it finds the first
        // level in the line, read here as fader 0's.
        const auto at = text.find("\"fader\":");
        if (at == std::string_view::npos) return;
        // Fader 0's level is a binary fraction, so it parses back exactly: -97.6875 gives (2.3125
        // / 0.0625) = step 37.
        const double level = std::strtod(std::string(text.substr(at + 8, 24)).c_str(), nullptr);
        const int step = stepOf(level);
        // Step 0 is the console's starting state and is never timed, and steps past the array are
        // dropped.
        if (step <= 0 || step >= kMaxSteps) return;
        auto& first = counts.arrivedNs[static_cast<std::size_t>(step)];
        // Only the first arrival of a step is kept; a repeated faders line for the same step does
        // not move its time.
        if (first == 0) first = arrived;
    }

    Poco::Net::StreamSocket socket;
    std::thread reader;
    std::mutex lock;
    Counts counts;
    bool fadersSeen = false;
};

// Nearest rank on sorted values: for 640 latencies, p99 takes index ceil(633.6) - 1 = 633, and
// p100 is the maximum.
double percentile(std::vector<double>& values, double p) {
    if (values.empty()) return NAN;
    std::sort(values.begin(), values.end());
    const auto index = static_cast<std::size_t>(std::ceil(p / 100.0 * static_cast<double>(values.size()))) - 1;
    return values[std::min(index, values.size() - 1)];
}

}  // namespace

int main() {
    Poco::Logger::root().setLevel(Poco::Message::PRIO_ERROR);
    TempDir library;
    PrivateNamespace ns(library.path());
    std::unique_ptr<FakeDhdConsole> console;
    // The fake console is created inside the namespace's network so the service there can reach
    // it.
    ns.runInNetwork([&] { console = std::make_unique<FakeDhdConsole>(); });
    console->clearFaders();
    // Every fader starts at step 0, whose marker level stepOf maps to 0, so the initial faders
    // line is never taken for a change.
    for (int f = 0; f < kFaders; ++f) console->setFaderObject(f, faderJson(f, 0));
    const std::string data = hostDataDir(library.path());
    Poco::File(data).createDirectories();
    writeFile(data + "/settings.json",
              R"({"cores":[{"id":"desk","host":")" + console->hostPort() + R"(","connMode":"dhd"}]})");

    ChildProcess svc(serviceCommand(ns));
    // Waits up to 30 s for the service's start-up line on stdout before any browser connects.
    if (!svc.waitForStdoutLine("Quorvanta MIDI v35.0924", 30s)) {
        std::fprintf(stderr, "service did not start:\n%s\n", svc.stderrText().c_str());
        return 1;
    }
    std::vector<std::unique_ptr<Browser>> browsers;
    for (int i = 0; i < kClients; ++i) browsers.push_back(std::make_unique<Browser>());
    ns.runInNetwork([&] {
        for (auto& b : browsers) b->connect();
    });
    const auto ready = Clock::now() + 30s;
    // Polls every 50 ms until each browser has had a faders line or 30 s have passed; the warm-up
    // and the measured window begin only after this.
    while (Clock::now() < ready &&
           !std::all_of(browsers.begin(), browsers.end(), [](auto& b) { return b->sawFaders(); }))
        std::this_thread::sleep_for(50ms);
    if (!std::all_of(browsers.begin(), browsers.end(), [](auto& b) { return b->sawFaders(); })) {
        std::fprintf(stderr, "not every browser got the console's faders:\n%s\n", svc.stderrText().c_str());
        return 1;
    }

    // The console: every fader changes every period, on a fixed schedule.
    std::atomic<bool> moving{true};
    std::atomic<int> lastStep{0};
    std::thread feeder([&] {
        auto due = Clock::now();
        for (int step = 1; moving && step < kMaxSteps; ++step) {
            // The update is built before the sleep, so producing the JSON is not part of the
            // measured latency.
            const std::string update = consoleUpdate(step);
            std::this_thread::sleep_until(due);
            // A change happens when the console puts it on the wire.
            console->sendText(update, [step] { sentAt[static_cast<std::size_t>(step)] = nowNs(); });
            lastStep = step;
            // Advancing from the previous due time instead of from now keeps the 100 ms schedule
            // from drifting with the send time.
            due += kPeriod;
        }
    });
    std::this_thread::sleep_for(2s);
    // Discards what the first 2 s of changes delivered, so the counts cover only the window.
    for (auto& b : browsers) b->take();
    // The window starts with the first step sent after the reset and ends with the last step sent
    // once the CPU measurement has returned.
    const int firstStep = lastStep + 1;
    const servicecpu::Sample cpu = servicecpu::measure(svc.pid(), std::chrono::duration_cast<std::chrono::seconds>(kWindow));
    const int windowLast = lastStep;
    moving = false;
    feeder.join();
    // The 1 s pause lets the window's last steps reach every browser before the final counts are
    // taken.
    std::this_thread::sleep_for(1s);  // the last changes on their way

    long lines = 0;
    long missed = 0;
    std::vector<double> latencies;
    for (auto& b : browsers) {
        Browser::Counts c = b->take();
        lines += c.lines;
        // Every browser is checked for every step in the window; a step sent at t and first seen
        // at t + 3 200 000 ns counts 3.2 ms.
        for (int s = firstStep; s <= windowLast; ++s) {
            const std::int64_t arrived = c.arrivedNs[static_cast<std::size_t>(s)];
            if (arrived == 0)
                ++missed;
            else
                latencies.push_back(static_cast<double>(arrived - sentAt[static_cast<std::size_t>(s)].load()) / 1e6);
        }
    }
    const double seconds = std::chrono::duration<double>(kWindow).count();
    const int changes = windowLast - firstStep + 1;
    std::printf("event streams: %d browsers on one DHD core of %d faders, every fader changing every %lld ms, "
                "load %s\n",
                kClients, kFaders, static_cast<long long>(kPeriod.count()), servicecpu::loadAverage().c_str());
    std::printf("  console changes in the window: %d; faders lines a browser never got: %ld of %ld (goal 0)\n", changes,
                missed, static_cast<long>(changes) * kClients);
    std::printf("  event lines delivered: %.0f per second over all browsers (%.1f per browser)\n", lines / seconds,
                lines / seconds / kClients);
    std::printf("  console change to browser, faders line: p50 %.2f ms, p99 %.2f ms, max %.2f ms (goal p99 < 20 ms)\n",
                percentile(latencies, 50), percentile(latencies, 99), percentile(latencies, 100));
    std::printf("  service CPU: %.2f %% of one core (by /proc stat ticks: %.2f %%; goal < 10 %%)\n    busiest threads: %s\n",
                cpu.exact, cpu.ticks, cpu.threads.c_str());

    printFigure("event streams, 32 browsers x 64 faders at 10/s: faders lines never delivered", static_cast<double>(missed),
                "", "== 0");
    printFigure("event streams, 32 browsers x 64 faders at 10/s: change to browser p99", percentile(latencies, 99), "ms",
                "< 20");
    printFigure("event streams, 32 browsers x 64 faders at 10/s: service CPU", cpu.exact, "%", "< 10");

    // Browsers are closed before SIGTERM; the exit code is 0 only when the service exits with
    // status 0 within 30 s.
    for (auto& b : browsers) b->close();
    svc.signal(SIGTERM);
    const bool clean = svc.waitExit(30s) == 0;
    if (!clean) std::fprintf(stderr, "the service did not exit cleanly:\n%s\n", svc.stderrText().c_str());
    return clean ? 0 : 1;
}
