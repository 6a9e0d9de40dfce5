#include "core/HttpListener.h"

#include "core/DeadlineSocket.h"
#include "core/DoorShares.h"
#include "core/HttpConnection.h"

#include "support/LogCapture.h"
#include "support/ManualClock.h"
#include "support/PrivateNetwork.h"
#include "support/WaitUntil.h"

#include <Poco/Net/HTTPRequestHandler.h>
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerResponse.h>
#include <Poco/Net/NetException.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/StreamSocket.h>
#include <Poco/ThreadPool.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

namespace {

// Far more than a socket's buffers on both ends hold: a peer that reads nothing
// leaves the sending of it unfinished.
constexpr std::size_t kBigAnswer = std::size_t{64} << 20;

// "/hold" waits until the test lets it go, "/big" answers kBigAnswer bytes, "/echo"
// the body, "/arrival" when the request reached the door (microseconds of its clock);
// any other path answers its own name.
class Factory : public HttpHandlerFactory {
public:
    std::atomic<int> holding{0};

    void letGo() {
        std::lock_guard<std::mutex> lock(mutex);
        released = true;
        cv.notify_all();
    }

    Poco::Net::HTTPRequestHandler* createRequestHandler(const Poco::Net::HTTPServerRequest&) override {
        return new Handler(*this);
    }
    // A remote request shows the right this door asks for with an "X-Right" header.
    Standing standing(const Poco::Net::HTTPRequest& head) override {
        return head.has("X-Right") ? Standing::Proven : Standing::Unproven;
    }

private:
    class Handler : public Poco::Net::HTTPRequestHandler {
    public:
        explicit Handler(Factory& factory_) : factory(factory_) {}
        void handleRequest(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response) override {
            std::string body = request.getURI();
            if (body == "/big") body.assign(kBigAnswer, 'x');
            if (body == "/echo") body.assign(std::istreambuf_iterator<char>(request.stream()), {});
            if (body == "/arrival") body = std::to_string(requestArrival(request).count());
            if (body == "/hold") {
                ++factory.holding;
                std::unique_lock<std::mutex> lock(factory.mutex);
                factory.cv.wait_for(lock, kWaitDeadline, [this] { return factory.released; });
                body = "held";
            }
            response.setContentLength(static_cast<std::streamsize>(body.size()));
            response.send() << body;
        }

    private:
        Factory& factory;
    };

    std::mutex mutex;
    std::condition_variable cv;
    bool released = false;
};

// A plain HTTP/1.1 client on one connection, so that keep-alive and the server's
// closing of it are seen as they are.
class Client {
public:
    explicit Client(uint16_t port) { socket.connect(Poco::Net::SocketAddress("127.0.0.1", port)); }
    // A socket that connects later, once the test has set the stage.
    Client() : socket(Poco::Net::SocketAddress::IPv4) {}

    void connect(uint16_t port) { socket.connect(Poco::Net::SocketAddress("127.0.0.1", port)); }
    // From and to `address`, a remote host's as far as the server can tell.
    void connectAs(const std::string& address, uint16_t port) {
        socket.impl()->bind(Poco::Net::SocketAddress(address, 0));
        socket.connect(Poco::Net::SocketAddress(address, port));
    }
    // A peer that will read slowly or not at all: its kernel takes little of an answer.
    void readLittle() { socket.setReceiveBufferSize(4096); }
    void send(const std::string& path) { sendRaw("GET " + path + " HTTP/1.1\r\nHost: test\r\n\r\n"); }
    void sendRaw(const std::string& bytes) { socket.sendBytes(bytes.data(), static_cast<int>(bytes.size())); }
    // True once something (or the end) can be read.
    bool readable(std::chrono::milliseconds within) {
        pollfd fd{socket.impl()->sockfd(), POLLIN, 0};
        return ::poll(&fd, 1, static_cast<int>(within.count())) > 0;
    }
    // The body of the next answer; empty when the connection ended instead.
    std::string answer() {
        for (;;) {
            const auto head = data.find("\r\n\r\n");
            if (head != std::string::npos) {
                const auto at = data.find("Content-Length: ");
                const std::size_t length = std::stoul(data.substr(at + 16));
                if (data.size() >= head + 4 + length) {
                    std::string body = data.substr(head + 4, length);
                    data.erase(0, head + 4 + length);
                    return body;
                }
            }
            if (!readable(kWaitDeadline) || !receive()) return {};
        }
    }
    // What came until the server ended the connection; nothing when it did not end it in time.
    std::optional<std::string> untilEnded() {
        const auto deadline = std::chrono::steady_clock::now() + kWaitDeadline;
        while (std::chrono::steady_clock::now() < deadline)
            if (readable(100ms) && !receive()) return std::exchange(data, {});
        return std::nullopt;
    }
    // What came until it holds `text`, taken; nothing when it did not come in time.
    std::optional<std::string> until(const std::string& text) {
        const auto deadline = std::chrono::steady_clock::now() + kWaitDeadline;
        while (data.find(text) == std::string::npos && std::chrono::steady_clock::now() < deadline)
            if (readable(100ms) && !receive()) break;
        if (data.find(text) == std::string::npos) return std::nullopt;
        return std::exchange(data, {});
    }
    // True when the server ends the connection before the deadline.
    bool endedByServer() {
        const auto deadline = std::chrono::steady_clock::now() + kWaitDeadline;
        while (std::chrono::steady_clock::now() < deadline)
            if (readable(100ms) && !receive()) return true;
        return false;
    }

private:
    bool receive() {
        char bytes[1024];
        try {
            const int n = socket.receiveBytes(bytes, sizeof bytes);
            data.append(bytes, static_cast<std::size_t>(std::max(n, 0)));
            return n > 0;
        } catch (const Poco::Exception&) {
            return false;
        }
    }

