#include "core/DoorShares.h"

#include "core/AddressKey.h"

#include <algorithm>

ShareLimits ShareLimits::of(int places, int addressParts) {
    places = std::max(0, places);
    // A quarter (two at least) for loopback; a door too small for that keeps one, so
    // that remote hosts still get a place where there is more than one.
    const int reserve = places >= 4 ? std::max(2, places / 4) : std::min(places, 1);
    const int remote = places - reserve;
    if (remote <= 1) return {remote, remote};
    // Never every remote place for one address, however few there are.
    const int part = std::max(2, remote / std::max(1, addressParts));
    return {remote, std::min(remote - 1, part)};
}

DoorShares::DoorShares(ShareLimits limits_) : limits(limits_) {}

DoorShares::Admission DoorShares::admit(const Poco::Net::IPAddress& address, bool inPlaceOfOne, bool unproven) {
    if (loopbackAddress(address)) return {std::make_shared<Place>(), Refusal::None};
    const std::string key = addressKey(address);
    {
        std::lock_guard<std::mutex> lock(mutex);
        int& count = held[key];
        // A place given up for this one is counted until its connection has closed.
        const bool addressFull = count >= limits.perAddress && !inPlaceOfOne;
        const bool remoteFull = !inPlaceOfOne && (remote >= limits.remote ||
                                                  (unproven && unprovenHeld >= limits.unproven()));
        if (addressFull || remoteFull) {
            const Refusal refusal = addressFull ? Refusal::AddressFull : Refusal::RemoteFull;
            if (count == 0) held.erase(key);
            return {nullptr, refusal};
        }
        ++count;
        ++remote;
        if (unproven) ++unprovenHeld;
    }
    auto* place = new Place{key, unproven};
    return {std::shared_ptr<void>(place,
                                  [self = shared_from_this()](void* p) {
                                      const std::unique_ptr<Place> held(static_cast<Place*>(p));
                                      self->release(*held);
                                  }),
            Refusal::None};
}

void DoorShares::prove(const std::shared_ptr<void>& ticket) {
    if (!ticket) return;
    auto* place = static_cast<Place*>(ticket.get());
    std::lock_guard<std::mutex> lock(mutex);
    if (!place->unproven) return;
    place->unproven = false;
    --unprovenHeld;
}

int DoorShares::remoteHeld() const {
    std::lock_guard<std::mutex> lock(mutex);
    return remote;
}

int DoorShares::heldBy(const Poco::Net::IPAddress& address) const {
    if (loopbackAddress(address)) return 0;
    std::lock_guard<std::mutex> lock(mutex);
    const auto it = held.find(addressKey(address));
    return it == held.end() ? 0 : it->second;
}

void DoorShares::release(const Place& place) {
    std::lock_guard<std::mutex> lock(mutex);
    --remote;
    if (place.unproven) --unprovenHeld;
    const auto it = held.find(place.key);
    if (it != held.end() && --it->second <= 0) held.erase(it);
}
