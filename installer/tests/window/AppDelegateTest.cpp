/*
 * Tests AppDelegate's window in process, on the test's GTK display, with the script runner and the
 * terminate hook replaced by the fixture. HeldScript blocks whoever calls setup.runner until the
 * test calls finish, so a test can inspect the working phase before releasing a chosen result.
 * pumpUntil spins the main loop until the window's response to a click, key or result has arrived.
 * Window::launch builds the delegate from the Setup filled in SetUp. TearDown finishes the held
 * script, so a runner call still waiting is released before the delegate is destroyed.
 */
#include "support/Scratch.h"
#include "window/AppDelegate.h"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>

namespace fs = std::filesystem;

namespace {

// Runs the main loop until `done` holds or a few seconds have passed.
bool pumpUntil(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // A 10 ms timeout that does nothing keeps the blocking iteration from waiting forever, so done
    // and the 10-second deadline are rechecked at least that often even when no other event comes.
    const guint tick = g_timeout_add(10, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
    while (!done() && std::chrono::steady_clock::now() < deadline) g_main_context_iteration(nullptr, TRUE);
    g_source_remove(tick);
    // done is checked once more, so a condition that holds when the deadline passes still counts.
    return done();
}

// Stands in for the script: records the request and answers when the test says so.
struct HeldScript {
    // Records the request, then waits until finish stores a result. The predicate returns at once
    // if finish came first and guards against spurious wakeups; any later call gets the same
    // stored result.
    ScriptResult answer(const ScriptRequest& request) {
        std::unique_lock lock(mutex);
        requests.push_back(request);
        released.wait(lock, [this] { return result.has_value(); });
        return *result;
    }
    void finish(ScriptResult r) {
        std::lock_guard lock(mutex);
        result = std::move(r);
        released.notify_all();
    }
    // Locked because answer appends to requests from the runner's side.
    std::size_t calls() {
        std::lock_guard lock(mutex);
        return requests.size();
    }
    std::mutex mutex;
    std::condition_variable released;
    std::optional<ScriptResult> result;
    std::vector<ScriptRequest> requests;
};

class Window : public ::testing::Test {
protected:
    void SetUp() override {
        // A helper script must exist in the resource folder for the delegate to call the runner;
        // its content never runs, because the runner is replaced.
        put(resources / "install_helper.sh", "#!/bin/bash\n");
        setup.resourceDir = resources.string();
        setup.version = "35.0924";
        setup.paths = InstallPaths((scratch / "root").string());
        // Every script run goes to HeldScript, and terminate only counts, so the test process
        // keeps running.
        setup.runner = [this](const ScriptRequest& r) { return script.answer(r); };
        setup.terminate = [this] { ++terminations; };
    }
    void TearDown() override {
        // Releases a runner call still waiting so the delegate can be torn down; with nothing
        // waiting, it only stores a result.
        script.finish({false, "test over"});
    }

    AppDelegate& launch() {
        delegate = std::make_unique<AppDelegate>(setup);
        delegate->applicationDidFinishLaunching();
        // Waits until the window is mapped, so sizes and allocations are real and press has a
        // GdkWindow to target.
        EXPECT_TRUE(pumpUntil([this] { return gtk_widget_get_mapped(delegate->window); }));
        return *delegate;
    }

    std::string text(GtkWidget* label) const { return gtk_label_get_text(GTK_LABEL(label)); }
    static bool shown(GtkWidget* widget) { return gtk_widget_get_visible(widget); }
    // A key press from the keyboard, handed to GTK's event dispatch for the window.
    void press(guint key) {
        GdkEvent* event = gdk_event_new(GDK_KEY_PRESS);
        // The event holds its own reference to the GdkWindow, released by gdk_event_free; setting
        // the keyboard device makes GTK dispatch it as keyboard input.
        event->key.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(delegate->window)));
        event->key.keyval = key;
        event->key.time = GDK_CURRENT_TIME;
        gdk_event_set_device(event, gdk_seat_get_keyboard(gdk_display_get_default_seat(gdk_display_get_default())));
        gtk_main_do_event(event);
        gdk_event_free(event);
    }
    // gtk_window_close emits delete-event, as a window manager's close button would.
    void requestClose() { gtk_window_close(GTK_WINDOW(delegate->window)); }
    // Handles only events already pending and never blocks.
    static void pump() {
        while (g_main_context_pending(nullptr)) g_main_context_iteration(nullptr, FALSE);
    }

    // Top-left x, y, width and height inside the parent.
    static std::array<int, 4> frameOf(GtkWidget* widget) {
        GtkAllocation a;
        gtk_widget_get_allocation(widget, &a);
        return {a.x, a.y, a.width, a.height};
    }