    Poco::Net::StreamSocket socket;
    std::string data;
};

// The kernel's id of this process's thread with that name; 0 when there is none.
int threadNamed(const std::string& name) {
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string line;
        if (std::getline(comm, line) && line == name) return std::stoi(task.path().filename().string());
    }
    return 0;
}

// The accepting thread once it has named itself; 0 when it did not.
int acceptingThread(const std::string& name) {
    int tid = 0;
    waitUntil([&] { return (tid = threadNamed(name)) != 0; });
    return tid;
}

// A field of /proc/self/task/<tid>/status, e.g. "voluntary_ctxt_switches".
long taskStatus(int tid, const std::string& field) {
    std::ifstream status("/proc/self/task/" + std::to_string(tid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
    return -1;
}

long wakeUps(int tid) { return taskStatus(tid, "voluntary_ctxt_switches") + taskStatus(tid, "nonvoluntary_ctxt_switches"); }

// CPU time of a thread, in clock ticks; read through a descriptor opened beforehand,
// so that it can be read while no descriptor can be made.
class ThreadCpu {
public:
    explicit ThreadCpu(int tid) : fd(::open(("/proc/self/task/" + std::to_string(tid) + "/stat").c_str(), O_RDONLY)) {}
    ~ThreadCpu() { ::close(fd); }
    long ticks() const {
        char bytes[1024];
        const ssize_t n = ::pread(fd, bytes, sizeof bytes - 1, 0);
        bytes[std::max<ssize_t>(n, 0)] = '\0';
        // utime and stime: fields 14 and 15 of the line, the 12th and 13th after the name.
        const char* at = std::strrchr(bytes, ')');
        for (int field = 0; at && field < 12; ++field) at = std::strchr(at + 1, ' ');
        if (!at) return -1;
        char* end = nullptr;
        const long user = std::strtol(at + 1, &end, 10);
        return user + std::strtol(end, nullptr, 10);
    }

private:
    const int fd;
};

// Runs `call` and reports whether it returned before the deadline (a hang fails the test instead of stalling it).
bool returns(const std::function<void()>& call) {
    auto done = std::async(std::launch::async, call);
    return done.wait_for(kWaitDeadline) == std::future_status::ready;
}

class HttpListenerTest : public ::testing::Test {
protected:
    static constexpr const char* kThread = "qv-test-accept";

    HttpListenerTest() : socket(Poco::Net::SocketAddress("127.0.0.1", 0)), port(socket.address().port()) {
        auto* params = new Poco::Net::HTTPServerParams;
        params->setMaxThreads(8);
        params->setMaxQueued(16);
        // Far longer than any wait here: a connection that ends did not time out.
        params->setKeepAliveTimeout(Poco::Timespan(120, 0));
        listener = std::make_unique<HttpListener>(factory, pool, socket, params, kThread);
        listener->start();
    }
    ~HttpListenerTest() override {
        factory->letGo();
        listener.reset();
        factory->endConnections(true);
        pool.joinAll();
    }

    // A server of its own on the fixture's pool, one request of its client held in the handler.
    struct Holding {
        explicit Holding(Poco::ThreadPool& pool) : server(factory, pool, socket, new Poco::Net::HTTPServerParams) {
            server.start();
            client.send("/hold");
        }
        bool held() { return waitUntil([&] { return factory->holding == 1; }); }

        Poco::SharedPtr<Factory> factory = new Factory;
        Poco::Net::ServerSocket socket{Poco::Net::SocketAddress("127.0.0.1", 0)};
        HttpListener server;
        Client client{socket.address().port()};
    };

    Poco::Net::ServerSocket socket;
    const uint16_t port;
    Poco::SharedPtr<Factory> factory = new Factory;
    Poco::ThreadPool pool{2, 8};
    std::unique_ptr<HttpListener> listener;
};

TEST_F(HttpListenerTest, AnswersRequestsOnKeptAliveAndConcurrentConnections) {
    Client first(port);
    first.send("/one");
    EXPECT_EQ(first.answer(), "/one");
    first.send("/two");
    EXPECT_EQ(first.answer(), "/two") << "the connection is kept for a second request";

    // Every connection has a thread of its own: all of them are inside their handler at once.
    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < 4; ++i) {
        clients.push_back(std::make_unique<Client>(port));
        clients.back()->send("/hold");
    }
    EXPECT_TRUE(waitUntil([&] { return factory->holding == 4; })) << factory->holding;
    factory->letGo();
    for (auto& client : clients) EXPECT_EQ(client->answer(), "held");
}

TEST_F(HttpListenerTest, AcceptingThreadSleepsWhileIdle) {
    Client client(port);
    client.send("/warm");
    ASSERT_EQ(client.answer(), "/warm");
    const int tid = acceptingThread(kThread);
    ASSERT_NE(tid, 0) << "the accepting thread carries its name";

    const long before = wakeUps(tid);
    std::this_thread::sleep_for(1s);
    EXPECT_LE(wakeUps(tid) - before, 1) << "an idle accepting thread does not wake up to look for work";
}

TEST_F(HttpListenerTest, StopEndsTheAcceptingThreadAndStartTakesUpWaitingConnections) {
    Client before(port);
    before.send("/before");
    ASSERT_EQ(before.answer(), "/before");

    ASSERT_TRUE(returns([&] { listener->stop(); }));
    EXPECT_EQ(threadNamed(kThread), 0);
    Client meanwhile(port);
    meanwhile.send("/meanwhile");
    EXPECT_FALSE(meanwhile.readable(300ms)) << "a stopped listener answers nothing";
    before.send("/open");
    EXPECT_EQ(before.answer(), "/open") << "a connection already open goes on after a stop";

    listener->start();
    EXPECT_EQ(meanwhile.answer(), "/meanwhile") << "started again, it serves what waited";
    ASSERT_TRUE(returns([&] { listener->stop(); }));
    listener->start();
    Client after(port);
    after.send("/after");
    EXPECT_EQ(after.answer(), "/after");

    // Gone, it leaves no listening socket behind.
    listener.reset();
    socket.close();
    EXPECT_THROW(Client{port}, Poco::Net::ConnectionRefusedException);
}

// A connection that waited to be taken (here while the listener was stopped) brought its
// request when it reached this machine, not when it was accepted; a later one on it when
// it was there to read.
TEST_F(HttpListenerTest, ARequestArrivesWhenItReachesTheMachineNotWhenItIsAccepted) {
    ASSERT_TRUE(returns([&] { listener->stop(); }));
    const Clock::Micros connecting = Clock::system().now();
    Client waited(port);
    waited.send("/arrival");
    const Clock::Micros sent = Clock::system().now();
    std::this_thread::sleep_for(400ms);
    listener->start();
    const Clock::Micros first{std::stoll(waited.answer())};
    const Clock::Micros answered = Clock::system().now();
    // The kernel counts in ticks of up to 10 ms.
    EXPECT_GE(first, connecting - 50ms);
    EXPECT_LE(first, sent + 50ms) << "not when accepted, 400 ms later";
    waited.send("/arrival");
    const Clock::Micros second{std::stoll(waited.answer())};
    EXPECT_GE(second, answered);
}

TEST_F(HttpListenerTest, StopAllEndsIdleConnectionsAtOnce) {
    for (const bool abort : {true, false}) {
        SCOPED_TRACE(abort ? "abort" : "no abort");
        listener->start();
        Client idle(port);
        idle.send("/kept");
        ASSERT_EQ(idle.answer(), "/kept");
        ASSERT_TRUE(returns([&] { listener->stopAll(abort); }));
        EXPECT_TRUE(idle.endedByServer()) << "an idle kept-alive connection ends with the server, not at its timeout";
    }
}

TEST_F(HttpListenerTest, StopAllFinishesOrCutsOffARequestUnderWay) {
    struct Case {
        bool abort;
        std::string answer;
    };
    for (const Case& c : {Case{false, "held"}, Case{true, ""}}) {
        SCOPED_TRACE(c.abort ? "abort" : "no abort");
        Holding own(pool);
        ASSERT_TRUE(own.held());

        auto stopping = std::async(std::launch::async, [&] { own.server.stopAll(c.abort); });
        if (c.abort) {
            EXPECT_TRUE(own.client.endedByServer()) << "aborting cuts off the request";
        }
        own.factory->letGo();
        EXPECT_EQ(own.client.answer(), c.answer);
        EXPECT_EQ(stopping.wait_for(kWaitDeadline), std::future_status::ready);
    }
}

// A stop that comes while the pool is still handing a thread to the server must
// not leave that thread waiting for work that will never come: a pool torn down
// then gives up on it and leaks it.
TEST_F(HttpListenerTest, AStopRightAfterAnArrivalGivesEveryThreadBack) {
    for (int round = 0; round < 30; ++round) {
        SCOPED_TRACE(round);
        Holding own(pool);
        ASSERT_TRUE(own.held());
        // No thread is free, so this arrival has the pool hand the server another.
        Client arriving(own.socket.address().port());
        ASSERT_TRUE(waitUntil([&] { return pool.used() == 2; }));
        own.server.stopAll(true);
        own.factory->letGo();
        ASSERT_TRUE(waitUntil([&] { return pool.used() == 0; }, 3s)) << pool.used() << " threads still taken";
    }
}

TEST_F(HttpListenerTest, StopEndsAnAnswerThatIsNeverReadWithinItsGrace) {
    Client reader;
    reader.readLittle();
    reader.connect(port);
    reader.send("/big");
    ASSERT_TRUE(reader.readable(kWaitDeadline)) << "the answer has begun";
    // Before, the stop waited for the peer to take the whole answer: for ever.
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(returns([&] { listener->stopAll(false); }));
    EXPECT_LT(std::chrono::steady_clock::now() - start, HttpConnection::kStopGrace + 5s);
    EXPECT_TRUE(reader.endedByServer());
}

TEST(DoorShares, LoopbackKeepsItsReserveAndOneAddressAPartOfTheRest) {
    const ShareLimits limits = ShareLimits::of(64);
    EXPECT_EQ(limits.remote, 48);
    EXPECT_EQ(limits.perAddress, 8);
    const auto shares = std::make_shared<DoorShares>(limits);
    std::vector<std::shared_ptr<void>> held;
    const auto host = [](int i) { return Poco::Net::IPAddress("10.0.0." + std::to_string(i)); };
    for (int i = 0; i < limits.perAddress; ++i) held.push_back(shares->admit(host(1)).ticket);
    const auto overCap = shares->admit(host(1));
    EXPECT_FALSE(overCap.ticket);
    EXPECT_EQ(overCap.refusal, DoorShares::Refusal::AddressFull);
    for (int a = 2; a <= limits.remote / limits.perAddress; ++a)
        for (int i = 0; i < limits.perAddress; ++i) held.push_back(shares->admit(host(a)).ticket);
    EXPECT_EQ(std::count(held.begin(), held.end(), nullptr), 0);
    const auto overShare = shares->admit(host(100));
    EXPECT_FALSE(overShare.ticket);
    EXPECT_EQ(overShare.refusal, DoorShares::Refusal::RemoteFull);
    for (int i = 0; i < 100; ++i) EXPECT_TRUE(shares->admit(Poco::Net::IPAddress("127.0.0.1")).ticket);
    held.pop_back();
    EXPECT_TRUE(shares->admit(host(100)).ticket) << "a place given back is free again";

    // The control API's eight places: two per host, two kept for loopback.
    EXPECT_EQ(ShareLimits::of(8).remote, 6);
    EXPECT_EQ(ShareLimits::of(8).perAddress, 2);
}

// Out of descriptors, a waiting connection keeps the socket readable while accepting fails.
class DescriptorLimit {
public:
    DescriptorLimit() { ::getrlimit(RLIMIT_NOFILE, &saved); }
    ~DescriptorLimit() { lift(); }
    // No descriptor can be made until lift().
    void exhaust() {
        const int lowestFree = ::dup(0);
        ::close(lowestFree);
        rlimit none = saved;
        none.rlim_cur = static_cast<rlim_t>(lowestFree);
        ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &none), 0);
    }
    void lift() { ::setrlimit(RLIMIT_NOFILE, &saved); }

