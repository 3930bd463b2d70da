#pragma once
// The one seeded random stream of table building and training: ChaCha12 whose 32-byte key
// comes from a PCG32 sequence started at the 64-bit seed; block counter and stream number 0.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace wendlemoor {

class SeededStream {
public:
    explicit SeededStream(std::uint64_t seed);
    std::uint32_t next_u32();
    std::uint64_t next_u64();  // two consecutive words, the first the low half

    // The raw ChaCha block function, exposed for known-answer tests: 16 input words
    // (constants, key, counter in words 12-13, stream in 14-15) to 16 output words.
    static void chacha_block(const std::array<std::uint32_t, 16>& input, int rounds,
                             std::array<std::uint32_t, 16>& output);
    const std::array<std::uint32_t, 8>& key() const { return key_; }

private:
    void refill();
    std::array<std::uint32_t, 8> key_{};
    std::uint64_t counter_ = 0;
    // One block at a time: many streams (randomized thresholds) draw a single value.
    std::array<std::uint32_t, 16> buffer_{};
    std::size_t position_ = 16;
};

inline SeededStream seeded_stream(std::uint64_t seed) { return SeededStream(seed); }

// An index in [0, n), n >= 1: 32-bit outputs when n <= 2^32 - 1, else 64-bit outputs.
std::uint64_t draw_index(SeededStream& stream, std::uint64_t n);
// An index in [0, n) that always takes 64-bit outputs.
std::uint64_t draw_index_wide(SeededStream& stream, std::uint64_t n);

// Fisher-Yates from the end, drawing with draw_index.
template <class T>
void shuffle(SeededStream& stream, std::span<T> list) {
    for (std::size_t i = list.size(); i >= 2; --i) {
        std::size_t j = static_cast<std::size_t>(draw_index(stream, i));
        T tmp = list[i - 1];
        list[i - 1] = list[j];
        list[j] = tmp;
    }
}

}  // namespace wendlemoor
