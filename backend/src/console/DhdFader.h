#pragma once

#include <string>
#include <vector>

// One console fader as the service sees it; Ember+ channels are converted to this form too.
struct DhdFader {
    // Stands for a meter level that could not be read.
    static constexpr double kNoMeterDb = -160.0;

    int index = 0;
    std::string label;
    double fader = 0.0;  // dB
    bool on = false;
    bool pfl1 = false;
    bool pfl2 = false;
    bool mute = false;
    bool solo = false;
    bool sel = false;
    bool record = false;
    bool offair = false;
    int r = 0;
    int g = 0;
    int b = 0;
    double pan = 0.0;  // -10 .. +10
    std::vector<double> meters{kNoMeterDb, kNoMeterDb};  // input levels, dB
    // Set once the console has reported the field for this fader; never cleared.
    bool hasPfl1 = false;
    bool hasRecord = false;
    bool hasSolo = false;
    bool hasMute = false;
};
