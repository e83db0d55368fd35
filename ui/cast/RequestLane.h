#pragma once

#include <functional>
#include <utility>

namespace kvr::ui::cast {

// One request of a kind (volume, seek, play/pause) on its way to a receiver at a time. The network manager
// sends concurrent requests on parallel connections, and a receiver applies them in the order they arrive, so
// two quick volume changes could land the wrong way round and leave the receiver at the older level. The next
// request of the lane waits for the answer to the one before; a newer one replaces one still waiting, since
// only the newest counts. GUI thread only.
class RequestLane {
public:
    // Runs send now when the lane has no unanswered request, else keeps it in place of any waiting one.
    void submit(std::function<void()> send)
    {
        if (busy_) {
            waiting_ = std::move(send);
            return;
        }
        busy_ = true;
        send();
    }

    // The lane's request was answered or failed: the waiting one, if any, goes now.
    void answered()
    {
        busy_ = false;
        if (waiting_)
            submit(std::exchange(waiting_, nullptr));
    }

private:
    bool busy_ = false;
    std::function<void()> waiting_;
};

} // namespace kvr::ui::cast
