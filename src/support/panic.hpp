#pragma once
// A broken internal invariant. Thrown, never returned; the Python boundary turns it
// into PanicException carrying the text. Nothing else in the core throws.
#include <stdexcept>
#include <string>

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

// Checks an invariant that holds unless the code itself is wrong.
inline void expect(bool ok, const char* text) {
    if (!ok) throw Panic(text);
}

}  // namespace wendlemoor
