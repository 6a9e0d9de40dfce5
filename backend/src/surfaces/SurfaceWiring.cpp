/*
 * Makes sure an open iCON driver is registered for a surface port, reusing one that is already
 * registered. wire does this on the calling thread, after waiting for any queued job on the port.
 * wireAsync queues the reopen or creation on the I/O worker and only returns a driver that is
 * already open. Both use the registry's wiringMutex, the wiringPorts set of ports with a pending
 * job, and openFailures, which holds the time and output of each port's last failed attempt.
 * finishJob updates these as each job ends and wakes any synchronous waiters.
 */
#include "surfaces/SurfaceWiring.h"

#include "core/MidiIoWorker.h"
#include "midi/IconControl.h"
#include "midi/MidiRouter.h"
#include "surfaces/IconHolderMap.h"

#include <Poco/Logger.h>

#include <chrono>

namespace {

// Ports from the router's first virtual port upward are RTP ports owned by a server; lower ones
// are USB.
bool isRtpPort(int port) { return port >= MidiRouter::kFirstVirtualPort; }

MidiSendTarget* owningServer(const std::vector<MidiSendTarget*>& servers, int port) {
    // The first server claiming the port is used. When none does, this returns null and wiring
    // gives up.
    for (MidiSendTarget* server : servers)
        if (server && server->ownsPort(port)) return server;
    return nullptr;
}

// Open, and still on the device it was opened on: a device unplugged and
// plugged in again needs its output opened anew.
bool outputOpen(IconControl& driver) { return driver.snapshot().outputOpen && !driver.outputLost(); }

// Reopens a registered driver. A USB port's pre-opened router output is freed
// only once the driver's own output is open, so a failure leaves routing alone.
bool reopen(IconControl& driver, MidiRouter& router, int port, int usbOutPort) {
    bool opened;
    // A USB driver asked for a different output index moves to it. Otherwise, and always for RTP,
    // the driver's current output is reopened.
    if (!isRtpPort(port) && usbOutPort >= 0 && usbOutPort != driver.usbOutputPort())
        opened = driver.reconnectTo(usbOutPort);
    else
        opened = driver.openOutput();
    if (!opened) return false;
    // Only released after a successful open, so a failure leaves the router's pre-opened output in
    // use.
    if (!isRtpPort(port)) router.releasePreOpenedOutput(port);
    driver.initDevice();
    driver.resetToIdle();
    return true;
}

// Creates and opens a new driver; registers it (and so attaches it to the
// router) only when its output opened.
std::shared_ptr<IconControl> create(IconHolderMap& icons, MidiRouter& router, MidiSendTarget* server, int port,
                                    int usbOutPort) {
    std::shared_ptr<IconControl> driver;
    if (isRtpPort(port)) {
        // An RTP driver has no USB output (-1) and sends through the owning server on this port.
        driver = std::make_shared<IconControl>(-1);
        driver->setRtpOutput(server, port);
    } else {
        driver = std::make_shared<IconControl>(usbOutPort);
    }
    if (!driver->openOutput()) return nullptr;
    if (!isRtpPort(port)) router.releasePreOpenedOutput(port);
    driver->initDevice();
    driver->resetToIdle();
    // Registration comes last, so a driver whose open failed is never attached.
    icons.set(port, driver);
    return driver;
}

void logJobError(const char* what) {
    Poco::Logger::get("SurfaceWiring").error(std::string("surface wiring job failed: ") + what);
}

}  // namespace

// The wiring algorithm; the only reader and writer of the registry's wiring bookkeeping.
class SurfaceWiring {
public:
    static std::shared_ptr<IconControl> wire(IconHolderMap& icons, MidiRouter& router,
                                             const std::vector<MidiSendTarget*>& servers, int port, int usbOutPort);
    static std::shared_ptr<IconControl> wireAsync(IconHolderMap& icons, MidiRouter& router,
                                                  const std::vector<MidiSendTarget*>& servers, int port,
                                                  int usbOutPort, MidiIoWorker& worker, SurfaceWiredFn done);

private:
    static int64_t nowMs(IconHolderMap& icons) {
        return std::chrono::duration_cast<std::chrono::milliseconds>(icons.clock.now()).count();
    }
    static void recordFailure(IconHolderMap& icons, int port, int portOut) {
        // Overwrites the port's earlier failure, which restarts its hold-back from now.
        icons.openFailures[port] = IconHolderMap::OpenFailure{nowMs(icons), portOut};
    }
    // The bookkeeping at the end of a job, under the wiring lock.
    static void finishJob(IconHolderMap& icons, int port, bool ok, int failedOut);
    static void reopenJob(const std::shared_ptr<IconControl>& driver, IconHolderMap& icons, MidiRouter& router,
                          int port, int usbOutPort, const SurfaceWiredFn& done);
    static void createJob(IconHolderMap& icons, MidiRouter& router, int port, int usbOutPort, MidiSendTarget* server,
                          const SurfaceWiredFn& done);
};

void SurfaceWiring::finishJob(IconHolderMap& icons, int port, bool ok, int failedOut) {
    {
        std::lock_guard<std::mutex> lock(icons.wiringMutex);
        // The port is free for a new job whether this one succeeded or not; a failure keeps the
        // output that was tried.
        icons.wiringPorts.erase(port);
        if (ok)
            icons.openFailures.erase(port);
        else
            recordFailure(icons, port, failedOut);
    }
    // Notified after the lock is released; this wakes wire calls waiting on this port.
    icons.wiringDone.notify_all();
}

