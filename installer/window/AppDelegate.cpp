/*
 * Builds the installer's single window from fixed frames and moves it through the welcome, working
 * and complete phases. Each show*Phase method sets currentPhase and hands a PhaseView to apply,
 * which rewrites the labels, buttons and spinner and bumps the phase serial. A primary click on
 * the welcome phase checks for install_helper.sh and starts the runner on runThread. The result
 * returns to the main loop through an idle GSource guarded by resultMutex, and finishRun joins the
 * thread before the complete phase is shown. While a run is working, Cancel does nothing and a
 * close request only shows the notice.
 */
#include "AppDelegate.h"

#include <exception>
#include <sys/stat.h>
#include <utility>

namespace {

// The left brand panel is 200 wide, so the right panel gets the remaining 420 of the 620 by 440
// window.
constexpr int kWindowWidth = 620;
constexpr int kWindowHeight = 440;
constexpr int kLeftWidth = 200;
constexpr int kRightWidth = kWindowWidth - kLeftWidth;

// Selectors match the names given through label() and gtk_widget_set_name; buildUI loads these
// rules for the whole screen.
constexpr const char* kStyle = R"css(
#subtitle { color: #ffffff; font-size: 11px; }
#version { color: rgba(255, 255, 255, 0.6); font-size: 10px; }
#title { font-weight: bold; font-size: 18px; }
#body, #notice { font-size: 13px; }
#primary, #cancel { min-height: 0; padding-top: 2px; padding-bottom: 2px; }
)css";

// Frames are given with the origin at the lower left, as on the drawing board; GTK counts
// from the top. Panels are GtkLayouts: unlike GtkFixed they size a wrapping label for the
// width it is given, so a long text cannot stretch the window.
void place(GtkWidget* parent, GtkWidget* child, const Frame& frame, int parentHeight) {
    // The size request fixes the child's size, and the frame's lower-left y is flipped: the title
    // frame {24, 380, 380, 28} in a 440-high panel gets top = 440 - 380 - 28 = 32.
    gtk_widget_set_size_request(child, frame.width, frame.height);
    const int top = parentHeight - frame.y - frame.height;
    // A child already in this parent is moved rather than put again, so apply can re-place
    // bodyScroll on every phase.
    const bool placed = gtk_widget_get_parent(child) == parent;
    // Any parent that is not a GtkLayout is treated as a GtkFixed.
    if (GTK_IS_LAYOUT(parent)) {
        if (placed)
            gtk_layout_move(GTK_LAYOUT(parent), child, frame.x, top);
        else
            gtk_layout_put(GTK_LAYOUT(parent), child, frame.x, top);
    } else if (placed) {
        gtk_fixed_move(GTK_FIXED(parent), child, frame.x, top);
    } else {
        gtk_fixed_put(GTK_FIXED(parent), child, frame.x, top);
    }
}

// Creates a label whose widget name is the CSS selector in kStyle; the text defaults to empty.
GtkWidget* label(const char* name, const std::string& text = {}) {
    GtkWidget* widget = gtk_label_new(text.c_str());
    gtk_widget_set_name(widget, name);
    return widget;
}

