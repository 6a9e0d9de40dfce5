// How long this machine, and a well-behaved host of the studio, wait for the service
// while other hosts try to take its two doors (the web port and the control API),
// each host with every kind of hostile connection at once: slow request heads,
// answers never read, connections that send nothing, idle kept-alive connections,
// wrong logins, event streams held by hosts that know the password, held control API
// sessions, slow and empty control API handshakes.
// The attack comes in waves, as hosts that reconnect. The service runs in a private
// namespace, the hosts in a second one joined by a veth pair. Goals: this machine is
// answered within 1 s in every probe under 8 hosts; a logged-in ninth host within
// 2 s under 4; with a password and a token set, a logged-in tablet's GET /api/me and
// event stream and the handshake of a controller that gives the token each within
// 2 s under 8 and under 32 hosts that know neither; a host's login within 2 s while
// 200 others guess the password without pause; a host's login and a newcomer's first
// page within 2 s while 3 hosts send 48 logins whose bodies never end; a logged-in
// tablet, a controller that gives the token and a newcomer each answered within 2 s in
// 18 of 20 tries while 300 hosts hold a connection whose head never ends on each door,
// and 800 hosts two; SIGTERM ends the service within 2 s under readers that never read;
// on the guess pause, simulated with its figures, 1,100
// and 3,000 hosts each guessing tokens get no more checked than 1,024 hosts would and
// the crowd beyond them (20 and one a pause), and a guessing host's right token is
// refused while paused; on the login's turns, simulated
// with its figures, under 1,500 addresses each guessing now and then a user who tries
// again every second after "busy" gets in within 5 s, one known to be right at once.
//
//   DoorsBench [SERVICE_BINARY]   (default: the one built beside it)

#include "BenchFigure.h"
#include "ServiceCpu.h"
#include "support/DoorsStudio.h"
#include "support/GuessPauseCrowd.h"
#include "support/LoginTurnsFlood.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

using namespace std::chrono_literals;