private:
    rlimit saved{};
};

TEST_F(HttpListenerTest, FailingAcceptRestsReportsOnceAndRecovers) {
    LogCapture log("HttpListener");
    const auto failures = [&] {
        const auto lines = log.lines();
        return std::count_if(lines.begin(), lines.end(),
                             [](const LogCapture::Line& l) { return l.text.find("cannot accept") != std::string::npos; });
    };

    // Without descriptors the sanitizers cannot check a first use of a polymorphic object, so
    // every path taken below is taken once beforehand: the fixture is reached through locals,
    // an accepting thread ends, a client is served, and the log's channel and the clock's
    // timed wait are used.
    const uint16_t to = port;
    HttpListener& server = *listener;
    server.stop();
    server.start();
    Client served;
    served.connect(to);
    served.send("/served");
    ASSERT_EQ(served.answer(), "/served");
    ASSERT_EQ(failures(), 0);
    Poco::Logger::get("HttpListener").information("descriptors run out");
    Clock::system().pollUntil(nullptr, 0, Clock::system().now());

    const int tid = acceptingThread(kThread);
    ASSERT_NE(tid, 0);
    const ThreadCpu cpu(tid);
    DescriptorLimit limit;
    Client waiting;
    limit.exhaust();
    waiting.connect(to);
    waiting.send("/waiting");
    ASSERT_TRUE(waitUntil([&] { return failures() == 1; })) << log.dump();
    const long cpuBefore = cpu.ticks();
    std::this_thread::sleep_for(1s);
    // A thread that spun would have used the whole second.
    EXPECT_LT(cpu.ticks() - cpuBefore, ::sysconf(_SC_CLK_TCK) / 4) << "it rests between attempts";
    EXPECT_EQ(failures(), 1) << "one report for a run of failures: " << log.dump();
    limit.lift();
    EXPECT_EQ(waiting.answer(), "/waiting");

    // A new run of failures is reported again, and a stop ends the rest at once.
    Client second;
    limit.exhaust();
    second.connect(to);
    ASSERT_TRUE(waitUntil([&] { return failures() == 2; })) << log.dump();
    server.stop();
    limit.lift();
    EXPECT_EQ(threadNamed(kThread), 0);
}

}  // namespace

