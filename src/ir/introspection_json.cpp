/*
 * Appends one record's JSON to the caller's string through write_json, with the compact layout
 * fixed here so that callers need not choose it.
 */
#include "ir/introspection_json.hpp"

#include "ir/json_writer.hpp"

namespace wendlemoor {

void write_node_tree_node_json(std::string& out, const NodeTreeNode& node) {
    write_json(out, node, JsonLayout::Compact);
}

void write_oblivious_level_json(std::string& out, const ObliviousLevel& level) {
    write_json(out, level, JsonLayout::Compact);
}

void write_indexed_leaf_json(std::string& out, const IndexedLeaf& leaf) {
    write_json(out, leaf, JsonLayout::Compact);
}

}  // namespace wendlemoor
