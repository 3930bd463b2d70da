// What a thread holds around its stop checks sees only the checks of its own level: a signal
// handler that a check runs may call work whose own checks run inside it.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/stop.hpp"

using namespace wendlemoor;
using namespace std::chrono_literals;

namespace {

// Writes what it is told to a shared log, prefixed by its name.
class Recorder final : public AroundStopChecks {
public:
    Recorder(std::string name, std::vector<std::string>& log) : name_(std::move(name)), log_(log) {}
    void before_check() override { log_.push_back(name_ + " before"); }
    void check_waits_for_lock() override { log_.push_back(name_ + " waits"); }
    void check_runs_code() override { log_.push_back(name_ + " runs"); }
    void after_check() override { log_.push_back(name_ + " after"); }

private:
    const std::string name_;
    std::vector<std::string>& log_;
};

// A signal whose check is due at once: the check runs on the first request.
struct DueCheck {
    std::function<void()> body;
    static bool run(void* state) {
        static_cast<DueCheck*>(state)->body();
        return false;
    }
};

void run_check_now(const std::function<void()>& body) {
    DueCheck due{body};
    const StopSignal stop(StopCheck{&DueCheck::run, &due});
    std::this_thread::sleep_for(StopSignal::CHECK_INTERVAL + 5ms);
    static_cast<void>(stop.requested());
}

void reports_lock_then_code() {
    AroundStopChecks::waiting_for_lock();
    AroundStopChecks::running_code();
}

}  // namespace

TEST(AroundStopChecks, EachRegistrationAnswersOnlyTheChecksOfItsOwnLevel) {
    std::vector<std::string> log;
    {
        const Recorder outer("outer", log);
        run_check_now([&] {
            reports_lock_then_code();
            // A handler's own work: its registration and its check are one level in.
            const Recorder inner("inner", log);
            run_check_now([&] {
                reports_lock_then_code();
                // A third level, with nothing registered on it.
                run_check_now(reports_lock_then_code);
            });
            log.push_back("handler ends");
        });
        // After the handler, the outer work's next check is its own again.
        run_check_now(reports_lock_then_code);
    }
    // With nothing registered, and outside any check, the reports reach nobody.
    reports_lock_then_code();
    run_check_now(reports_lock_then_code);
    const std::vector<std::string> expected = {
        "outer before", "outer waits", "outer runs",
        "inner before", "inner waits", "inner runs", "inner after",
        "handler ends", "outer after",
        "outer before", "outer waits", "outer runs", "outer after",
    };
    EXPECT_EQ(log, expected);
}

// A check that unwinds leaves the count of running checks as it was: the next check is outermost.
TEST(AroundStopChecks, ACheckThatThrowsLeavesTheLevelsAsTheyWere) {
    std::vector<std::string> log;
    const Recorder outer("outer", log);
    EXPECT_THROW(run_check_now([] { throw std::runtime_error("from a handler"); }), std::runtime_error);
    run_check_now([] {});
    const std::vector<std::string> expected = {"outer before", "outer before", "outer after"};
    EXPECT_EQ(log, expected);
}
