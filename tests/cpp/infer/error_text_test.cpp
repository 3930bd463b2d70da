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

// A slice's error names the longer input's row: each row field moves by the slice's start,
// and errors without a row keep their text.
TEST(InputErrorText, OffsetRowsMovesEveryNamedRow) {
    struct Case {
        InferenceError error;
        std::string text;
    } cases[] = {
        {InferenceError::InvalidBinaryValue{0, 5000, 0.5},
         "Feature 0 at row 15000 must be binary for inference, found 0.5."},
        {InferenceError::RaggedRows{3, 3, 2}, "Ragged inference row at index 10003: expected 3 columns, found 2."},
        {InferenceError::NullValue{"f2", 0}, "Feature 'f2' contains a null value at row 10000."},
        {InferenceError::ColumnLengthMismatch{"f1", 10000, 9999}, "Feature 'f1' has 9999 values, expected 10000."},
        {InferenceError::FeatureCountMismatch{3, 2}, "Inference input has 2 features, but the model expects 3."},
        {InferenceError::ProbabilityPredictionRequiresClassification{},
         "predict_proba is only available for classification models."},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.error.offset_rows(10000).message(), c.text);
        EXPECT_EQ(c.error.offset_rows(0), c.error);
    }
}

}  // namespace
}  // namespace wendlemoor
