#pragma once
// Pieces the module initialisation gathers from the other source files.
#include "python/support.hpp"

namespace wendlemoor::python {

// The module function train (train.cpp).
extern PyMethodDef train_method_def;

}  // namespace wendlemoor::python
