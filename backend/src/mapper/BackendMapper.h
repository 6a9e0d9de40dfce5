#pragma once

#include "console/ConsoleControl.h"
#include "console/DhdFader.h"
#include "core/Clock.h"
#include "mapper/ReleaseHold.h"
#include "midi/IconControl.h"
#include "stores/MatrixStore.h"
#include "stores/SettingsStore.h"
#include "surfaces/SurfaceMapping.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

class DhdClient;
class DhdManager;
class EmberManager;
class EmberPlusClient;
class IconHolderMap;
class MidiEventBus;
class MidiUsb;
class RtpMidiServer;
class MidiRouter;
class MidiIoWorker;
class MidiSendTarget;
struct EmberChannelState;

// Maps the surfaces' strips onto console channels, both ways. Every strip assigned in
// the connection matrix follows its console fader (motor fader, displays, ring, meter,
// LEDs, colour) on a 100 ms tick, and the surface's faders, buttons and V-Pots become
// console commands on the thread that delivers the surface's input.
//
// A strip reaches its console through the core's current record in the settings store,
// never through a copy taken when it was assigned.
class BackendMapper : public SurfaceMapping {
public:
    struct FaderCurve {
        double unity;  // fader travel 0..1 at 0 dB
        double maxDb;  // level at the top of the travel
        bool operator==(const FaderCurve&) const = default;
    };
    static constexpr FaderCurve kFader100mm{0.75, 10.0};
    static constexpr FaderCurve kFaderLinear{1.0, 0.0};

    static constexpr int kNoPosition = -10000;
    static constexpr double kNoDb = -999.0;
    // The lowest level the mapping sets.
    static constexpr double kBottomDb = -144.0;
    static constexpr int kTickMs = 100;
    static constexpr int kRefreshEveryTicks = 50;
    static constexpr std::int64_t kFullResendMs = 3000;
    static constexpr std::int64_t kBrowseWindowMs = 5000;
    static constexpr std::int64_t kUsbNamesMaxAgeMs = 1000;

    // One strip of a surface: its assignment and what was last sent to or read from it.
    struct Strip {
        bool assigned = false;
        std::string coreId;
        int faderId = -1;
        int lastMcu = kNoPosition;
        bool pickedUp = false;
        int lastSurfacePos = -1;
        double lastDb = kNoDb;
        int lastMeter = -1;
        std::int64_t lastMeterMs = 0;
        bool ledOn = false;
        bool ledSolo = false;
        bool ledMute = false;
        bool ledRec = false;
        std::string lastLabel;
        bool labelShown = false;  // an empty label is a label too
        std::string lastDbText;
        bool blanked = true;
        bool touched = false;
        int releaseTicks = 0;
        // The motor's level after the hand let go, until the console has answered the move.
        ReleaseHold release;
        std::int64_t touchReleaseMs = 0;
        std::int64_t localMoveMs = 0;
        bool browseActive = false;
        std::string browseCoreId;
        int browseFaderId = -1;
        std::int64_t browseMs = 0;

        // Everything but the assignment and the two time stamps of the user's hand.
        void reset();
        // Forgets what the surface shows, so the whole strip is sent again.
        void forgetShown();
    };

    // One surface with at least one assigned strip.
    struct SurfaceEntity {
        std::string kind;
        std::string name;
        bool motorFader = false;
        bool lcd = false;
        bool meters = false;
        bool rings = false;
        bool vpotSelect = false;
        bool colors = false;
        FaderCurve curve = kFader100mm;
        std::atomic<int> port{-1};
        std::array<Strip, 8> strips;
        std::int64_t lastFullMs = 0;
        std::string colorKey;
        std::shared_ptr<IconControl> icon;
        bool callbacksInstalled = false;
        std::mutex lock;

        // Call with `lock` held: the next tick sends the whole picture again.
        void resetAll();
    };

    BackendMapper(SettingsStore* settings, MatrixStore* matrix, DhdManager* dhd, EmberManager* ember,
                  std::shared_ptr<IconHolderMap> icons, MidiEventBus* bus, MidiUsb* usb,
                  std::vector<RtpMidiServer*> rtpServers, MidiRouter* router, MidiIoWorker* worker,
                  Clock& clock = Clock::system());
    ~BackendMapper() override;
    BackendMapper(const BackendMapper&) = delete;
    BackendMapper& operator=(const BackendMapper&) = delete;

    void start();
    void stop();
    void refresh() override;
    void reinitSurface(int port) override;
    void reinitAllSurfaces();
    // One timer pass: every 50th a refresh, then the sync. The timer thread calls it
    // every 100 ms while there is something to sync, else only for the refresh; tests
    // call it directly.
    void tickOnce();
    // A copy of the entity list.
    std::vector<std::shared_ptr<SurfaceEntity>> surfaceEntities();

    // --- value laws: pure, callable from any thread
    static int _dbToMcu(double db, FaderCurve curve);
    static double _mcuToDb(int position, FaderCurve curve);
    static int _meterLevel(double db);
    static int _dbToVPotPos(double db);
    static int vpotPosForMcu(int position);
    static std::string _fmtDb(double db);
    static std::string _colorHash(const std::array<IconControl::TrackColor, 8>& colors);
    static const DhdFader* _findFader(const std::vector<DhdFader>& faders, int index);
    static std::vector<DhdFader> _emberToFaders(const std::vector<EmberChannelState>& channels);

