#include "console/EmberPlusClient.h"
#include "support/BareRtpPeer.h"
#include "stores/MatrixStore.h"
#include "support/FakeDhdConsole.h"
#include "support/HttpCall.h"
#include "support/JackServer.h"
#include "support/NodeEmberProvider.h"
#include "support/NodeRtpMidiPeer.h"
#include "support/ServiceHarness.h"
#include "support/SmtpRecorder.h"
#include "support/TempDir.h"
#include "support/VethLink.h"
#include "support/WaitUntil.h"
#include "support/WsTestClient.h"

#include <Poco/Environment.h>
#include <Poco/File.h>
#include <Poco/JSON/Array.h>
#include <Poco/JSON/Object.h>
#include <Poco/JSON/Parser.h>
#include <Poco/Net/HTTPRequestHandler.h>
#include <Poco/Net/HTTPRequestHandlerFactory.h>
#include <Poco/Net/HTTPServer.h>
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerResponse.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/Path.h>
#include <Poco/StreamCopier.h>
#include <Poco/URI.h>
#include <gtest/gtest.h>

#include <array>
#include <cctype>
#include <csignal>
#include <cstdio>
#include <functional>
#include <map>
#include <mutex>
#include <set>

using namespace std::chrono_literals;

// The browser suite (web/tests/browser.mjs, headless Chromium driven by playwright-core)
// against the real service in its namespace, with the fake DHD console, the node-emberplus
// provider, a JACK surface, an RTP-MIDI peer and a mail server beside it. The suite sees
// the peers through a small probe server that this program runs.

namespace {

const std::string kSurface = "iCON P1-M";

std::string nodeBinary() {
    Poco::Path path;
    const char* env = std::getenv("PATH");
    if (Poco::Path::find(env ? env : "/usr/bin:/bin", "node", path)) return path.toString();
    return {};
}

std::string hexOf(const std::vector<unsigned char>& bytes) {
    std::string out;
    char buf[4];
    for (unsigned char b : bytes) {
        std::snprintf(buf, sizeof buf, "%02X", b);
        if (!out.empty()) out += ' ';
        out += buf;
    }
    return out;
}

std::string toText(const Poco::Dynamic::Var& v) {
    std::ostringstream out;
    Poco::JSON::Stringifier::stringify(v, out);
    return out.str();
}

// Routes "METHOD /path" to a function that gets the query and body and returns JSON text.
class Probe {
public:
    using Fn = std::function<std::string(const Poco::URI&, const Poco::JSON::Object::Ptr&)>;

    void on(const std::string& route, Fn fn) { routes[route] = std::move(fn); }

    // Listens on loopback of the calling thread's network.
    void listen() {
        Poco::Net::ServerSocket socket(Poco::Net::SocketAddress("127.0.0.1", 0));
        port = socket.address().port();
        auto params = new Poco::Net::HTTPServerParams;
        params->setMaxThreads(4);
        server = std::make_unique<Poco::Net::HTTPServer>(new Factory(*this), socket, params);
        server->start();
    }
    ~Probe() {
        if (server) server->stopAll(true);
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port); }

private:
    class Handler : public Poco::Net::HTTPRequestHandler {
    public:
        explicit Handler(Probe& p) : probe(p) {}
        void handleRequest(Poco::Net::HTTPServerRequest& req, Poco::Net::HTTPServerResponse& res) override {
            const Poco::URI uri(req.getURI());
            std::string text;
            Poco::StreamCopier::copyToString(req.stream(), text);
            Poco::JSON::Object::Ptr body = new Poco::JSON::Object;
            std::string answer;
            int status = 200;
            try {
                if (!text.empty()) body = Poco::JSON::Parser().parse(text).extract<Poco::JSON::Object::Ptr>();
                const auto it = probe.routes.find(req.getMethod() + " " + uri.getPath());
                if (it == probe.routes.end()) {
                    status = 404;
                    answer = "{\"error\":\"no such probe route\"}";
                } else {
                    std::lock_guard<std::mutex> hold(probe.lock);
                    answer = it->second(uri, body);
                }
            } catch (const std::exception& e) {
                status = 500;
                answer = toText(Poco::Dynamic::Var(std::string(e.what())));
            }
            res.setStatus(static_cast<Poco::Net::HTTPResponse::HTTPStatus>(status));
            res.setContentType("application/json");
            res.setContentLength(static_cast<std::streamsize>(answer.size()));
            res.send() << answer;
        }

