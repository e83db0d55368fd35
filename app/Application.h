#pragma once

#include "platform/Smtc.h"

#include <QString>
#include <QStringList>
#include <QTimer>
#include <QUrl>

#include <memory>

class QQmlApplicationEngine;
class QQmlComponent;
class QQmlEngine;
class QQuickWindow;
class QSettings;

namespace kvr::engine {
class MediaSession;
}
namespace kvr::platform {
class TaskbarProgress;
}
namespace kvr::ui {
class Actions;
class MediaSessionBridge;
class PerformanceHud;
class TranscodeQueue;
class UpdateChecker;
namespace library {
class Library;
}
namespace cast {
class CastSession;
}
} // namespace kvr::ui

namespace kvr::app {

class GraphicsWarmUp;
class SharedStores;
class SingleInstance;
class UiWatchdog;

// The player process after the single-instance election: creates every long-lived service, registers the
// named actions, loads the main window, hooks the desktop's media controls and launcher to it and takes it
// all down again in a fixed order. Everything runs on the GUI thread; nothing it creates has a Qt parent.
class Application {
public:
    // singleInstance (not owned, may be null) delivers the files later launches hand over.
    explicit Application(SingleInstance* singleInstance);
    // Deletes the statistics timer, the launcher progress, the media controls, the QML engine, the update
    // checker, the cast session (once its receivers have answered their Stop, or a bound has passed), the
    // library, the conversion queue, the watchdog, the hud, the actions, the settings, the bridge and the
    // session, in that order: each may still use the ones after it.
    ~Application();

    // The process ends right after this object (endProcess): the teardown still closes, joins and saves
    // everything in its order, and the QML engine's windows and objects still go in the engine's place, but what
    // is left of the engine then (its script heap and compiled code) is only memory, left to the system.
    void setProcessEndsNext(bool endsNext) { processEndsNext_ = endsNext; }
    Application(const Application&) = delete;
    Application& operator=(const Application&) = delete;

    // How long start waits for another process of the player, one that is quitting, to let the shared stores go
    // (the conversion queue, the library, the settings); past it this process only plays. 0 (the default) does
    // not wait.
    void setStoreWaitMs(int waitMs) { storeWaitMs_ = waitMs; }

    // Takes the shared stores, creates the services and loads mainUrl. False when that yields no root object;
    // then nothing else (window hooks, queued files, restored session, statistics) was set up. files are playlist
    // entries (toPathOrUrl); without any, a remembered playlist is restored. Without the stores the player only
    // plays, and says so once: in the log and in the main window's storesNotice.
    bool start(const QStringList& files, const QUrl& mainUrl);
    // Files of the command line that could not be taken (their names are not valid UTF-8): the start says so in
    // the window, as a failed open is said. Before start.
    void setRefusedStartNames(const QStringList& names) { refusedStartNames_ = names; }
    // This process runs without the shared stores, another one has them.
    bool playsOnly() const { return playsOnly_; }

    // Creates the long-lived services and gives them to qmlEngine's root context as the windows see them (Player,
    // Actions, Hud, Converter, Library, Cast, Updates, AppDirUrl and the image providers). start calls it; the
    // QML test bench calls it alone, with its own engine and no main window. Call it once; qmlEngine must be
    // gone, or no longer run QML, before this object is deleted.
    void createServices(QQmlEngine& qmlEngine);

    // At quit: no more hand-overs from later launches (they run on their own), then the resume position, volume,
    // the session's playlist, the conversion jobs, and the medium.
    void saveSessionOnQuit();

    // Queues files handed over by a later launch and brings the window to the front, showing it again when it
    // was hidden.
    void openReceivedFiles(const QStringList& files);

    engine::MediaSession* session() const { return session_; }
    ui::MediaSessionBridge* bridge() const { return bridge_; }
    ui::Actions* actions() const { return actions_; }
    QQmlApplicationEngine* qmlEngine() const { return engine_; }
    // The main window, or null when the root object is not a window.
    QQuickWindow* window() const;
    QTimer* statisticsTimer() const { return statisticsTimer_; }

