#pragma once
// A broken internal invariant. Thrown, never returned; the Python boundary turns it
// into PanicException carrying the text. Nothing else in the core throws.
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

namespace wendlemoor {

class Panic : public std::runtime_error {
public:
    explicit Panic(const std::string& text) : std::runtime_error(text) {}
};

[[noreturn]] inline void panic(const std::string& text) { throw Panic(text); }

// "internal error: entered unreachable code: {what}"
[[noreturn]] inline void unreachable(const std::string& what) {
    throw Panic("internal error: entered unreachable code: " + what);
}

// What a list holds, to say which position lay beyond its end: one of its elements and all of
// them, as in "node 12 lies beyond the 9 nodes of the tree".
struct ListOf {
    std::string_view one;
    std::string_view all;
};

// "{one} {index} lies beyond the {count} {all}". Kept out of line and cold: the checks that
// call it sit in per-row loops.
[[noreturn, gnu::cold, gnu::noinline]] inline void panic_beyond(ListOf list, std::uint64_t index,
                                                                 std::uint64_t count) {
    std::string text(list.one);
    text += ' ';
    text += std::to_string(index);
    text += " lies beyond the ";
    text += std::to_string(count);
    text += ' ';
    text += list.all;
    throw Panic(text);
}

// For a list that its checker cannot name cheaply: "position 12 lies beyond a list of 9".
[[noreturn, gnu::cold, gnu::noinline]] inline void panic_beyond(std::uint64_t index, std::uint64_t count) {
    throw Panic("position " + std::to_string(index) + " lies beyond a list of " + std::to_string(count));
}

// Checks an invariant that holds unless the code itself is wrong.
inline void expect(bool ok, const char* text) {
    if (!ok) throw Panic(text);
}

}  // namespace wendlemoor