    // Declared before resources, which is built from it, since members are initialised in
    // declaration order; delegate comes last, so it is destroyed first while script and setup
    // still exist.
    Scratch scratch;
    fs::path resources = scratch / "resources";
    HeldScript script;
    int terminations = 0;
    AppDelegate::Setup setup;
    std::unique_ptr<AppDelegate> delegate;
};

TEST_F(Window, OpensInInstallModeWhenNothingIsInstalled) {
    auto& d = launch();
    EXPECT_TRUE(d.installMode);
    EXPECT_EQ(gtk_window_get_title(GTK_WINDOW(d.window)), std::string("Quorvanta MIDI"));
    EXPECT_FALSE(gtk_window_get_resizable(GTK_WINDOW(d.window)));
    EXPECT_EQ(text(d.titleLabel), "Install Quorvanta MIDI");
    EXPECT_EQ(gtk_button_get_label(GTK_BUTTON(d.primaryButton)), std::string("Install"));
    EXPECT_TRUE(shown(d.secondaryButton));
    EXPECT_FALSE(shown(d.spinner));
    EXPECT_EQ(text(d.versionLabel), "Version 35.0924");
    EXPECT_EQ(gtk_image_get_storage_type(GTK_IMAGE(d.logoView)), GTK_IMAGE_EMPTY);  // no logo in these resources
}

TEST_F(Window, OpensInUninstallModeWhenTheUnitIsThere) {
    // A unit file under the staging root is enough to open the window in uninstall mode.
    put(setup.paths.unitFile(), "[Unit]\n");
    setup.version = "";
    auto& d = launch();
    EXPECT_FALSE(d.installMode);
    EXPECT_EQ(text(d.titleLabel), "Uninstall Quorvanta MIDI");
    EXPECT_EQ(gtk_button_get_label(GTK_BUTTON(d.primaryButton)), std::string("Uninstall"));
    // An empty version shows an em dash.
    EXPECT_EQ(text(d.versionLabel), "Version \u2014");
}

// Frames are laid out from the lower left like the drawing; GTK counts from the top.
TEST_F(Window, ElementsSitInTheirFrames) {
    auto& d = launch();
    int width = 0, height = 0;
    gtk_window_get_size(GTK_WINDOW(d.window), &width, &height);
    EXPECT_EQ(width, 620);
    EXPECT_EQ(height, 440);
    EXPECT_EQ(frameOf(d.leftPanel->widget()), (std::array<int, 4>{0, 0, 200, 440}));
    EXPECT_EQ(frameOf(d.rightPanel), (std::array<int, 4>{200, 0, 420, 440}));
    // Inside a panel, allocations count from the panel's top left.
    EXPECT_EQ(frameOf(d.titleLabel), (std::array<int, 4>{24, 32, 380, 28}));
    // Converted to a lower-left origin, the body's bottom sits 440 - 70 - 290 = 80 above the
    // panel's bottom edge.
    EXPECT_EQ(frameOf(d.bodyScroll), (std::array<int, 4>{24, 70, 380, 290}));
    // Close ends at 304 + 100 = 404, 16 from the 420-wide panel's right edge; Cancel sits 8 to its
    // left.
    EXPECT_EQ(frameOf(d.primaryButton), (std::array<int, 4>{304, 392, 100, 30}));
    EXPECT_EQ(frameOf(d.secondaryButton), (std::array<int, 4>{196, 392, 100, 30}));
    EXPECT_EQ(frameOf(d.logoView), (std::array<int, 4>{15, 180, 170, 60}));
    EXPECT_EQ(frameOf(d.versionLabel), (std::array<int, 4>{15, 406, 170, 16}));

    // In the working phase the body shrinks to one line beside the spinner; new allocations land
    // on later main-loop iterations, hence the wait for y 360.
    d.onPrimaryClicked();
    ASSERT_TRUE(pumpUntil([&] { return frameOf(d.bodyScroll)[1] == 360; }));
    EXPECT_EQ(frameOf(d.bodyScroll), (std::array<int, 4>{60, 360, 340, 24}));
    EXPECT_EQ(frameOf(d.spinner), (std::array<int, 4>{24, 360, 24, 24}));
}

