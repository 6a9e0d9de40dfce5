#pragma once

// The controls of a console channel that a command sets. Every path that moves a console
// (browser, control API, surface mapping) names its command by channel and control, so a
// newer value for the same control can replace one still waiting to go out.
enum class ConsoleControl { Level, On, Pfl, Mute, Solo, Sel, Record, Offair, Pan };

struct ControlKey {
    int channel = -1;
    ConsoleControl control = ConsoleControl::Level;
    bool operator==(const ControlKey&) const = default;
};
