// Buffers kept between calls: a large one given back is the one the next large request gets (the
// smallest that holds it), small requests never touch the slots, as many buffers are kept as the
// byte limit holds, and what is kept stays under that limit. Each test uses an element type of
// its own, so it sees only the slots it filled; the byte count is shared, so a test that fills it
// starts from what the others left kept.
#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <vector>

#include "support/spare_buffers.hpp"

namespace wendlemoor {
namespace {

template <int Tag>
struct Element {
    std::uint8_t byte;
};

constexpr std::size_t LARGE = SPARE_BUFFER_MIN_BYTES * 2;
constexpr std::uint8_t MARK = 0xA5;

TEST(SpareBuffers, ALargeBufferGivenBackServesTheNextRequestItHolds) {
    using Spares = SpareBuffers<Element<1>>;
    struct Case {
        const char* name;
        std::size_t next;    // elements of the next request
        bool reused;
    };
    const Case cases[] = {
        {"same size", LARGE, true},
        {"smaller, still large", LARGE - 100, true},
        {"larger: a new buffer", LARGE + 1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StaggeredPageVector<Element<1>> first = Spares::take(LARGE);
        ASSERT_EQ(first.size(), LARGE);
        // A new buffer holds zeros: the mark shows which one came back (an address may be
        // handed out again once freed).
        first[0].byte = MARK;
        Spares::give_back(std::move(first));
        const StaggeredPageVector<Element<1>> next = Spares::take(c.next);
        EXPECT_EQ(next.size(), c.next);
        EXPECT_EQ(next[0].byte == MARK, c.reused);
        // A kept buffer too small for a request stays kept for a later one it holds.
        if (!c.reused) {
            EXPECT_EQ(Spares::take(LARGE)[0].byte, MARK);
        }
    }
}

TEST(SpareBuffers, ARequestGetsTheSmallestKeptBufferThatHoldsIt) {
    using Spares = SpareBuffers<Element<4>>;
    // Given back in this order, each marked with its size in LARGEs.
    std::vector<StaggeredPageVector<Element<4>>> given;
    for (const std::size_t size : {1, 3, 2}) {
        given.push_back(Spares::take(size * LARGE));
        given.back()[0].byte = static_cast<std::uint8_t>(size);
    }
    for (auto& buffer : given) Spares::give_back(std::move(buffer));
    struct Case {
        std::size_t request;
        std::uint8_t mark;  // 0: a new buffer
    };
    // Taken in turn, all kept alive: a request that only the largest holds finds it still kept.
    const Case cases[] = {{2 * LARGE - 5, 2}, {LARGE + 1, 3}, {3 * LARGE, 0}, {LARGE, 1}, {LARGE, 0}};
    std::vector<StaggeredPageVector<Element<4>>> taken;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.request);
        taken.push_back(Spares::take(c.request));
        EXPECT_EQ(taken.back().size(), c.request);
        EXPECT_EQ(taken.back()[0].byte, c.mark);
    }
}

TEST(SpareBuffers, KeepsAsManyBuffersAsTheByteLimitHolds) {
    using Spares = SpareBuffers<Element<5>>;
    constexpr std::size_t SMALLEST = SPARE_BUFFER_MIN_BYTES;  // elements of one byte
    const std::size_t room =
        (SPARE_BUFFER_MAX_BYTES - spare_detail::kept_bytes.load()) / SMALLEST;
    ASSERT_GT(room, 16u);
    // One more than there is room for, each marked with its index (two bytes: over 255 of them).
    std::vector<StaggeredPageVector<Element<5>>> given;
    for (std::size_t i = 0; i <= room; ++i) {
        given.push_back(Spares::take(SMALLEST));
        given.back()[0].byte = static_cast<std::uint8_t>(i + 1);
        given.back()[1].byte = static_cast<std::uint8_t>((i + 1) >> 8);
    }
    for (auto& buffer : given) Spares::give_back(std::move(buffer));
    EXPECT_LE(spare_detail::kept_bytes.load(), SPARE_BUFFER_MAX_BYTES);
    // Every one kept comes back once; the last given back found no room.
    std::set<std::size_t> marks;
    std::vector<StaggeredPageVector<Element<5>>> taken;
    for (std::size_t i = 0; i <= room; ++i) {
        taken.push_back(Spares::take(SMALLEST));
        marks.insert(taken.back()[0].byte + (std::size_t{taken.back()[1].byte} << 8));
    }
    EXPECT_EQ(marks.size(), room + 1);
    EXPECT_TRUE(marks.contains(0));
    EXPECT_FALSE(marks.contains(room + 1));
}

TEST(SpareBuffers, ALargerBufferGivenBackWhenFullTakesThePlaceOfSmallerOnes) {
    using Spares = SpareBuffers<Element<6>>;
    constexpr std::size_t SMALLEST = SPARE_BUFFER_MIN_BYTES;
    const std::size_t room =
        (SPARE_BUFFER_MAX_BYTES - spare_detail::kept_bytes.load()) / SMALLEST;
    std::vector<StaggeredPageVector<Element<6>>> small;
    for (std::size_t i = 0; i < room; ++i) {
        small.push_back(Spares::take(SMALLEST));
        small.back()[0].byte = 1;
    }
    StaggeredPageVector<Element<6>> larger = Spares::take(2 * SMALLEST);
    StaggeredPageVector<Element<6>> too_large = Spares::take(SPARE_BUFFER_MAX_BYTES + 1);
    larger[0].byte = MARK;
    too_large[0].byte = MARK;
    for (auto& buffer : small) Spares::give_back(std::move(buffer));
    const std::size_t full = spare_detail::kept_bytes.load();
    // More than the limit on its own: freed, and the kept ones stay.
    Spares::give_back(std::move(too_large));
    EXPECT_EQ(spare_detail::kept_bytes.load(), full);
    EXPECT_EQ(Spares::take(SPARE_BUFFER_MAX_BYTES + 1)[0].byte, 0);
    // Two small ones are freed to make room, and the limit holds.
    Spares::give_back(std::move(larger));
    EXPECT_LE(spare_detail::kept_bytes.load(), SPARE_BUFFER_MAX_BYTES);
    EXPECT_EQ(Spares::take(2 * SMALLEST)[0].byte, MARK);
    std::vector<StaggeredPageVector<Element<6>>> taken;
    std::size_t reused = 0;
    for (std::size_t i = 0; i < room; ++i) {
        taken.push_back(Spares::take(SMALLEST));
        reused += taken.back()[0].byte;
    }
    EXPECT_EQ(reused, room - 2);
}

TEST(SpareBuffers, SmallRequestsBypassTheSlots) {
    using Spares = SpareBuffers<Element<2>>;
    StaggeredPageVector<Element<2>> large = Spares::take(LARGE);
    large[0].byte = MARK;
    Spares::give_back(std::move(large));
    // A small request gets a new buffer of its own size, and leaves the large one kept.
    const StaggeredPageVector<Element<2>> small = Spares::take(16);
    EXPECT_EQ(small.capacity(), 16u);
    EXPECT_EQ(small[0].byte, 0);
    EXPECT_EQ(Spares::take(LARGE)[0].byte, MARK);
}

TEST(SpareBuffers, KeepsNoMoreThanItsByteLimit) {
    using Spares = SpareBuffers<Element<3>>;
    const std::size_t each = SPARE_BUFFER_MAX_BYTES / 3 + 1;  // three of them pass the limit
    std::vector<StaggeredPageVector<Element<3>>> given;
    for (int i = 0; i < 3; ++i) given.push_back(Spares::take(each));
    // The first two given back are kept, the third is freed.
    const std::set<const Element<3>*> addresses{given[0].data(), given[1].data()};
    for (auto& buffer : given) Spares::give_back(std::move(buffer));
    // The two kept ones come back (alive, so no new buffer can take their place); the third
    // request gets a new buffer.
    std::vector<StaggeredPageVector<Element<3>>> taken;
    std::size_t reused = 0;
    for (int i = 0; i < 3; ++i) {
        taken.push_back(Spares::take(each));
        reused += addresses.count(taken.back().data());
    }
    EXPECT_EQ(reused, 2u);
}

}  // namespace
}  // namespace wendlemoor
