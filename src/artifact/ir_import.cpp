/*
 * Forwards artifact loads to `model_from_ir`, fixing the bounds source to Exact and passing the
 * stop signal through.
 */
#include "artifact/ir_import.hpp"

namespace wendlemoor {

std::expected<TrainedModel, ArtifactIrImportError> artifact_model_from_ir(const ModelPackageIr& ir,
                                                                          const StopSignal* stop) {
    return model_from_ir(ir, BoundsSource::Exact, stop);
}

}  // namespace wendlemoor