// A server on time in the test's hands, with two threads.
struct DeadlineDoor {
    static constexpr auto kRequestTimeout = 60s;
    static constexpr auto kKeepAlive = 120s;

    // `maxRequests`: requests answered on one connection (0: no bound).
    explicit DeadlineDoor(const std::string& address = "127.0.0.1", int maxRequests = 0)
        : socket(Poco::Net::SocketAddress(address, 0)), port(socket.address().port()) {
        auto* params = new Poco::Net::HTTPServerParams;
        params->setMaxKeepAliveRequests(maxRequests);
        params->setMaxThreads(2);
        params->setMaxQueued(16);
        // Both far longer than the test waits in real time.
        params->setTimeout(Poco::Timespan(std::chrono::duration_cast<std::chrono::seconds>(kRequestTimeout).count(), 0));
        params->setKeepAliveTimeout(
            Poco::Timespan(std::chrono::duration_cast<std::chrono::seconds>(kKeepAlive).count(), 0));
        listener = std::make_unique<HttpListener>(factory, pool, socket, params, "qv-test-accept", clock);
        listener->start();
    }
    ~DeadlineDoor() {
        factory->letGo();
        listener.reset();
        factory->endConnections(true);
        pool.joinAll();
    }

    // True once the server's nearest wait ends at `deadline`: the connection the test
    // drives waits for it, no sooner and no later.
    bool waitsUntil(Clock::Micros deadline) {
        return waitUntil([&] { return clock.earliestDeadline() == deadline; });
    }

    ManualClock clock;
    Poco::Net::ServerSocket socket;
    const uint16_t port;
    Poco::SharedPtr<Factory> factory = new Factory;
    Poco::ThreadPool pool{2, 2};
    std::unique_ptr<HttpListener> listener;
    // Connections a phase needs beside the one it is about.
    std::vector<std::unique_ptr<Client>> others;
};

// What the server does while connections wait for a thread.
class HttpListenerDeadlines : public ::testing::Test, protected DeadlineDoor {
protected:
    // With `quiet` holding one of the two threads and another request held by the handler,
    // a request that comes waits until `quiet` has been idle long enough, then takes its thread.
    void expectMakesWayForOneThatWaits(Client& quiet) {
        Client holder(port);
        holder.send("/hold");
        ASSERT_TRUE(waitUntil([&] { return factory->holding == 1; }));

        Client waiting(port);
        waiting.send("/waiting");
        EXPECT_FALSE(waiting.readable(300ms)) << "both threads are taken";
        // The clock has not moved yet, so the quiet one's idle time began now; under load its
        // thread may see the waiter late, and an advance before it does would pass unseen.
        ASSERT_TRUE(waitsUntil(clock.peek() + HttpConnection::kIdleWhileOthersWait))
            << "the quiet connection waits only its idle time once another waits";
        clock.advance(HttpConnection::kIdleWhileOthersWait);
        EXPECT_EQ(waiting.answer(), "/waiting");
        EXPECT_TRUE(quiet.endedByServer());
        factory->letGo();
        EXPECT_EQ(holder.answer(), "held");
    }
};