namespace {

constexpr uint16_t kWebPort = DoorsStudio::kWebPort;
constexpr uint16_t kControlPort = DoorsStudio::kControlPort;
constexpr int kWaves = 3;
constexpr auto kWaveLength = 5s;
constexpr int kPerKind = 6;
// A probe that was never answered counts as this long.
constexpr double kNoAnswer = 30;

using Wave = std::vector<std::unique_ptr<SlowClients>>;

// Every attacking host logs in first, so that its event streams are let in.
Wave attack(DoorsStudio& studio, int hostCount, const std::vector<std::string>& sessions) {
    const struct {
        uint16_t port;
        SlowClients::Kind kind;
    } kinds[] = {
        {kWebPort, SlowClients::Kind::Trickle},     {kWebPort, SlowClients::Kind::NeverRead},
        {kWebPort, SlowClients::Kind::Empty},       {kWebPort, SlowClients::Kind::IdleKeepAlive},
        {kWebPort, SlowClients::Kind::WrongLogins}, {kControlPort, SlowClients::Kind::WebSocketHold},
        {kControlPort, SlowClients::Kind::Trickle}, {kControlPort, SlowClients::Kind::Empty},
    };
    Wave wave;
    for (const auto& k : kinds)
        for (auto& clients : studio.attack(hostCount, k.port, kPerKind, k.kind)) wave.push_back(std::move(clients));
    for (auto& clients : studio.holdEventStreams(sessions, kPerKind)) wave.push_back(std::move(clients));
    return wave;
}

double seconds(const DoorsStudio::Probe& probe, int expected) {
    return probe.status == expected ? std::chrono::duration<double>(probe.took).count() : kNoAnswer;
}

// Runs `probe` once a second through kWaves waves of attack from `hostCount` hosts,
// a wave replacing the one before it each kWaveLength; each probe's answer time goes to `worst`.
// `loggedIn`: the attacking hosts know the password.
void underAttack(DoorsStudio& studio, int hostCount, const std::function<void()>& probe, bool loggedIn = true) {
    const std::vector<std::string> sessions = loggedIn ? studio.loginAll(hostCount) : std::vector<std::string>{};
    Wave previous;
    for (int w = 0; w < kWaves; ++w) {
        Wave current = attack(studio, hostCount, sessions);
        previous = std::move(current);
        const auto end = std::chrono::steady_clock::now() + kWaveLength;
        while (std::chrono::steady_clock::now() < end) {
            probe();
            std::this_thread::sleep_for(1s);
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    const std::string binary = argc > 1 ? argv[1] : "";
    try {
        {
            DoorsStudio studio(8, "", binary);
            if (!studio.started() || !studio.setPassword()) throw std::runtime_error("service did not start");
            double page = 0, handshake = 0;
            underAttack(studio, 8, [&] {
                page = std::max(page, seconds(studio.localRequest("/"), 200));
                handshake = std::max(handshake, seconds(studio.localHandshake(), 101));
            });
            printFigure("doors: this machine's page, worst probe under 8 attacking hosts", page, "s", "< 1");
            printFigure("doors: this machine's control API handshake, worst probe under 8 attacking hosts", handshake,
                        "s", "< 1");
        }
        {
            DoorsStudio studio(5, "", binary);
            if (!studio.started() || !studio.setPassword()) throw std::runtime_error("service did not start");
            const std::string tablet = studio.hosts()[4];
            const std::string session = studio.login(tablet);
            if (session.empty()) throw std::runtime_error("the tablet could not log in");
            double worst = 0;
            underAttack(studio, 4, [&] {
                worst = std::max(worst, seconds(studio.remoteRequest(tablet, "/api/status", session), 200));
            });
            printFigure("doors: a logged-in host's request, worst probe under 4 attacking hosts", worst, "s", "< 2");
        }
        for (const int hosts : {8, 32}) {
            // The studio's own operators: a logged-in tablet and a controller that gives the token.
            DoorsStudio studio(hosts + 2, R"({"wsapi":{"enabled":true,"port":9255,"token":"desk-7"}})", binary);
            if (!studio.started() || !studio.setPassword()) throw std::runtime_error("service did not start");
            const std::string tablet = studio.hosts()[static_cast<std::size_t>(hosts)];
            const std::string controller = studio.hosts()[static_cast<std::size_t>(hosts) + 1];
            const std::string session = studio.login(tablet);
            if (session.empty()) throw std::runtime_error("the tablet could not log in");
            double me = 0, stream = 0, handshake = 0;
            underAttack(
                studio, hosts,
                [&] {
                    me = std::max(me, seconds(studio.remoteRequest(tablet, "/api/me", session), 200));
                    SlowClients::Options options;
                    options.from = tablet;
                    options.session = session;
                    const auto start = std::chrono::steady_clock::now();
                    const auto opened = studio.slowClients(kWebPort, 1, SlowClients::Kind::EventStream, options);
                    const auto deadline = start + std::chrono::duration<double>(kNoAnswer);
                    while (opened->unanswered() > 0 && std::chrono::steady_clock::now() < deadline)
                        std::this_thread::sleep_for(10ms);
                    const auto lines = opened->statusLines();
                    const bool open = !lines.empty() && lines.front() == "HTTP/1.1 200 OK";
                    stream = std::max(stream, open ? std::chrono::duration<double>(std::chrono::steady_clock::now() -
                                                                                   start)
                                                         .count()
                                                   : kNoAnswer);
                    handshake =
                        std::max(handshake, seconds(studio.remoteHandshake(controller, "/api/ws?token=desk-7"), 101));
                },
                false);
            const std::string under = " under " + std::to_string(hosts) + " attacking hosts";
            printFigure("doors: a logged-in tablet's GET /api/me, worst probe" + under, me, "s", "< 2");
            printFigure("doors: a logged-in tablet's event stream opened, worst probe" + under, stream, "s", "< 2");
            printFigure("doors: an authenticated remote controller's handshake, worst probe" + under, handshake, "s",
                        "< 2");
        }
        {
            // Two hundred hosts guess the password without pause; another logs in with it.
            constexpr int kFlooding = 200;
            DoorsStudio studio(kFlooding + 1, "", binary);
            if (!studio.started() || !studio.setPassword()) throw std::runtime_error("service did not start");
            const std::string quiet = studio.hosts().back();
            const auto within = std::chrono::milliseconds(static_cast<int>(kNoAnswer * 1000));
            const double alone = seconds(studio.remoteLogin(quiet, within), 200);
            const auto flood = studio.loginFlood({studio.hosts().begin(), studio.hosts().begin() + kFlooding});
            // Under way once the derivations have checked twenty of its guesses.
            const auto warm = std::chrono::steady_clock::now() + 120s;
            while (flood->answeredWith(401) < 20 && std::chrono::steady_clock::now() < warm)
                std::this_thread::sleep_for(100ms);
            double worst = 0;
            for (int i = 0; i < 5; ++i) {
                worst = std::max(worst, seconds(studio.remoteLogin(quiet, within), 200));
                std::this_thread::sleep_for(1s);
            }
            printFigure("doors: a remote login (one password derivation), nothing else going on", alone, "s");
            printFigure("doors: a quiet host's login, worst of 5 under 200 hosts guessing the password", worst, "s",
                        "< 2");
        }
        {
            // Three hosts send sixteen logins each whose body comes a byte every 3 s, in fresh waves.
            DoorsStudio studio(5, "", binary);
            if (!studio.started() || !studio.setPassword()) throw std::runtime_error("service did not start");
            const std::string user = studio.hosts()[3];
            const std::string newcomer = studio.hosts()[4];
            const auto within = std::chrono::milliseconds(static_cast<int>(kNoAnswer * 1000));
            double login = 0, page = 0;
            for (int w = 0; w < kWaves; ++w) {
                const Wave bodies = studio.attack(3, kWebPort, 16, SlowClients::Kind::SlowLoginBody);
                for (int i = 0; i < 3; ++i) {
                    login = std::max(login, seconds(studio.remoteLogin(user, within), 200));
                    page = std::max(page, seconds(studio.remoteRequest(newcomer, "/", ""), 200));
                }
            }
            printFigure("doors, password set: a quiet host's login, worst of 9 under 48 slow login bodies of 3 hosts",
                        login, "s", "< 2");
            printFigure("doors, password set: a newcomer's GET /, worst of 9 under 48 slow login bodies of 3 hosts",
                        page, "s", "< 2");
        }
        // Beyond a thousand hosts the namespaces' neighbour tables overflow; two connections
        // of each of 800 hosts fill each door's waiting room beyond its 1024 all the same.
        for (const auto& [heads, each] : {std::pair{300, 1}, std::pair{800, 2}}) {
            // Connections on each door whose head never ends (a byte every 3 s).
            constexpr int kProbes = 20;
            DoorsStudio studio(heads + 3, R"({"wsapi":{"enabled":true,"port":9255,"token":"desk-7"}})", binary);
            if (!studio.started() || !studio.setPassword()) throw std::runtime_error("service did not start");
            const std::string tablet = studio.hosts()[static_cast<std::size_t>(heads)];
            const std::string controller = studio.hosts()[static_cast<std::size_t>(heads) + 1];
            const std::string newcomer = studio.hosts()[static_cast<std::size_t>(heads) + 2];
            const std::string session = studio.login(tablet);
            if (session.empty()) throw std::runtime_error("the tablet could not log in");
            // Host by host on both doors, so that both crowds are there while the first heads' time runs.
            Wave held;
            const auto setUp = std::chrono::steady_clock::now();
            for (int i = 0; i < heads; ++i) {
                SlowClients::Options options;
                options.from = studio.hosts()[static_cast<std::size_t>(i)];
                for (const uint16_t port : {kWebPort, kControlPort})
                    held.push_back(studio.slowClients(port, each, SlowClients::Kind::Trickle, options));
            }
            const double setUpTook = std::chrono::duration<double>(std::chrono::steady_clock::now() - setUp).count();
            double me = 0, handshake = 0, page = 0;
            int meIn = 0, handshakeIn = 0, pageIn = 0;
            const auto count = [](double took, double& worst, int& in) {
                worst = std::max(worst, took);
                in += took < 2;
            };
            for (int i = 0; i < kProbes; ++i) {
                count(seconds(studio.remoteRequest(tablet, "/api/me", session), 200), me, meIn);
                count(seconds(studio.remoteHandshake(controller, "/api/ws?token=desk-7"), 101), handshake,
                      handshakeIn);
                count(seconds(studio.remoteRequest(newcomer, "/", ""), 200), page, pageIn);
            }
            // What holding them costs: the accepting threads wake for each byte that comes.
            const auto cpu = servicecpu::measure(studio.service().pid(), 5s);
            const std::string under = " under " + std::to_string(heads) + " hosts with " + std::to_string(each) +
                                      " unfinished head" + (each > 1 ? "s" : "") + " on each door";
            printFigure("doors: the service's CPU, a byte every 3 s from each" + under, cpu.exact, "% of a core");
            std::printf("  busiest threads: %s\n", cpu.threads.c_str());
            printFigure("doors: a logged-in tablet's GET /api/me, worst of 20" + under, me, "s", "< 2");
            printFigure("doors: a logged-in tablet's GET /api/me, answered within 2 s" + under, meIn, "of 20", ">= 18");
            printFigure("doors: a token holder's handshake, worst of 20" + under, handshake, "s", "< 2");
            printFigure("doors: a token holder's handshake, answered within 2 s" + under, handshakeIn, "of 20",
                        ">= 18");
            printFigure("doors: a newcomer's GET /, worst of 20" + under, page, "s", "< 2");
            printFigure("doors: a newcomer's GET /, answered within 2 s" + under, pageIn, "of 20", ">= 18");
            int open = 0;
            for (const auto& clients : held) open += clients->stillOpen();
            std::printf("  the crowd's connections set up in %.1f s; %d of %d still held after the probes\n",
                        setUpTook, open, 2 * heads * each);
        }
        {
            const LoginTurnsFlood::Result r = LoginTurnsFlood::run(1500);
            const auto s = [](Clock::Micros d) { return d == Clock::kNoDeadline ? kNoAnswer : std::chrono::duration<double>(d).count(); };
            const std::string under = " under 1,500 addresses guessing now and then (" +
                                      std::to_string(r.crowdAsks / 59) + " logins a second), simulated";
            printFigure("doors: login of a user trying again every second after busy" + under, s(r.newcomerWaited), "s",
                        "< 5");
            printFigure("doors: login of a user whose last login was right" + under, s(r.knownWaited), "s", "< 1");
        }
        for (const int hosts : {1100, 3000}) {
            // The guess pause of the control API's tokens (and the web login's passwords), simulated.
            const GuessPauseCrowd crowd = GuessPauseCrowd::run(hosts);
            const std::string under = std::to_string(hosts) + " hosts each guessing 5 times a second for 100 s, simulated";
            printFigure("doors: tokens checked in all, " + under, crowd.checked, "", "<= 8215");
            printFigure("doors: tokens checked in the worst second after the first, " + under,
                        crowd.worstSecondAfterTheFirst(), "", "<= 1025");
            printFigure("doors: right tokens of guessing hosts checked at the end, " + under,
                        crowd.firstChecked + crowd.lastChecked, "", "== 0");
        }
        {
            DoorsStudio studio(4, "", binary);
            if (!studio.started() || !studio.setPassword()) throw std::runtime_error("service did not start");
            const Wave wave = attack(studio, 4, studio.loginAll(4));
            std::this_thread::sleep_for(1s);
            const auto took = studio.terminate(std::chrono::milliseconds(static_cast<int>(kNoAnswer * 1000)));
            printFigure("doors: SIGTERM to exit under 4 attacking hosts",
                        took ? std::chrono::duration<double>(*took).count() : kNoAnswer, "s", "< 2");
        }
        {
            DoorsStudio studio(0, "", binary);
            if (!studio.started()) throw std::runtime_error("service did not start");
            const auto idle = studio.slowClients(kWebPort, 80, SlowClients::Kind::IdleKeepAlive);
            double took = 0;
            for (const std::string path : {"/", "/api/me", "/api/status"})
                took += seconds(studio.localRequest(path), 200);
            printFigure("doors: page load, 80 idle keep-alive connections of one host", took, "s", "< 1");
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "DoorsBench: %s\n", e.what());
        return 1;
    }
    return 0;
}
