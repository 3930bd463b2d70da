#pragma once
// The message form of a float: shortest text that reads back to the same value, never an
// exponent, integral values without a decimal point ("1", "-0"), "NaN", "inf", "-inf".
#include <string>

namespace wendlemoor {

std::string float_text(double value);

}  // namespace wendlemoor
