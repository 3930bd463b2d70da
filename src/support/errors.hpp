#pragma once
// What every layer's error type shares. Each layer keeps its errors in <layer>/errors.hpp, in
// one shape: a struct per error enumeration holding one nested struct per case (each with a
// defaulted ==), `std::variant<...> value` over them in the enumeration's order, a defaulted
// ==, and one `message()` with the complete user-facing text, written with std::visit over
// `overloaded{...}`. Functions return them as std::expected<T, E>; broken invariants throw
// Panic instead.
#include <expected>
#include <type_traits>
#include <utility>
#include <variant>

namespace wendlemoor {

// A visitor from lambdas: std::visit(overloaded{[](const A&) {...}, [](const B&) {...}}, v).
template <class... Ts>
struct overloaded : Ts... {
    using Ts::operator()...;
};

// True when T is one of the alternatives of the variant V, or V itself. The converting
// constructor of an error type (or any variant wrapper) takes only these: an unconstrained
// one makes is_constructible<E, std::expected<T, E>&> ask for itself, which clang rejects
// inside libstdc++'s <expected>.
template <class T, class V>
inline constexpr bool is_variant_alternative_v = false;
template <class T, class... Ts>
inline constexpr bool is_variant_alternative_v<T, std::variant<Ts...>> = (std::is_same_v<T, Ts> || ...);

template <class T, class V>
concept variant_alternative_of =
    std::is_same_v<std::remove_cvref_t<T>, V> || is_variant_alternative_v<std::remove_cvref_t<T>, V>;

}  // namespace wendlemoor

// Declares `name` as the value of `expr` (a std::expected) and, when it holds an error,
// returns that error unchanged from the enclosing function:
//     WENDLEMOOR_TRY(table, prepare_row_input(rows, boundaries));
//     use(*table);
#define WENDLEMOOR_TRY(name, ...)  \
    auto name = (__VA_ARGS__);     \
    if (!name) return std::unexpected(std::move(name.error()))
