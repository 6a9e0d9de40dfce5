#pragma once

// One Ember+ provider connection with its own thread.
class EmberPlusClient {
public:
    EmberPlusClient() = default;
    EmberPlusClient(const EmberPlusClient&) = delete;
    EmberPlusClient& operator=(const EmberPlusClient&) = delete;

    void stop();
};
