#pragma once
// The IR import as the artifact load calls it: one place, the same validation as
// Model.deserialize.
#include <expected>

#include "ir/import.hpp"
#include "ir/import_errors.hpp"
#include "ir/records.hpp"
#include "model/model.hpp"
#include "support/stop.hpp"

namespace wendlemoor {

using ArtifactIrImportError = IrImportError;

// Validates the document and rebuilds its trained model (Interrupted once `stop` is raised).
std::expected<TrainedModel, ArtifactIrImportError> artifact_model_from_ir(const ModelPackageIr& ir,
                                                                          const StopSignal* stop = nullptr);

}  // namespace wendlemoor