TEST_F(Window, ReturnRunsTheScriptAndShowsTheOutcome) {
    auto& d = launch();
    // Return activates the primary button, here Install.
    press(GDK_KEY_Return);
    ASSERT_TRUE(pumpUntil([&] { return script.calls() == 1; }));
    EXPECT_EQ(d.phase(), Phase::Working);
    EXPECT_EQ(text(d.titleLabel), "Installing Quorvanta MIDI\u2026");
    EXPECT_EQ(text(d.bodyLabel), "Copying files and starting the service");
    EXPECT_TRUE(shown(d.spinner));
    EXPECT_FALSE(shown(d.primaryButton));
    EXPECT_FALSE(shown(d.secondaryButton));
    // The request names the script in the resource folder, the action, and the staging root from
    // setup.paths.
    const ScriptRequest request = script.requests.front();
    EXPECT_EQ(request.script, (resources / "install_helper.sh").string());
    EXPECT_EQ(request.action, "install");
    EXPECT_EQ(request.resourceDir, resources.string());
    EXPECT_EQ(request.stagingRoot, (scratch / "root").string());

    script.finish({true, "Installed\nMIDI_HELPER_OK\n"});
    ASSERT_TRUE(pumpUntil([&] { return d.phase() == Phase::Complete; }));
    EXPECT_EQ(text(d.titleLabel), "Installation Complete");
    // The success output's marker line must not reach the body text.
    EXPECT_EQ(text(d.bodyLabel).find("MIDI_HELPER_OK"), std::string::npos);
    EXPECT_FALSE(shown(d.spinner));
    EXPECT_EQ(gtk_button_get_label(GTK_BUTTON(d.primaryButton)), std::string("Close"));
    EXPECT_FALSE(shown(d.secondaryButton));
    EXPECT_EQ(terminations, 0);
    // In the complete phase, Return means Close and ends the installer through terminate.
    press(GDK_KEY_Return);
    EXPECT_TRUE(pumpUntil([&] { return terminations == 1; }));
}

TEST_F(Window, EscapeInTheWelcomePhaseQuits) {
    launch();
    press(GDK_KEY_Escape);
    EXPECT_TRUE(pumpUntil([&] { return terminations == 1; }));
    EXPECT_EQ(script.calls(), 0u);
}

TEST_F(Window, ClosingTheWindowQuitsOutsideTheWorkingPhase) {
    launch();
    requestClose();
    EXPECT_TRUE(pumpUntil([&] { return terminations == 1; }));
}

// While the script runs, neither closing, Cancel nor Escape ends the installer: its outcome
// must reach the user. A close request says why it is refused.
TEST_F(Window, WorkingPhaseCannotBeClosedOrCancelled) {
    auto& d = launch();
    EXPECT_FALSE(shown(d.noticeLabel));
    gtk_button_clicked(GTK_BUTTON(d.primaryButton));
    ASSERT_TRUE(pumpUntil([&] { return script.calls() == 1; }));

    // Every way out is tried once: a window close, Escape, a Cancel click and a direct
    // onCancelClicked call; pump then handles their events.
    requestClose();
    press(GDK_KEY_Escape);
    gtk_button_clicked(GTK_BUTTON(d.secondaryButton));
    d.onCancelClicked();
    pump();
    EXPECT_EQ(terminations, 0);
    EXPECT_TRUE(gtk_widget_get_mapped(d.window));
    EXPECT_EQ(d.phase(), Phase::Working);
    EXPECT_TRUE(shown(d.noticeLabel));
    EXPECT_EQ(text(d.noticeLabel), "Please wait: the installer cannot be closed while it is working.");
    EXPECT_FALSE(gtk_widget_get_sensitive(d.secondaryButton));

    script.finish({false, "cp: No space left on device\n"});
    ASSERT_TRUE(pumpUntil([&] { return d.phase() == Phase::Complete; }));
    EXPECT_FALSE(shown(d.noticeLabel));
    EXPECT_EQ(text(d.titleLabel), "Installation Failed");
    EXPECT_EQ(text(d.bodyLabel),
              "The installer could not complete the requested action.\n\nDetails:\ncp: No space left on device\n");
    requestClose();
    EXPECT_TRUE(pumpUntil([&] { return terminations == 1; }));
}

TEST_F(Window, MissingScriptFailsWithoutRunning) {
    fs::remove(resources / "install_helper.sh");
    // A service binary alone puts the window in uninstall mode; the missing script then fails the
    // action before the runner is called.
    put(setup.paths.serviceBinary(), "");
    auto& d = launch();
    gtk_button_clicked(GTK_BUTTON(d.primaryButton));
    ASSERT_TRUE(pumpUntil([&] { return d.phase() == Phase::Complete; }));
    EXPECT_EQ(text(d.titleLabel), "Uninstallation Failed");
    EXPECT_EQ(text(d.bodyLabel),
              "The installer could not complete the requested action.\n\nDetails:\ninstall_helper.sh missing from "
              "app bundle.");
    EXPECT_EQ(script.calls(), 0u);
}

