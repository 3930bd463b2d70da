// Memory that reading a document takes: skipped values cost nothing however many elements
// they hold. The whole test program's operator new is counted, so the peak of live bytes
// during one read can be compared with what was live before it.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

#include "ir/build.hpp"
#include "ir/json_read.hpp"
#include "allocation_watch.hpp"
#include "ir_read_fixtures.hpp"

namespace wendlemoor {
namespace {

TEST(IrReadHostile, MillionObjectsInAnUnknownKeyAreSkippedInBoundedMemory) {
    const std::string text = model_to_ir_json(TrainedModel(read_fixtures::multiway_classifier()));
    std::string big;
    big.reserve(text.size() + 12'000'000);
    const std::string at = R"("model":{)";
    const std::size_t p = text.find(at) + at.size();
    big.append(text, 0, p);
    big.append(R"("unknown":[)");
    for (int i = 0; i < 1'000'000; ++i) big.append(i == 0 ? R"({"a":[1]})" : R"(,{"a":[1]})");
    big.append("],");
    big.append(text, p);

    // What the records of the small document take, read the same way.
    test::reset_peak();
    std::size_t baseline = test::live_bytes();
    ASSERT_TRUE(read_model_package_ir_json(text));
    const std::size_t small_peak = test::peak_bytes() - baseline;

    test::reset_peak();
    baseline = test::live_bytes();
    JsonResult<ModelPackageIr> got = read_model_package_ir_json(big);
    const std::size_t big_peak = test::peak_bytes() - baseline;
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(model_to_ir_json(TrainedModel(read_fixtures::multiway_classifier())), text);
    // The skipped list of about 10 MB adds no more than a few kilobytes of bracket stack.
    EXPECT_LT(big_peak, small_peak + 4096) << small_peak << " " << big_peak;
}

}  // namespace
}  // namespace wendlemoor
