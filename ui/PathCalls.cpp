#include "ui/PathCalls.h"

#include "engine/LeftThreads.h"
#include "ui/PostedCall.h"

#include <QDir>
#include <QTimer>

#include <pthread.h>

#include <algorithm>
#include <condition_variable>
#include <map>

namespace kvr::ui {

struct PathCalls::Owner {
    std::mutex mutex;
    QObject* object = nullptr; // null once the PathCalls is gone
};

// One call's state, shared between the asker and the thread that makes it.
struct PathCalls::Call {
    std::mutex mutex;
    std::condition_variable startedChanged;
    bool started = false;
    bool returned = false;
    bool waited = true; // false once the asker went on without the answer
    bool held = false; // its path counts as left waiting until it returns
};

namespace {

// The paths of the calls left waiting, as clean "/"-ended keys, with how many wait on each. Shared by every
// PathCalls of the process: a mount that stopped answering does so for all of them.
std::mutex heldMutex;
std::map<QString, int>& heldPaths()
{
    static auto* const paths = new std::map<QString, int>();
    return *paths;
}

QString keyOf(const QString& path)
{
    QString key = QDir::cleanPath(QDir::fromNativeSeparators(path));
    if (!key.endsWith(QLatin1Char('/')))
        key += QLatin1Char('/');
    return key;
}

// The folder that holds a key's path, as a key.
QString folderOf(const QString& key)
{
    const qsizetype slash = key.lastIndexOf(QLatin1Char('/'), key.size() - 2);
    return slash < 0 ? QString() : key.left(slash + 1);
}

void hold(const QString& key)
{
    const std::lock_guard lock(heldMutex);
    ++heldPaths()[key];
}

void release(const QString& key)
{
    const std::lock_guard lock(heldMutex);
    const auto it = heldPaths().find(key);
    if (it != heldPaths().end() && --it->second <= 0)
        heldPaths().erase(it);
}

// How long the asker waits for a thread of a busy machine to begin the call at all.
constexpr std::chrono::milliseconds startWithin { 1000 };

} // namespace

PathCalls::PathCalls(QObject* owner)
    : owner_(std::make_shared<Owner>())
{
    owner_->object = owner;
}

PathCalls::~PathCalls()
{
    const std::lock_guard lock(owner_->mutex);
    owner_->object = nullptr;
}

namespace {

enum class Nearness { None, Beside, Under };

// How near path lies to a call left waiting: on it or below it, or beside it in its folder.
Nearness nearHeld(const QString& path)
{
    const QString key = keyOf(path);
    const QString folder = folderOf(key);
    Nearness nearest = Nearness::None;
    const std::lock_guard lock(heldMutex);
    for (const auto& [heldKey, count] : heldPaths()) {
        if (key.startsWith(heldKey))
            return Nearness::Under;
        if (!folder.isEmpty() && folderOf(heldKey) == folder)
            nearest = Nearness::Beside;
    }
    return nearest;
}

} // namespace

bool PathCalls::held(const QString& path)
{
    return nearHeld(path) == Nearness::Under;
}

bool PathCalls::start(engine::LeavableThread& thread, const std::shared_ptr<Call>& state, const QString& key,
    std::function<void()> call, std::function<void()> late)
{
    return thread.start([state, key, call = std::move(call), late = std::move(late), owner = owner_]() mutable {
        pthread_setname_np(pthread_self(), "kvr-path");
        {
            const std::lock_guard lock(state->mutex);
            state->started = true;
            state->startedChanged.notify_all();
        }
        call();
        const std::lock_guard lock(state->mutex);
        state->returned = true;
        if (state->held)
            release(key);
        if (state->waited || !late)
            return;
        // Under the owner's lock: it cannot go between the look and the post, and a post it finds queued when it
        // goes is dropped with it.
        const std::lock_guard ownerLock(owner->mutex);
        if (owner->object)
            postCall(owner->object, std::move(late));
    });
}

bool PathCalls::run(
    const QString& path, std::function<void()> call, std::function<void()> late, std::chrono::milliseconds within)
{
    const QString key = keyOf(path);
    // On a path left waiting, or below it, nothing answers sooner: the call is left at once. Beside it (most often
    // the same share), a moment that a disk that answers never needs.
    const Nearness near = nearHeld(path);
    if (near == Nearness::Under)
        within = std::chrono::milliseconds(0);
    else if (near == Nearness::Beside)
        within = std::min(within, besideWithin);
    auto state = std::make_shared<Call>();
    engine::LeavableThread thread;
    if (!start(thread, state, key, std::move(call), std::move(late)))
        return false;
    if (within.count() > 0) {
        // The wait is for the path, not for a busy machine: it counts from the moment the call begins.
        std::unique_lock lock(state->mutex);
        state->startedChanged.wait_for(lock, startWithin, [&state] { return state->started; });
    }
    thread.waitUntil(std::chrono::steady_clock::now() + within);
    bool returned = false;
    {
        const std::lock_guard lock(state->mutex);
        // Its answer is read as if in time, also when it came between the end of the wait and here.
        returned = state->returned;
        if (!returned) {
            state->waited = false;
            state->held = true;
            hold(key);
        }
    }
    // Joined when it has returned (at once), else left, counted, to end on its own.
    thread.endBy(std::chrono::steady_clock::now());
    return returned;
}

void PathCalls::runLater(const QString& path, std::function<void()> call, std::function<void()> done,
    std::function<void()> slow, std::chrono::milliseconds within)
{
    const QString key = keyOf(path);
    auto state = std::make_shared<Call>();
    // Nobody waits: the answer always comes as a late one.
    state->waited = false;
    engine::LeavableThread thread;
    QObject* const asker = owner_->object;
    if (!asker || !start(thread, state, key, std::move(call), std::move(done)))
        return;
    // Counted as left from now on: nothing joins it.
    thread.endBy(std::chrono::steady_clock::now());
    // On a path left waiting, or below it, it is held at once, as an ask's would be.
    const auto late = nearHeld(path) == Nearness::Under ? std::chrono::milliseconds(0) : within;
    QTimer::singleShot(late, asker, [state, key, slow = std::move(slow)] {
        {
            const std::lock_guard lock(state->mutex);
            if (state->returned)
                return;
            state->held = true;
            hold(key);
        }
        if (slow)
            slow();
    });
}

} // namespace kvr::ui
