#pragma once

#include <string>

// True for the iCON surfaces with motor faders that the service drives fully.
bool isIconSurfaceName(const std::string& name);
