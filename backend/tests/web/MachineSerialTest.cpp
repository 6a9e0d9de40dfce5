/*
 * Checks the machine serial. compute trims three facts (CPU model, platform serial and a network
 * interface address) and turns them into a "MIDI"-prefixed 24-hex-digit value. Serial reads its
 * three sources once, in order, however many threads call get at the same moment, and then keeps
 * the result. cpuModelName and firstInterfaceMac, with interfacesUnder, pick those facts out of
 * cpuinfo-style text and out of a directory laid out like the kernel's network class tree. The
 * final test checks the process-wide serial against a fresh computation from the system sources.
 */
#include "support/TempDir.h"
#include "web/MachineSerial.h"
#include "support/TextPattern.h"

#include <gtest/gtest.h>

#include <filesystem>

#include <atomic>
#include <thread>

using namespace machineserial;

namespace {

// Wraps three fixed strings as the readers Sources holds, in the order cpu, platform, mac.
Sources outputs(std::string cpu, std::string platform, std::string mac) {
    return {[cpu] { return cpu; }, [platform] { return platform; }, [mac] { return mac; }};
}

}  // namespace

// Expected values are the first 24 hex digits of `printf %s KEY | sha256sum`.
TEST(MachineSerial, FromToolOutputs) {
    struct Case {
        std::string cpu, platform, mac, serial;
    };
    // Blank text and surrounding whitespace do not change the result. The first two rows share a
    // serial, and so do the third and fourth.
    const std::vector<Case> table = {
        {"", "", "", "MIDI565d240f5343e625ae579a4d"},
        {"  \n", "\n", "\t", "MIDI565d240f5343e625ae579a4d"},
        {"Apple M2 Pro", "C02XK1ABJGH5", "A4:83:E7:12:34:56", "MIDIaf794a9646b0df5a71fcc7b2"},
        {"Apple M2 Pro\n", "  C02XK1ABJGH5\n", "A4:83:E7:12:34:56\n", "MIDIaf794a9646b0df5a71fcc7b2"},
        {"", "", "A4:83:E7:12:34:56", "MIDI2d1062670c2bb9e641abc0ef"},
        {"Apple M1", "", "", "MIDIfde7b363cd50539734e48f1c"},
        {"Intel(R) Xeon(R) Processor", "3d1219c7c4c5404aaa1f6d2a48adfda4", "", "MIDIb8638dc069b886466dc60a60"},
    };
    for (const auto& c : table)
        EXPECT_EQ(compute(outputs(c.cpu, c.platform, c.mac)), c.serial) << c.cpu << "|" << c.platform << "|" << c.mac;
    // A default Sources has empty readers, and it gives the same serial as three empty strings.
    EXPECT_EQ(compute(Sources{}), "MIDI565d240f5343e625ae579a4d") << "a fact that has no reader counts as empty";
}

TEST(MachineSerial, ReadOnceInOrderWhoeverAsksFirst) {
    std::atomic<int> reads{0};
    std::string order;
    std::mutex orderMutex;
    // Each read counts itself and appends its letter under the mutex. It sleeps 20 ms while
    // holding the lock, so overlapping reads would show up in the count and in the order string.
    const auto reader = [&](char which, std::string text) {
        return [&, which, text] {
            ++reads;
            std::lock_guard<std::mutex> lock(orderMutex);
            order += which;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            return text;
        };
    };
    Serial serial({reader('c', "Apple M1"), reader('p', ""), reader('m', "")});
    std::vector<std::string> seen(8);
    std::vector<std::thread> callers;
    // Eight threads call get at the same time, and every one must see the same single result.
    for (auto& s : seen) callers.emplace_back([&serial, &s] { s = serial.get(); });
    for (auto& t : callers) t.join();
    for (const auto& s : seen) EXPECT_EQ(s, "MIDIfde7b363cd50539734e48f1c");
    EXPECT_EQ(reads, 3);
    // "cpm" means the sources were read cpu first, then platform, then mac.
    EXPECT_EQ(order, "cpm");
    EXPECT_EQ(serial.get(), "MIDIfde7b363cd50539734e48f1c");
    // A later get reads nothing again; the value is kept.
    EXPECT_EQ(reads, 3);
}

TEST(MachineSerial, CpuModelName) {
    // Only the first "model name" counts, so the second processor's "Other" is ignored.
    EXPECT_EQ(cpuModelName("processor\t: 0\nvendor_id\t: GenuineIntel\nmodel name\t: Intel(R) Xeon(R) Processor\n"
                           "processor\t: 1\nmodel name\t: Other\n"),
              "Intel(R) Xeon(R) Processor");
    // A "model" key is not "model name". The spaces around the colon and after the value are
    // trimmed.
    EXPECT_EQ(cpuModelName("model\t\t: 85\nmodel name : AMD EPYC 7B13 \n"), "AMD EPYC 7B13");
    EXPECT_EQ(cpuModelName("processor : 0\nBogoMIPS : 50.00\n"), "") << "none given (some ARM kernels)";
    EXPECT_EQ(cpuModelName(""), "");
}

