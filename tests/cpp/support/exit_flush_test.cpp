#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>

#include "forked_child.hpp"
#include "support/exit_flush.hpp"

using namespace wendlemoor;
using wendlemoor::testing_support::exit_code_of_child;

namespace {

struct Pipe {
    int ends[2] = {-1, -1};
    Pipe() { EXPECT_EQ(pipe(ends), 0); }
    int read_end() const { return ends[0]; }
    int write_end() const { return ends[1]; }
    // What was written before every write end closed.
    std::string drain() {
        close(ends[1]);
        std::string text;
        char buffer[256];
        for (ssize_t got; (got = read(ends[0], buffer, sizeof buffer)) > 0;) text.append(buffer, got);
        close(ends[0]);
        return text;
    }
};

}  // namespace

// In a child whose other threads hold streams for good (readers blocked in getchar and fgets on
// pipes that never get data, a writer that locked its stream and never lets go), the flush
// returns at once, writes out the free output streams (stdout, one opened with fdopen), and
// leaves the held writer's output and both readers alone. The child ends with _exit, as the
// fork exit hook does, so nothing else flushes.
TEST(ExitFlush, WritesFreeOutputStreamsAndWaitsOnNoStreamAnotherThreadHolds) {
    Pipe silent_stdin, silent_reader, held_output, free_output, child_stdout;
    const std::optional<int> code = exit_code_of_child(
        [&]() -> int {
            dup2(silent_stdin.read_end(), STDIN_FILENO);
            dup2(child_stdout.write_end(), STDOUT_FILENO);
            std::FILE* reader = fdopen(silent_reader.read_end(), "r");
            std::FILE* held = fdopen(held_output.write_end(), "w");
            std::FILE* out = fdopen(free_output.write_end(), "w");
            if (reader == nullptr || held == nullptr || out == nullptr) _exit(2);
            std::fputs("held back", held);
            std::fputs("written", out);
            std::fputs("no newline", stdout);

            std::atomic<int> holding{0};
            std::thread([] { static_cast<void>(std::getchar()); }).detach();
            std::thread([reader] {
                char line[16];
                static_cast<void>(std::fgets(line, sizeof line, reader));
            }).detach();
            std::thread([held, &holding] {
                flockfile(held);
                ++holding;
                for (;;) pause();
            }).detach();
            while (holding.load() == 0) std::this_thread::yield();
            std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the readers are inside their reads

            const int left = flush_output_streams_without_waiting();
            _exit(left == 1 ? 21 : 3);
        },
        std::chrono::seconds(10));
    ASSERT_TRUE(code.has_value()) << "the flush waited";
    EXPECT_EQ(*code, 21) << "the held writer was not the one stream left alone";
    EXPECT_EQ(free_output.drain(), "written");
    EXPECT_EQ(child_stdout.drain(), "no newline");
    EXPECT_EQ(held_output.drain(), "");
    silent_stdin.drain();
    silent_reader.drain();
}
