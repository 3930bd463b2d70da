#include "plan.hpp"

#include <algorithm>
#include <cstdio>

namespace wendlemoor::explore {

std::uint64_t Choices::next() {
    std::uint64_t z = (state_ += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
}

int Choices::between(int lo, int hi) {
    return lo + static_cast<int>(next() % static_cast<std::uint64_t>(hi - lo + 1));
}

namespace {

// A call whose indices together last about `total_ms` on one thread.
CallSpec call_lasting(Choices& c, int pool, std::size_t n, int total_ms, int spin_percent) {
    CallSpec call;
    call.pool = pool;
    call.n = n;
    call.each_us = std::max(50, static_cast<int>(total_ms * 1000 / static_cast<int>(n)));
    call.spin = c.chance(spin_percent);
    return call;
}

CheckSpec make_check(Choices& c, Plan& plan, int depth);

Action make_action(Choices& c, Plan& plan, int depth) {
    // Weights: nested calls, calls whose own check runs, joined threads, sleeps, forks (two at
    // most in a case), raises. What hung before was a handler that called the module and then
    // joined a thread calling a pool, so at the check of the first call that holds a turn (level
    // 1) those come most often; deeper a joined thread comes less often, since one that takes the
    // lent turn there leaves that call none to keep wrongly. Under a main thread's call that
    // takes no turn (level 0), the handler mostly makes a pool's call whose own check runs: that
    // call takes a turn, and the handlers below it meet what handlers meet under a pool's call.
    const int level = plan.outer_kind == OuterKind::ManyPieces ? depth : depth - 1;
    const bool may_nest = depth < max_depth(plan);
    const bool may_fork = plan.forks < 2;
    // At level 0, 1, and deeper.
    static constexpr int nested[] = {2, 3, 4}, checked[] = {10, 6, 6}, joined[] = {3, 6, 2}, sleeps[] = {2, 3, 4};
    const int l = std::min(level, 2);
    const int weights[] = {nested[l], may_nest ? checked[l] : 0, joined[l], sleeps[l], may_fork ? 2 : 0, 1};
    int total = 0;
    for (const int w : weights) total += w;
    int pick = c.between(1, total);
    int kind = 0;
    while (pick > weights[kind]) pick -= weights[kind++];
    Action a;
    a.kind = static_cast<Action::Kind>(kind);
    switch (a.kind) {
        case Action::Kind::Nested:
            a.call = call_lasting(c, c.between(-1, 1), static_cast<std::size_t>(c.between(2, 30)), c.between(1, 30), 30);
            a.call.ask_inside = c.chance(50);
            break;
        case Action::Kind::NestedChecked:
            // Past the 50 ms after which the call's own check is first due, and mostly past its
            // second check too.
            a.call = call_lasting(c, level == 0 ? (c.chance(85) ? c.between(0, 1) : -1) : c.between(-1, 1),
                                  static_cast<std::size_t>(c.between(40, 120)), c.between(80, 180), 30);
            a.call.ask_inside = true;
            a.check = make_check(c, plan, depth + 1);
            break;
        case Action::Kind::JoinThread:
            // Some within a quantum (no turn taken), most past it.
            a.call = call_lasting(c, c.between(0, 1), static_cast<std::size_t>(c.between(8, 80)), c.between(12, 120), 30);
            a.call.ask_inside = c.chance(50);
            a.thread_has_check = c.chance(40);
            break;
        case Action::Kind::Sleep:
            // Past a lent turn's grace (Turns::LEND_GRACE, 2 ms), so that a waiter may take it.
            a.sleep_us = c.between(2500, 15000);
            break;
        case Action::Kind::Fork:
            ++plan.forks;
            break;
        case Action::Kind::Raise:
            break;
    }
    return a;
}

CheckSpec make_check(Choices& c, Plan& plan, int depth) {
    CheckSpec check;
    check.reports_lock = c.chance(50);
    if (check.reports_lock) check.lock_wait_us = c.chance(50) ? 0 : c.between(100, 4000);
    const int steps = depth == 1 ? c.between(1, 3) : c.between(1, 2);
    // Checks come every 50 ms: a main thread's call has at least three, a nested one one or two.
    const int last_at = depth == 1 ? 2 : 1;
    std::vector<int> ats;
    for (int s = 0; s < steps; ++s) {
        const int at = c.between(0, last_at);
        if (std::find(ats.begin(), ats.end(), at) == ats.end()) ats.push_back(at);
    }
    std::sort(ats.begin(), ats.end());
    for (const int at : ats) {
        Step step;
        step.at = at;
        const int level = plan.outer_kind == OuterKind::ManyPieces ? depth : depth - 1;
        const int actions = depth == 1 || level == 1 ? c.between(2, 4) : c.between(1, 3);
        for (int k = 0; k < actions; ++k) {
            step.actions.push_back(make_action(c, plan, depth));
            if (step.actions.back().kind == Action::Kind::Raise) break;
        }
        check.steps.push_back(std::move(step));
    }
    return check;
}

void describe_check(const CheckSpec& check, int depth, std::string& out) {
    const std::string indent(static_cast<std::size_t>(2 * depth), ' ');
    char line[160];
    std::snprintf(line, sizeof line, "%scheck%s:\n", indent.c_str(),
                  check.reports_lock ? (" reporting a lock wait of " + std::to_string(check.lock_wait_us) + " us").c_str()
                                     : " taking no lock");
    out += line;
    for (const Step& step : check.steps) {
        out += indent + "  at check " + std::to_string(step.at) + ":\n";
        for (const Action& a : step.actions) {
            out += indent + "    " + describe(a) + "\n";
            if (a.kind == Action::Kind::NestedChecked) describe_check(a.check, depth + 2, out);
        }
    }
}

}  // namespace

Plan make_plan(std::uint64_t seed) {
    Choices c(seed);
    Plan plan;
    plan.seed = seed;
    // The kind of the main thread's call comes from a stream of its own, so that a seed whose
    // call is a pool's of many indices tries what it tried before the other kinds were drawn
    // (among them 19 and 51, which find faults of older builds).
    Choices kinds(seed ^ 0x6f75746572206b6aULL);
    const int kind = kinds.between(1, 100);
    plan.outer_kind = kind <= 40 ? OuterKind::ManyPieces : (kind <= 70 ? OuterKind::NoPool : OuterKind::OnePiece);
    // One turn half the time: a caller that keeps the only turn stalls everyone else. No busy
    // caller a third of the time: a waiter takes a lent turn, which hides a caller that wrongly
    // keeps its own.
    plan.limit = c.chance(50) ? 1 : c.between(2, 3);
    plan.pool_threads[0] = c.between(2, 4);
    plan.pool_threads[1] = c.between(2, 4);
    // Fewer CPUs than threads: a thread holding a lock is preempted there, as on a loaded machine.
    plan.cpus = c.between(1, 3);
    const int busy = c.chance(33) ? 0 : c.between(1, 6);
    for (int b = 0; b < busy; ++b) {
        BusySpec spec;
        spec.call = call_lasting(c, c.between(0, 1), static_cast<std::size_t>(c.between(4, 120)), c.between(5, 200), 30);
        spec.has_check = c.chance(40);
        spec.call.ask_inside = spec.has_check && c.chance(50);
        spec.check_sleep_us = spec.has_check && c.chance(50) ? c.between(2500, 8000) : 0;
        spec.churns_turns = c.chance(15);
        plan.busy.push_back(spec);
    }
    // The main thread's own share lasts about the same whatever the helpers take: long enough
    // for a few checks.
    const int pool = c.between(0, 1);
    const std::size_t n = static_cast<std::size_t>(c.between(100, 400));
    switch (plan.outer_kind) {
        case OuterKind::ManyPieces: {
            const int sharing = std::min(plan.limit, plan.pool_threads[pool]);
            plan.outer = call_lasting(c, pool, n, c.between(180, 350) * sharing, 25);
            plan.outer.ask_inside = c.chance(60);
            break;
        }
        case OuterKind::NoPool:
            // Asks its check between indices, as a model without a pool does between its rows.
            plan.outer = call_lasting(c, -1, n, c.between(180, 350), 25);
            plan.outer.ask_inside = true;
            break;
        case OuterKind::OnePiece:
            // Its one index runs on the calling thread and asks the check between its slices.
            plan.outer = call_lasting(c, pool, n, c.between(180, 350), 25);
            plan.outer.slices = static_cast<int>(plan.outer.n);
            plan.outer.n = 1;
            plan.outer.ask_inside = true;
            break;
    }
    plan.check = make_check(c, plan, 1);
    return plan;
}

namespace {

std::int64_t call_us(const CallSpec& call) {
    return static_cast<std::int64_t>(call.n) * call.slices * call.each_us;
}

std::int64_t check_us(const CheckSpec& check) {
    std::int64_t us = 0;
    for (const Step& step : check.steps) {
        for (const Action& a : step.actions) {
            if (a.kind == Action::Kind::Sleep) us += a.sleep_us;
            if (a.kind == Action::Kind::Nested || a.kind == Action::Kind::NestedChecked || a.kind == Action::Kind::JoinThread)
                us += call_us(a.call);
            if (a.kind == Action::Kind::NestedChecked) us += check_us(a.check);
        }
    }
    return us;
}

}  // namespace

std::chrono::microseconds planned_work(const Plan& plan) {
    return std::chrono::microseconds(call_us(plan.outer) + check_us(plan.check));
}

std::chrono::seconds call_bound(const Plan& plan) {
    using namespace std::chrono;
    const auto stretched = 3 * planned_work(plan) * (1 + static_cast<int>(plan.busy.size()) + plan.forks);
    return std::max(seconds(15), ceil<seconds>(stretched));
}

std::string describe(const CallSpec& call) {
    char text[160];
    const std::string slices = call.slices > 1 ? " in " + std::to_string(call.slices) + " slices of" : " x";
    std::snprintf(text, sizeof text, "%s, %zu%s %d us %s%s", call.pool < 0 ? "no pool" : (call.pool == 0 ? "pool 0" : "pool 1"),
                  call.n, slices.c_str(), call.each_us, call.spin ? "spinning" : "sleeping",
                  call.ask_inside ? ", asking its stop inside" : "");
    return text;
}

std::string describe(const Action& a) {
    switch (a.kind) {
        case Action::Kind::Nested:
            return "nested call (" + describe(a.call) + ")";
        case Action::Kind::NestedChecked:
            return "nested call whose own check runs (" + describe(a.call) + ")";
        case Action::Kind::JoinThread:
            return std::string("join a thread calling (") + describe(a.call) + (a.thread_has_check ? ", with a check" : "") + ")";
        case Action::Kind::Sleep:
            return "sleep " + std::to_string(a.sleep_us) + " us";
        case Action::Kind::Fork:
            return "fork";
        case Action::Kind::Raise:
            return "raise the stop";
    }
    return "?";
}

std::string describe(const Plan& plan) {
    std::string out = "seed " + std::to_string(plan.seed) + ": thread limit " + std::to_string(plan.limit) + " on " +
                      std::to_string(plan.cpus) + " CPU(s), pools of " +
                      std::to_string(plan.pool_threads[0]) + " and " + std::to_string(plan.pool_threads[1]) + " threads, " +
                      std::to_string(plan.busy.size()) + " busy caller(s)\n";
    for (std::size_t b = 0; b < plan.busy.size(); ++b) {
        const BusySpec& busy = plan.busy[b];
        if (busy.churns_turns) {
            out += "  busy " + std::to_string(b) + ": taking and giving back turns";
        } else {
            out += "  busy " + std::to_string(b) + ": " + describe(busy.call);
            if (busy.has_check) out += ", check running " + std::to_string(busy.check_sleep_us) + " us";
        }
        out += "\n";
    }
    const char* kind = plan.outer_kind == OuterKind::ManyPieces ? "a pool's call of many indices"
                       : plan.outer_kind == OuterKind::OnePiece  ? "a pool's call of one index"
                                                                 : "a call of no pool";
    out += "  main thread: " + std::string(kind) + " (" + describe(plan.outer) + ")\n";
    describe_check(plan.check, 1, out);
    return out;
}

}  // namespace wendlemoor::explore
