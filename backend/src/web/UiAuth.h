#pragma once

#include <string>

// The UI password and login sessions: one module-wide state behind one mutex.
namespace uiauth {

// Keeps the path and reads the password record from it; never throws.
void load(const std::string& path);
// True when a password record is held.
bool passwordSet();

}  // namespace uiauth
