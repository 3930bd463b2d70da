/*
 * Encodes CBOR items by appending them to one growing byte vector, with heads and floats in their
 * shortest form. Strings and integers go through a shared head encoder, while a float is first
 * reduced to the narrowest of 2, 4 or 8 bytes that gives back the same double bit for bit, NaN
 * payloads included. Two widening functions turn half and single patterns back into doubles. The
 * stop check also grows the buffer ahead of need, measuring elements by the bytes added between
 * its calls.
 */
#include "artifact/cbor_writer.hpp"

#include <algorithm>
#include <bit>

namespace wendlemoor {

namespace {

constexpr std::uint64_t DOUBLE_MANTISSA = (std::uint64_t{1} << 52) - 1;

bool is_nan_bits(std::uint64_t bits) {
    return ((bits >> 52) & 0x7FF) == 0x7FF && (bits & DOUBLE_MANTISSA) != 0;
}

// A NaN narrowed keeps its sign and its top mantissa bits and becomes quiet; it round-trips
// only when it was quiet and the dropped bits were zero.
std::uint64_t nan_narrow_widen(std::uint64_t bits, int kept_bits) {
    // Keeping 10 bits drops 42. The quiet NaN 0x7FF8000000000000 comes back unchanged, while
    // 0x7FF0000000000001 gains bit 51 and loses bit 0, so the caller sees a difference and rejects
    // the narrower width.
    const int dropped = 52 - kept_bits;
    const std::uint64_t quiet = std::uint64_t{1} << 51;
    const std::uint64_t mantissa = ((bits & DOUBLE_MANTISSA) | quiet) >> dropped << dropped;
    return (bits & ~DOUBLE_MANTISSA) | mantissa;
}

// The half pattern of a value that binary16 holds exactly, if any (finite or infinite).
bool exact_half(std::uint64_t bits, std::uint16_t& half) {
    const std::uint16_t sign = static_cast<std::uint16_t>((bits >> 48) & 0x8000);
    const int exponent = static_cast<int>((bits >> 52) & 0x7FF);
    const std::uint64_t mantissa = bits & DOUBLE_MANTISSA;
    if (exponent == 0x7FF) {
        if (mantissa != 0) return false;
        half = sign | 0x7C00;
        return true;
    }
    // Zero keeps its sign: -0.0 becomes 0x8000.
    if (exponent == 0) {
        if (mantissa != 0) return false;  // double subnormals are far below binary16's range
        half = sign;
        return true;
    }
    const int e = exponent - 1023;
    // Normal half range: the low 42 mantissa bits must be zero, since only the top 10 fit. For
    // 1.5, e is 0 and the mantissa's top bits are 0x200, giving 0x3C00 | 0x200 = 0x3E00.
    if (e >= -14 && e <= 15) {
        if ((mantissa & ((std::uint64_t{1} << 42) - 1)) != 0) return false;
        half = static_cast<std::uint16_t>(sign | ((e + 15) << 10) | (mantissa >> 42));
        return true;
    }
    if (e >= -24 && e < -14) {
        // Subnormal half: value = m * 2^-24 with m = (1.mantissa) * 2^(e + 24).
        const int shift = 28 - e;
        // The implicit leading 1 must be made explicit, because a subnormal half has none. For
        // 2^-24 the shift is 52 and the result is 1; for 2^-15 it is 43 and the result is 0x200.
        const std::uint64_t full = mantissa | (std::uint64_t{1} << 52);
        if ((full & ((std::uint64_t{1} << shift) - 1)) != 0) return false;
        half = static_cast<std::uint16_t>(sign | (full >> shift));
        return true;
    }
    return false;
}

}  // namespace

double cbor_half_to_double(std::uint16_t half) {
    const std::uint64_t sign = static_cast<std::uint64_t>(half & 0x8000) << 48;
    const int exponent = (half >> 10) & 0x1F;
    const std::uint64_t mantissa = half & 0x3FF;
    if (exponent == 0x1F) return std::bit_cast<double>(sign | (std::uint64_t{0x7FF} << 52) | (mantissa << 42));
    if (exponent == 0) {
        const double magnitude = static_cast<double>(mantissa) * 0x1p-24;  // exact
        // The sign is joined as a bit, so a negative zero survives.
        return std::bit_cast<double>(sign | std::bit_cast<std::uint64_t>(magnitude));
    }
    return std::bit_cast<double>(sign | (static_cast<std::uint64_t>(exponent - 15 + 1023) << 52) | (mantissa << 42));
}

double cbor_single_to_double(std::uint32_t single) {
    if ((single & 0x7F800000u) == 0x7F800000u && (single & 0x7FFFFFu) != 0) {
        // Widen a NaN by hand: the hardware conversion would set the quiet bit.
        const std::uint64_t sign = static_cast<std::uint64_t>(single & 0x80000000u) << 32;
        return std::bit_cast<double>(sign | (std::uint64_t{0x7FF} << 52) |
                                     (static_cast<std::uint64_t>(single & 0x7FFFFFu) << 29));
    }
    return static_cast<double>(std::bit_cast<float>(single));
}

CborFloatForm cbor_float_form(double value) {
    const std::uint64_t bits = std::bit_cast<std::uint64_t>(value);
    if (is_nan_bits(bits)) {
        if (nan_narrow_widen(bits, 10) == bits) {
            const std::uint64_t half = ((bits >> 48) & 0x8000) | 0x7C00 | ((bits >> 42) & 0x3FF);
            return {2, half};
        }
        if (nan_narrow_widen(bits, 23) == bits) {
            const std::uint64_t single = ((bits >> 32) & 0x80000000u) | 0x7F800000u | ((bits >> 29) & 0x7FFFFF);
            return {4, single};
        }
        return {8, bits};
    }
    std::uint16_t half = 0;
    if (exact_half(bits, half)) return {2, half};
    const float single = static_cast<float>(value);
    // Bits are compared, not values, so any rounding rules the single out. 100000.0 is too large
    // for a half but exact here and takes 4 bytes; 0.1 changes when narrowed and takes 8.
    if (std::bit_cast<std::uint64_t>(static_cast<double>(single)) == bits)
        return {4, std::bit_cast<std::uint32_t>(single)};
    return {8, bits};
}

// Returns true only for a raised stop; false means writing may go on, whether or not the buffer
// grew.
bool CborWriter::stop_requested_making_room() {
    if (stop_requested()) return true;
    const std::size_t used = out_.size();
    if (stop_ == nullptr) return false;
    if (used > element_start_) largest_element_ = std::max(largest_element_, used - element_start_);
    element_start_ = used;
    // Room for half again what was written, and for the next element twice over at the size of
    // the largest yet: an element that outgrows it is rare, and copies only then.
    const std::size_t wanted = std::max(used / 2, 2 * largest_element_);
    // The new buffer's spare room is about twice what is wanted here, so growth stays geometric
    // and copies stay rare.
    if (out_.capacity() - used >= wanted) return false;
    constexpr std::size_t COPY_STRETCH = std::size_t{1} << 23;
    std::vector<std::uint8_t> grown;
    grown.reserve(used + std::max(used, 4 * largest_element_));
    for (std::size_t begin = 0; begin < used; begin += COPY_STRETCH) {
        // Asking between 8 MiB stretches keeps a large copy interruptible. Leaving here discards
        // only the partial copy; out_ is still whole, as it is replaced only by the swap after the
        // loop.
        if (begin > 0 && stop_requested()) return true;
        const auto from = out_.begin() + static_cast<std::ptrdiff_t>(begin);
        grown.insert(grown.end(), from, from + static_cast<std::ptrdiff_t>(std::min(COPY_STRETCH, used - begin)));
    }
    out_.swap(grown);
    return false;
}

void CborWriter::write_head(std::uint8_t major, std::uint64_t argument) {
    const auto initial = static_cast<std::uint8_t>(major << 5);
    // Arguments up to 23 share the initial byte; 24 already needs a byte of its own.
    if (argument < 24) {
        out_.push_back(static_cast<std::uint8_t>(initial | argument));
        return;
    }
    int bytes = 8;
    std::uint8_t info = 27;
    if (argument <= 0xFF) {
        bytes = 1;
        info = 24;
    } else if (argument <= 0xFFFF) {
        bytes = 2;
        info = 25;
    } else if (argument <= 0xFFFFFFFFu) {
        bytes = 4;
        info = 26;
    }
    out_.push_back(initial | info);
    // Most significant byte first: 500 under major type 0 becomes 19 01 F4.
    for (int i = bytes - 1; i >= 0; --i) out_.push_back(static_cast<std::uint8_t>(argument >> (8 * i)));
}

void CborWriter::write_signed(std::int64_t value) {
    if (value >= 0) {
        write_unsigned(static_cast<std::uint64_t>(value));
    } else {
        // -1 - value without overflow at the minimum.
        write_negative(~static_cast<std::uint64_t>(value));
    }
}

void CborWriter::write_bytes(std::span<const std::uint8_t> bytes) {
    write_head(2, bytes.size());
    out_.insert(out_.end(), bytes.begin(), bytes.end());
}

// The length counts bytes, not characters. The text is not checked here, and the reader refuses
// invalid UTF-8, so callers must pass valid text.
void CborWriter::write_text(std::string_view text) {
    write_head(3, text.size());
    out_.insert(out_.end(), text.begin(), text.end());
}

void CborWriter::write_float(double value) {
    const CborFloatForm form = cbor_float_form(value);
    const std::uint8_t initial = form.width == 2 ? 0xF9 : form.width == 4 ? 0xFA : 0xFB;
    out_.push_back(initial);
    // The pattern sits in the low bytes of the form and goes out big-endian, so 1.5 is written as
    // F9 3E 00.
    for (int i = form.width - 1; i >= 0; --i) out_.push_back(static_cast<std::uint8_t>(form.pattern >> (8 * i)));
}

}  // namespace wendlemoor
