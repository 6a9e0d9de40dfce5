#pragma once

#include "AppDelegate.h"

#include <condition_variable>
#include <mutex>
#include <string>

// Test drive of the real window: once each phase is on screen it keeps a screenshot
// (DIR/N-PHASE.png), prints "phase PHASE: TITLE" and each line of the body after "| " on
// standard output and moves on the way a
// user would: Install/Uninstall in the welcome phase, Close in the complete phase. The script
// starts only once the working phase has been captured.
class Autopilot {
public:
    explicit Autopilot(std::string snapshotDir);
    // Wraps the delegate's runner so the script waits for the working phase's screenshot.
    AppDelegate::Runner gate(AppDelegate::Runner runner);
    // Starts driving; call once the delegate's window exists.
    void attach(AppDelegate& delegate);

private:
    static gboolean onDraw(GtkWidget*, cairo_t*, gpointer self);
    static void onAfterPaint(GdkFrameClock*, gpointer self);
    static gboolean onShown(gpointer self);
    void phaseOnScreen();
    void snapshot(const std::string& name);

    AppDelegate* delegate = nullptr;
    std::string dir;
    unsigned drawnSerial = 0;
    unsigned reportedSerial = 0;
    int shots = 0;

    std::mutex mutex;
    std::condition_variable released;
    bool workingCaptured = false;
};
