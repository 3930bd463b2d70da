/*
 * Produces a reproducible sequence of random words from a 64-bit seed, in a one-block and an
 * eight-block form that yield the same words. The seed is expanded once into a key; after that
 * each block depends only on the key and a block counter. Draws read from a buffer, and a refill
 * computes the next blocks once it is used up. Key expansion, round count and counter layout must
 * stay the same in both forms, or their sequences part.
 */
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
    // Each pass does two rounds, first the columns and then the diagonals, so 12 rounds take six
    // passes.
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
        // The state steps before it gives a word, so a seed of 0 still yields a nonzero state. Its
        // top five bits then choose a rotation of 0 to 31.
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
    // Raised after use, so the first block is number 0.
    ++counter_;
    position_ = 0;
}

std::uint32_t SeededStream::next_u32() {
    // The position starts at 16, so the first draw fills the buffer and a stream that is never
    // drawn from computes no block.
    if (position_ >= buffer_.size()) refill();
    return buffer_[position_++];
}

std::uint64_t SeededStream::next_u64() {
    // Two statements fix the order of the draws; within one expression the compiler could choose
    // either.
    std::uint64_t low = next_u32();
    std::uint64_t high = next_u32();
    return low | (high << 32);
}

// The temporary stream only expands the seed into the key, and no block is computed for it.
BatchedSeededStream::BatchedSeededStream(std::uint64_t seed) : key_(SeededStream(seed).key()) {}

void BatchedSeededStream::chacha12_blocks(const std::array<std::uint32_t, 8>& key,
                                          std::uint64_t counter,
                                          std::array<std::uint32_t, WORDS>& out) {
    constexpr std::size_t L = BLOCKS;
    // Word-major state: x[w][b] is word w of block b, so every step below is one lane-wise
    // operation over the blocks.
    alignas(64) std::uint32_t input[16][L];
    for (std::size_t b = 0; b < L; ++b) {
        for (int i = 0; i < 4; ++i) input[i][b] = kSigma[i];
        for (int i = 0; i < 8; ++i) input[4 + i][b] = key[i];
        // Added in 64 bits before the split, so a carry reaches word 13: counter 0xFFFFFFFF with b
        // = 1 gives words 0 and 1.
        const std::uint64_t c = counter + b;
        input[12][b] = static_cast<std::uint32_t>(c);
        input[13][b] = static_cast<std::uint32_t>(c >> 32);
        input[14][b] = 0;
        input[15][b] = 0;
    }
    alignas(64) std::uint32_t x[16][L];
    for (int w = 0; w < 16; ++w)
        for (std::size_t b = 0; b < L; ++b) x[w][b] = input[w][b];
    auto quarter = [&x](int a, int bb, int c, int d) {
        for (std::size_t l = 0; l < L; ++l) {
            x[a][l] += x[bb][l]; x[d][l] ^= x[a][l]; x[d][l] = std::rotl(x[d][l], 16);
            x[c][l] += x[d][l]; x[bb][l] ^= x[c][l]; x[bb][l] = std::rotl(x[bb][l], 12);
            x[a][l] += x[bb][l]; x[d][l] ^= x[a][l]; x[d][l] = std::rotl(x[d][l], 8);
            x[c][l] += x[d][l]; x[bb][l] ^= x[c][l]; x[bb][l] = std::rotl(x[bb][l], 7);
        }
    };
    for (int i = 0; i < 12; i += 2) {
        quarter(0, 4, 8, 12);
        quarter(1, 5, 9, 13);
        quarter(2, 6, 10, 14);
        quarter(3, 7, 11, 15);
        quarter(0, 5, 10, 15);
        quarter(1, 6, 11, 12);
        quarter(2, 7, 8, 13);
        quarter(3, 4, 9, 14);
    }
    // Turns lanes back into whole blocks, so draws follow counter order: word 3 of block 2 lands
    // at out[35].
    for (std::size_t b = 0; b < L; ++b)
        for (int w = 0; w < 16; ++w) out[16 * b + w] = x[w][b] + input[w][b];
}

void BatchedSeededStream::refill() {
    chacha12_blocks(key_, counter_, buffer_);
    counter_ += BLOCKS;
    position_ = 0;
}

}  // namespace wendlemoor
