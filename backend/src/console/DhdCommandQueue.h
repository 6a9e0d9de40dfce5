#pragma once

#include <deque>
#include <functional>
#include <mutex>
#include <string>

// The console commands on their way to the client thread, and whether a session takes
// them. A command carries how to take its value back out of the cache, for when it never
// reaches the wire.
class DhdCommandQueue {
public:
    struct Command {
        std::string text;
        std::function<void()> undo;
    };

    // `wake` is called when the first command of a batch comes in.
    explicit DhdCommandQueue(std::function<void()> wake) : wake(std::move(wake)) {}

    // make() builds the command under the queue's lock; without a session taking
    // commands it is not called and nothing is queued.
    void push(const std::function<Command()>& make);
    // A session starts taking commands: none from before it.
    void open();
    // The session has ended: what it did not send is undone.
    void close();
    // Everything queued, in the order given.
    std::deque<Command> take();
    // The part of a batch that did not go out, with whatever came in meanwhile, undone.
    void undoUnsent(std::deque<Command>& unsent);

private:
    // Call with the lock held; the latest command first.
    static void _undo(std::deque<Command>& commands);

    const std::function<void()> wake;
    std::mutex lock;
    std::deque<Command> queue;
    bool sessionOpen = false;
};
