#include "console/EmberPlusClient.h"

void EmberPlusClient::stop() {}