    // --- finding and wiring surfaces
    bool _isPortRoutedToMapper(int port);
    int _resolveUsbPortByName(const std::string& name);
    int _resolveRtpPortByName(const std::string& name);
    std::shared_ptr<IconControl> _ensureSurfaceWired(int port);
    std::shared_ptr<IconControl> _ensureSurfaceWiredAsync(int port);

    // --- the console, always through the core's current record
    bool _lookupFader(const std::string& coreId, int faderId, DhdFader& out);
    std::string _findFaderLabel(const std::string& coreId, int faderId);
    // One command to channel `key.channel` of the core: a level in dB, a pan, or a switch (on
    // for any value but 0). A level that is not usable is refused here, and a control the
    // core's kind of console lacks is not sent.
    void _coreSend(const std::string& coreId, ControlKey key, double value);

    // --- surface input (the callbacks call these)
    void _onFader(const std::shared_ptr<SurfaceEntity>& entity, int strip, int position);
    void _onButton(const std::shared_ptr<SurfaceEntity>& entity, IconControl::Btn btn, bool pressed);
    void _onVPot(const std::shared_ptr<SurfaceEntity>& entity, int strip, int delta);

    // --- favourites and fader select
    std::vector<FavoriteChannel> _browsableFavorites();
    void _syncFaderSelCores();
    // `session` names the client's session the list comes from: a new one (another client, or
    // the console back after an outage) is seen for the first time, never taken for a change.
    void _applyFaderSel(const std::string& coreId, std::uint64_t session, const std::vector<DhdFader>& faders);
    // The fader-select threshold used for a stored one: inside (-144, 0) dB, so the
    // levels the rule itself sets (0 and -144 dB) never cross it the other way.
    static double _faderSelThreshold(double stored);
    // Fader select acts on this core: switched on, and a DHD console.
    static bool _selectsFaders(const CoreRecord& core);

private:
    using FaderLists = std::unordered_map<std::string, std::vector<DhdFader>>;
    // The settings the mapping reads on every tick and input, re-read only after a change.
    struct SettingsView;
    struct TickView;
    // Lets a running callback finish before the mapper goes away.
    struct CallbackGate {
        std::shared_mutex lock;
        bool open = true;
    };

    // Monotonic milliseconds of the clock; every time stamp of the mapping reads it.
    std::int64_t now() const;
    void _timerRun();
    // Whether the next tick has anything to sync: an entity, or a core whose fader select is on.
    bool _tickHasWork();
    void _syncAll();
    void _syncSurfaceChannels(const std::shared_ptr<SurfaceEntity>& entity, const std::shared_ptr<IconControl>& icon,
                              const FaderLists& lists);
    void _attachAndSync(const std::shared_ptr<SurfaceEntity>& entity, TickView& view, const FaderLists& lists);
    void _setSurfaceCallbacks(const std::shared_ptr<SurfaceEntity>& entity, const std::shared_ptr<IconControl>& icon);
    static void _removeCallbacks(IconControl& icon);
    void _reinit(const std::vector<std::shared_ptr<SurfaceEntity>>& entities);
    void _onVPotPush(const std::shared_ptr<SurfaceEntity>& entity, int strip);
    void _setLed(const std::shared_ptr<SurfaceEntity>& entity, IconControl::Btn btn, bool on);
    void _showBrowseLabel(const std::shared_ptr<SurfaceEntity>& entity, int strip, const std::string& label);

    int _resolveUsbPortByName(TickView& view, const std::string& name);
    std::vector<std::string> _timerUsbInputs(const std::vector<int>& active);
    int _resolveRtpPortByName(TickView& view, const std::string& name);
    bool _isPortRoutedToMapper(const SettingsView* view, int port) const;
    const SettingsStore::SurfaceRecord* _surfaceRecord(const SettingsView* view, int port) const;

    std::shared_ptr<const SettingsView> _settingsView();
    std::optional<CoreRecord> _core(const std::string& coreId);
    // The core's client, as the last save made it; none for a core without one.
    std::shared_ptr<DhdClient> _dhdClient(const CoreRecord& core);
    std::shared_ptr<EmberPlusClient> _emberClient(const CoreRecord& core);
    // The core's fader list; nothing without a client.
    std::optional<std::vector<DhdFader>> _readFaders(const CoreRecord& core);

    std::mutex faderSelLock;
    struct FaderSelCore {
        struct Seen {
            bool on = false;
            double fader = 0.0;
        };
        std::uint64_t session = 0;
        std::unordered_map<int, Seen> faders;
    };
    std::unordered_map<std::string, FaderSelCore> faderSelState;
    SettingsStore* settings;
    MatrixStore* matrix;
    DhdManager* dhd;
    EmberManager* ember;
    std::shared_ptr<IconHolderMap> icons;
    MidiEventBus* bus;
    MidiUsb* usb;
    std::vector<MidiSendTarget*> rtpServers;
    MidiRouter* router;
    MidiIoWorker* worker;
    Clock& clock;
    // Orders a tick's attach and sync against a rebuild, so a dropped entity is never attached again.
    std::mutex passLock;
    std::mutex surfacesLock;
    std::vector<std::shared_ptr<SurfaceEntity>> surfaces;
    std::thread thread;
    std::atomic<int> tick{0};

    // The USB input names the timer read last (guarded by passLock).
    struct {
        bool valid = false;
        std::vector<int> ports;
        std::int64_t readMs = 0;
        std::vector<std::string> names;
    } usbNames;
    // Ends the timer's wait for its next deadline at once on stop.
    Wakeup timerWake;
    std::shared_ptr<CallbackGate> gate = std::make_shared<CallbackGate>();
    std::mutex settingsViewLock;
    std::shared_ptr<const SettingsView> settingsView;
};
