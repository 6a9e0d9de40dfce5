#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qvtest {

// One UDP datagram between two IPv4 addresses (network byte order).
struct PcapRecord {
    uint32_t srcIp;
    uint16_t srcPort;
    uint32_t dstIp;
    uint16_t dstPort;
    std::vector<uint8_t> payload;
};

// A capture file of raw IPv4/UDP packets in a temporary directory, removed
// again by the destructor; for decoding test traffic with independent tools.
class TempPcap {
public:
    explicit TempPcap(const std::vector<PcapRecord>& records);
    ~TempPcap();
    TempPcap(const TempPcap&) = delete;
    TempPcap& operator=(const TempPcap&) = delete;

    const std::string& path() const { return path_; }

private:
    std::string dir_;
    std::string path_;
};

}  // namespace qvtest