// False when stat fails for any reason, as well as for a directory or special file.
bool isRegularFile(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool isDirectory(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Created on the worker thread and handed to the idle source; the source's destroy notify deletes
// it once the source is done.
struct RunHandover {
    AppDelegate* delegate;
    ScriptResult result;
};

}  // namespace

// Only stores the setup: no widget exists until applicationDidFinishLaunching runs.
AppDelegate::AppDelegate(Setup s) : setup(std::move(s)) {}

// The join comes first, so the worker cannot attach a source after the check below. A
// still-pending source is then destroyed under the lock, so onRunFinished never runs on a deleted
// delegate, and the unref drops the reference from g_idle_source_new.
AppDelegate::~AppDelegate() {
    if (runThread.joinable()) runThread.join();
    std::lock_guard lock(resultMutex);
    if (resultSource) {
        g_source_destroy(resultSource);
        g_source_unref(resultSource);
    }
    if (window) gtk_widget_destroy(window);
}

// installMode must be known before the welcome texts are chosen, and buildUI must create every
// widget before apply touches them.
void AppDelegate::applicationDidFinishLaunching() {
    installMode = !setup.paths.installed();
    buildUI();
    showWelcomePhase();
    gtk_window_present(GTK_WINDOW(window));
}

void AppDelegate::buildUI() {
    GtkCssProvider* css = gtk_css_provider_new();
    gtk_css_provider_load_from_data(css, kStyle, -1, nullptr);
    gtk_style_context_add_provider_for_screen(gdk_screen_get_default(), GTK_STYLE_PROVIDER(css),
                                              GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    // The screen keeps its own reference to the provider, so this unref only drops the local one.
    g_object_unref(css);

    window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), kProductName);
    gtk_window_set_resizable(GTK_WINDOW(window), FALSE);
    gtk_window_set_default_size(GTK_WINDOW(window), kWindowWidth, kWindowHeight);
    gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
    // onDeleteEvent always returns TRUE, so the close button never destroys the window.
    g_signal_connect(window, "delete-event", G_CALLBACK(onDeleteEvent), this);
    g_signal_connect(window, "key-press-event", G_CALLBACK(onKeyPress), this);

    GtkWidget* content = gtk_fixed_new();
    gtk_widget_set_size_request(content, kWindowWidth, kWindowHeight);
    gtk_container_add(GTK_CONTAINER(window), content);

    leftPanel = std::make_unique<BrandPanel>();
    leftPanel->bgColor = GdkRGBA{0.10, 0.13, 0.27, 1.0};
    GtkWidget* left = leftPanel->widget();
    place(content, left, {0, 0, kLeftWidth, kWindowHeight}, kWindowHeight);

    // The logo is scaled to fit 170 by 60 with its aspect kept. If loading fails, the error is
    // dropped and an empty image takes the logo's place.
    GdkPixbuf* logo = gdk_pixbuf_new_from_file_at_scale((setup.resourceDir + "/quorvanta.svg").c_str(), 170, 60,
                                                        TRUE, nullptr);
    logoView = logo ? gtk_image_new_from_pixbuf(logo) : gtk_image_new();
    if (logo) g_object_unref(logo);
    place(left, logoView, {15, 200, 170, 60}, kWindowHeight);

    GtkWidget* subtitle = label("subtitle", "USB/RTP-MIDI Bridge");
    gtk_label_set_justify(GTK_LABEL(subtitle), GTK_JUSTIFY_CENTER);
    gtk_label_set_line_wrap(GTK_LABEL(subtitle), TRUE);
    gtk_label_set_lines(GTK_LABEL(subtitle), 2);
    gtk_label_set_ellipsize(GTK_LABEL(subtitle), PANGO_ELLIPSIZE_END);
    // The subtitle wraps to at most two lines, and any further text is ellipsized.
    place(left, subtitle, {10, 165, 180, 32}, kWindowHeight);

    versionLabel = label("version", versionLine(setup.version));
    gtk_label_set_justify(GTK_LABEL(versionLabel), GTK_JUSTIFY_CENTER);
    place(left, versionLabel, {15, 18, 170, 16}, kWindowHeight);

    rightPanel = gtk_layout_new(nullptr, nullptr);
    place(content, rightPanel, {kLeftWidth, 0, kRightWidth, kWindowHeight}, kWindowHeight);

    titleLabel = label("title");
    gtk_label_set_xalign(GTK_LABEL(titleLabel), 0);
    gtk_label_set_ellipsize(GTK_LABEL(titleLabel), PANGO_ELLIPSIZE_END);
    // The title stays on one line and is ellipsized beyond 380 pixels.
    place(rightPanel, titleLabel, {24, 380, 380, 28}, kWindowHeight);

    bodyLabel = label("body");
    gtk_label_set_xalign(GTK_LABEL(bodyLabel), 0);
    gtk_label_set_line_wrap(GTK_LABEL(bodyLabel), TRUE);
    gtk_label_set_line_wrap_mode(GTK_LABEL(bodyLabel), PANGO_WRAP_WORD_CHAR);
    // Selectable, so the user can copy a failure message.
    gtk_label_set_selectable(GTK_LABEL(bodyLabel), TRUE);
    bodyScroll = gtk_scrolled_window_new(nullptr, nullptr);
    // A scroll bar that is always drawn when needed tells the user there is more to read.
    gtk_scrolled_window_set_overlay_scrolling(GTK_SCROLLED_WINDOW(bodyScroll), FALSE);
    gtk_container_add(GTK_CONTAINER(bodyScroll), bodyLabel);
    // A label cannot scroll by itself, so GTK wraps it in a GtkViewport; this removes that
    // viewport's frame.
    gtk_viewport_set_shadow_type(GTK_VIEWPORT(gtk_bin_get_child(GTK_BIN(bodyScroll))), GTK_SHADOW_NONE);
    // The adjustment changes once the new text is laid out, which is the first moment its end is
    // known.
    g_signal_connect(gtk_scrolled_window_get_vadjustment(GTK_SCROLLED_WINDOW(bodyScroll)), "changed",
                     G_CALLBACK(onBodyResized), this);
    // This is only the starting frame; apply moves the scroller to each view's bodyFrame.
    place(rightPanel, bodyScroll, kBodyFrame, kWindowHeight);

    spinner = gtk_spinner_new();
    place(rightPanel, spinner, {24, 56, 24, 24}, kWindowHeight);

    primaryButton = gtk_button_new_with_label("");
    gtk_widget_set_name(primaryButton, "primary");
    g_signal_connect(primaryButton, "clicked", G_CALLBACK(onPrimary), this);
    // The primary button sits at the right of the bottom row, with Cancel just to its left at x
    // 196.
    place(rightPanel, primaryButton, {304, 18, 100, 30}, kWindowHeight);

    secondaryButton = gtk_button_new_with_label("Cancel");
    gtk_widget_set_name(secondaryButton, "cancel");
    g_signal_connect(secondaryButton, "clicked", G_CALLBACK(onCancel), this);
    place(rightPanel, secondaryButton, {196, 18, 100, 30}, kWindowHeight);

    noticeLabel = label("notice", kCloseRefusedText);
    gtk_label_set_xalign(GTK_LABEL(noticeLabel), 0);
    gtk_label_set_line_wrap(GTK_LABEL(noticeLabel), TRUE);
    place(rightPanel, noticeLabel, {24, 18, 380, 30}, kWindowHeight);

    // Showing everything also shows the notice; apply hides it again and sets the real visibility
    // of each widget.
    gtk_widget_show_all(window);
}

