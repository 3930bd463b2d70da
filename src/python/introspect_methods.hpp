#pragma once
// The tree queries of Model and OptimizedModel: the attribute tree_count, the five record
// methods (each returns the dict that json.loads makes of the record's compact JSON text) and
// to_dataframe, the table of every node of one tree or of all trees as a polars DataFrame, or
// a pyarrow Table when polars cannot be imported. Both classes answer identically: an
// OptimizedModel answers from its trained model (shared, immutable) and its copy of the labels.
#include "python/support.hpp"

namespace wendlemoor::python {

PyObject* model_tree_structure_method(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* model_tree_node_method(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* model_tree_level_method(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* model_tree_leaf_method(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* model_tree_prediction_stats_method(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* model_to_dataframe_method(PyObject* self, PyObject* args, PyObject* kwargs);

PyObject* optimized_tree_structure_method(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* optimized_tree_node_method(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* optimized_tree_level_method(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* optimized_tree_leaf_method(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* optimized_tree_prediction_stats_method(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* optimized_to_dataframe_method(PyObject* self, PyObject* args, PyObject* kwargs);

// Text signatures, the methods' whole doc strings.
inline constexpr const char* TREE_STRUCTURE_DOC = "tree_structure($self, tree_index=0)\n--\n\n";
inline constexpr const char* TREE_NODE_DOC = "tree_node($self, node_index, tree_index=0)\n--\n\n";
inline constexpr const char* TREE_LEVEL_DOC = "tree_level($self, level_index, tree_index=0)\n--\n\n";
inline constexpr const char* TREE_LEAF_DOC = "tree_leaf($self, leaf_index, tree_index=0)\n--\n\n";
inline constexpr const char* TREE_PREDICTION_STATS_DOC = "tree_prediction_stats($self, tree_index=0)\n--\n\n";
inline constexpr const char* TO_DATAFRAME_DOC = "to_dataframe($self, tree_index=None)\n--\n\n";

}  // namespace wendlemoor::python
