#include "core/MidiIoWorker.h"
#include "support/LogCapture.h"
#include "support/WaitUntil.h"

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <stdexcept>
#include <vector>

TEST(MidiIoWorker, RunsJobsInOrderOneAtATime) {
    std::vector<int> order;
    std::atomic<int> running{0};
    std::atomic<bool> overlapped{false};
    {
        MidiIoWorker worker;
        worker.post(nullptr);
        for (int i = 0; i < 3; ++i) {
            worker.post([&, i] {
                if (++running > 1) overlapped = true;
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
                order.push_back(i);
                --running;
            });
        }
        worker.stop();
    }
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
    EXPECT_FALSE(overlapped);
}

namespace {

// Whether the worker still takes jobs: a job it refuses is destroyed inside
// post(), one it takes stays queued (a no-op when it runs).
bool takesJobs(MidiIoWorker& worker) {
    auto token = std::make_shared<int>();
    worker.post([token] {});
    return token.use_count() > 1;
}

}  // namespace

TEST(MidiIoWorker, StopDrainsQueuedJobsAndDropsLaterOnes) {
    MidiIoWorker worker;
    std::promise<void> release;
    auto gate = release.get_future().share();
    std::vector<std::string> ran;
    worker.post([gate] { gate.wait(); });
    worker.post([&] { ran.push_back("queued"); });
    worker.post([&] {
        ran.push_back("poster");
        worker.post([&] { ran.push_back("posted by a job"); });
    });
    std::thread stopper([&] { worker.stop(); });
    // The queue is released only once stop has been asked for, however late the stopper runs.
    EXPECT_TRUE(waitUntil([&] { return !takesJobs(worker); }));
    release.set_value();
    stopper.join();
    worker.post([&] { ran.push_back("after stop"); });
    worker.stop();
    // A job posted from a job after stop was requested is dropped like any other late job.
    EXPECT_EQ(ran, (std::vector<std::string>{"queued", "poster"}));
}

TEST(MidiIoWorker, ThrowingJobIsLoggedAndNextJobRuns) {
    LogCapture log("MidiIoWorker");
    bool after = false;
    {
        MidiIoWorker worker;
        worker.post([] { throw std::runtime_error("port vanished"); });
        worker.post([] { throw 42; });
        worker.post([&] { after = true; });
    }
    EXPECT_TRUE(after);
    EXPECT_TRUE(log.contains(Poco::Message::PRIO_WARNING, "task threw: port vanished")) << log.dump();
    EXPECT_TRUE(log.contains(Poco::Message::PRIO_WARNING, "task threw (unknown)")) << log.dump();
}

TEST(MidiIoWorker, PostAfterStopIsSilent) {
    LogCapture log("MidiIoWorker");
    MidiIoWorker worker;
    worker.stop();
    bool ran = false;
    worker.post([&] { ran = true; });
    worker.stop();
    EXPECT_FALSE(ran);
    EXPECT_TRUE(log.lines().empty());
}
