#pragma once
// Small builders for hand-made CBOR inputs: hex text, text items, numbers, concatenation.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "artifact/cbor_reader.hpp"
#include "artifact/cbor_writer.hpp"

namespace wendlemoor::cbor_test {

using Bytes = std::vector<std::uint8_t>;

// The reader's texts for a cut input and for a refusal that names no position.
inline const std::string END_OF_INPUT =
    "Io(Error { kind: UnexpectedEof, message: \"failed to fill whole buffer\" })";

inline std::string semantic(const std::string& message) {
    return "Semantic(None, \"" + cbor_escape(message) + "\")";
}

inline Bytes h(std::string_view hex) {
    Bytes out;
    int nibbles = 0;
    std::uint8_t current = 0;
    for (char c : hex) {
        int v;
        if (c >= '0' && c <= '9') v = c - '0';
        else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
        else continue;
        current = static_cast<std::uint8_t>(current << 4 | v);
        if (++nibbles == 2) {
            out.push_back(current);
            nibbles = 0;
            current = 0;
        }
    }
    return out;
}

inline Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// A text item.
inline Bytes t(std::string_view text) {
    Bytes out;
    CborWriter(out).write_text(text);
    return out;
}

// A byte-string item with the text's bytes.
inline Bytes b(std::string_view text) {
    Bytes out;
    CborWriter(out).write_bytes(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    return out;
}

inline Bytes u(std::uint64_t value) {
    Bytes out;
    CborWriter(out).write_unsigned(value);
    return out;
}

inline Bytes f(double value) {
    Bytes out;
    CborWriter(out).write_float(value);
    return out;
}

// A one-entry map from a variant name to its body.
inline Bytes variant(std::string_view name, const Bytes& body) { return h("A1") + t(name) + body; }

inline std::string hex(const Bytes& bytes) {
    static constexpr char DIGITS[] = "0123456789ABCDEF";
    std::string out;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i > 0) out.push_back(' ');
        out.push_back(DIGITS[bytes[i] >> 4]);
        out.push_back(DIGITS[bytes[i] & 0xF]);
    }
    return out;
}

}  // namespace wendlemoor::cbor_test
