#include "console/DhdClient.h"

#include <chrono>

DhdClient::DhdClient(const std::string& id_, const std::string& hostPort_, const std::string& token_)
    : id(id_), hostPort(hostPort_), token(token_) {}

DhdClient::~DhdClient() { stop(); }

void DhdClient::start() {
    stopFlag = false;
    thread = std::thread([this] { _run(); });
}

void DhdClient::stop() {
    stopFlag = true;
    if (thread.joinable()) thread.join();
}

void DhdClient::_run() {
    while (!stopFlag) std::this_thread::sleep_for(std::chrono::milliseconds(100));
}
