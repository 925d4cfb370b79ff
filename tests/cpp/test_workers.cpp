#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>

#include "base/console.h"
#include "base/workers.h"
#include "test_console.h"

namespace velmora {
namespace {

struct InterruptReset {
  ~InterruptReset() { test::setInterrupt(false); }
};

// Work that runs until stopped, counting the workers that ran and the stop requests.
struct EndlessJob {
  std::atomic<bool> stopped{false};
  std::atomic<int> ran{0};
  std::atomic<int> stops{0};
  WorkerJob job;
  EndlessJob() {
    job.work = [this](int32_t, InterruptPoll& poll) {
      ran++;
      while (!stopped.load()) {
        poll();
        std::this_thread::yield();
      }
    };
    job.stop = [this] {
      stops++;
      stopped = true;
    };
  }
};

// Whatever ends a run (a failing worker, an interrupt, a failing tick), every role stops the
// others exactly once, joins them all and raises that first error.
TEST(Workers, TheFirstFailureStopsEveryWorkerAndIsRaisedAfterTheJoin) {
  InterruptReset reset;
  for (CallerRole role :
       {CallerRole::watches, CallerRole::worksFirst, CallerRole::worksWhenAlone}) {
    SCOPED_TRACE(static_cast<int>(role));
    {
      EndlessJob endless;
      const auto run = endless.job.work;
      endless.job.work = [&](int32_t worker, InterruptPoll& poll) {
        if (worker == 2) {
          throw std::runtime_error("worker 2 failed");
        }
        run(worker, poll);
      };
      std::string message;
      try {
        runWorkers(4, role, endless.job);
      } catch (const std::runtime_error& e) {
        message = e.what();
      }
      EXPECT_EQ(message, "worker 2 failed");
      EXPECT_EQ(endless.stops.load(), 1);
    }
    {
      // The interrupt comes while the workers (and, for worksFirst, the caller) are busy.
      EndlessJob endless;
      test::setInterruptAfterPolls(1);
      EXPECT_THROW(runWorkers(3, role, endless.job), UserInterrupt);
      test::setInterrupt(false);
      EXPECT_EQ(endless.stops.load(), 1);
      EXPECT_EQ(endless.ran.load(), 3);
    }
    if (role != CallerRole::worksFirst) {
      // (A working caller ticks only once its own work is done.)
      EndlessJob endless;
      endless.job.tick = [] { throw std::logic_error("tick failed"); };
      EXPECT_THROW(runWorkers(3, role, endless.job), std::logic_error);
      EXPECT_EQ(endless.stops.load(), 1);
    }
  }
}

// Without a pending interrupt or failure, each role runs its workers where it says and ticks
// while it waits; an interrupt already pending stops the run before any work starts.
TEST(Workers, RolesPlaceTheWorkAndAPendingInterruptStartsNothing) {
  InterruptReset reset;
  const std::thread::id caller = std::this_thread::get_id();
  struct Case {
    CallerRole role;
    int32_t threads;
    int32_t ran;
    bool workerZeroOnCaller;
  };
  const Case cases[] = {{CallerRole::watches, 3, 3, false},
                        {CallerRole::worksFirst, 3, 3, true},
                        {CallerRole::worksWhenAlone, 3, 3, false},
                        {CallerRole::worksWhenAlone, 1, 1, true},
                        {CallerRole::watches, 0, 1, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.role));
    std::atomic<int> ran{0};
    std::atomic<bool> zeroOnCaller{false};
    std::atomic<int> ticks{0};
    WorkerJob job;
    job.work = [&](int32_t worker, InterruptPoll&) {
      ran++;
      if (worker == 0 && std::this_thread::get_id() == caller) {
        zeroOnCaller = true;
      }
      // Long enough for the caller to tick at least once while it waits.
      std::this_thread::sleep_for(kPollInterval * 3);
    };
    job.tick = [&] { ticks++; };
    EXPECT_EQ(runWorkers(c.threads, c.role, job), c.ran);
    EXPECT_EQ(ran.load(), c.ran);
    EXPECT_EQ(zeroOnCaller.load(), c.workerZeroOnCaller);
    if (!c.workerZeroOnCaller) {
      EXPECT_GT(ticks.load(), 0);
    }

    ran = 0;
    test::setInterrupt(true);
    EXPECT_THROW(runWorkers(c.threads, c.role, job), UserInterrupt);
    test::setInterrupt(false);
    EXPECT_EQ(ran.load(), 0);
  }
}

}  // namespace
}  // namespace velmora
