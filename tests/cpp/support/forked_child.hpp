#pragma once
// Test programs that must see how a forked child ends: its exit code, or that it hung.
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <thread>

namespace wendlemoor::testing_support {

// Waits for a forked child: its exit code (128 + the signal if killed), or nothing when it was
// still running after `limit` (it is then killed).
inline std::optional<int> wait_for_child(pid_t pid, std::chrono::seconds limit = std::chrono::seconds(30)) {
    const std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::now() + limit;
    int status = 0;
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return std::nullopt;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Runs body in a forked child, which ends through std::exit with the code body returns, as an
// interpreter's normal exit does. Gives that code (128 + the signal for a child that was
// killed), or nothing when the child was still running after `limit` (it is then killed).
inline std::optional<int> exit_code_of_child(const std::function<int()>& body,
                                             std::chrono::seconds limit = std::chrono::seconds(30)) {
    std::fflush(nullptr);  // else the child writes the parent's pending output once more
    const pid_t pid = fork();
    if (pid == 0) {
        int code = 99;
        try {
            code = body();
        } catch (...) {
            code = 98;
        }
        std::exit(code);
    }
    if (pid < 0) return 97;
    return wait_for_child(pid, limit);
}

}  // namespace wendlemoor::testing_support
