#include "support/DrainWorker.h"

#include "core/MidiIoWorker.h"
#include "support/WaitUntil.h"

#include <gtest/gtest.h>

#include <future>
#include <memory>

void drainWorker(MidiIoWorker& worker) {
    // Shared with the job, which may still run after a wait that gave up.
    auto done = std::make_shared<std::promise<void>>();
    auto ran = done->get_future();
    worker.post([done] { done->set_value(); });
    ASSERT_EQ(ran.wait_for(kWaitDeadline), std::future_status::ready);
}