    private:
        Probe& probe;
    };
    class Factory : public Poco::Net::HTTPRequestHandlerFactory {
    public:
        explicit Factory(Probe& p) : probe(p) {}
        Poco::Net::HTTPRequestHandler* createRequestHandler(const Poco::Net::HTTPServerRequest&) override {
            return new Handler(probe);
        }

    private:
        Probe& probe;
    };

    std::map<std::string, Fn> routes;
    std::mutex lock;  // one probe action at a time
    std::unique_ptr<Poco::Net::HTTPServer> server;
    int port = 0;
};

// One counter of the "Tcp:" lines of /proc/net/snmp (a line of names, then one of values).
long long tcpCounter(const std::string& snmp, const std::string& name) {
    std::istringstream lines(snmp);
    std::string names, values;
    while (std::getline(lines, names))
        if (names.rfind("Tcp:", 0) == 0 && std::getline(lines, values)) {
            std::istringstream n(names), v(values);
            std::string key, value;
            while (n >> key && v >> value)
                if (key == name) return std::stoll(value);
        }
    throw std::runtime_error("no Tcp counter " + name);
}

// The connections to port 9151 from `from` (dotted IPv4; empty: every address but
// loopback) that carried a request, in the output of `ss -Htin state established`: a
// line per socket ("Recv-Q Send-Q local peer") and its details on the lines indented
// below it, "bytes_received:N" among them once the peer sent anything. A socket a
// browser opened ahead and never used holds no place at the service (it waits for its
// first request), so it is not one of the connections a machine's share bounds.
int webPortConnectionsInUse(const std::string& ss, const std::string& from) {
    int count = 0;
    bool counting = false;
    std::istringstream lines(ss);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.empty()) continue;
        if (!std::isspace(static_cast<unsigned char>(line.front()))) {
            counting = false;
            std::istringstream fields(line);
            std::string recvQ, sendQ, local, peer;
            fields >> recvQ >> sendQ >> local >> peer;
            std::string address = peer.substr(0, peer.rfind(':'));
            if (address.rfind("[::ffff:", 0) == 0) address = address.substr(8, address.size() - 9);
            const bool fromThere = from.empty() ? address != "127.0.0.1" : address == from;
            counting = local.ends_with(":9151") && fromThere;
            continue;
        }
        const auto at = line.find("bytes_received:");
        if (counting && at != std::string::npos && std::stoll(line.substr(at + 15)) > 0) {
            ++count;
            counting = false;
        }
    }
    return count;
}

// What a command prints, run on the calling thread (in its network).
std::string commandOutput(const std::string& command) {
    std::string out;
    if (FILE* f = ::popen(command.c_str(), "r")) {
        std::array<char, 4096> buffer{};
        while (const std::size_t n = std::fread(buffer.data(), 1, buffer.size(), f)) out.append(buffer.data(), n);
        ::pclose(f);
    }
    return out;
}

std::string query(const Poco::URI& uri, const std::string& name) {
    for (const auto& [k, v] : uri.getQueryParameters())
        if (k == name) return v;
    return {};
}

