// The encoder's byte output: shortest integer heads, the narrowest exact float width.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>

#include "artifact/cbor_writer.hpp"
#include "cbor_bytes.hpp"

using namespace wendlemoor;
using namespace wendlemoor::cbor_test;

namespace {

// Single values go through a writer into an empty vector and come out as spaced hex, which is
// compared with the expected bytes. The cases sit on both sides of the limits where an integer or
// float needs a wider form. One test runs the other way, from half and single patterns through
// widening and back to the chosen form, and compares bits because equality of doubles can't tell
// NaNs or signed zeros apart.
Bytes encode_unsigned(std::uint64_t v) {
    Bytes out;
    CborWriter(out).write_unsigned(v);
    return out;
}
Bytes encode_signed(std::int64_t v) {
    Bytes out;
    CborWriter(out).write_signed(v);
    return out;
}
// Takes the raw pattern because a double literal can't spell a particular NaN payload.
Bytes encode_float_bits(std::uint64_t bits) {
    Bytes out;
    CborWriter(out).write_float(std::bit_cast<double>(bits));
    return out;
}

}  // namespace

TEST(CborWriter, UnsignedIntegersTakeTheShortestHead) {
    // Values up to 23 fit in the head byte itself. From 24 on, one, two, four or eight bytes
    // follow, and the cases step over each limit: 255 and 256, 65535 and 65536, 4294967295 and
    // 4294967296.
    const struct {
        std::uint64_t value;
        const char* bytes;
    } cases[] = {
        {0, "00"},
        {1, "01"},
        {10, "0A"},
        {23, "17"},
        {24, "18 18"},
        {25, "18 19"},
        {100, "18 64"},
        {255, "18 FF"},
        {256, "19 01 00"},
        {1000, "19 03 E8"},
        {65535, "19 FF FF"},
        {65536, "1A 00 01 00 00"},
        {1000000, "1A 00 0F 42 40"},
        {4294967295ULL, "1A FF FF FF FF"},
        {4294967296ULL, "1B 00 00 00 01 00 00 00 00"},
        {1000000000000ULL, "1B 00 00 00 E8 D4 A5 10 00"},
        {18446744073709551615ULL, "1B FF FF FF FF FF FF FF FF"},
    };
    for (const auto& c : cases) EXPECT_EQ(hex(encode_unsigned(c.value)), hex(h(c.bytes))) << c.value;
}

TEST(CborWriter, NegativeIntegers) {
    // The stored argument is -1 - value: -25 stores 24, hence 38 18, and the int64 minimum stores
    // 2^63 - 1.
    const struct {
        std::int64_t value;
        const char* bytes;
    } cases[] = {
        {-1, "20"},
        {-10, "29"},
        {-24, "37"},
        {-25, "38 18"},
        {-100, "38 63"},
        {-1000, "39 03 E7"},
        {std::numeric_limits<std::int64_t>::min(), "3B 7F FF FF FF FF FF FF FF"},
    };
    for (const auto& c : cases) EXPECT_EQ(hex(encode_signed(c.value)), hex(h(c.bytes))) << c.value;
    Bytes out;
    // This call takes the stored argument itself, which reaches numbers that int64 can't hold.
    CborWriter(out).write_negative(std::numeric_limits<std::uint64_t>::max());  // -18446744073709551616
    EXPECT_EQ(hex(out), "3B FF FF FF FF FF FF FF FF");
}

TEST(CborWriter, FloatsInTheNarrowestExactWidth) {
    // A narrower form is taken when it gives back the same value. 65504 is the largest finite
    // half, so 65520 needs a single. 1 + 2^-10 uses the last fraction bit of a half and 1 + 2^-11
    // is one bit too fine for it.
    const struct {
        double value;
        const char* bytes;
    } cases[] = {
        {0.0, "F9 00 00"},
        {-0.0, "F9 80 00"},
        {1.0, "F9 3C 00"},
        {1.1, "FB 3F F1 99 99 99 99 99 9A"},
        {1.5, "F9 3E 00"},
        {0.5, "F9 38 00"},
        {65504.0, "F9 7B FF"},
        {65520.0, "FA 47 7F F0 00"},
        {100000.0, "FA 47 C3 50 00"},
        {3.4028234663852886e+38, "FA 7F 7F FF FF"},
        {1.0e+300, "FB 7E 37 E4 3C 88 00 75 9C"},
        {5.960464477539063e-8, "F9 00 01"},    // smallest half subnormal
        {0.00006103515625, "F9 04 00"},        // smallest half normal
        {6.097555160522461e-5, "F9 03 FF"},    // largest half subnormal
        {1.401298464324817e-45, "FA 00 00 00 01"},  // smallest single subnormal
        {-4.0, "F9 C4 00"},
        {-4.1, "FB C0 10 66 66 66 66 66 66"},
        {0.1, "FB 3F B9 99 99 99 99 99 9A"},
        {std::numeric_limits<double>::infinity(), "F9 7C 00"},
        {-std::numeric_limits<double>::infinity(), "F9 FC 00"},
        {std::numeric_limits<double>::denorm_min(), "FB 00 00 00 00 00 00 00 01"},
        {65536.0 * 65536.0, "FA 4F 80 00 00"},
        {1.0 + 0x1p-10, "F9 3C 01"},
        {1.0 + 0x1p-11, "FA 3F 80 10 00"},
    };
    for (const auto& c : cases) EXPECT_EQ(hex(f(c.value)), hex(h(c.bytes))) << c.value;
}

