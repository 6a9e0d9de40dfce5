/*
 * Drives the installer window through every phase without a user and saves a PNG of each phase.
 * attach hooks the window's draw signal and the frame clock's after-paint signal; once a paint of
 * a new phase serial is done, an idle callback snapshots the window and prints the title and body.
 * For welcome and complete it then clicks the primary button. For working it releases the runner
 * that gate wrapped, which holds the script until the working phase has been captured or 30
 * seconds pass.
 */
#include "Autopilot.h"

#include <algorithm>
#include <chrono>
#include <cstdio>

namespace {

const char* phaseName(Phase phase) {
    switch (phase) {
    case Phase::Welcome: return "welcome";
    case Phase::Working: return "working";
    case Phase::Complete: return "complete";
    }
    return "?";
}

}  // namespace

Autopilot::Autopilot(std::string snapshotDir) : dir(std::move(snapshotDir)) {}

AppDelegate::Runner Autopilot::gate(AppDelegate::Runner runner) {
    // Runs on the delegate's run thread. The predicate covers a release that happened before the
    // wait began.
    return [this, runner](const ScriptRequest& request) {
        std::unique_lock lock(mutex);
        // Never hang on a window that is not painted; the test then sees the missing shot.
        released.wait_for(lock, std::chrono::seconds(30), [this] { return workingCaptured; });
        lock.unlock();
        return runner(request);
    };
}

void Autopilot::attach(AppDelegate& d) {
    delegate = &d;
    g_signal_connect_after(delegate->window, "draw", G_CALLBACK(onDraw), this);
    GdkFrameClock* clock = gtk_widget_get_frame_clock(delegate->window);
    g_signal_connect(clock, "after-paint", G_CALLBACK(onAfterPaint), this);
    gtk_widget_queue_draw(delegate->window);
}

// Connected after the default handler, so it records the serial of the phase that was actually
// drawn; FALSE lets drawing go on.
gboolean Autopilot::onDraw(GtkWidget*, cairo_t*, gpointer self) {
    auto* pilot = static_cast<Autopilot*>(self);
    pilot->drawnSerial = pilot->delegate->phaseSerial();
    return FALSE;
}

// A paint of the current phase has reached the X server: capture it outside the frame cycle.
void Autopilot::onAfterPaint(GdkFrameClock*, gpointer self) {
    auto* pilot = static_cast<Autopilot*>(self);
    const unsigned serial = pilot->delegate->phaseSerial();
    // Skips a paint of an older phase and a phase already reported, so each serial is captured
    // once.
    if (pilot->drawnSerial != serial || pilot->reportedSerial == serial) return;
    pilot->reportedSerial = serial;
    g_idle_add(onShown, pilot);
}

gboolean Autopilot::onShown(gpointer self) {
    static_cast<Autopilot*>(self)->phaseOnScreen();
    return G_SOURCE_REMOVE;
}

void Autopilot::phaseOnScreen() {
    const Phase phase = delegate->phase();
    snapshot(phaseName(phase));
    std::printf("phase %s: %s\n", phaseName(phase), gtk_label_get_text(GTK_LABEL(delegate->titleLabel)));
    std::string body = gtk_label_get_text(GTK_LABEL(delegate->bodyLabel));
    // Each line is printed after "| ". The <= bound prints one empty line for an empty body or a
    // trailing newline: "a\nb" gives "| a" and "| b".
    for (std::size_t start = 0; start <= body.size();) {
        const std::size_t end = std::min(body.find('\n', start), body.size());
        std::printf("| %s\n", body.substr(start, end - start).c_str());
        start = end + 1;
    }
    std::fflush(stdout);
    switch (phase) {
    case Phase::Welcome:
    case Phase::Complete:
        gtk_button_clicked(GTK_BUTTON(delegate->primaryButton));
        break;
    case Phase::Working: {
        std::lock_guard lock(mutex);
        workingCaptured = true;
        released.notify_all();
        break;
    }
    }
}

void Autopilot::snapshot(const std::string& name) {
    GdkWindow* surface = gtk_widget_get_window(delegate->window);
    // Files are numbered in shot order, such as 1-welcome.png and 2-working.png.
    const std::string path = dir + "/" + std::to_string(++shots) + "-" + name + ".png";
    GdkPixbuf* shot =
        gdk_pixbuf_get_from_window(surface, 0, 0, gdk_window_get_width(surface), gdk_window_get_height(surface));
    GError* error = nullptr;
    if (!shot || !gdk_pixbuf_save(shot, path.c_str(), "png", &error, nullptr)) {
        // error stays null when no pixbuf was taken, and the message then reads "no image".
        std::fprintf(stderr, "installer: cannot save %s: %s\n", path.c_str(), error ? error->message : "no image");
        if (error) g_error_free(error);
    }
    if (shot) g_object_unref(shot);
}
