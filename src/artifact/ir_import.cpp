#include "artifact/ir_import.hpp"

namespace wendlemoor {

std::expected<TrainedModel, ArtifactIrImportError> artifact_model_from_ir(const ModelPackageIr&) {
    return std::unexpected(ArtifactIrImportPending{"IR import is not available in this build."});
}

}  // namespace wendlemoor
