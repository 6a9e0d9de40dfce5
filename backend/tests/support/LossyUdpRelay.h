#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <thread>
#include <vector>


// A UDP path on loopback between a peer and an RTP-MIDI endpoint: the peer talks
// to the relay's ports (control, control + 1) as if they were the endpoint's, and
// the endpoint sees the relay's own sockets as the peer. Data packets from the
// peer (the n-th counted from 0) go through `fate`: passed, dropped, sent twice,
// or held back behind the next one, as a link with Wi-Fi retries does. Session
// packets and everything towards the peer pass as they come.
class LossyUdpRelay {
public:
    enum class Fate { Pass, Drop, Twice, HoldOnePlace };
    using Bytes = std::vector<unsigned char>;

    LossyUdpRelay(uint16_t port, uint16_t endpointPort, std::function<Fate(size_t)> fate);
    ~LossyUdpRelay();
    LossyUdpRelay(const LossyUdpRelay&) = delete;
    LossyUdpRelay& operator=(const LossyUdpRelay&) = delete;

private:
    void run();
    void fromPeerData(const Bytes& packet);

    const uint16_t endpointPort_;
    std::function<Fate(size_t)> fate_;
    int frontControl_ = -1, frontData_ = -1, backControl_ = -1, backData_ = -1, stop_ = -1;
    size_t dataCount_ = 0;
    std::optional<Bytes> held_;
    std::thread thread_;
};