void SurfaceWiring::reopenJob(const std::shared_ptr<IconControl>& driver, IconHolderMap& icons, MidiRouter& router,
                              int port, int usbOutPort, const SurfaceWiredFn& done) {
    bool ok = false;
    try {
        ok = reopen(*driver, router, port, usbOutPort);
    } catch (const std::exception& e) {
        logJobError(e.what());
    }
    // A failed reopen records output -1, so wireAsync holds back every retry on that port whatever
    // output is asked for.
    finishJob(icons, port, ok, -1);
    // A successful reopen reports reopened=true to the callback.
    if (ok && done) done(true);
}

void SurfaceWiring::createJob(IconHolderMap& icons, MidiRouter& router, int port, int usbOutPort,
                              MidiSendTarget* server, const SurfaceWiredFn& done) {
    bool ok = false;
    bool reopened = false;
    bool wired = true;
    try {
        // A synchronous wiring may have registered a driver while this job was queued.
        if (auto existing = icons.get(port)) {
            reopened = true;
            if (outputOpen(*existing))
                ok = true, wired = false;
            else
                ok = reopen(*existing, router, port, usbOutPort);
        } else {
            ok = create(icons, router, server, port, usbOutPort) != nullptr;
        }
    } catch (const std::exception& e) {
        logJobError(e.what());
    }
    // A failed creation records the output it tried, so a later call with another output is not
    // held back.
    finishJob(icons, port, ok, reopened ? -1 : usbOutPort);
    // For example, reopening an existing closed driver gives done(true), while a freshly created
    // driver gives done(false).
    if (ok && wired && done) done(reopened);
}

std::shared_ptr<IconControl> SurfaceWiring::wire(IconHolderMap& icons, MidiRouter& router,
                                                 const std::vector<MidiSendTarget*>& servers, int port,
                                                 int usbOutPort) {
    std::unique_lock<std::mutex> lock(icons.wiringMutex);
    // Waits at most 3 s for a pending job on this port. After the timeout it goes ahead anyway,
    // and the lock stays held through the opening below.
    icons.clock.waitFor(lock, icons.wiringDone, std::chrono::seconds(3),
                        [&] { return icons.wiringPorts.count(port) == 0; });

    if (auto driver = icons.get(port)) {
        if (outputOpen(*driver)) return driver;
        if (reopen(*driver, router, port, usbOutPort)) {
            icons.openFailures.erase(port);
            return driver;
        }
        // Unlike a failed creation, a failed reopen records output -1.
        recordFailure(icons, port, -1);
        return nullptr;
    }

    MidiSendTarget* server = nullptr;
    if (isRtpPort(port)) {
        server = owningServer(servers, port);
        // With no owning server this returns null without recording a failure.
        if (!server) return nullptr;
    }
    auto driver = create(icons, router, server, port, usbOutPort);
    if (driver)
        icons.openFailures.erase(port);
    else
        recordFailure(icons, port, usbOutPort);
    return driver;
}

std::shared_ptr<IconControl> SurfaceWiring::wireAsync(IconHolderMap& icons, MidiRouter& router,
                                                      const std::vector<MidiSendTarget*>& servers, int port,
                                                      int usbOutPort, MidiIoWorker& worker, SurfaceWiredFn done) {
    std::lock_guard<std::mutex> lock(icons.wiringMutex);
    auto heldBack = [&](const IconHolderMap::OpenFailure& failure) {
        // True while the last failure is younger than kSurfaceRetryHoldBackMs.
        return nowMs(icons) - failure.atMs < kSurfaceRetryHoldBackMs;
    };
    IconHolderMap* map = &icons;
    MidiRouter* r = &router;

    if (auto driver = icons.get(port)) {
        if (outputOpen(*driver)) return driver;
        // A job is already pending for this port, so the caller gets null and the job's callback
        // reports the outcome.
        if (icons.wiringPorts.count(port)) return nullptr;
        auto failure = icons.openFailures.find(port);
        // Reopen attempts are held back by time alone, whichever output failed.
        if (failure != icons.openFailures.end() && heldBack(failure->second)) return nullptr;
        icons.wiringPorts.insert(port);
        worker.post([driver, map, r, port, usbOutPort, done] { reopenJob(driver, *map, *r, port, usbOutPort, done); });
        return nullptr;
    }

    if (icons.wiringPorts.count(port)) return nullptr;
    auto failure = icons.openFailures.find(port);
    if (failure != icons.openFailures.end()) {
        const int triedOut = failure->second.portOut;
        // Held back only when the failure was on this output or unattributed (-1). A failure on
        // another output is forgotten, so the new output is tried at once.
        if (triedOut == -1 || triedOut == usbOutPort) {
            if (heldBack(failure->second)) return nullptr;
        } else {
            icons.openFailures.erase(failure);
        }
    }
    MidiSendTarget* server = nullptr;
    if (isRtpPort(port)) {
        server = owningServer(servers, port);
        if (!server) return nullptr;
    }
    // Marked pending under the lock before posting, so a second call cannot queue a duplicate job.
    icons.wiringPorts.insert(port);
    worker.post([map, r, port, usbOutPort, server, done] { createJob(*map, *r, port, usbOutPort, server, done); });
    return nullptr;
}

std::shared_ptr<IconControl> wireSurface(IconHolderMap& icons, MidiRouter& router,
                                         const std::vector<MidiSendTarget*>& servers, int port, int usbOutPort) {
    return SurfaceWiring::wire(icons, router, servers, port, usbOutPort);
}

std::shared_ptr<IconControl> wireSurfaceAsync(IconHolderMap& icons, MidiRouter& router,
                                              const std::vector<MidiSendTarget*>& servers, int port, int usbOutPort,
                                              MidiIoWorker& worker, SurfaceWiredFn done) {
    return SurfaceWiring::wireAsync(icons, router, servers, port, usbOutPort, worker, std::move(done));
}
