#include "core/DoorShares.h"

#include <algorithm>

ShareLimits ShareLimits::of(int places, int addressParts) {
    const int reserve = std::max(2, places / 4);
    const int remote = std::max(0, places - reserve);
    return {remote, std::min(remote, std::max(2, remote / addressParts))};
}

DoorShares::DoorShares(ShareLimits limits_) : limits(limits_) {}

DoorShares::Admission DoorShares::admit(const Poco::Net::IPAddress& address, bool inPlaceOfOne) {
    // Held only for the count: nothing to free.
    static int none = 0;
    if (address.isLoopback()) return {std::shared_ptr<void>(&none, [](void*) {}), Refusal::None};
    const std::string key(static_cast<const char*>(address.addr()), address.length());
    {
        std::lock_guard<std::mutex> lock(mutex);
        int& count = held[key];
        const bool addressFull = count >= limits.perAddress && !inPlaceOfOne;
        if (addressFull || remote >= limits.remote) {
            const Refusal refusal = addressFull ? Refusal::AddressFull : Refusal::RemoteFull;
            if (count == 0) held.erase(key);
            return {nullptr, refusal};
        }
        ++count;
        ++remote;
    }
    return {std::shared_ptr<void>(&none, [self = shared_from_this(), key](void*) { self->release(key); }),
            Refusal::None};
}

int DoorShares::remoteHeld() const {
    std::lock_guard<std::mutex> lock(mutex);
    return remote;
}

void DoorShares::release(const std::string& key) {
    std::lock_guard<std::mutex> lock(mutex);
    --remote;
    const auto it = held.find(key);
    if (it != held.end() && --it->second <= 0) held.erase(it);
}