TEST(CborWriter, NanPayloadsKeepAllBits) {
    const struct {
        std::uint64_t bits;
        const char* bytes;
    } cases[] = {
        {0x7FF8000000000000ULL, "F9 7E 00"},                    // the quiet NaN
        {0xFFF8000000000000ULL, "F9 FE 00"},                    // its negative
        {0x7FFC000000000000ULL, "F9 7F 00"},                    // payload in the top 10 bits
        {0x7FF8000020000000ULL, "FA 7F C0 00 01"},              // payload in the top 23 bits
        {0x7FF8000000000001ULL, "FB 7F F8 00 00 00 00 00 01"},  // payload in the low bits
        {0x7FF0000000000001ULL, "FB 7F F0 00 00 00 00 00 01"},  // signalling: narrowing would quieten it
        {0x7FF4000000000000ULL, "FB 7F F4 00 00 00 00 00 00"},  // signalling with a high payload
    };
    for (const auto& c : cases) EXPECT_EQ(hex(encode_float_bits(c.bits)), hex(h(c.bytes))) << std::hex << c.bits;
}

TEST(CborWriter, FloatWidthsWidenBackExactly) {
    // Every half pattern, and a spread of single patterns, round-trip through the widening.
    for (std::uint32_t half = 0; half <= 0xFFFF; ++half) {
        const double value = cbor_half_to_double(static_cast<std::uint16_t>(half));
        const CborFloatForm form = cbor_float_form(value);
        // An exponent of all ones with a nonzero fraction is a NaN; with a zero fraction it is an
        // infinity, which must come back as a half.
        const bool nan = (half & 0x7C00) == 0x7C00 && (half & 0x3FF) != 0;
        // 0x200 is the quiet bit of a half. Signalling doubles are written in full width, so the
        // width check below would not hold for these patterns.
        if (nan && (half & 0x200) == 0) continue;  // a signalling half widens to a signalling double
        ASSERT_EQ(form.width, 2) << std::hex << half;
        ASSERT_EQ(form.pattern, half) << std::hex << half;
    }
    for (std::uint64_t i = 0; i < 100000; ++i) {
        // The largest product, 99999 * 42949 + 7 = 4294857058, stays below 2^32, so the cast drops
        // nothing and the patterns spread over nearly the whole range.
        const auto single = static_cast<std::uint32_t>(i * 42949u + 7u);
        const double value = cbor_single_to_double(single);
        const CborFloatForm form = cbor_float_form(value);
        if (form.width == 2) {
            // Widening the chosen pattern must give the same 64 bits. A plain comparison would
            // reject NaNs and accept a lost minus sign.
            ASSERT_EQ(std::bit_cast<std::uint64_t>(cbor_half_to_double(static_cast<std::uint16_t>(form.pattern))),
                      std::bit_cast<std::uint64_t>(value));
        } else if (form.width == 4) {
            ASSERT_EQ(std::bit_cast<std::uint64_t>(cbor_single_to_double(static_cast<std::uint32_t>(form.pattern))),
                      std::bit_cast<std::uint64_t>(value));
        } else {
            ASSERT_EQ(form.pattern, std::bit_cast<std::uint64_t>(value));
        }
    }
}

TEST(CborWriter, StringsArraysMapsAndSimpleValues) {
    // All items share one vector and are appended back to back. The array and map headers go out
    // without elements, so the result is a check of bytes and not one readable value.
    Bytes out;
    CborWriter w(out);
    w.write_text("");
    w.write_text("IETF");
    w.write_bytes(std::vector<std::uint8_t>{1, 2, 3, 4});
    w.write_array_header(0);
    w.write_array_header(3);
    w.write_map_header(0);
    w.write_map_header(24);
    w.write_bool(true);
    w.write_bool(false);
    w.write_null();
    EXPECT_EQ(hex(out), hex(h("60 64 49 45 54 46 44 01 02 03 04 80 83 A0 B8 18 F5 F4 F6")));
    Bytes long_text;
    CborWriter(long_text).write_text(std::string(24, 'm'));
    // At 24 bytes the length no longer fits in the head, so 18 hex follows as a separate byte.
    EXPECT_EQ(hex(Bytes(long_text.begin(), long_text.begin() + 2)), "78 18");
}