TEST_F(HttpListenerDeadlines, ARequestTrickledInEndsAtTheRequestTimeout) {
    Client slow(port);
    slow.sendRaw("GET /slow HTTP/1.1\r\nHost: test\r\n");
    // The connection reads the head against its deadline (the accepting thread's wait has none).
    ASSERT_TRUE(waitUntil([&] { return clock.earliestDeadline() != Clock::kNoDeadline; }));
    clock.advance(kRequestTimeout - 20s);
    // Every byte that comes keeps a per-read timeout from running out; not the request's.
    slow.sendRaw("X");
    clock.advance(21s);
    EXPECT_TRUE(slow.endedByServer());

    Client next(port);
    next.send("/next");
    EXPECT_EQ(next.answer(), "/next");
}

TEST_F(HttpListenerDeadlines, AnIdleKeptAliveConnectionMakesWayForOneThatWaits) {
    {
        Client idle(port);
        idle.send("/idle");
        ASSERT_EQ(idle.answer(), "/idle");
        expectMakesWayForOneThatWaits(idle);
    }
    // With nobody waiting, an idle connection keeps its thread for the keep-alive timeout.
    Client kept(port);
    kept.send("/kept");
    ASSERT_EQ(kept.answer(), "/kept");
    clock.advance(10s);
    kept.send("/again");
    EXPECT_EQ(kept.answer(), "/again");
}

TEST_F(HttpListenerDeadlines, ABodyAskedForWithContinueStillEndsAtTheRequestTimeout) {
    Client slow(port);
    slow.sendRaw("POST /echo HTTP/1.1\r\nHost: test\r\nExpect: 100-continue\r\nContent-Length: 10\r\n\r\n");
    ASSERT_TRUE(slow.readable(kWaitDeadline)) << "asked for the body";
    slow.sendRaw("abc");
    clock.advance(kRequestTimeout + 1s);
    EXPECT_TRUE(slow.endedByServer()) << "the interim answer did not lift the request's deadline";
}

TEST_F(HttpListenerDeadlines, AnAnswerThatIsNotTakenEndsAtItsSendDeadline) {
    Client reader;
    reader.readLittle();
    reader.connect(port);
    reader.send("/big");
    ASSERT_TRUE(reader.readable(kWaitDeadline)) << "the answer has begun";
    ASSERT_TRUE(waitUntil([&] { return clock.earliestDeadline() != Clock::kNoDeadline; }));
    clock.advance(DeadlineSocketImpl::kSendTimeout - 1s);
    EXPECT_NE(clock.earliestDeadline(), Clock::kNoDeadline) << "before its deadline the answer goes on";
    clock.advance(1s);
    EXPECT_TRUE(reader.endedByServer());

    Client next(port);
    next.send("/next");
    EXPECT_EQ(next.answer(), "/next") << "the thread is free again";
}

TEST_F(HttpListenerDeadlines, AConnectionThatSendsNothingMakesWayForOneThatWaits) {
    Client empty(port);
    expectMakesWayForOneThatWaits(empty);
}

TEST_F(HttpListenerDeadlines, AnArrivalThatFindsAThreadFreeClosesNoIdleConnection) {
    Client idle(port);
    idle.send("/idle");
    ASSERT_EQ(idle.answer(), "/idle");
    clock.advance(HttpConnection::kIdleWhileOthersWait + 1s);
    Client next(port);
    next.send("/next");
    EXPECT_EQ(next.answer(), "/next");
    idle.send("/again");
    EXPECT_EQ(idle.answer(), "/again") << "the idle connection was kept: a thread was free for the arrival";
}

namespace {

// One phase of a connection: `enter` brings `client` into it on `door` and gives the
// deadline its connection then waits for, which no other phase's time may move.
struct Phase {
    const char* name;
    std::function<Clock::Micros(DeadlineDoor&, Client&)> enter;
    // Whether a stop may be tried on it: a handler holding its request waits in real time.
    bool stoppable = true;
};

// Connects `client`; the deadline of its first request, from the connection's start.
Clock::Micros connected(DeadlineDoor& door, Client& client) {
    const Clock::Micros start = door.clock.peek();
    client.connect(door.port);
    EXPECT_TRUE(door.waitsUntil(start + DeadlineDoor::kRequestTimeout)) << "the first request's wait";
    return start + DeadlineDoor::kRequestTimeout;
}

// A request answered after its head took `headTook`; the connection then idles kept alive.
void answeredAfter(DeadlineDoor& door, Client& client, Clock::Micros headTook) {
    connected(door, client);
    client.sendRaw("GET /a HTTP/1.1\r\n");
    door.clock.advance(headTook);
    client.sendRaw("Host: test\r\n\r\n");
    EXPECT_EQ(client.answer(), "/a");
}

// A first request that sends `first`, then `more` once `after` has passed; it waits for
// the rest until its deadline.
std::function<Clock::Micros(DeadlineDoor&, Client&)> firstRequest(std::string first, Clock::Micros after,
                                                                  std::string more) {
    return [=](DeadlineDoor& door, Client& client) {
        const Clock::Micros end = connected(door, client);
        client.sendRaw(first);
        door.clock.advance(after);
        client.sendRaw(more);
        return end;
    };
}

const Phase kPhases[] = {
    {"a head trickled in: the request timeout from the connection's start, whatever bytes come",
     firstRequest("GET /slow HTTP/1.1\r\n", 20s, "Host: test\r\n")},
    {"a body: the same deadline as its head, not one of its own",
     firstRequest("POST /echo HTTP/1.1\r\nHost: test\r\nContent-Length: 10\r\n\r\n", 30s, "abc")},
    {"an answer's write: a whole send window from its start, past the request's deadline",
     [](DeadlineDoor& door, Client& client) {
         client.readLittle();
         connected(door, client);
         client.sendRaw("GET /big HTTP/1.1\r\nHost: test\r\n");
         door.clock.advance(DeadlineDoor::kRequestTimeout - 1s);
         client.sendRaw("\r\n");
         return door.clock.peek() + DeadlineSocketImpl::kSendTimeout;
     }},
    {"idle kept alive: the keep-alive timeout from the answer, not from the request",
     [](DeadlineDoor& door, Client& client) {
         answeredAfter(door, client, 50s);
         return door.clock.peek() + DeadlineDoor::kKeepAlive;
     }},
    {"the next head on a kept-alive connection: a request timeout of its own from its first byte",
     [](DeadlineDoor& door, Client& client) {
         answeredAfter(door, client, 50s);
         EXPECT_TRUE(door.waitsUntil(door.clock.peek() + DeadlineDoor::kKeepAlive));
         door.clock.advance(DeadlineDoor::kKeepAlive - 20s);
         client.sendRaw("GET /b HTTP/1.1\r\n");
         return door.clock.peek() + DeadlineDoor::kRequestTimeout;
     }},
    {"idle kept alive while another waits for a thread: gives way once idle for a while",
     [](DeadlineDoor& door, Client& client) {
         answeredAfter(door, client, 0s);
         const Clock::Micros idleSince = door.clock.peek();
         EXPECT_TRUE(door.waitsUntil(idleSince + DeadlineDoor::kKeepAlive));
         door.clock.advance(1s);
         auto& holder = *door.others.emplace_back(std::make_unique<Client>(door.port));
         holder.send("/hold");
         EXPECT_TRUE(waitUntil([&] { return door.factory->holding == 1; }));
         auto& waiting = *door.others.emplace_back(std::make_unique<Client>(door.port));
         waiting.send("/waiting");
         // Its idle time counts from the answer, not from when the other came.
         return idleSince + HttpConnection::kIdleWhileOthersWait;
     },
     false},
};

}  // namespace

