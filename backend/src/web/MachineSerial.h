#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

// A stable identifier of the machine the service runs on: "MIDI" and 24 lower-case
// hex digits of the SHA-256 of three facts of the machine, read once per process.
namespace machineserial {

// Where the three facts come from; each reader gives its raw text (white space
// around it does not count) or empty text when it cannot read its fact.
struct Sources {
    std::function<std::string()> cpuBrand;
    std::function<std::string()> platformSerial;
    std::function<std::string()> macAddress;
};

// This machine's: the "model name" of /proc/cpuinfo, /etc/machine-id, and the
// MAC address of the first non-loopback network interface whose address is its
// own (firstInterfaceMac), in upper case. Read from files; nothing is started.
Sources systemSources();

// The serial of these facts: each trimmed, joined by "|", hashed.
std::string compute(const Sources& sources);

// Computes its serial on the first get() (a caller arriving meanwhile waits) and
// keeps it; the sources are read once.
class Serial {
public:
    explicit Serial(Sources sources) : sources(std::move(sources)) {}
    const std::string& get();

private:
    Sources sources;
    std::once_flag once;
    std::string value;
};

// The process's serial, from systemSources().
const std::string& serial();

// The value of the first "model name" line of a /proc/cpuinfo text; empty when none.
std::string cpuModelName(std::string_view cpuinfo);

struct NetInterface {
    int index = 0;  // the kernel's interface index: the order interfaces came up in
    std::string name;
    bool loopback = false;
    std::string address;  // "aa:bb:..." as the kernel writes it; empty when none
    // How the address came about (the kernel's addr_assign_type): 0 burnt into the
    // device; random, stolen or set by software otherwise; -1 when it cannot be read.
    int addressAssignType = 0;
};

// The interfaces as a /sys/class/net-like directory describes them.
std::vector<NetInterface> interfacesUnder(const std::string& root);

// The address of the interface with the lowest index that is not loopback and has
// a hardware address of its own (not all zeros, assign type 0), in upper case; empty
// when none has. A random or software-set address may change at the next boot.
std::string firstInterfaceMac(std::vector<NetInterface> interfaces);

}  // namespace machineserial
