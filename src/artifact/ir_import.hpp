#pragma once
// The IR import as the artifact load calls it. It is called from this one place, so that the
// import proper takes over in one edit.
//
// TODO(lead): once branch `import` is merged, include "ir/import.hpp", make
// `ArtifactIrImportError` an alias of `IrImportError` and let `artifact_model_from_ir` return
// `model_from_ir(ir)`; then drop the stand-in error type below and set
// ARTIFACT_IR_IMPORT_AVAILABLE to true (the artifact tests that load whole models skip
// until then).
#include <expected>
#include <string>

#include "ir/records.hpp"
#include "model/model.hpp"

namespace wendlemoor {

// Stand-in for the IR import's error until the import is merged.
struct ArtifactIrImportPending {
    std::string text;
    std::string message() const { return text; }
    bool operator==(const ArtifactIrImportPending&) const = default;
};
using ArtifactIrImportError = ArtifactIrImportPending;
inline constexpr bool ARTIFACT_IR_IMPORT_AVAILABLE = false;

// Validates the document and rebuilds its trained model.
std::expected<TrainedModel, ArtifactIrImportError> artifact_model_from_ir(const ModelPackageIr& ir);

}  // namespace wendlemoor