    // What a button of the media controls asks for, as a named action.
    static void forwardSmtcButton(ui::Actions& actions, platform::Smtc::Button button);
    // The player's state as the media controls' status and as the launcher's progress state.
    static int smtcStatus(int playerState);
    static int taskbarState(int playerState);
    // Thousandths of the duration played, truncated; -1 for a duration of 0 or less (nothing to show).
    static int progressPermille(qint64 clockUs, qint64 durationUs);

private:
    void registerPlayerActions();
    void registerCastActions();
    void hookWindow(QQuickWindow* window);
    // Runs the event loop, leaving out the display's input, until the component has loaded its types and the
    // warm-up has loaded the graphics driver.
    static void waitForTypes(QQmlComponent& types, const GraphicsWarmUp& warmUp);
    // The window's icon, then the services' start-up work.
    void afterFirstFrame();
    // Arms the services' start-up work (the library's, the receivers' discovery) with their own delays.
    void startBackgroundWork();
    void refreshSmtc();
    void updateTaskbarProgress();
    void scheduleStartEntries(const QStringList& files);
    // The quit has begun: later launches find no channel and run on their own.
    void leaveSingleInstanceChannel();
    void announcePlaysOnly();
    // Says in the window that names of a start could not be taken (they are not valid UTF-8).
    void sayNamesRefused(const QStringList& names);

    SingleInstance* const singleInstance_;
    engine::MediaSession* session_ = nullptr;
    ui::MediaSessionBridge* bridge_ = nullptr;
    QSettings* settings_ = nullptr;
    ui::Actions* actions_ = nullptr;
    ui::PerformanceHud* hud_ = nullptr;
    UiWatchdog* watchdog_ = nullptr;
    ui::TranscodeQueue* transcodeQueue_ = nullptr;
    ui::library::Library* library_ = nullptr;
    ui::cast::CastSession* cast_ = nullptr;
    ui::UpdateChecker* updates_ = nullptr;
    QQmlApplicationEngine* engine_ = nullptr;
    platform::Smtc* smtc_ = nullptr;
    platform::TaskbarProgress* taskbar_ = nullptr;
    // The launcher's last value; -1 after a new medium so that its first position is always sent.
    int lastPermille_ = -1;
    QTimer* statisticsTimer_ = nullptr;
    bool processEndsNext_ = false;
    QStringList refusedStartNames_;
    int storeWaitMs_ = 0;
    bool playsOnly_ = false;
    // Taken by start, let go after every service is gone.
    std::unique_ptr<SharedStores> stores_;
    std::unique_ptr<GraphicsWarmUp> graphicsWarmUp_;
};

// Runs the player: start, event loop, teardown, then the single-instance object (may be null). Returns the event
// loop's result, or -1 when the main component could not be loaded. After a run that closed everything and has
// nothing left for the application object's own teardown, it ends the process itself (endProcess) and does not
// return.
// `refused` names the files of the command line that could not be taken (startEntries); the window says so.
int runPlayer(std::unique_ptr<SingleInstance> singleInstance, const QStringList& files, const QUrl& mainUrl,
    const QStringList& refused = {});

// True when what is left after the player's teardown (the application object, static objects, the libraries) is
// only memory and connections the system takes back at exit. Not while this process owns the clipboard or the
// selection: the application's destruction hands their contents to the desktop's clipboard manager.
bool onlyMemoryLeftAtExit();

// Lets every descriptor of the process go (each then names /dev/null), at once: for an end that a thread the kernel
// holds in a call outlives. Async-signal-safe.
void letDescriptorsGo();

// Ends the process with code at once, without destructors or exit handlers; the log and the standard streams are
// flushed first, then every descriptor is let go: a thread the kernel holds in a call may keep the process's
// descriptor table alive past the exit. The one way out of the process for every end but a return from main. With
// a signal, the process ends by that signal (its default action), as a stop signal would have ended it.
[[noreturn]] void endProcess(int code, int signal = 0);

} // namespace kvr::app
