#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// Appends text as the inside of a JSON string: quotes, backslashes and every
// control character escaped, so a line is valid JSON whatever a name holds.
void appendJsonEscaped(std::string& out, std::string_view text);

// {"ms":..,"port":..,"name":"..","bytes":[..]} with no spaces.
std::string midiEventLine(int64_t ms, int port, std::string_view name, const std::vector<unsigned char>& bytes);
