/*
 * Keeps up to a set number of child processes going, one per seed, and gathers what each prints
 * through a pipe. A single thread does it all: each round starts cases while there is room, polls
 * the pipes, then looks at every running case for output, exit or a passed deadline. A finished
 * case is judged by its exit status and by whether its process group is empty, its log is searched
 * for figures to add to the totals, and a failure is printed at once. Plans are made again from
 * the seed wherever they are needed.
 */
#include "driver.hpp"

#include "plan.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <vector>

namespace wendlemoor::explore {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// One started case. Its exit and the end of its pipe are tracked apart, because a descendant can
// hold the pipe open after the case itself has gone. fd is -1 once the pipe is closed, and status
// means something only after the process was reaped.
struct Running {
    std::uint64_t seed = 0;
    pid_t pid = -1;
    int fd = -1;
    std::string log;
    Clock::time_point began;
    bool exited = false;
    int status = 0;
    Clock::time_point exited_at;
};

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// Forks and execs one case with stdout and stderr joined in one pipe, so its log keeps the order
// of writing. On false, r is untouched and no child is left.
bool start(const DriverOptions& options, std::uint64_t seed, Running& r) {
    int fds[2];
    // Close-on-exec keeps the pipe ends of this and other cases out of the exec'd program; the
    // copies made by dup2 do not carry the flag and stay open.
    if (pipe2(fds, O_CLOEXEC) != 0) return false;
    const std::string seed_text = std::to_string(seed);
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid < 0) {
        close(fds[0]);
        close(fds[1]);
        return false;
    }
    if (pid == 0) {
        setpgid(0, 0);
        dup2(fds[1], STDOUT_FILENO);
        dup2(fds[1], STDERR_FILENO);
        execl(options.program.c_str(), options.program.c_str(), "--case", seed_text.c_str(), static_cast<char*>(nullptr));
        // Reached only if the exec failed. _exit leaves the stdio buffers copied from the parent
        // unflushed, and the case is reported as "exited with 127".
        _exit(127);
    }
    setpgid(pid, pid);  // also here, so that a kill of the group never misses it
    // While the parent held a write end, read would never report the end of the pipe.
    close(fds[1]);
    // Non-blocking, so that read_some can empty one pipe without stalling the loop for the other
    // cases.
    fcntl(fds[0], F_SETFL, fcntl(fds[0], F_GETFL) | O_NONBLOCK);
    r = Running{};
    r.seed = seed;
    r.pid = pid;
    r.fd = fds[0];
    r.began = Clock::now();
    return true;
}

// Reads what is there; closes the pipe at its end.
void read_some(Running& r) {
    char buffer[4096];
    for (;;) {
        const ssize_t got = read(r.fd, buffer, sizeof buffer);
        if (got > 0) {
            r.log.append(buffer, static_cast<std::size_t>(got));
            continue;
        }
        // Nothing more for now: the pipe stays open for a later round. End of file and any other
        // error fall through to the close.
        if (got < 0 && (errno == EAGAIN || errno == EINTR)) return;
        close(r.fd);
        r.fd = -1;
        return;
    }
}

// What the case had begun and not ended ("begin #key: what" without "end #key").
std::vector<std::string> still_going(const std::string& log) {
    // Pairs of key and whole line, in the order they began. From "] begin #12: wait" the key is
    // "12", and a later "] end #12" removes the first open entry with that key.
    std::vector<std::pair<std::string, std::string>> open;
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);) {
        if (const auto b = line.find("] begin #"); b != std::string::npos) {
            const std::size_t key_at = b + 9;
            const std::size_t colon = line.find(": ", key_at);
            // A line without the colon, such as one cut short by a kill, has no complete key.
            if (colon == std::string::npos) continue;
            open.emplace_back(line.substr(key_at, colon - key_at), line);
        } else if (const auto e = line.find("] end #"); e != std::string::npos) {
            const std::string key = line.substr(e + 7);
            const auto found = std::find_if(open.begin(), open.end(), [&](const auto& o) { return o.first == key; });
            if (found != open.end()) open.erase(found);
        }
    }
    std::vector<std::string> out;
    for (const auto& o : open) out.push_back(o.second);
    return out;
}

