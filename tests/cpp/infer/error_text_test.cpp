// The message text of input errors.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>

#include "data/table.hpp"
#include "infer/errors.hpp"
#include "infer/inputs.hpp"

namespace wendlemoor {
namespace {

// Floats in messages: the shortest decimal digits that read back to the same value, written
// without an exponent (so large values end in zeros, not in the exact binary expansion;
// the cases below have the same length either way, so only the digits decide).
TEST(InputErrorText, LargeFloatsUseTheShortestDigits) {
    struct Case {
        double value;
        std::string text;
    } cases[] = {
        {1e300, "1" + std::string(300, '0')},
        {123456789012345678901234.0, "123456789012345690000000"},
        {std::numeric_limits<double>::max(), "17976931348623157" + std::string(292, '0')},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(InferenceError(InferenceError::InvalidBinaryValue{0, 0, c.value}).message(),
                  "Feature 0 at row 0 must be binary for inference, found " + c.text + ".");
    }
}

}  // namespace
}  // namespace wendlemoor
