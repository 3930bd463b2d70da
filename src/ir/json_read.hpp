#pragma once
// Reading a whole IR document from its JSON text: every section straight from the text, the
// trees, feature binnings and postprocessing steps through buffered content. Only the form of
// the document is checked here (shapes, kinds, ranges of each value); what the values mean is
// the import's to judge.
#include <string_view>

#include "ir/json_reader.hpp"
#include "ir/records.hpp"

namespace wendlemoor {

// The document on a fresh reader state, then nothing but whitespace up to the end of the
// text. Every fault carries its line and byte column, so its message() always ends in
// " at line {} column {}"; the import entry turns it into its invalid-JSON error and hands
// a document that reads to the model rebuild, unchecked. A bin upper bound written as null
// reads as JSON_NULL_PLACEHOLDER; the import restores it (ir/null_bounds.hpp).
// Once `stop` is raised the trees left are not read and the result is an error, for the caller
// to drop.
JsonResult<ModelPackageIr> read_model_package_ir_json(std::string_view text, const StopSignal* stop = nullptr);

}  // namespace wendlemoor
