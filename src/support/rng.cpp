#include "support/rng.hpp"

#include <bit>

namespace wendlemoor {
namespace {

constexpr std::uint32_t kSigma[4] = {0x61707865u, 0x3320646eu, 0x79622d32u, 0x6b206574u};

inline void quarter_round(std::uint32_t& a, std::uint32_t& b, std::uint32_t& c, std::uint32_t& d) {
    a += b; d ^= a; d = std::rotl(d, 16);
    c += d; b ^= c; b = std::rotl(b, 12);
    a += b; d ^= a; d = std::rotl(d, 8);
    c += d; b ^= c; b = std::rotl(b, 7);
}

}  // namespace

void SeededStream::chacha_block(const std::array<std::uint32_t, 16>& input, int rounds,
                                std::array<std::uint32_t, 16>& output) {
    std::array<std::uint32_t, 16> x = input;
    for (int i = 0; i < rounds; i += 2) {
        quarter_round(x[0], x[4], x[8], x[12]);
        quarter_round(x[1], x[5], x[9], x[13]);
        quarter_round(x[2], x[6], x[10], x[14]);
        quarter_round(x[3], x[7], x[11], x[15]);
        quarter_round(x[0], x[5], x[10], x[15]);
        quarter_round(x[1], x[6], x[11], x[12]);
        quarter_round(x[2], x[7], x[8], x[13]);
        quarter_round(x[3], x[4], x[9], x[14]);
    }
    for (int i = 0; i < 16; ++i) output[i] = x[i] + input[i];
}

SeededStream::SeededStream(std::uint64_t seed) {
    // PCG32 (XSH RR) expands the 64-bit seed into the eight key words.
    std::uint64_t state = seed;
    for (auto& word : key_) {
        state = state * 0x5851F42D4C957F2DULL + 0xA17654E46FBE17F3ULL;
        auto xorshifted = static_cast<std::uint32_t>(((state >> 45) ^ (state >> 27)) & 0xFFFFFFFFu);
        word = std::rotr(xorshifted, static_cast<int>(state >> 59));
    }
}

void SeededStream::refill() {
    std::array<std::uint32_t, 16> input{};
    for (int i = 0; i < 4; ++i) input[i] = kSigma[i];
    for (int i = 0; i < 8; ++i) input[4 + i] = key_[i];
    input[12] = static_cast<std::uint32_t>(counter_);
    input[13] = static_cast<std::uint32_t>(counter_ >> 32);
    input[14] = 0;  // stream number
    input[15] = 0;
    chacha_block(input, 12, buffer_);
    ++counter_;
    position_ = 0;
}

std::uint32_t SeededStream::next_u32() {
    if (position_ >= buffer_.size()) refill();
    return buffer_[position_++];
}

std::uint64_t SeededStream::next_u64() {
    std::uint64_t low = next_u32();
    std::uint64_t high = next_u32();
    return low | (high << 32);
}

std::uint64_t draw_index_wide(SeededStream& stream, std::uint64_t n) {
    const std::uint64_t zone = (n << std::countl_zero(n)) - 1;
    for (;;) {
        const unsigned __int128 product = static_cast<unsigned __int128>(stream.next_u64()) * n;
        if (static_cast<std::uint64_t>(product) <= zone) return static_cast<std::uint64_t>(product >> 64);
    }
}

std::uint64_t draw_index(SeededStream& stream, std::uint64_t n) {
    if (n > 0xFFFFFFFFULL) return draw_index_wide(stream, n);
    const auto n32 = static_cast<std::uint32_t>(n);
    const std::uint32_t zone = (n32 << std::countl_zero(n32)) - 1;
    for (;;) {
        const std::uint64_t product = static_cast<std::uint64_t>(stream.next_u32()) * n32;
        if (static_cast<std::uint32_t>(product) <= zone) return product >> 32;
    }
}

}  // namespace wendlemoor
