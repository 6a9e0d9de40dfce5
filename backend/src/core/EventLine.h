#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// Appends text as the inside of a JSON string: quotes, backslashes and every
// control character escaped, so a line is valid JSON whatever a name holds.
void appendJsonEscaped(std::string& out, std::string_view text);

// Every line published on the global bus is built here; the web UI reads exactly these.

// {"ms":..,"port":..,"name":"..","bytes":[..]} with no spaces: a received message.
std::string midiEventLine(int64_t ms, int port, std::string_view name, const std::vector<unsigned char>& bytes);
// {"ms":..,"port":..,"dir":"out","name":"","bytes":[..]}: a message sent to a surface.
std::string midiOutEventLine(int64_t ms, int port, const std::vector<unsigned char>& bytes);
// {"portClear":N}: an RTP peer arrived on virtual port N.
std::string portClearLine(int port);
// {"type":"matrix"}: the connection matrix changed.
std::string matrixChangedLine();
// {"type":"prefs"}: the web UI's preferences (the studio's language, the theme) changed.
std::string prefsChangedLine();
// {"type":"presets"}: a preset was saved, deleted or loaded, or the active one's name changed.
std::string presetsChangedLine();
// {"type":"settings","part":".."}: stored settings changed ("wsapi": the control API); the
// values are read from their endpoint, so no secret travels on the stream.
std::string settingsChangedLine(std::string_view part);
