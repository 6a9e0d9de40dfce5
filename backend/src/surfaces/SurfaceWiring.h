#pragma once

#include <functional>
#include <memory>
#include <vector>

class IconControl;
class IconHolderMap;
class MidiIoWorker;
class MidiRouter;
class MidiSendTarget;

// Attaches a surface driver to a port index: reuses an open registered driver,
// reopens a registered one whose output closed, or creates, opens, initialises
// and registers a new one. Ports 256 and above are RTP virtual ports, reached
// through the server in `servers` that owns them.

// Called after a successful wiring job: true when a registered driver was
// reopened, false when a new driver was created. Never called after a failure.
using SurfaceWiredFn = std::function<void(bool reopened)>;

constexpr int kSurfaceRetryHoldBackMs = 3000;

// Does the work on the calling thread; waits up to 3 s for a job in flight on
// the port and applies no hold-back. Null on failure.
std::shared_ptr<IconControl> wireSurface(IconHolderMap& icons, MidiRouter& router,
                                         const std::vector<MidiSendTarget*>& servers, int port, int usbOutPort);

// Decides at once and posts any opening to the worker. Returns the driver only
// when it is registered with its output open. A port is not tried again within
// 3000 ms of a failed open.
std::shared_ptr<IconControl> wireSurfaceAsync(IconHolderMap& icons, MidiRouter& router,
                                              const std::vector<MidiSendTarget*>& servers, int port, int usbOutPort,
                                              MidiIoWorker& worker, SurfaceWiredFn done);
