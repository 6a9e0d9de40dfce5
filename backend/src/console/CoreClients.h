#pragma once

#include <string>

class DhdManager;
class EmberManager;
class SettingsStore;

// The one home of a console core's client: called after every save of a core (and for
// all of them at start-up), it makes the client of the stored record's kind, replaces one
// whose address or token no longer match, and ends any client of the other kind or of a
// core that is gone or names no usable host. Nothing waits for a page to look at the core,
// and nothing waits for a client to end: an old one is unlisted at once and stopped off the
// caller's thread. Everything else (the mapping, the core streams, the Ember+ bridge) asks
// the managers for the client of a core id and makes none. Calls are taken one at a time,
// each reading the record when its turn comes, so the last save always wins.
// Returns the reason a stored core has no client ("" when it has one or is gone).
std::string followStoredCore(SettingsStore& settings, DhdManager* dhd, EmberManager* ember, const std::string& coreId);
void followStoredCores(SettingsStore& settings, DhdManager* dhd, EmberManager* ember);
