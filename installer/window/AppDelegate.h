#pragma once

#include "BrandPanel.h"
#include "core/InstallPaths.h"
#include "core/PhaseView.h"
#include "core/ScriptRunner.h"

#include <gtk/gtk.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unistd.h>

// The installer's one window and its three phases: welcome, working (the script runs on a
// thread of its own), complete. Every member is touched on the main thread only.
class AppDelegate {
public:
    using Runner = std::function<ScriptResult(const ScriptRequest&)>;
    struct Setup {
        std::string resourceDir;  // holds install_helper.sh, the service and the logo
        std::string version;
        InstallPaths paths;
        Runner runner = runInstallScript;
        // Root runs the script itself; anyone else is asked for a password through pkexec.
        bool passwordPrompt = ::geteuid() != 0;
        std::function<void()> terminate = gtk_main_quit;
    };

    explicit AppDelegate(Setup setup);
    ~AppDelegate();  // waits for a script run still under way
    AppDelegate(const AppDelegate&) = delete;
    AppDelegate& operator=(const AppDelegate&) = delete;

    void applicationDidFinishLaunching();
    void buildUI();
    void showWelcomePhase();
    void showWorkingPhase();
    // `service`: what the script reported of the service, said on success.
    void showCompletePhase(bool success, const std::string& message,
                           ServiceState service = ServiceState::Unreported);
    void onPrimaryClicked();
    void onCancelClicked();
    void onCloseClicked();
    bool applicationShouldTerminateAfterLastWindowClosed() const { return true; }

    Phase phase() const { return currentPhase; }
    // Counts the phases shown, so an observer can tell a new phase from a repaint.
    unsigned phaseSerial() const { return serial; }

    GtkWidget* window = nullptr;
    std::unique_ptr<BrandPanel> leftPanel;
    GtkWidget* rightPanel = nullptr;
    GtkWidget* logoView = nullptr;
    GtkWidget* titleLabel = nullptr;
    GtkWidget* bodyLabel = nullptr;
    GtkWidget* bodyScroll = nullptr;  // holds bodyLabel in the body frame: a text of any length scrolls
    GtkWidget* versionLabel = nullptr;
    GtkWidget* primaryButton = nullptr;
    GtkWidget* secondaryButton = nullptr;
    GtkWidget* spinner = nullptr;
    GtkWidget* noticeLabel = nullptr;  // says why a close request is refused while working
    bool installMode = true;

private:
    void apply(const PhaseView& view);
    void startRun(ScriptRequest request);
    void finishRun(const ScriptResult& result);
    static gboolean onRunFinished(gpointer data);
    void scrollBody();
    static void onBodyResized(GtkAdjustment* adjustment, gpointer self);
    static gboolean onDeleteEvent(GtkWidget*, GdkEvent*, gpointer self);
    static gboolean onKeyPress(GtkWidget*, GdkEventKey* event, gpointer self);
    static void onPrimary(GtkButton*, gpointer self);
    static void onCancel(GtkButton*, gpointer self);

    Setup setup;
    Phase currentPhase = Phase::Welcome;
    unsigned serial = 0;
    PrimaryAction primaryAction = PrimaryAction::Start;
    bool bodyShowsEnd = false;  // a failure's last lines, usually the real error, stay in view

    std::thread runThread;
    std::mutex resultMutex;
    GSource* resultSource = nullptr;  // the run's result on its way to the main loop
};
