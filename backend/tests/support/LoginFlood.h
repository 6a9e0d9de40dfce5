#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// Hosts that try wrong passwords on the web port's login without pause, one after
// another, each from its own address of the calling thread's network: each reads its
// answer and asks again at once, on the same connection while the server keeps it.
class LoginFlood {
public:
    LoginFlood(const std::string& host, uint16_t port, const std::vector<std::string>& from);
    // Stops every host; a request under way ends within its receive timeout.
    ~LoginFlood();
    LoginFlood(const LoginFlood&) = delete;
    LoginFlood& operator=(const LoginFlood&) = delete;

    // Answers received so far, and how many of them had `status`.
    int answered();
    int answeredWith(int status);
    // Connections closed or refused before their answer came.
    int unanswered() { return failed.load(); }

private:
    void run(const std::string& from);

    const std::string host;
    const uint16_t port;
    std::atomic<bool> stopping{false};
    std::atomic<int> failed{0};
    std::mutex mutex;
    std::map<int, int> statuses;
    std::vector<std::thread> hosts;
};
