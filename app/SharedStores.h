#pragma once

#include <QString>
#include <QTemporaryDir>

#include <memory>
#include <vector>

namespace kvr::app {

// What every process of the player would share: the conversion queue and its outputs, the library (its scanner,
// maintenance and backups) and the settings file with the session in it. One process at a time runs them: it
// holds a lock file for each (in the application's data folder) for as long as it runs them, and the kernel lets
// the locks go when the process ends, however it ends. A process without them only plays: its settings are read
// from a private copy and written there alone.
class SharedStores {
public:
    SharedStores() = default;
    // Lets the locks go (unless leftToProcessEnd) and the private settings copy with them.
    ~SharedStores();
    SharedStores(const SharedStores&) = delete;
    SharedStores& operator=(const SharedStores&) = delete;

    // Takes every store's lock, trying again for up to waitMs while another process holds one (a process that is
    // quitting lets them go at its end). True when this process now runs the stores. Otherwise it holds none of
    // them, and every settings object made from now on reads and writes a private copy of the settings file.
    bool take(int waitMs);
    bool held() const { return held_; }

    // The locks stay until the process ends, which comes next: work it leaves running (a scan cut short, a
    // conversion that did not come back) must not meet another process's.
    void leaveToProcessEnd() { leftToProcessEnd_ = true; }

    // The lock files, in the application's data folder.
    static QStringList lockPaths();

private:
    void release();
    void useSettingsCopy();

    std::vector<int> fds_;
    bool held_ = false;
    bool leftToProcessEnd_ = false;
    // Where the settings were before they went to the copy; empty while they are where they were.
    QString settingsRoot_;
    std::unique_ptr<QTemporaryDir> settingsCopy_;
};

} // namespace kvr::app
