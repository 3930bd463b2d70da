#pragma once
// What every layer's error type shares. Each layer keeps its errors in <layer>/errors.hpp, in
// one shape: a struct per error enumeration holding one nested struct per case (each with a
// defaulted ==), `std::variant<...> value` over them in the enumeration's order, a defaulted
// ==, and one `message()` with the complete user-facing text, written with std::visit over
// `overloaded{...}`. Functions return them as std::expected<T, E>; broken invariants throw
// Panic instead.
#include <expected>
#include <utility>

namespace wendlemoor {

// A visitor from lambdas: std::visit(overloaded{[](const A&) {...}, [](const B&) {...}}, v).
template <class... Ts>
struct overloaded : Ts... {
    using Ts::operator()...;
};

}  // namespace wendlemoor

// Declares `name` as the value of `expr` (a std::expected) and, when it holds an error,
// returns that error unchanged from the enclosing function:
//     WENDLEMOOR_TRY(table, prepare_row_input(rows, boundaries));
//     use(*table);
#define WENDLEMOOR_TRY(name, ...)  \
    auto name = (__VA_ARGS__);     \
    if (!name) return std::unexpected(std::move(name.error()))
