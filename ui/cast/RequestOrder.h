#pragma once

#include <algorithm>
#include <deque>
#include <functional>
#include <utility>

namespace kvr::ui::cast {

// The order in which a controller's requests reach a receiver. The network manager sends concurrent requests
// on parallel connections, and a receiver applies them in the order they arrive, so a later request can
// overtake an earlier one.
//
// Lanes: one request of a kind (play/pause, seek, volume) on its way at a time. The next of its kind waits for
// the answer to the one before; a newer one replaces one still waiting, since only the newest counts.
//
// Barriers: a load or a Stop ends what the user asked before it. It drops what waits in the play/pause and
// seek lanes (a Stop the waiting volume too), and goes only once the play/pause and seek requests and the
// barrier already on the wire are answered or failed (at once when none is). Play/pause and seek requests made
// after it wait until it is answered. A volume level belongs to the receiver rather than to an item, so its
// lane never waits for a barrier. GUI thread only.
class RequestOrder {
public:
    enum Lane : int { Transport = 0, Seek = 1, Volume = 2 };
    // Called once, when the request has been answered or has failed.
    using Done = std::function<void()>;
    using Send = std::function<void(Done done)>;

    // Sends now when the lane is free and no barrier holds it, else keeps send in place of any waiting one.
    void submit(Lane lane, Send send)
    {
        lanes_[lane].waiting = std::move(send);
        pump();
    }

    // stop: a Stop, else a load. A newer barrier replaces a load that has not left yet (it was never wanted),
    // a Stop also a Stop that has not.
    void barrier(bool stop, Send send)
    {
        lanes_[Transport].waiting = nullptr;
        lanes_[Seek].waiting = nullptr;
        if (stop)
            lanes_[Volume].waiting = nullptr;
        barriers_.erase(std::remove_if(barriers_.begin(), barriers_.end(),
                            [stop](const Waiting& waiting) { return stop || !waiting.stop; }),
            barriers_.end());
        barriers_.push_back({ stop, std::move(send) });
        pump();
    }

    // Sends on lane at once, passing any barrier: the next step of the barrier on the wire (a load's Play),
    // made before that barrier counts as answered.
    void sendNow(Lane lane, Send send)
    {
        if (lanes_[lane].busy)
            lanes_[lane].waiting = std::move(send);
        else
            start(lane, std::move(send));
    }

    // Forgets everything that waits, barriers too; what is on the wire still ends as usual.
    void dropWaiting()
    {
        for (Slot& slot : lanes_)
            slot.waiting = nullptr;
        barriers_.clear();
    }

    // A barrier waits or is on the wire.
    bool barrierPending() const { return barrierOnWire_ || !barriers_.empty(); }
    // The receiver has begun to answer the barrier on the wire.
    void barrierHeard() { onWireHeard_ = true; }
    // A Stop waits or is on the wire.
    bool stopPending() const { return (barrierOnWire_ && onWireStop_) || waitingStop(); }
    // A Stop waits, or is on the wire and its answer has not begun.
    bool stopUnheard() const { return (barrierOnWire_ && onWireStop_ && !onWireHeard_) || waitingStop(); }
    // A play/pause or seek request or a barrier waits or is on the wire.
    bool transportPending() const
    {
        return barrierPending() || lanes_[Transport].busy || lanes_[Seek].busy || lanes_[Transport].waiting
            || lanes_[Seek].waiting;
    }
    // Runs each time the last pending barrier has been answered.
    void setOnBarriersDone(std::function<void()> done) { onBarriersDone_ = std::move(done); }

private:
    struct Slot {
        bool busy = false;
        Send waiting;
    };
    struct Waiting {
        bool stop = false;
        Send send;
    };

    void start(int lane, Send send)
    {
        lanes_[lane].busy = true;
        send([this, lane] {
            lanes_[lane].busy = false;
            pump();
        });
    }

    void pump()
    {
        if (!barrierOnWire_ && !barriers_.empty() && !lanes_[Transport].busy && !lanes_[Seek].busy) {
            Send send = std::move(barriers_.front().send);
            onWireStop_ = barriers_.front().stop;
            onWireHeard_ = false;
            barriers_.pop_front();
            barrierOnWire_ = true;
            send([this] {
                barrierOnWire_ = false;
                pump();
                if (!barrierPending() && onBarriersDone_)
                    onBarriersDone_();
            });
        }
        for (int lane = Transport; lane <= Volume; ++lane) {
            Slot& slot = lanes_[lane];
            if (slot.busy || !slot.waiting || (lane != Volume && barrierPending()))
                continue;
            start(lane, std::exchange(slot.waiting, nullptr));
        }
    }

    bool waitingStop() const
    {
        return std::any_of(barriers_.cbegin(), barriers_.cend(), [](const Waiting& waiting) { return waiting.stop; });
    }

    Slot lanes_[3];
    std::deque<Waiting> barriers_;
    bool barrierOnWire_ = false;
    // What the barrier on the wire is, and whether its answer has begun.
    bool onWireStop_ = false;
    bool onWireHeard_ = false;
    std::function<void()> onBarriersDone_;
};

} // namespace kvr::ui::cast