// Every phase of a connection has a timer of its own: the connection waits exactly
// until that phase's deadline, and is ended there.
TEST(HttpListenerPhases, EveryPhaseEndsAtItsOwnDeadline) {
    for (const Phase& phase : kPhases) {
        SCOPED_TRACE(phase.name);
        DeadlineDoor door;
        Client client;
        const Clock::Micros end = phase.enter(door, client);
        ASSERT_TRUE(door.waitsUntil(end))
            << "waits until " << (door.clock.earliestDeadline() - door.clock.peek()).count() << " us from now, not "
            << (end - door.clock.peek()).count();
        door.clock.advanceTo(end);
        EXPECT_TRUE(client.endedByServer());
    }
}

// A stop ends each phase by the stop's deadline, however far its own one is.
TEST(HttpListenerPhases, AStopEndsEveryPhaseWithinItsGrace) {
    for (const Phase& phase : kPhases) {
        if (!phase.stoppable) continue;
        SCOPED_TRACE(phase.name);
        DeadlineDoor door;
        Client client;
        const Clock::Micros end = phase.enter(door, client);
        ASSERT_TRUE(door.waitsUntil(end));
        auto stopping = std::async(std::launch::async, [&] { door.listener->stopAll(); });
        // The stop has come to the connection: its wait now ends with the grace, or it has ended.
        ASSERT_TRUE(waitUntil([&] {
            return stopping.wait_for(0s) == std::future_status::ready ||
                   door.clock.earliestDeadline() <= door.clock.peek() + HttpConnection::kStopGrace;
        }));
        ASSERT_LT(door.clock.peek() + HttpConnection::kStopGrace, end) << "the phase's own deadline is later";
        door.clock.advance(HttpConnection::kStopGrace);
        EXPECT_TRUE(client.endedByServer());
        EXPECT_EQ(stopping.wait_for(kWaitDeadline), std::future_status::ready);
    }
}

namespace {

// An address of this machine that is not loopback, in a network of the test's own.
constexpr const char* kRemote = "10.9.0.1";

bool remoteAddressUp() {
    return qvtest::enterPrivateNetwork() &&
           std::system((std::string("ip addr add ") + kRemote + "/32 dev lo >/dev/null 2>&1").c_str()) == 0;
}

}  // namespace

// A remote connection's first request, read before it has a thread: head and body together
// have the request's time from connecting, and a body of one that shows no right a short time
// of its own.
TEST(HttpListenerRemote, TheFirstRequestKeepsItsTimeAndAnUnprovenBodyHasAShortOne) {
    ASSERT_TRUE(remoteAddressUp()) << "needs a network of its own";
    constexpr auto kHeadTook = 20s;
    const auto bodyEnds =
        std::min(kHeadTook + HttpListener::kUnprovenBodyTime, Clock::Micros(DeadlineDoor::kRequestTimeout));
    const struct {
        const char* label;
        std::string head;  // sent at once but for its last line break, which comes kHeadTook later
        // Ends at this time from connecting, still in the waiting room.
        Clock::Micros ends;
    } cases[] = {
        {"a body shown the right: what is left of the request's time, before it gets a thread",
         "POST /echo HTTP/1.1\r\nHost: test\r\nX-Right: 1\r\nContent-Length: 10\r\n", DeadlineDoor::kRequestTimeout},
        {"a body without the right: its own time from the head, before it gets a thread",
         "POST /echo HTTP/1.1\r\nHost: test\r\nContent-Length: 10\r\n", bodyEnds},
        {"a chunked body without the right: the same time, before it gets a thread",
         "POST /echo HTTP/1.1\r\nHost: test\r\nTransfer-Encoding: chunked\r\n", bodyEnds},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        DeadlineDoor door(kRemote);
        const Clock::Micros start = door.clock.peek();
        Client client;
        client.connectAs(kRemote, door.port);
        client.sendRaw(c.head);
        ASSERT_TRUE(door.waitsUntil(start + DeadlineDoor::kRequestTimeout)) << "the head's wait";
        door.clock.advance(kHeadTook);
        client.sendRaw("\r\n");
        // Only the accepting thread waits: the connection has no thread yet.
        ASSERT_TRUE(waitUntil([&] {
            return door.clock.waiting() == 1 && door.clock.earliestDeadline() == start + c.ends;
        })) << "waits until " << (door.clock.earliestDeadline() - start).count() << " us from connecting";
        door.clock.advanceTo(start + c.ends);
        EXPECT_TRUE(client.endedByServer());
    }

    // A body that came whole before its thread is the request's all the same.
    DeadlineDoor door(kRemote);
    Client client;
    client.connectAs(kRemote, door.port);
    client.sendRaw("POST /echo HTTP/1.1\r\nHost: test\r\nContent-Length: 10\r\n\r\n0123456789");
    EXPECT_EQ(client.answer(), "0123456789");
}