void AppDelegate::apply(const PhaseView& view) {
    gtk_label_set_text(GTK_LABEL(titleLabel), view.title.c_str());
    gtk_label_set_text(GTK_LABEL(bodyLabel), view.body.c_str());
    // The one-line working text sits level with the spinner.
    gtk_label_set_yalign(GTK_LABEL(bodyLabel), view.spinner ? 0.5f : 0.0f);
    // The one-line working text beside the spinner has no room for a scroll bar, nor need of one.
    gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(bodyScroll), GTK_POLICY_NEVER,
                                   view.spinner ? GTK_POLICY_NEVER : GTK_POLICY_AUTOMATIC);
    // bodyScroll already belongs to rightPanel, so this moves and resizes it.
    place(rightPanel, bodyScroll, view.bodyFrame, kWindowHeight);
    // Stored before scrolling because onBodyResized reads it again after the new text is laid out.
    bodyShowsEnd = view.bodyShowsEnd;
    scrollBody();

    primaryAction = view.primaryAction;
    gtk_button_set_label(GTK_BUTTON(primaryButton), view.primaryTitle.c_str());
    gtk_widget_set_visible(primaryButton, view.primaryVisible);
    // Sensitivity follows visibility, so a hidden button cannot be activated.
    gtk_widget_set_sensitive(primaryButton, view.primaryVisible);
    gtk_widget_set_visible(secondaryButton, view.cancelVisible);
    gtk_widget_set_sensitive(secondaryButton, view.cancelVisible);
    if (view.spinner)
        gtk_spinner_start(GTK_SPINNER(spinner));
    else
        gtk_spinner_stop(GTK_SPINNER(spinner));
    gtk_widget_set_visible(spinner, view.spinner);
    // Every new phase clears a close-refused notice left from before.
    gtk_widget_hide(noticeLabel);
    if (view.primaryVisible) gtk_widget_grab_focus(primaryButton);
    // One increment per apply call lets Autopilot tell a new phase from a repaint.
    ++serial;
}

void AppDelegate::showWelcomePhase() {
    currentPhase = Phase::Welcome;
    apply(welcomeView(installMode, setup.passwordPrompt));
}

void AppDelegate::showWorkingPhase() {
    currentPhase = Phase::Working;
    apply(workingView(installMode));
}

void AppDelegate::showCompletePhase(bool success, const std::string& message, ServiceState service) {
    currentPhase = Phase::Complete;
    // Starts with no kept data folder; the line below fills it only for a successful removal.
    Aftermath after{service, setup.paths.stagingRoot(), {}};
    // Removal leaves the data folder only when the user's files are in it.
    if (!installMode && success && isDirectory(setup.paths.dataDir())) after.keptDataDir = setup.paths.dataDir();
    apply(completeView(installMode, success, message, after));
}

void AppDelegate::onPrimaryClicked() {
    // Only the welcome phase starts a run, so repeated clicks or Enter presses cannot start a
    // second one.
    if (currentPhase != Phase::Welcome) return;
    // The working phase is shown before the script check, so a missing script goes from working
    // straight to a failed complete phase.
    showWorkingPhase();
    // The mode word follows installMode: "install" when nothing is installed yet, otherwise
    // "uninstall".
    ScriptRequest request{setup.resourceDir + "/install_helper.sh", installMode ? "install" : "uninstall",
                          setup.resourceDir, setup.paths.stagingRoot()};
    if (!isRegularFile(request.script)) {
        showCompletePhase(false, kScriptMissingText);
        return;
    }
    startRun(std::move(request));
}