class BrowserSuite : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(nodeBinary().empty()) << "node is not installed";
        ASSERT_TRUE(Poco::File("/usr/bin/chromium").exists()) << "Debian's chromium is not installed (scripts/setup)";
        ASSERT_TRUE(Poco::File(std::string(QV_WEB_SOURCE_DIR) + "/node_modules/playwright-core").exists())
            << "playwright-core is missing: run scripts/setup (npm ci in web/)";
        ASSERT_FALSE(NodeEmberProvider::unavailable()) << *NodeEmberProvider::unavailable();
        ASSERT_FALSE(qvtest::NodeRtpMidiPeer::unavailable()) << *qvtest::NodeRtpMidiPeer::unavailable();
        ASSERT_TRUE(jack.running()) << "JACK server unavailable: " << jack.failure();
        device = std::make_unique<JackVirtualDevice>(kSurface);
        ns = std::make_unique<PrivateNamespace>(library.path());
        ns->runInNetwork([&] {
            console = std::make_unique<FakeDhdConsole>();
            for (auto& other : moreConsoles) other = std::make_unique<FakeDhdConsole>();
            provider = std::make_unique<NodeEmberProvider>(4, false);
            moreProvider = std::make_unique<NodeEmberProvider>(4, false);
            watcher = std::make_unique<EmberPlusClient>("watch", "127.0.0.1:" + std::to_string(provider->port()));
            watcher->start();
            peer = std::make_unique<qvtest::NodeRtpMidiPeer>(5010, "Playout PC");
        });
        smtp = std::make_unique<SmtpRecorder>(SmtpRecorder::Options{"midi-box", "smtp-pw", false, inNamespace()});

        const std::string data = hostDataDir(library.path());
        Poco::File(data).createDirectories();
        writeConfig(true);
        writeFile(data + "/settings.json",
                  R"({"cores":[{"id":"c1","type":"dhd","label":"Studio A","host":")" + console->hostPort() +
                      R"(","connMode":"dhd","sortOrder":1},{"id":"e1","type":"ember","label":"Studio B","host":"127.0.0.1:)" +
                      std::to_string(provider->port()) +
                      R"(","connMode":"ember","sortOrder":2}],"surfaces":[{"portIn":0,"portOut":0,"kind":"usb","name":")" +
                      kSurface + R"(","routeTo":"Mapper"}]})");
        writeFile(data + "/matrix.json", MatrixStore::toText({{"c1", 1, "usb", kSurface, 0}}, {}));
        startService();
    }

    void TearDown() override {
        if (watcher) watcher->stop();
        stopService();
        plugged.clear();
        bares.clear();
    }

    // The service's configuration, with or without feedback mail to the recorder; with
    // `mailPort`, to a port of the namespace where no mail server listens.
    void writeConfig(bool feedbackMail, int mailPort = 0) {
        std::string text = "[midi]\nbackend = winmm\n\n[rtp_1]\nport = 5006\nenabled = true\n";
        if (feedbackMail)
            text += "\n[feedback]\nhost = 127.0.0.1\nport = " + std::to_string(mailPort ? mailPort : smtp->port()) +
                    "\naccount = midi-box\npassword = smtp-pw\nsender = midi@studio.test\n"
                    "recipient = help@studio.test\nallow_plain_login = true\n";
        writeFile(hostDataDir(library.path()) + "/quorvanta-midi.cfg", text);
    }

    std::vector<std::string> inNamespace() const {
        return {"/usr/bin/nsenter", "--target", std::to_string(ns->holderPid()), "--net", "--"};
    }

    void startService() {
        svc = std::make_unique<ChildProcess>(serviceCommand(*ns));
        ASSERT_TRUE(svc->waitForStdoutLine(kServiceStartLine, 30s)) << svc->stderrText();
    }
    void stopService() {
        if (!svc) return;
        svc->signal(SIGTERM);
        EXPECT_EQ(svc->waitExit(30s), 0) << svc->stderrText();
        serviceLog += svc->stderrText();
        svc.reset();
    }

    HttpReply local(const std::string& method, const std::string& path, const std::string& body) {
        HttpReply reply;
        ns->runInNetwork([&] { reply = httpCall("127.0.0.1", 9151, {method, path, body, {}, ""}); });
        return reply;
    }

    void addProbeRoutes(Probe& probe) {
        // "more=n": console n of /dhd/more instead of the first.
        probe.on("GET /dhd/requests", [this](const Poco::URI& uri, const Poco::JSON::Object::Ptr&) {
            const std::string more = query(uri, "more");
            const FakeDhdConsole& which = more.empty() ? *console : *moreConsoles.at(std::stoul(more));
            Poco::JSON::Array out;
            for (const auto& r : which.requestsFor(query(uri, "method"), query(uri, "path")))
                out.add(r->get("payload"));
            return toText(out);
        });
        probe.on("GET /dhd/fader", [this](const Poco::URI& uri, const Poco::JSON::Object::Ptr&) {
            return toText(console->faderObject(std::stoi(query(uri, "index"))));
        });
        // Every change the console was asked for, in order, for a failure's account.
        probe.on("GET /dhd/sets", [this](const Poco::URI&, const Poco::JSON::Object::Ptr&) {
            Poco::JSON::Array out;
            for (const auto& r : console->requests())
                if (r->optValue<std::string>("method", "") == "set")
                    out.add(r->optValue<std::string>("path", "") + " = " + toText(r->get("payload")));
            return toText(out);
        });
        // Consoles beyond the first, for cores the suite adds: ["127.0.0.1:port", ...].
        probe.on("GET /dhd/more", [this](const Poco::URI&, const Poco::JSON::Object::Ptr&) {
            Poco::JSON::Array out;
            for (const auto& other : moreConsoles) out.add(other->hostPort());
            return toText(out);
        });
        // A second Ember+ provider, for a core the suite adds: "127.0.0.1:port".
        probe.on("GET /ember/more", [this](const Poco::URI&, const Poco::JSON::Object::Ptr&) {
            return toText(Poco::Dynamic::Var(moreProvider->hostPort()));
        });
        // An Ember+ provider for a core the suite adds, made at the first ask: of its four
        // channels the console marked the second offline, the third's fader is a 0..1
        // range, a unit the service cannot tell in dB, and the fourth has no PFL. "127.0.0.1:port".
        probe.on("GET /ember/odd", [this](const Poco::URI&, const Poco::JSON::Object::Ptr&) {
            if (!oddProvider)
                ns->runInNetwork([&] {
                    oddProvider = std::make_unique<NodeEmberProvider>(
                        4, false, NodeEmberProvider::Placement{},
                        std::map<int, std::string>{{2, R"("type":"real","value":-3,"isOnline":false)"},
                                                   {3, R"("type":"real","value":0.5,"minimum":0,"maximum":1)"}},
                        std::set<int>{4});
                });
            return toText(Poco::Dynamic::Var(oddProvider->hostPort()));
        });
        // The first DHD console sends a message that is no JSON.
        probe.on("POST /dhd/unreadable", [this](const Poco::URI&, const Poco::JSON::Object::Ptr&) {
            console->sendText(R"({"method":"update","payload":)");
            return std::string("{}");
        });
        // {"index": n, "ms": delay}: console n of /dhd/more answers each request that late.
        probe.on("POST /dhd/delay", [this](const Poco::URI&, const Poco::JSON::Object::Ptr& b) {
            moreConsoles.at(b->getValue<std::size_t>("index"))->setAnswerDelay(std::chrono::milliseconds(b->getValue<int>("ms")));
            return std::string("{}");
        });
        // {"index": n, "answered": bool}: console n of /dhd/more leaves pings unanswered, or answers them again.
        probe.on("POST /dhd/pings", [this](const Poco::URI&, const Poco::JSON::Object::Ptr& b) {
            moreConsoles.at(b->getValue<std::size_t>("index"))->setPingsUnanswered(!b->getValue<bool>("answered"));
            return std::string("{}");
        });
        // {"index": n, "token": t}: console n of /dhd/more asks for this token from now on.
        probe.on("POST /dhd/token", [this](const Poco::URI&, const Poco::JSON::Object::Ptr& b) {
            moreConsoles.at(b->getValue<std::size_t>("index"))->setToken(b->getValue<std::string>("token"));
            return std::string("{}");
        });
        // The WebSocket connections console n of /dhd/more ("more=n") has taken so far.
        probe.on("GET /dhd/connections", [this](const Poco::URI& uri, const Poco::JSON::Object::Ptr&) {
            return std::to_string(moreConsoles.at(std::stoul(query(uri, "more")))->connections());
        });
        probe.on("POST /dhd/push", [this](const Poco::URI&, const Poco::JSON::Object::Ptr& b) {
            console->pushUpdate(b->getValue<int>("index"), b->getValue<std::string>("fields"));
            return std::string("{}");
        });
        // {"down": true}: the console ends its session and refuses the next ones; false: back.
        probe.on("POST /dhd/outage", [this](const Poco::URI&, const Poco::JSON::Object::Ptr& b) {
            const bool down = b->getValue<bool>("down");
            console->setRefuseHandshake(down);
            if (down) console->sendClose();
            return std::string("{}");
        });
        // {"down": true}: the Ember+ provider stops; false: it starts again on its port.
        probe.on("POST /ember/outage", [this](const Poco::URI&, const Poco::JSON::Object::Ptr& b) {
            if (b->getValue<bool>("down"))
                provider->kill();
            else
                ns->runInNetwork([&] { provider->start(); });
            return std::string("{}");
        });
        probe.on("GET /ember", [this](const Poco::URI&, const Poco::JSON::Object::Ptr&) {
            Poco::JSON::Array out;
            for (const auto& c : watcher->snapshot()) {
                Poco::JSON::Object o;
                o.set("id", c.index);
                o.set("label", c.label);
                o.set("fader", c.fader);
                o.set("on", c.on);
                o.set("pfl", c.pfl);
                out.add(o);
            }
            return toText(out);
        });
        probe.on("GET /surface/received", [this](const Poco::URI&, const Poco::JSON::Object::Ptr&) {
            Poco::JSON::Array out;
            if (device)
                for (const auto& m : device->received()) out.add(hexOf(m));
            return toText(out);
        });
        probe.on("POST /surface/send", [this](const Poco::URI&, const Poco::JSON::Object::Ptr& b) {
            std::vector<unsigned char> bytes;
            const auto list = b->getArray("bytes");
            for (std::size_t i = 0; i < list->size(); ++i) bytes.push_back(static_cast<unsigned char>(list->getElement<int>(i)));
            device->send(bytes);
            return std::string("{}");
        });
        probe.on("POST /surface/plug", [this](const Poco::URI&, const Poco::JSON::Object::Ptr& b) {
            const auto name = b->getValue<std::string>("name");
            if (b->optValue<bool>("present", true))
                plugged[name] = std::make_unique<JackVirtualDevice>(name);
            else
                plugged.erase(name);
            return std::string("{}");
        });
        // {"present": bool}: the suite's surface unplugged, or plugged in again.
        probe.on("POST /surface/main", [this](const Poco::URI&, const Poco::JSON::Object::Ptr& b) {
            device.reset();
            if (b->optValue<bool>("present", true)) device = std::make_unique<JackVirtualDevice>(kSurface);
            return std::string("{}");
        });
        probe.on("POST /rtp/connect", [this](const Poco::URI&, const Poco::JSON::Object::Ptr&) {
            peer->command("connect 127.0.0.1 5006");
            return std::string("{}");
        });
        // {"name", "port", "present"}: a bare RFC peer giving that session name (none when
        // empty) joins the endpoint from that control port, or says goodbye.
        probe.on("POST /rtp/bare", [this](const Poco::URI&, const Poco::JSON::Object::Ptr& b) {
            const auto port = static_cast<uint16_t>(b->getValue<int>("port"));
            bares.erase(port);
            if (!b->optValue<bool>("present", true)) return std::string("{}");
            std::unique_ptr<BareRtpPeer> joined;
            ns->runInNetwork([&] { joined = std::make_unique<BareRtpPeer>(b->getValue<std::string>("name"), port); });
            if (!joined->join(5006, kWaitDeadline)) throw std::runtime_error("the bare peer could not join");
            bares[port] = std::move(joined);
            return std::string("{}");
        });
        // A note, then one that comes after a packet the link lost.
        probe.on("POST /rtp/lose", [this](const Poco::URI&, const Poco::JSON::Object::Ptr&) {
            peer->command("send 90 3C 40");
            peer->command("skip");
            peer->command("send 90 3D 40");
            return std::string("{}");
        });
        probe.on("GET /rtp/lines", [this](const Poco::URI&, const Poco::JSON::Object::Ptr&) {
            peer->poll();
            Poco::JSON::Array out;
            for (const auto& l : peer->lines()) out.add(l);
            return toText(out);
        });
        probe.on("GET /smtp/mails", [this](const Poco::URI&, const Poco::JSON::Object::Ptr&) {
            Poco::JSON::Array out;
            for (int n = 1; n <= smtp->mailCount(); ++n)
                if (auto m = smtp->mail(n, 0ms)) out.add(mailText(m));
            return toText(out);
        });
        // {"feedbackMail": false} restarts it with the mail not set up, true as it began;
        // {"feedbackMailDown": true} with the mail server's port closed (port 1: nothing
        // listens there in the namespace).
        probe.on("POST /service/restart", [this](const Poco::URI&, const Poco::JSON::Object::Ptr& b) {
            stopService();
            if (b->has("feedbackMail")) writeConfig(b->getValue<bool>("feedbackMail"));
            if (b->has("feedbackMailDown")) writeConfig(true, b->getValue<bool>("feedbackMailDown") ? 1 : 0);
            startService();
            return std::string("{}");
        });
        // Connections the service's network refused or cut with a reset so far: the
        // kernel's count of resets sent there (the service drops a connection over its
        // cap by closing it unanswered).
        probe.on("GET /service/resets", [this](const Poco::URI&, const Poco::JSON::Object::Ptr&) {
            std::string text;
            ns->runInNetwork([&] { text = readFile("/proc/thread-self/net/snmp"); });
            return std::to_string(tcpCounter(text, "OutRsts"));
        });
        // Connections to the web port now open from the address "from" (none: from other
        // machines) that carried a request, as the service's network sees them.
        probe.on("GET /service/connections", [this](const Poco::URI& uri, const Poco::JSON::Object::Ptr&) {
            std::string text;
            ns->runInNetwork([&] { text = commandOutput("ss -Htin state established '( sport = :9151 )' 2>&1"); });
            return std::to_string(webPortConnectionsInUse(text, query(uri, "from")));
        });
        probe.on("POST /service/local", [this](const Poco::URI&, const Poco::JSON::Object::Ptr& b) {
            const HttpReply r = local(b->getValue<std::string>("method"), b->getValue<std::string>("path"),
                                      b->has("body") ? toText(b->get("body")) : "");
            Poco::JSON::Object o;
            o.set("status", r.status);
            o.set("body", r.body);
            return toText(o);
        });
        addSavedChangeRoutes(probe);
    }

    // For the group "saved": consoles told apart by serial, stored cores of any id, the
    // control API as a controller uses it, and a port that another program holds.
    void addSavedChangeRoutes(Probe& probe) {
        // {"index": n, "serial": text}: console n of /dhd/more names itself so from its next session.
        probe.on("POST /dhd/serial", [this](const Poco::URI&, const Poco::JSON::Object::Ptr& b) {
            moreConsoles.at(b->getValue<std::size_t>("index"))->setSerial(b->getValue<std::string>("serial"));
            return std::string("{}");
        });
        // {"path", "payload"}: one "set" through the control API; its answer.
        probe.on("POST /control/set", [this](const Poco::URI&, const Poco::JSON::Object::Ptr& b) {
            Poco::JSON::Object request;
            request.set("method", std::string("set"));
            request.set("msgID", 1);
            request.set("path", b->getValue<std::string>("path"));
            request.set("payload", b->get("payload"));
            Poco::JSON::Object::Ptr answer;
            ns->runInNetwork([&] {
                WsTestClient client(9255);
                answer = client.request(toText(Poco::Dynamic::Var(request)));
            });
            return answer ? toText(Poco::Dynamic::Var(answer)) : std::string("{}");
        });
        // {"cores": [...]}: the service stopped, these cores written into its stored settings
        // as they are (ids the API no longer takes among them), and started again.
        probe.on("POST /service/stored-cores", [this](const Poco::URI&, const Poco::JSON::Object::Ptr& b) {
            stopService();
            const std::string path = hostDataDir(library.path()) + "/settings.json";
            const auto stored = Poco::JSON::Parser().parse(readFile(path)).extract<Poco::JSON::Object::Ptr>();
            Poco::JSON::Array::Ptr cores = stored->getArray("cores");
            const auto added = b->getArray("cores");
            for (std::size_t i = 0; i < added->size(); ++i) cores->add(added->get(i));
            writeFile(path, toText(stored));
            startService();
            return std::string("{}");
        });
        // A listener of another program on a free port of the service's network; its number.
        probe.on("POST /port/hold", [this](const Poco::URI&, const Poco::JSON::Object::Ptr&) {
            ns->runInNetwork([&] {
                heldPort = std::make_unique<Poco::Net::ServerSocket>(Poco::Net::SocketAddress("0.0.0.0", 0));
            });
            return std::to_string(heldPort->address().port());
        });
    }

    // Runs one group of the suite in the given namespace against the service at base.
    void runSuite(const std::string& group, const PrivateNamespace& where, const std::string& base) {
        Probe probe;
        addProbeRoutes(probe);
        where.runInNetwork([&] { probe.listen(); });
        Poco::File(QV_BROWSER_OUT_DIR).createDirectories();
        ChildProcess node({"/usr/bin/nsenter", "--target", std::to_string(where.holderPid()), "--net", "--",
                           nodeBinary(), std::string(QV_WEB_SOURCE_DIR) + "/tests/browser.mjs", "--group", group,
                           "--base", base, "--probe", probe.url(), "--out", QV_BROWSER_OUT_DIR});
        const auto status = node.waitExit(540s);
        const std::string out = node.stdoutText();
        std::fputs(out.c_str(), stdout);
        EXPECT_EQ(status, 0) << node.stderrText() << "\n--- service log ---\n"
                             << serviceLog << (svc ? svc->stderrText() : "");
    }

    JackServer jack;
    std::unique_ptr<JackVirtualDevice> device;
    std::map<std::string, std::unique_ptr<JackVirtualDevice>> plugged;  // devices the suite plugs in
    std::map<uint16_t, std::unique_ptr<BareRtpPeer>> bares;             // by control port
    TempDir library;
    std::unique_ptr<PrivateNamespace> ns;
    std::unique_ptr<FakeDhdConsole> console;
    std::array<std::unique_ptr<FakeDhdConsole>, 5> moreConsoles;
    std::unique_ptr<NodeEmberProvider> provider;
    std::unique_ptr<NodeEmberProvider> moreProvider;
    std::unique_ptr<NodeEmberProvider> oddProvider;  // made by the probe route /ember/odd
    std::unique_ptr<EmberPlusClient> watcher;
    std::unique_ptr<qvtest::NodeRtpMidiPeer> peer;
    std::unique_ptr<SmtpRecorder> smtp;
    std::unique_ptr<ChildProcess> svc;
    std::string serviceLog;
    std::unique_ptr<Poco::Net::ServerSocket> heldPort;  // for the group "saved"
};

}  // namespace