namespace {

// A connection from `from` to `door`.
std::unique_ptr<Client> clientOf(DeadlineDoor& door, const char* from = kRemote) {
    auto client = std::make_unique<Client>();
    client->connectAs(from, door.port);
    return client;
}

// Requests that RFC 9112 does not allow, or that two readers could read two ways.
const struct {
    const char* label;
    std::string request;
    const char* statusLine;
} kMalformed[] = {
    {"Content-Length and chunked",
     "POST /echo HTTP/1.1\r\nHost: test\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n"
     "GET /smuggled HTTP/1.1\r\nHost: test\r\n\r\n",
     "HTTP/1.1 400 Bad Request"},
    {"two differing lengths", "POST /echo HTTP/1.1\r\nHost: test\r\nContent-Length: 2\r\nContent-Length: 4\r\n\r\nabcd",
     "HTTP/1.1 400 Bad Request"},
    {"a length that is not a number", "POST /echo HTTP/1.1\r\nHost: test\r\nContent-Length: 2x\r\n\r\nab",
     "HTTP/1.1 400 Bad Request"},
    {"a negative chunk size", "POST /echo HTTP/1.1\r\nHost: test\r\nTransfer-Encoding: chunked\r\n\r\n-1\r\nab\r\n",
     "HTTP/1.1 400 Bad Request"},
    {"a chunk size of 2^64-1",
     "POST /echo HTTP/1.1\r\nHost: test\r\nTransfer-Encoding: chunked\r\n\r\nffffffffffffffff\r\nab\r\n",
     "HTTP/1.1 400 Bad Request"},
    {"a header name with a space", "GET /a HTTP/1.1\r\nHost: test\r\nX Y: 1\r\n\r\n", "HTTP/1.1 400 Bad Request"},
    {"NUL in a header value", std::string("GET /a HTTP/1.1\r\nHost: test\r\nX: a\0b\r\n\r\n", 40),
     "HTTP/1.1 400 Bad Request"},
    {"bare LF line ends", "GET /a HTTP/1.1\nHost: test\n\n", "HTTP/1.1 400 Bad Request"},
    {"a bare CR", "GET /a HTTP/1.1\r\nHost: test\rX: 1\r\n\r\n", "HTTP/1.1 400 Bad Request"},
    {"HTTP/2.0", "GET /a HTTP/2.0\r\nHost: test\r\n\r\n", "HTTP/1.1 505 HTTP Version Not Supported"},
};

}  // namespace

// Every request is read by one strict rule, whoever reads it: this machine's on its thread,
// a remote host's in the waiting room, the first on a connection or a later one. A malformed
// one is answered with its status, nothing after it is read as a request, and the connection ends.
TEST(HttpListenerStrict, EveryMalformedRequestIsRefusedAndItsConnectionClosed) {
    ASSERT_TRUE(remoteAddressUp()) << "needs a network of its own";
    for (const char* from : {"127.0.0.1", kRemote}) {
        DeadlineDoor door(from);
        for (const bool later : {false, true}) {
            for (const auto& row : kMalformed) {
                SCOPED_TRACE(std::string(from) + (later ? ", a later request: " : ", the first request: ") + row.label);
                const auto client = clientOf(door, from);
                if (later) {
                    client->send("/first");
                    ASSERT_EQ(client->answer(), "/first");
                }
                client->sendRaw(row.request);
                const auto answer = client->untilEnded();
                ASSERT_TRUE(answer) << "the connection was kept";
                EXPECT_EQ(answer->substr(0, answer->find("\r\n")), row.statusLine);
                EXPECT_EQ(answer->find("smuggled"), std::string::npos) << *answer;
                EXPECT_EQ(answer->find("HTTP/1.1", 1), std::string::npos) << "one answer only: " << *answer;
            }
        }
    }
}

// Requests well formed in every framing, first or later on a kept-alive connection and
// from either reader, are each answered whole and keep the connection.
TEST(HttpListenerStrict, EveryFramingIsReadWholeOnKeptAliveConnections) {
    ASSERT_TRUE(remoteAddressUp()) << "needs a network of its own";
    const struct {
        const char* label;
        std::string request;
        std::string body;
    } rows[] = {
        {"no body", "POST /echo HTTP/1.1\r\nHost: test\r\nX-Right: 1\r\nContent-Length: 0\r\n\r\n", ""},
        {"a length", "POST /echo HTTP/1.1\r\nHost: test\r\nX-Right: 1\r\nContent-Length: 5\r\n\r\nhello", "hello"},
        {"chunks with an extension and trailers",
         "POST /echo HTTP/1.1\r\nHost: test\r\nX-Right: 1\r\nTransfer-Encoding: chunked\r\n\r\n2;x=1\r\nhe\r\n3\r\nllo\r\n0\r\n"
         "T: 1\r\n\r\n",
         "hello"},
        {"a length longer than the waiting room keeps",
         "POST /echo HTTP/1.1\r\nHost: test\r\nX-Right: 1\r\nContent-Length: 20000\r\n\r\n" + std::string(20000, 'y'),
         std::string(20000, 'y')},
    };
    for (const char* from : {"127.0.0.1", kRemote}) {
        DeadlineDoor door(from);
        const auto client = clientOf(door, from);
        for (int round = 0; round < 2; ++round) {
            for (const auto& row : rows) {
                SCOPED_TRACE(std::string(from) + ", round " + std::to_string(round) + ": " + row.label);
                client->sendRaw(row.request);
                EXPECT_EQ(client->answer(), row.body);
            }
        }
        // Two at once: each is read as far as it goes, the second after the first.
        client->sendRaw(rows[2].request + rows[1].request);
        EXPECT_EQ(client->answer(), "hello");
        EXPECT_EQ(client->answer(), "hello");
    }
}

