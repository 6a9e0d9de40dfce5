#include "web/MachineSerial.h"
#include "support/TextPattern.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

using namespace machineserial;

namespace {

Sources outputs(std::string cpu, std::string platform, std::string mac) {
    return {[cpu] { return cpu; }, [platform] { return platform; }, [mac] { return mac; }};
}

}  // namespace

// Expected values are the first 24 hex digits of `printf %s KEY | sha256sum`.
TEST(MachineSerial, FromToolOutputs) {
    struct Case {
        std::string cpu, platform, mac, serial;
    };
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
    EXPECT_EQ(compute(Sources{}), "MIDI565d240f5343e625ae579a4d") << "a fact that has no reader counts as empty";
}

TEST(MachineSerial, ReadOnceInOrderWhoeverAsksFirst) {
    std::atomic<int> reads{0};
    std::string order;
    std::mutex orderMutex;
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
    for (auto& s : seen) callers.emplace_back([&serial, &s] { s = serial.get(); });
    for (auto& t : callers) t.join();
    for (const auto& s : seen) EXPECT_EQ(s, "MIDIfde7b363cd50539734e48f1c");
    EXPECT_EQ(reads, 3);
    EXPECT_EQ(order, "cpm");
    EXPECT_EQ(serial.get(), "MIDIfde7b363cd50539734e48f1c");
    EXPECT_EQ(reads, 3);
}

TEST(MachineSerial, CpuModelName) {
    EXPECT_EQ(cpuModelName("processor\t: 0\nvendor_id\t: GenuineIntel\nmodel name\t: Intel(R) Xeon(R) Processor\n"
                           "processor\t: 1\nmodel name\t: Other\n"),
              "Intel(R) Xeon(R) Processor");
    EXPECT_EQ(cpuModelName("model\t\t: 85\nmodel name : AMD EPYC 7B13 \n"), "AMD EPYC 7B13");
    EXPECT_EQ(cpuModelName("processor : 0\nBogoMIPS : 50.00\n"), "") << "none given (some ARM kernels)";
    EXPECT_EQ(cpuModelName(""), "");
}

TEST(MachineSerial, FirstInterfaceMac) {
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

TEST(MachineSerial, ThisMachine) {
    const std::string& serial = machineserial::serial();
    EXPECT_TRUE(fullMatch(serial, "MIDI[0-9a-f]{24}")) << serial;
    EXPECT_EQ(&machineserial::serial(), &serial) << "kept for the life of the process";
    EXPECT_EQ(compute(systemSources()), serial);
}