TEST(MachineSerial, FirstInterfaceMac) {
    // Entries are index, name, loopback flag and address. The result is upper-cased and taken by
    // lowest index, not by list order.
    EXPECT_EQ(firstInterfaceMac({{3, "wlan0", false, "a4:83:e7:00:00:02"},
                                 {1, "lo", true, "00:00:00:00:00:00"},
                                 {2, "eth0", false, "a4:83:e7:12:34:5f"}}),
              "A4:83:E7:12:34:5F")
        << "the lowest index that is not loopback";
    EXPECT_EQ(firstInterfaceMac(
                  {{2, "tun0", false, ""}, {3, "sit0", false, "00:00:00:00"}, {4, "eth1", false, "02:42:ac:11:00:02"}}),
              "02:42:AC:11:00:02")
        << "interfaces without a hardware address are passed over";
    EXPECT_EQ(firstInterfaceMac({{1, "lo", true, "00:00:00:00:00:00"}}), "")
        << "only loopback, as in a private network";
    EXPECT_EQ(firstInterfaceMac({}), "");
}

// The interface choice as the kernel's /sys/class/net shows it: one directory per
// interface with its index, flags, address and how the address came about.
TEST(MachineSerial, InterfaceChoiceOverSysEntries) {
    // Each field becomes one file in the interface's directory.
    struct Nic {
        std::string name;
        int index;
        std::string flags, address, assignType;  // assignType "": no such file
    };
    const struct {
        std::string label;
        std::vector<Nic> nics;
        std::string mac;
    } cases[] = {
        {"a down virtual interface with a random address before the card",
         {{"lo", 1, "0x9", "00:00:00:00:00:00", "0"},
          {"dummy0", 2, "0x82", "9e:5b:1c:77:20:0a", "1"},
          {"enp3s0", 3, "0x1003", "a4:83:e7:12:34:5f", "0"}},
         "A4:83:E7:12:34:5F"},
        {"a bridge with a software-set address",
         {{"br0", 2, "0x1003", "02:42:ac:11:00:01", "3"}, {"eth0", 5, "0x1003", "00:1b:21:aa:bb:cc", "0"}},
         "00:1B:21:AA:BB:CC"},
        {"a bond slave with a stolen address",
         {{"bond0", 2, "0x1403", "00:1b:21:aa:bb:01", "2"}, {"eth1", 4, "0x1803", "00:1b:21:aa:bb:02", "0"}},
         "00:1B:21:AA:BB:02"},
        {"the lowest index of the permanent ones",
         {{"wlan0", 4, "0x1003", "a4:83:e7:00:00:02", "0"}, {"eth0", 3, "0x1003", "a4:83:e7:00:00:01", "0"}},
         "A4:83:E7:00:00:01"},
        {"an address whose origin cannot be read is passed over",
         {{"old0", 2, "0x1003", "00:1b:21:00:00:09", ""}, {"eth0", 3, "0x1003", "00:1b:21:00:00:03", "0"}},
         "00:1B:21:00:00:03"},
        {"only random addresses: none", {{"veth1", 2, "0x1003", "ee:11:22:33:44:55", "1"}}, ""},
        {"loopback and empty addresses: none",
         {{"lo", 1, "0x9", "00:00:00:00:00:00", "0"}, {"tun0", 2, "0x1091", "", "0"}},
         ""},
    };
    for (const auto& c : cases) {
        TempDir sys;
        for (const auto& nic : c.nics) {
            // Each case gets a fresh TempDir. Every value is written with a trailing newline, so
            // the reader must trim it.
            const std::string dir = sys.file(nic.name);
            std::filesystem::create_directory(dir);
            writeFile(dir + "/ifindex", std::to_string(nic.index) + "\n");
            writeFile(dir + "/flags", nic.flags + "\n");
            writeFile(dir + "/address", nic.address + "\n");
            // An empty assignType leaves addr_assign_type out, so the "cannot be read" case has no
            // such file.
            if (!nic.assignType.empty()) writeFile(dir + "/addr_assign_type", nic.assignType + "\n");
        }
        // A plain file among the interface directories must be skipped by interfacesUnder.
        writeFile(sys.file("bonding_masters"), "bond0\n");  // a file beside the interfaces
        EXPECT_EQ(firstInterfaceMac(interfacesUnder(sys.path())), c.mac) << c.label;
    }
}

TEST(MachineSerial, ThisMachine) {
    const std::string& serial = machineserial::serial();
    EXPECT_TRUE(fullMatch(serial, "MIDI[0-9a-f]{24}")) << serial;
    // serial() returns a reference to one kept string, so two calls give the same address.
    EXPECT_EQ(&machineserial::serial(), &serial) << "kept for the life of the process";
    // Computing again from systemSources gives the same value, so the system readers give the same
    // facts each time.
    EXPECT_EQ(compute(systemSources()), serial);
}
