#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

#include "console/EmberPlusClient.h"
#include "support/WaitUntil.h"
#include "core/Clock.h"

// Records what an Ember+ client's main listener is told, stamped with the client's clock.
class EmberListenerLog {
public:
    struct Call {
        std::vector<EmberChannelState> channels;
        bool connected;
        bool scanning;
        std::string status;
        std::chrono::microseconds at;
    };

    explicit EmberListenerLog(Clock& c) : clock(c) {}

    EmberPlusClient::Listener listener() {
        return
            [this](const std::vector<EmberChannelState>& ch, bool connected, bool scanning, const std::string& status) {
                std::lock_guard<std::mutex> g(lock);
                calls.push_back({ch, connected, scanning, status, clock.now()});
                cv.notify_all();
            };
    }

    // Waits for a call at or after `from` that matches; returns its position.
    std::optional<std::size_t> waitFor(const std::function<bool(const Call&)>& match, std::size_t from = 0,
                                       std::chrono::milliseconds timeout = kWaitDeadline) {
        std::unique_lock<std::mutex> g(lock);
        std::optional<std::size_t> found;
        cv.wait_for(g, timeout, [&] {
            for (std::size_t i = from; i < calls.size(); ++i)
                if (match(calls[i])) {
                    found = i;
                    return true;
                }
            return false;
        });
        return found;
    }

    std::optional<std::size_t> waitStatus(const std::string& status, std::size_t from = 0,
                                          std::chrono::milliseconds timeout = kWaitDeadline) {
        return waitFor([&](const Call& c) { return c.status == status; }, from, timeout);
    }

    std::vector<Call> copy() {
        std::lock_guard<std::mutex> g(lock);
        return calls;
    }

private:
    Clock& clock;
    std::mutex lock;
    std::condition_variable cv;
    std::vector<Call> calls;
};

// Gives the command until it went out. A provider slow to answer its keep-alive (a loaded
// machine) may leave it unsent within its window: that is said, never silent, and the
// command is given again. Anything else is a fault.
inline void deliver(EmberPlusClient& client, const std::function<EmberPlusClient::Ticket()>& give) {
    using Outcome = EmberPlusClient::Outcome;
    for (int attempt = 0; attempt < 5; ++attempt) {
        const auto outcome = client.outcome(give());
        if (outcome == Outcome::Sent) return;
        ASSERT_EQ(outcome, Outcome::NoAnswer) << "the session is live and has the channel";
    }
    ADD_FAILURE() << "the command never went out";
}
