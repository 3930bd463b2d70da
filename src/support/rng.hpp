#pragma once
// The one seeded random stream of table building and training: ChaCha12 whose 32-byte key
// comes from a PCG32 sequence started at the 64-bit seed; block counter and stream number 0.
#include <array>
#include <bit>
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

// The same stream as SeededStream (same words in the same order), computed BLOCKS ChaCha
// blocks at a time with the blocks side by side in vector lanes; for long runs of draws
// (whole-list shuffles), where the wider buffer pays for itself.
class BatchedSeededStream {
public:
    static constexpr std::size_t BLOCKS = 8;
    static constexpr std::size_t WORDS = 16 * BLOCKS;

    explicit BatchedSeededStream(std::uint64_t seed);
    std::uint32_t next_u32() {
        if (position_ >= WORDS) refill();
        return buffer_[position_++];
    }
    std::uint64_t next_u64() {
        std::uint64_t low = next_u32();
        std::uint64_t high = next_u32();
        return low | (high << 32);
    }

    // Blocks counter .. counter + BLOCKS - 1 of ChaCha12 under `key` (stream number 0), in
    // counter order: out[16 * b + w] is word w of block counter + b.
    static void chacha12_blocks(const std::array<std::uint32_t, 8>& key, std::uint64_t counter,
                                std::array<std::uint32_t, WORDS>& out);

private:
    void refill();
    std::array<std::uint32_t, 8> key_{};
    std::uint64_t counter_ = 0;
    std::array<std::uint32_t, WORDS> buffer_{};
    std::size_t position_ = WORDS;
};

// An index in [0, n) that always takes 64-bit outputs.
template <class Stream>
std::uint64_t draw_index_wide(Stream& stream, std::uint64_t n) {
    const std::uint64_t zone = (n << std::countl_zero(n)) - 1;
    for (;;) {
        const unsigned __int128 product = static_cast<unsigned __int128>(stream.next_u64()) * n;
        if (static_cast<std::uint64_t>(product) <= zone) return static_cast<std::uint64_t>(product >> 64);
    }
}

// An index in [0, n), n >= 1: 32-bit outputs when n <= 2^32 - 1, else 64-bit outputs.
template <class Stream>
std::uint64_t draw_index(Stream& stream, std::uint64_t n) {
    if (n > 0xFFFFFFFFULL) return draw_index_wide(stream, n);
    const auto n32 = static_cast<std::uint32_t>(n);
    const std::uint32_t zone = (n32 << std::countl_zero(n32)) - 1;
    for (;;) {
        const std::uint64_t product = static_cast<std::uint64_t>(stream.next_u32()) * n32;
        if (static_cast<std::uint32_t>(product) <= zone) return product >> 32;
    }
}

// Fisher-Yates from the end, drawing with draw_index. A long list's steps run through
// `steps(count, run)`, which calls run(first, end) over [0, count) in order: at once, or in
// stretches with something between them (the look-ahead carries over, so the stream is read in
// the same order and the swaps are the same either way).
template <class Stream, class T, class Steps>
void shuffle_with(Stream& stream, std::span<T> list, Steps&& steps) {
    // The draws depend only on the stream and the position, not on the list, so a long list
    // draws a few positions ahead and fetches their elements while the earlier swaps run
    // (same draws, same order, same swaps).
    constexpr std::size_t AHEAD = 16;
    const std::size_t n = list.size();
    if (n < 2 * AHEAD) {
        for (std::size_t i = n; i >= 2; --i) {
            std::size_t j = static_cast<std::size_t>(draw_index(stream, i));
            T tmp = list[i - 1];
            list[i - 1] = list[j];
            list[j] = tmp;
        }
        return;
    }
    std::size_t ahead[AHEAD];
    for (std::size_t k = 0; k < AHEAD; ++k) {
        ahead[k] = static_cast<std::size_t>(draw_index(stream, n - k));
        __builtin_prefetch(list.data() + ahead[k], 1);
    }
    // Step t swaps position n - 1 - t with its draw; the draw of step t + AHEAD replaces it.
    const std::size_t count = n - 1;
    steps(count, [&](std::size_t first, std::size_t end) {
        for (std::size_t t = first; t < end; ++t) {
            const std::size_t slot = t % AHEAD;
            const std::size_t j = ahead[slot];
            if (t + AHEAD < count) {
                ahead[slot] = static_cast<std::size_t>(draw_index(stream, n - t - AHEAD));
                __builtin_prefetch(list.data() + ahead[slot], 1);
            }
            const std::size_t i = n - t;
            T tmp = list[i - 1];
            list[i - 1] = list[j];
            list[j] = tmp;
        }
    });
}

template <class Stream, class T>
void shuffle(Stream& stream, std::span<T> list) {
    shuffle_with(stream, list, [](std::size_t count, auto&& run) { run(std::size_t{0}, count); });
}

}  // namespace wendlemoor