TEST_F(Window, EmptyFailureMessageShowsUnknownError) {
    auto& d = launch();
    gtk_button_clicked(GTK_BUTTON(d.primaryButton));
    ASSERT_TRUE(pumpUntil([&] { return script.calls() == 1; }));
    // An empty failure message is replaced by a generic line under Details.
    script.finish({false, ""});
    ASSERT_TRUE(pumpUntil([&] { return d.phase() == Phase::Complete; }));
    EXPECT_NE(text(d.bodyLabel).find("Details:\nAn unknown error occurred."), std::string::npos);
}

// Where the last line of a label's text is, top and bottom, in `ancestor`'s coordinates: what
// is drawn there, from the allocations and the text layout alone.
std::pair<int, int> lastLineIn(GtkWidget* label, GtkWidget* ancestor) {
    // next_line returns FALSE without moving when the iterator is on the last line, so the empty
    // loop leaves it there.
    PangoLayoutIter* iter = pango_layout_get_iter(gtk_label_get_layout(GTK_LABEL(label)));
    while (pango_layout_iter_next_line(iter)) {
    }
    int top = 0, bottom = 0;
    // The range is in Pango units; PANGO_PIXELS converts it with rounding.
    pango_layout_iter_get_line_yrange(iter, &top, &bottom);
    pango_layout_iter_free(iter);
    int layoutX = 0, layoutY = 0;  // counted like the allocation, from the parent's window
    gtk_label_get_layout_offsets(GTK_LABEL(label), &layoutX, &layoutY);
    GtkAllocation a;
    gtk_widget_get_allocation(label, &a);
    int x = 0, y0 = 0, y1 = 0;
    // layoutY - a.y gives the layout's offset from the label's top, and adding the line's pixel
    // top gives a y inside the label; e.g. layoutY 100, a.y 90 and a line top of 20 px give 30,
    // then translated into ancestor.
    gtk_widget_translate_coordinates(label, ancestor, 0, layoutY - a.y + PANGO_PIXELS(top), &x, &y0);
    gtk_widget_translate_coordinates(label, ancestor, 0, layoutY - a.y + PANGO_PIXELS(bottom), &x, &y1);
    return {y0, y1};
}

// Draws the window's widget tree offscreen into an image of its allocated size, so the shot exists
// even when the checks after it fail.
void saveShot(GtkWidget* window, const fs::path& file) {
    fs::create_directories(file.parent_path());
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, gtk_widget_get_allocated_width(window),
                                                          gtk_widget_get_allocated_height(window));
    cairo_t* cr = cairo_create(surface);
    gtk_widget_draw(window, cr);
    cairo_destroy(cr);
    EXPECT_EQ(cairo_surface_write_to_png(surface, file.c_str()), CAIRO_STATUS_SUCCESS) << file;
    cairo_surface_destroy(surface);
}

// A failure of any length can be read: the details scroll inside the body frame, above the
// Close button, with their end (usually the real error) in view.
TEST_F(Window, LongFailureKeepsItsLastLineInViewAboveClose) {
    auto& d = launch();
    gtk_button_clicked(GTK_BUTTON(d.primaryButton));
    ASSERT_TRUE(pumpUntil([&] { return script.calls() == 1; }));
    std::string output;
    // Fifty-nine lines of routine output with the real error appended last, sixty lines in all.
    for (int i = 1; i < 60; ++i) output += "cp: step " + std::to_string(i) + " of a long run went fine\n";
    output += "install_helper.sh: the real error, on the last line\n";
    script.finish({false, output});
    ASSERT_TRUE(pumpUntil([&] { return d.phase() == Phase::Complete; }));

    // The body frame, top-left based, and the Close button below it.
    const int bodyTop = 440 - 80 - 290, bodyBottom = 440 - 80;
    const auto inView = [&] {
        const auto [top, bottom] = lastLineIn(d.bodyLabel, d.rightPanel);
        // top < bottom rules out the empty range reported before layout.
        return gtk_widget_get_mapped(d.bodyLabel) && top >= bodyTop && bottom <= bodyBottom && top < bottom;
    };
    const bool shown = pumpUntil(inView);
    saveShot(d.window, fs::path(QV_SCREENSHOT_DIR) / "long-failure.png");
    const auto [top, bottom] = lastLineIn(d.bodyLabel, d.rightPanel);
    EXPECT_TRUE(shown) << "last line at " << top << ".." << bottom << ", body frame " << bodyTop << ".." << bodyBottom;
    // Close's top is at y 392, so the last line must end above it.
    EXPECT_LE(bottom, frameOf(d.primaryButton)[1]) << "the Close button covers the last line";
    EXPECT_TRUE(text(d.bodyLabel).ends_with(
              "install_helper.sh: the real error, on the last line\n"));
    // A label taller than its 290-pixel frame shows the text really scrolls rather than fitting.
    EXPECT_GT(gtk_widget_get_allocated_height(d.bodyLabel), 290) << "the text is longer than the frame";
}

}  // namespace
