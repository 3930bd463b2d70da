/*
 * Runs the templated document reader for ModelPackageIr, handing `stop` through.
 */
#include "ir/json_read.hpp"

namespace wendlemoor {

JsonResult<ModelPackageIr> read_model_package_ir_json(std::string_view text, const StopSignal* stop) {
    return read_json_document<ModelPackageIr>(text, stop);
}

}  // namespace wendlemoor