// A body announced with "Expect: 100-continue" by a remote host is asked for before its
// request has a thread, and read there; one that never comes ends at the body's time.
TEST(HttpListenerStrict, ARemoteBodyExpectingContinueIsAskedForAndReadBeforeItsThread) {
    ASSERT_TRUE(remoteAddressUp()) << "needs a network of its own";
    DeadlineDoor door(kRemote);
    const auto client = clientOf(door, kRemote);
    client->sendRaw("POST /echo HTTP/1.1\r\nHost: test\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n");
    ASSERT_TRUE(client->readable(kWaitDeadline)) << "asked for the body";
    client->sendRaw("hello");
    const auto answer = client->until("\r\n\r\nhello");
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->rfind("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\n", 0), 0u) << *answer;
    client->send("/again");
    EXPECT_EQ(client->answer(), "/again") << "a body read whole keeps the connection";

    const auto slow = clientOf(door, kRemote);
    const Clock::Micros start = door.clock.peek();
    slow->sendRaw("POST /echo HTTP/1.1\r\nHost: test\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n");
    ASSERT_TRUE(slow->readable(kWaitDeadline));
    // Only the accepting thread waits, for the body's time: no thread waits for it.
    ASSERT_TRUE(waitUntil([&] {
        return door.clock.waiting() == 1 && door.clock.earliestDeadline() == start + HttpListener::kUnprovenBodyTime;
    }));
    door.clock.advance(HttpListener::kUnprovenBodyTime);
    const auto ended = slow->untilEnded();
    ASSERT_TRUE(ended);
    EXPECT_EQ(*ended, "HTTP/1.1 100 Continue\r\n\r\n") << "closed unanswered";
}

// The bound on requests per connection holds across the threads a kept-alive remote
// connection is served on, as on this machine's one thread.
TEST(HttpListenerStrict, AConnectionEndsAfterItsLastRequest) {
    ASSERT_TRUE(remoteAddressUp()) << "needs a network of its own";
    for (const char* from : {"127.0.0.1", kRemote}) {
        SCOPED_TRACE(from);
        DeadlineDoor door(from, 3);
        const auto client = clientOf(door, from);
        for (const std::string path : {"/1", "/2"}) {
            client->send(path);
            EXPECT_EQ(client->answer(), path);
        }
        client->send("/3");
        const auto last = client->untilEnded();
        ASSERT_TRUE(last) << "the connection was kept past its last request";
        EXPECT_NE(last->find("Connection: Close"), std::string::npos) << *last;
        EXPECT_NE(last->find("\r\n\r\n/3"), std::string::npos) << *last;
    }
}

// A remote request that shows no right brings no more body than the waiting room keeps:
// a longer one would hold a thread while it trickles in. Refused at once, not asked for.
TEST(HttpListenerStrict, ARemoteBodyLongerThanTheRoomKeepsIsRefusedWithoutTheRight) {
    ASSERT_TRUE(remoteAddressUp()) << "needs a network of its own";
    const std::string longer = std::to_string(HttpListener::kMaxEarlyBody + 1);
    const std::string chunk = std::string("4000\r\n") + std::string(0x4000, 'z') + "\r\n";
    const struct {
        const char* label;
        std::string request;
    } rows[] = {
        {"a length", "POST /echo HTTP/1.1\r\nHost: test\r\nContent-Length: " + longer + "\r\n\r\n"},
        {"a length, asked for", "POST /echo HTTP/1.1\r\nHost: test\r\nExpect: 100-continue\r\nContent-Length: " +
                                    longer + "\r\n\r\n"},
        {"chunks", "POST /echo HTTP/1.1\r\nHost: test\r\nTransfer-Encoding: chunked\r\n\r\n" + chunk + chunk},
    };
    DeadlineDoor door(kRemote);
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        const auto client = clientOf(door, kRemote);
        client->sendRaw(row.request);
        const auto answer = client->untilEnded();
        ASSERT_TRUE(answer) << "the connection was kept";
        EXPECT_EQ(answer->rfind("HTTP/1.1 413 ", 0), 0u) << *answer;
    }
    // With the right, it is read on its thread.
    const auto proven = clientOf(door, kRemote);
    proven->sendRaw("POST /echo HTTP/1.1\r\nHost: test\r\nX-Right: 1\r\nContent-Length: " + longer + "\r\n\r\n" +
                   std::string(HttpListener::kMaxEarlyBody + 1, 'p'));
    EXPECT_EQ(proven->answer(), std::string(HttpListener::kMaxEarlyBody + 1, 'p'));
}

// An address holds no more connections, served or idle, than its share of the threads
// (one here): its idle kept-alive one gives way to its next, as a browser opens another
// when it needs one.
TEST(HttpListenerStrict, AnIdleKeptAliveConnectionGivesWayToItsAddressesNext) {
    ASSERT_TRUE(remoteAddressUp()) << "needs a network of its own";
    DeadlineDoor door(kRemote);
    const auto idle = clientOf(door, kRemote);
    idle->send("/idle");
    ASSERT_EQ(idle->answer(), "/idle");
    // Back in the waiting room, it holds no place: it is still kept.
    EXPECT_FALSE(idle->readable(300ms));
    const auto next = clientOf(door, kRemote);
    next->send("/next");
    EXPECT_EQ(next->answer(), "/next");
    EXPECT_TRUE(idle->endedByServer());
    next->send("/again");
    EXPECT_EQ(next->answer(), "/again") << "the one kept within the share stays";
}
