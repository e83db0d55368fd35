/*
 * Passes packets through one mutex-guarded deque, with notFull and notEmpty as the two waits. Once
 * linkSiblings has tied two queues, push may go past capacity while the other queue is open and
 * empty, and popWithin wakes the other queue's producer when it empties this one. Atomic mirrors
 * of count and closed state let a sibling read them without this queue's mutex.
 */
#include "engine/internal/PacketQueue.h"

namespace kvr::engine::internal {

PacketQueue::PacketQueue(size_t capacity)
    : capacity(capacity)
{
}

PacketQueue::~PacketQueue()
{
    // Packets never popped are still owned here and freed.
    for (AVPacket* p : packets)
        av_packet_free(&p);
}

void PacketQueue::linkSiblings(PacketQueue& a, PacketQueue& b, size_t overflowBytes)
{
    // Set before the read thread starts; never changed afterwards.
    a.sibling = &b;
    b.sibling = &a;
    a.overflowBytes = overflowBytes;
    b.overflowBytes = overflowBytes;
}

bool PacketQueue::siblingStarving() const
{
    return sibling && !sibling->closedFlag.load() && sibling->queuedCount.load() == 0;
}

bool PacketQueue::push(AVPacket* packet)
{
    std::unique_lock<std::mutex> lock(mutex);
    // A null packet or a non-positive size counts as zero bytes toward overflowBytes.
    const size_t size = packet ? static_cast<size_t>(packet->size > 0 ? packet->size : 0) : 0;
    notFull.wait(lock, [&] {
        if (closed || packets.size() < capacity)
            return true;
        // With overflowBytes of 64 MiB and 60 MiB queued, a 3 MiB packet goes in past capacity
        // while the sibling starves, but a 5 MiB one waits.
        return siblingStarving() && queuedBytes + size <= overflowBytes;
    });
    if (closed)
        return false;
    packets.push_back(packet);
    queuedBytes += size;
    queuedCount.store(packets.size());
    lock.unlock();
    notEmpty.notify_one();
    return true;
}

bool PacketQueue::pop(AVPacket*& packet)
{
    return popWithin(packet, std::chrono::milliseconds::max()) == Pop::Packet;
}

PacketQueue::Pop PacketQueue::popWithin(AVPacket*& packet, std::chrono::milliseconds wait)
{
    std::unique_lock<std::mutex> lock(mutex);
    const auto ready = [&] { return closed || !packets.empty(); };
    // milliseconds::max() is the unbounded wait that pop asks for.
    if (wait == std::chrono::milliseconds::max())
        notEmpty.wait(lock, ready);
    else if (!notEmpty.wait_for(lock, wait, ready))
        return Pop::Empty;
    // Woken with nothing held can only mean closed; after close, held packets are still handed out
    // first.
    if (packets.empty())
        return Pop::Closed;
    packet = packets.front();
    packets.pop_front();
    const size_t size = packet && packet->size > 0 ? static_cast<size_t>(packet->size) : 0;
    // Clamped so queuedBytes cannot wrap below zero.
    queuedBytes -= size <= queuedBytes ? size : queuedBytes;
    queuedCount.store(packets.size());
    const bool nowEmpty = packets.empty() && !closed;
    lock.unlock();
    notFull.notify_one();
    // This decoder may now be starving while the read thread waits on the other, full queue.
    if (nowEmpty && sibling)
        sibling->wakeProducer();
    return Pop::Packet;
}

void PacketQueue::promiseNoneBefore(int64_t us)
{
    int64_t known = noneBefore.load(std::memory_order_relaxed);
    // On failure compare_exchange_weak reloads known, so the loop ends once us is no longer above
    // the stored value; a lower value changes nothing.
    while (us > known && !noneBefore.compare_exchange_weak(known, us, std::memory_order_release)) { }
}

void PacketQueue::wakeProducer()
{
    // Taking the mutex orders this wake-up after the producer's last look at our count, so it cannot be lost.
    {
        std::lock_guard<std::mutex> lock(mutex);
    }
    notFull.notify_all();
}

void PacketQueue::close()
{
    {
        std::lock_guard<std::mutex> lock(mutex);
        closed = true;
        closedFlag.store(true);
    }
    notFull.notify_all();
    notEmpty.notify_all();
}

size_t PacketQueue::size() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return packets.size();
}

size_t PacketQueue::bytes() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return queuedBytes;
}

bool PacketQueue::isClosed() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return closed;
}

} // namespace kvr::engine::internal