// Walks back over one newline more than the lines wanted, since the last line's own newline counts
// too. For "a\nb\nc\n" and 1 line it stops at the newline after b and returns "c\n". A log with
// too few newlines is returned whole.
std::string tail(const std::string& log, std::size_t lines) {
    std::size_t at = log.size();
    for (std::size_t seen = 0; at > 0 && seen <= lines;) {
        --at;
        if (log[at] == '\n') ++seen;
    }
    return at == 0 ? log : log.substr(at + 1);
}

void report_failure(const DriverOptions& options, const Running& r, const std::string& why, bool hung) {
    std::string text = "FAILED seed " + std::to_string(r.seed) + ": " + why + "\n" + describe(make_plan(r.seed));
    // Also in a case that ended: a forked child it killed may have been waiting.
    const std::vector<std::string> going = still_going(r.log);
    if (!going.empty()) {
        text += hung ? "still going on when it was killed:\n" : "begun and never ended:\n";
        for (const std::string& line : going) text += "  " + line + "\n";
    }
    // Its first line says which CPUs it ran on; then the last.
    const std::string first = r.log.substr(0, r.log.find('\n') + 1);
    const std::string last = tail(r.log, 40);
    text += "its log:\n" + (last.size() < r.log.size() ? first + "  ...\n" : "") + last;
    if (!text.empty() && text.back() != '\n') text += "\n";
    text += "rerun it alone: " + options.program + " --seed " + std::to_string(r.seed) + "\n";
    std::fputs(text.c_str(), stdout);
    std::fflush(stdout);
}

}  // namespace

