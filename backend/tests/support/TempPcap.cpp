/*
 * Builds a classic pcap file in memory with link type 101 and writes it into a fresh directory
 * under /tmp. Each record becomes an IPv4 header with a computed checksum and a UDP header without
 * a checksum, followed by the payload. Packet timestamps are 1, 2, 3 seconds and on, one per
 * record. The destructor removes the file and then the directory.
 */
#include "support/TempPcap.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>

namespace qvtest {
namespace {

void le32(std::vector<uint8_t>& out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void le16(std::vector<uint8_t>& out, uint16_t v) {
    out.push_back(static_cast<uint8_t>(v));
    out.push_back(static_cast<uint8_t>(v >> 8));
}
void be16(std::vector<uint8_t>& out, uint16_t v) {
    out.push_back(static_cast<uint8_t>(v >> 8));
    out.push_back(static_cast<uint8_t>(v));
}
// Copies the four bytes as they lie in memory, so an address already in network byte order is
// written unchanged.
void raw32(std::vector<uint8_t>& out, uint32_t networkOrder) {
    const auto* p = reinterpret_cast<const uint8_t*>(&networkOrder);
    out.insert(out.end(), p, p + 4);
}

// Sums the 20-byte header as ten big-endian 16-bit words, folds the carries back into the low 16
// bits and returns the one's complement. The checksum field must be zero when this is called, and
// the placeholder written earlier ensures that.
uint16_t ipChecksum(const uint8_t* header) {
    uint32_t sum = 0;
    for (int i = 0; i < 20; i += 2) sum += static_cast<uint32_t>(header[i] << 8 | header[i + 1]);
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    return static_cast<uint16_t>(~sum);
}

}  // namespace

TempPcap::TempPcap(const std::vector<PcapRecord>& records) {
    char tmpl[] = "/tmp/qv-pcap-XXXXXX";
    // mkdtemp fills in the XXXXXX in place and creates a new directory that only its owner may
    // access.
    if (!::mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
    dir_ = tmpl;
    path_ = dir_ + "/capture.pcap";

    std::vector<uint8_t> file;
    // Global header: magic, version 2.4, zero time zone and accuracy, snapshot length 65535.
    // Everything is little-endian to match the magic as written.
    le32(file, 0xA1B2C3D4);
    le16(file, 2);
    le16(file, 4);
    le32(file, 0);
    le32(file, 0);
    le32(file, 65535);
    le32(file, 101);  // raw IP
    uint32_t seconds = 1;
    for (const auto& r : records) {
        std::vector<uint8_t> packet;
        // Covers the 20-byte IP header, the 8-byte UDP header and the payload; e.g. a 100-byte
        // payload gives 128.
        uint16_t total = static_cast<uint16_t>(20 + 8 + r.payload.size());
        packet.insert(packet.end(), {0x45, 0x00});
        be16(packet, total);
        // Identification 0, the don't-fragment flag, TTL 64, protocol 17 (UDP), then a zero
        // checksum placeholder at bytes 10 and 11.
        packet.insert(packet.end(), {0x00, 0x00, 0x40, 0x00, 0x40, 0x11, 0x00, 0x00});
        raw32(packet, r.srcIp);
        raw32(packet, r.dstIp);
        // Computed once both addresses complete the 20-byte header, then patched in big-endian.
        uint16_t sum = ipChecksum(packet.data());
        packet[10] = static_cast<uint8_t>(sum >> 8);
        packet[11] = static_cast<uint8_t>(sum);
        be16(packet, r.srcPort);
        be16(packet, r.dstPort);
        be16(packet, static_cast<uint16_t>(8 + r.payload.size()));
        be16(packet, 0);  // no UDP checksum
        packet.insert(packet.end(), r.payload.begin(), r.payload.end());
        le32(file, seconds++);
        le32(file, 0);
        // Record header: seconds, zero microseconds, then the captured and original lengths, both
        // the whole packet.
        le32(file, static_cast<uint32_t>(packet.size()));
        le32(file, static_cast<uint32_t>(packet.size()));
        file.insert(file.end(), packet.begin(), packet.end());
    }
    FILE* f = std::fopen(path_.c_str(), "wb");
    if (!f) throw std::runtime_error("cannot write " + path_);
    std::fwrite(file.data(), 1, file.size(), f);
    std::fclose(f);
}

TempPcap::~TempPcap() {
    std::remove(path_.c_str());
    ::rmdir(dir_.c_str());
}

}  // namespace qvtest
