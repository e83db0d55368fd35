#pragma once

#include <cstdint>

namespace kvr::engine::internal {

// Steady time less the stretches the process did not run at all: stopped (Ctrl+Z, SIGSTOP, a debugger) or
// frozen with its virtual machine. Play time measured by it goes on after such a stop from where it stopped, as
// after a pause, instead of jumping by the time nobody was there to see or hear it.
//
// A watcher thread ("kvr-clock") looks at the steady clock every `tickNs` while a Watch exists (each media session
// holds one). Whatever lies more than `stopAfterNs` past its last look counts as not run; a reading in such a
// stretch, before the watcher has come back, stands still at that bound. So the clock never steps back, and a
// thread starved that long on a machine too busy to run it counts the same, which only lets the play time wait as
// the playback did. Without a watcher the clock is the steady clock less what was counted before.
class RunningClock {
public:
    static int64_t nowNs();

    // Keeps the watcher running from its construction to its destruction, which joins the watcher when it was
    // the last.
    class Watch {
    public:
        Watch();
        ~Watch();
        Watch(const Watch&) = delete;
        Watch& operator=(const Watch&) = delete;
    };

    static constexpr int64_t tickNs = 50'000'000;
    static constexpr int64_t stopAfterNs = 250'000'000;
};

} // namespace kvr::engine::internal
