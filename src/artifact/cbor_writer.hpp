#pragma once
// CBOR encoder appending to one growing byte buffer. Every form it writes is the shortest one:
// integer arguments in the fewest bytes, floats in the narrowest width that gives back the
// same 64 bits, definite lengths only. Writing into memory cannot fail, so nothing returns
// an error.
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "support/stop.hpp"

namespace wendlemoor {

// The narrowest CBOR float width whose value widens back to exactly `bits` (sign of zero,
// infinities and NaN payloads included): 2, 4 or 8 bytes, with the encoded pattern.
struct CborFloatForm {
    std::uint8_t width;
    std::uint64_t pattern;
};
CborFloatForm cbor_float_form(double value);

// Exact widenings of the CBOR half and single floats (NaN payloads kept bit for bit).
double cbor_half_to_double(std::uint16_t half);
double cbor_single_to_double(std::uint32_t single);

class CborWriter {
public:
    explicit CborWriter(std::vector<std::uint8_t>& out) : out_(out) {}
    // Asked before each element of a list of stop_between_elements (the trees); once it is
    // raised the elements left are not written and the output is incomplete, for the caller
    // to drop.
    void set_stop(const StopSignal* stop) { stop_ = stop; }
    bool stop_requested() const { return wendlemoor::stop_requested(stop_); }
    // Between two such elements: stop_requested(), and, with a stop set, room made ahead of the
    // next element, what was written copied over a stretch at a time between asks. Left to the
    // buffer's own growth inside an element, each doubling copied everything written so far in
    // one go: the last ones of a large forest's artifact 0.15-0.2 s of a CPU each, unasked.
    bool stop_requested_making_room();
    // Before an element of any other list: stop_requested() every StopStride::STEPS such
    // elements (the nodes of one tree).
    bool stop_in_stride() { return stride_.due() && stop_requested(); }

    void write_unsigned(std::uint64_t value) { write_head(0, value); }
    // The negative integer -1 - argument.
    void write_negative(std::uint64_t argument) { write_head(1, argument); }
    void write_signed(std::int64_t value);
    void write_bytes(std::span<const std::uint8_t> bytes);
    void write_text(std::string_view text);
    void write_array_header(std::uint64_t count) { write_head(4, count); }
    void write_map_header(std::uint64_t count) { write_head(5, count); }
    void write_bool(bool value) { out_.push_back(value ? 0xF5 : 0xF4); }
    void write_null() { out_.push_back(0xF6); }
    void write_float(double value);

    std::vector<std::uint8_t>& buffer() { return out_; }

private:
    void write_head(std::uint8_t major, std::uint64_t argument);
    std::vector<std::uint8_t>& out_;
    const StopSignal* stop_ = nullptr;
    std::size_t element_start_ = 0;   // where the element just written began
    std::size_t largest_element_ = 0;  // bytes of the largest element written so far
    StopStride stride_;
};

}  // namespace wendlemoor