void AppDelegate::startRun(ScriptRequest request) {
    // The request is moved into the lambda. The runner executes on this thread, and an exception
    // from it becomes a failed result carrying its message.
    runThread = std::thread([this, request = std::move(request)] {
        ScriptResult result;
        try {
            result = setup.runner(request);
        } catch (const std::exception& e) {
            result = {false, e.what()};
        }
        // Attaching to the default context means onRunFinished runs on the main thread.
        GSource* source = g_idle_source_new();
        g_source_set_callback(source, onRunFinished, new RunHandover{this, std::move(result)},
                              [](gpointer data) { delete static_cast<RunHandover*>(data); });
        // resultSource is set under the lock before attaching, so finishRun, which takes the same
        // lock, always finds it set.
        std::lock_guard lock(resultMutex);
        resultSource = source;
        g_source_attach(source, nullptr);
    });
}

// Showing the end sets the value to upper minus page size: with upper 600 and page 260 it becomes
// 340, which leaves the last 260 pixels in view. Otherwise the view returns to the top.
void AppDelegate::scrollBody() {
    GtkAdjustment* adjustment = gtk_scrolled_window_get_vadjustment(GTK_SCROLLED_WINDOW(bodyScroll));
    gtk_adjustment_set_value(adjustment, bodyShowsEnd ? gtk_adjustment_get_upper(adjustment) -
                                                            gtk_adjustment_get_page_size(adjustment)
                                                      : gtk_adjustment_get_lower(adjustment));
}

// A new text is laid out after it is set: keep its start, or a failure's end, in view.
void AppDelegate::onBodyResized(GtkAdjustment*, gpointer self) { static_cast<AppDelegate*>(self)->scrollBody(); }

// Runs once on the main thread; returning G_SOURCE_REMOVE ends the source, and its destroy notify
// then frees the handover.
gboolean AppDelegate::onRunFinished(gpointer data) {
    const auto* handover = static_cast<RunHandover*>(data);
    handover->delegate->finishRun(handover->result);
    return G_SOURCE_REMOVE;
}

void AppDelegate::finishRun(const ScriptResult& result) {
    // The worker ends right after attaching the source, so this join is short, and it leaves
    // runThread no longer joinable for the destructor.
    runThread.join();
    {
        std::lock_guard lock(resultMutex);
        // Drops the worker's reference to the source, and clearing the pointer stops the
        // destructor from destroying it again.
        g_source_unref(resultSource);
        resultSource = nullptr;
    }
    showCompletePhase(result.success, result.message, result.service);
}

void AppDelegate::onCancelClicked() {
    // A run under way is never abandoned: its outcome must reach the user.
    if (currentPhase == Phase::Working) return;
    // In the welcome and complete phases, Cancel ends the application.
    setup.terminate();
}

void AppDelegate::onCloseClicked() { setup.terminate(); }

// Both branches return TRUE, so GTK never destroys the window; the destructor does that.
gboolean AppDelegate::onDeleteEvent(GtkWidget*, GdkEvent*, gpointer self) {
    auto* delegate = static_cast<AppDelegate*>(self);
    if (delegate->currentPhase == Phase::Working) {
        gtk_widget_show(delegate->noticeLabel);
        return TRUE;
    }
    if (delegate->applicationShouldTerminateAfterLastWindowClosed()) delegate->setup.terminate();
    return TRUE;  // the window itself is kept until the application ends
}

// Enter keys press the primary button and Escape presses the secondary one, each only if visible.
// These keys are consumed even when their button is hidden, and all other keys go on to the
// focused widget.
gboolean AppDelegate::onKeyPress(GtkWidget*, GdkEventKey* event, gpointer self) {
    auto* delegate = static_cast<AppDelegate*>(self);
    switch (event->keyval) {
    case GDK_KEY_Return:
    case GDK_KEY_KP_Enter:
    case GDK_KEY_ISO_Enter:
        if (gtk_widget_get_visible(delegate->primaryButton)) gtk_button_clicked(GTK_BUTTON(delegate->primaryButton));
        return TRUE;
    case GDK_KEY_Escape:
        if (gtk_widget_get_visible(delegate->secondaryButton))
            gtk_button_clicked(GTK_BUTTON(delegate->secondaryButton));
        return TRUE;
    default:
        return FALSE;
    }
}

// The same button starts the run or closes the window, depending on the primaryAction of the view
// last applied.
void AppDelegate::onPrimary(GtkButton*, gpointer self) {
    auto* delegate = static_cast<AppDelegate*>(self);
    if (delegate->primaryAction == PrimaryAction::Close)
        delegate->onCloseClicked();
    else
        delegate->onPrimaryClicked();
}

void AppDelegate::onCancel(GtkButton*, gpointer self) { static_cast<AppDelegate*>(self)->onCancelClicked(); }