TEST_F(BrowserSuite, EveryTaskOnTheStudioMachine) { runSuite("main", *ns, "http://127.0.0.1:9151"); }

// Apart from the tasks, so that each program stays within its time: commands to slow and
// fast consoles from several tabs, links opened again and again, and the start page.
TEST_F(BrowserSuite, ConsoleCommandsFromSeveralTabs) { runSuite("commands", *ns, "http://127.0.0.1:9151"); }

// Many consoles, each in its own tab, on the one live channel of their browser.
TEST_F(BrowserSuite, EightConsolesInTheTabsOfOneBrowser) { runSuite("many", *ns, "http://127.0.0.1:9151"); }

// The page asks before a second core takes a label or a preset's name is saved over,
// keeps every click while another core reconnects, checks numbers against their range,
// and keeps no result line of a thing that went.
TEST_F(BrowserSuite, ThePageAsksKeepsClicksAndShowsWhatIsCurrent) { runSuite("asks", *ns, "http://127.0.0.1:9151"); }
// A saved core, control API port or route takes effect at once, or the page says why.
TEST_F(BrowserSuite, SavedChangesTakeEffectOrSayWhy) { runSuite("saved", *ns, "http://127.0.0.1:9151"); }
// A German page refuses fields by its own checks and says every failure in German,
// naming what a field allows: the mail server down, a matrix text over the body limit,
// an empty field, names with umlauts.
TEST_F(BrowserSuite, GermanPageChecksFieldsAndSaysWhyInGerman) { runSuite("german", *ns, "http://127.0.0.1:9151"); }

// The test panel's results by the control used and in view, and what its display text
// can show.
TEST_F(BrowserSuite, TestPanelResultsInView) { runSuite("panel", *ns, "http://127.0.0.1:9151"); }

// Long labels and names are cut with their whole text on hover, never widening a view; a
// label over what the service keeps is refused; each channel is named as the matrix names it.
TEST_F(BrowserSuite, LongNamesKeepToTheirPlaceAndChannelsAreNamedAsGiven) { runSuite("names", *ns, "http://127.0.0.1:9151"); }

// Readable and reachable by everyone: axe-core and control edges in every view and state,
// the top bar and strips at 200 %, preset names on a phone, the keyboard past the grid.
TEST_F(BrowserSuite, EveryoneCanReadAndReachIt) { runSuite("access", *ns, "http://127.0.0.1:9151"); }

TEST_F(BrowserSuite, LoginFromAnotherMachine) {
    TempDir clientLibrary;
    PrivateNamespace client(clientLibrary.path());
    VethLink::create(ns->holderPid(), client.holderPid());
    runSuite("remote", client, std::string("http://") + VethLink::kNearAddress + ":9151");
}
