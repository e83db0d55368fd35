#pragma once

#include "engine/LeftThreads.h"

#include <QObject>
#include <QString>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

namespace kvr::ui {

// The one way the window's side makes a call that touches a path the user named (a stat, a folder's listing, an
// open, a read, a write): never on the window's thread. The call runs on a thread of its own; the window waits for
// it a moment at most and goes on without the answer when the path does not answer by then (a hard network mount,
// a sleeping disk, a share that went away). That thread is then left to end on its own, counted among the process's
// left threads, and its answer, when it comes, goes to whoever asked for it late, on their thread.
//
// While a call is left waiting on a path, a call on the same path or below it does not wait: it is left as well, at
// once; one beside it in its folder waits a moment only. A window that asks about twenty files of a silent share
// waits about once.
class PathCalls {
public:
    // How long the window's thread waits for an answer before it goes on without it.
    static constexpr std::chrono::milliseconds answerWithin { 150 };
    // How long a call beside one left waiting waits (a disk that answers does so well within it).
    static constexpr std::chrono::milliseconds besideWithin { 25 };

    // Late answers go to owner's thread; none reaches it once this object is gone.
    explicit PathCalls(QObject* owner);
    ~PathCalls();
    PathCalls(const PathCalls&) = delete;
    PathCalls& operator=(const PathCalls&) = delete;

    // Runs call, which touches path, and waits for it at most `within`: its answer, or nullopt when it did not come
    // in time. late, when given, then gets the answer once it comes.
    template <typename T>
    std::optional<T> ask(const QString& path, std::function<T()> call, std::function<void(T)> late = {},
        std::chrono::milliseconds within = answerWithin)
    {
        auto answer = std::make_shared<std::optional<T>>();
        std::function<void()> deliver;
        if (late)
            deliver = [answer, late = std::move(late)] { late(std::move(**answer)); };
        if (run(
                path, [answer, call = std::move(call)] { *answer = call(); }, std::move(deliver), within))
            return std::move(*answer);
        return std::nullopt;
    }

    // The same without waiting at all: done gets the answer on the owner's thread once it comes. Not answered within
    // `within`, the path counts as left waiting from then on, as an ask's would, and slow (when given) is told so on
    // the owner's thread. A long look (a large folder's listing) may take longer than an ask's moment: within says
    // how long it may. Needs an owner.
    template <typename T>
    void askLater(const QString& path, std::function<T()> call, std::function<void(T)> done,
        std::function<void()> slow = {}, std::chrono::milliseconds within = answerWithin)
    {
        auto answer = std::make_shared<std::optional<T>>();
        runLater(
            path, [answer, call = std::move(call)] { *answer = call(); },
            [answer, done = std::move(done)] { done(std::move(**answer)); }, std::move(slow), within);
    }

    // Whether a call on path would be left at once (a call on it or above it is still left waiting).
    static bool held(const QString& path);

private:
    struct Owner;
    struct Call;
    // Starts call on a thread of its own; once the asker no longer waits for it, its end releases the path when it
    // was held, and late goes to the owner.
    bool start(engine::LeavableThread& thread, const std::shared_ptr<Call>& state, const QString& key,
        std::function<void()> call, std::function<void()> late);
    bool run(
        const QString& path, std::function<void()> call, std::function<void()> late, std::chrono::milliseconds within);
    void runLater(const QString& path, std::function<void()> call, std::function<void()> done,
        std::function<void()> slow, std::chrono::milliseconds within);

    std::shared_ptr<Owner> owner_;
};

} // namespace kvr::ui
