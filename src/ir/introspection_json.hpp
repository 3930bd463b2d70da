#pragma once
// Compact JSON text of the three records that the node, level and leaf queries hand out, for
// the bindings to pass to json.loads: byte for byte the text these records have inside the
// IR document (tag first, fields in declaration order, absent statistics left out,
// threshold_upper_bound null when none, non-finite floats null). Appends to `out`; writing
// into memory cannot fail.
#include <string>

#include "ir/records.hpp"

namespace wendlemoor {

void write_node_tree_node_json(std::string& out, const NodeTreeNode& node);
void write_oblivious_level_json(std::string& out, const ObliviousLevel& level);
void write_indexed_leaf_json(std::string& out, const IndexedLeaf& leaf);

}  // namespace wendlemoor