int drive(const DriverOptions& options) {
    const Clock::time_point began = Clock::now();
    std::vector<Running> running;
    std::uint64_t next = options.first;
    std::uint64_t ran = 0, failed = 0, steps_run = 0, steps_planned = 0, slowest_seed = 0;
    std::uint64_t no_turn = 0;  // cases whose main thread's call takes no turn
    double slowest = 0;  // the longest main thread's call, in seconds
    std::vector<std::uint64_t> failed_seeds;
    bool starting = true;
    for (;;) {
        // Once a limit is met no case starts again, but those running are seen to their end. With
        // 4 jobs and max_failures 1, more than one failure can therefore be counted.
        while (starting && static_cast<int>(running.size()) < options.jobs) {
            if ((options.count > 0 && next >= options.first + options.count) ||
                (options.seconds > 0 && seconds_since(began) >= options.seconds) ||
                (options.max_failures > 0 && failed >= static_cast<std::uint64_t>(options.max_failures))) {
                starting = false;
                break;
            }
            // A skipped seed still uses up its place in the count: first 1 and count 10 cover
            // seeds 1 to 10, however few of them run.
            if (options.no_turn_only && make_plan(next).outer_kind == OuterKind::ManyPieces) {
                ++next;
                continue;
            }
            Running r;
            if (!start(options, next, r)) {
                std::printf("cannot start the case of seed %llu: %s\n", static_cast<unsigned long long>(next), std::strerror(errno));
                return static_cast<int>(failed) + 1;
            }
            ++next;
            running.push_back(std::move(r));
        }
        if (running.empty()) break;

        std::vector<pollfd> fds;
        for (const Running& r : running)
            if (r.fd >= 0) fds.push_back(pollfd{r.fd, POLLIN, 0});
        // The result is not needed, as every open pipe is read below anyway. The 20 ms limit makes
        // sure that exits and deadlines are looked at even when no pipe stirs.
        poll(fds.data(), fds.size(), 20);
        for (std::size_t k = 0; k < running.size();) {
            Running& r = running[k];
            if (r.fd >= 0) read_some(r);
            // A process can be reaped only once, hence the test of exited first.
            if (!r.exited && waitpid(r.pid, &r.status, WNOHANG) == r.pid) {
                r.exited = true;
                r.exited_at = Clock::now();
            }
            std::string why;
            bool hung = false, done = false;
            // A plan whose call may take long gets the longer deadline it needs (the case's
            // bounds, its children's included, and the time to join its busy callers).
            const auto deadline = std::max<std::chrono::seconds>(options.deadline, call_bound(make_plan(r.seed)) + 30s);
            if (!r.exited && Clock::now() - r.began > deadline) {
                // The whole group is killed, not just the case, as its children may hold the pipe
                // open.
                killpg(r.pid, SIGKILL);
                waitpid(r.pid, &r.status, 0);
                // Every writer of the pipe was in the group: it ends now.
                if (r.fd >= 0) fcntl(r.fd, F_SETFL, fcntl(r.fd, F_GETFL) & ~O_NONBLOCK);
                while (r.fd >= 0) read_some(r);
                why = "no answer within " + std::to_string(deadline.count()) + " s (a hang)";
                hung = done = true;
            } else if (r.exited && (r.fd < 0 || Clock::now() - r.exited_at > 2s)) {
                // The pipe normally ends with the exit. If a descendant keeps it open, the log is
                // taken as it stands after two seconds.
                done = true;
                const double took = std::chrono::duration<double>(r.exited_at - r.began).count();
                char timing[64];
                std::snprintf(timing, sizeof timing, " after %.2f s", took);
                // Signal 0 only asks whether the group has members. The case itself is already
                // reaped, so success means a process it left behind. This is named as the reason
                // only when the case otherwise ended well.
                const bool left = killpg(r.pid, 0) == 0;
                if (left) killpg(r.pid, SIGKILL);
                if (WIFSIGNALED(r.status)) {
                    why = std::string("killed by signal ") + std::to_string(WTERMSIG(r.status)) + timing;
                } else if (WEXITSTATUS(r.status) != 0) {
                    why = "exited with " + std::to_string(WEXITSTATUS(r.status)) + timing;
                } else if (left) {
                    why = "left a process of its group running";
                }
                if (options.verbose)
                    std::printf("seed %llu: %s in %.2f s\n", static_cast<unsigned long long>(r.seed), why.empty() ? "ok" : "failed",
                                took);
                if (r.fd >= 0) close(r.fd);
                r.fd = -1;
            }
            // k moves on only past a case that stays; the erase below brings the next one into the
            // same place.
            if (!done) {
                ++k;
                continue;
            }
            ++ran;
            if (make_plan(r.seed).outer_kind != OuterKind::ManyPieces) ++no_turn;
            // The number starts 20 characters on, just after the searched words: "call returned
            // after 1.25" gives 1.25.
            if (const auto at = r.log.find("call returned after "); at != std::string::npos) {
                const double took = std::atof(r.log.c_str() + at + 20);
                if (took > slowest) {
                    slowest = took;
                    slowest_seed = r.seed;
                }
            }
            // The last such line counts, and only if both numbers parse: "steps run: 7 of 9" adds
            // 7 and 9. A case killed before printing it adds nothing to either total.
            if (const auto at = r.log.rfind("steps run: "); at != std::string::npos) {
                unsigned long long of = 0, in = 0;
                if (std::sscanf(r.log.c_str() + at, "steps run: %llu of %llu", &of, &in) == 2) {
                    steps_run += of;
                    steps_planned += in;
                }
            }
            if (!why.empty()) {
                ++failed;
                failed_seeds.push_back(r.seed);
                report_failure(options, r, why, hung);
            } else if (options.verbose && options.count == 1) {
                std::fputs(describe(make_plan(r.seed)).c_str(), stdout);
                std::fputs(r.log.c_str(), stdout);
            }
            std::fflush(stdout);
            running.erase(running.begin() + static_cast<std::ptrdiff_t>(k));
        }
    }
    std::string seeds;
    for (const std::uint64_t s : failed_seeds) seeds += (seeds.empty() ? "" : " ") + std::to_string(s);
    // The range printed runs to the last seed considered, so it includes skipped seeds, while the
    // first number counts only cases that ran.
    std::printf("explore_shared_calls: %llu seeds from %llu to %llu (%llu with a main thread's call that takes no turn) in "
                "%.1f s, %llu of the %llu planned steps run, the longest main thread's call %.2f s (seed %llu)%s%s\n",
                static_cast<unsigned long long>(ran), static_cast<unsigned long long>(options.first),
                static_cast<unsigned long long>(next - 1), static_cast<unsigned long long>(no_turn),
                seconds_since(began), static_cast<unsigned long long>(steps_run), static_cast<unsigned long long>(steps_planned),
                slowest, static_cast<unsigned long long>(slowest_seed), failed_seeds.empty() ? "" : "; failed: ", seeds.c_str());
    std::printf("explore_shared_calls: %llu passed, %llu failed\n", static_cast<unsigned long long>(ran - failed),
                static_cast<unsigned long long>(failed));
    std::fflush(stdout);
    return static_cast<int>(failed);
}

}  // namespace wendlemoor::explore
