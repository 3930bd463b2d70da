// Buffers kept between calls: a large one given back is the one the next large request gets,
// small requests never touch the slots, and what is kept stays under its byte limit. Each test
// uses an element type of its own, so it sees only the slots it filled.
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
        std::vector<Element<1>> first = Spares::take(LARGE);
        ASSERT_EQ(first.size(), LARGE);
        // A new buffer holds zeros: the mark shows which one came back (an address may be
        // handed out again once freed).
        first[0].byte = MARK;
        Spares::give_back(std::move(first));
        const std::vector<Element<1>> next = Spares::take(c.next);
        EXPECT_EQ(next.size(), c.next);
        EXPECT_EQ(next[0].byte == MARK, c.reused);
        // A kept buffer too small for a request is dropped, not handed out later.
        if (!c.reused) {
            EXPECT_EQ(Spares::take(LARGE)[0].byte, 0);
        }
    }
}

TEST(SpareBuffers, SmallRequestsBypassTheSlots) {
    using Spares = SpareBuffers<Element<2>>;
    std::vector<Element<2>> large = Spares::take(LARGE);
    large[0].byte = MARK;
    Spares::give_back(std::move(large));
    // A small request gets a new buffer of its own size, and leaves the large one kept.
    const std::vector<Element<2>> small = Spares::take(16);
    EXPECT_EQ(small.capacity(), 16u);
    EXPECT_EQ(small[0].byte, 0);
    EXPECT_EQ(Spares::take(LARGE)[0].byte, MARK);
}

TEST(SpareBuffers, KeepsNoMoreThanItsByteLimit) {
    using Spares = SpareBuffers<Element<3>>;
    const std::size_t each = SPARE_BUFFER_MAX_BYTES / 3 + 1;  // three of them pass the limit
    std::vector<std::vector<Element<3>>> given;
    for (int i = 0; i < 3; ++i) given.push_back(Spares::take(each));
    // The first two given back are kept, the third is freed.
    const std::set<const Element<3>*> addresses{given[0].data(), given[1].data()};
    for (auto& buffer : given) Spares::give_back(std::move(buffer));
    // The two kept ones come back (alive, so no new buffer can take their place); the third
    // request gets a new buffer.
    std::vector<std::vector<Element<3>>> taken;
    std::size_t reused = 0;
    for (int i = 0; i < 3; ++i) {
        taken.push_back(Spares::take(each));
        reused += addresses.count(taken.back().data());
    }
    EXPECT_EQ(reused, 2u);
}

}  // namespace
}  // namespace wendlemoor
