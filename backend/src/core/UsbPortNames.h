#pragma once

#include "core/SurfaceModel.h"

#include <map>
#include <string>
#include <vector>

// Where the port-name rules read USB port names: a fresh enumeration per call.
class UsbPortDirectory {
public:
    virtual ~UsbPortDirectory() = default;
    virtual std::vector<std::string> inputNames() = 0;
    virtual std::vector<std::string> outputNames() = 0;
};

// False for a sub-port such as "MIDIIN2 (Desk A)"; an empty name is primary.
bool isPrimaryUsbPortName(const std::string& name);
// The device name of a sub-port, else the name without a trailing unit number.
std::string baseUsbPortName(const std::string& name);

// Input index -> output index: primary ports paired in order within one base name.
std::map<int, int> pairPrimaryUsbPorts(const std::vector<std::string>& inputs, const std::vector<std::string>& outputs);
std::map<int, int> pairPrimaryUsbPorts(UsbPortDirectory& usb);

// The output of an input: its paired output, else the first output with exactly
// its name, else the input's own index.
int resolveUsbPortOut(const std::vector<std::string>& inputs, const std::vector<std::string>& outputs, int inIndex);
int resolveUsbPortOut(UsbPortDirectory& usb, int inIndex);

struct SurfacePortScan {
    int in = -1;   // -1: no surface input
    int out = -1;  // the first marked output; -1 when no output is marked
    std::string inName;
    std::string outName;  // empty when no output is marked
};

// The first marked input and, when there is one, the first marked output. An
// output is never taken by index alone: without a marked one it may be another
// device, which must not receive a surface's initialisation.
SurfacePortScan scanSurfacePortsByName(const std::vector<std::string>& inputs, const std::vector<std::string>& outputs);
