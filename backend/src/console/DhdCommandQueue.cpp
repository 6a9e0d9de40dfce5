#include "console/DhdCommandQueue.h"

#include <iterator>

void DhdCommandQueue::push(const std::function<Command()>& make) {
    std::lock_guard<std::mutex> guard(lock);
    // Without a live session a command is stale by the time one opens.
    if (!sessionOpen) return;
    queue.push_back(make());
    // The session takes the whole queue after a wake, so one wake per batch is enough.
    if (queue.size() == 1) wake();
}

void DhdCommandQueue::open() {
    std::lock_guard<std::mutex> guard(lock);
    queue.clear();
    sessionOpen = true;
}

void DhdCommandQueue::close() {
    std::lock_guard<std::mutex> guard(lock);
    sessionOpen = false;
    _undo(queue);
}

std::deque<DhdCommandQueue::Command> DhdCommandQueue::take() {
    std::lock_guard<std::mutex> guard(lock);
    std::deque<Command> batch;
    batch.swap(queue);
    return batch;
}

void DhdCommandQueue::undoUnsent(std::deque<Command>& unsent) {
    std::lock_guard<std::mutex> guard(lock);
    // What came later is undone first: each undo finds the value its command wrote.
    unsent.insert(unsent.end(), std::make_move_iterator(queue.begin()), std::make_move_iterator(queue.end()));
    queue.clear();
    _undo(unsent);
}

void DhdCommandQueue::_undo(std::deque<Command>& commands) {
    for (auto it = commands.rbegin(); it != commands.rend(); ++it)
        if (it->undo) it->undo();
    commands.clear();
}
