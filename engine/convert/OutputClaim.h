#pragma once

#include <atomic>

namespace kvr::engine {

// A conversion's right to create its output file, shared with whoever may have to take that right back while the
// conversion still runs (a queue that leaves a worker that does not come back to the process's end). Once
// withdrawn, the conversion creates nothing more; a file it created is removed, by the one of the two that learns
// last of the other, when the withdrawal asks for that. Any thread.
class OutputClaim {
public:
    // The conversion, right before it creates the file: false once the claim is withdrawn.
    bool mayCreate() const { return withdrawn_.load() == Kept; }
    // The conversion, right after it created (or truncated) the file: false when the claim was withdrawn
    // meanwhile; the file is then to be given up (removed when removesCreated).
    bool noteCreated()
    {
        created_.store(true);
        return withdrawn_.load() == Kept;
    }
    bool removesCreated() const { return withdrawn_.load() == WithdrawnRemoving; }

    // Takes the claim back: no file is created from now on. True when the conversion had created one, which the
    // caller removes when it asked for that (the conversion removes one it creates after this call itself).
    bool withdraw(bool removeCreated)
    {
        withdrawn_.store(removeCreated ? WithdrawnRemoving : WithdrawnKeeping);
        return created_.load();
    }

private:
    enum State { Kept, WithdrawnKeeping, WithdrawnRemoving };
    // Sequentially consistent, both: of a creation and a withdrawal that cross, at least one side sees the other.
    std::atomic<int> withdrawn_ { Kept };
    std::atomic<bool> created_ { false };
};

} // namespace kvr::engine
