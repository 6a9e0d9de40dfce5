#pragma once

#include <atomic>
#include <string>
#include <thread>

// One DHD console connection with its own thread.
class DhdClient {
public:
    DhdClient(const std::string& id, const std::string& hostPort, const std::string& token);
    ~DhdClient();
    DhdClient(const DhdClient&) = delete;
    DhdClient& operator=(const DhdClient&) = delete;

    void start();
    void stop();

private:
    void _run();

    std::string id;
    std::string hostPort;
    std::string token;
    std::atomic<bool> stopFlag{false};
    std::thread thread;
};
