#pragma once
// The CBOR form of the optimized runtime: each of its four enums as a one-entry map from
// the variant name to the body; struct-variant bodies as maps of their fields (read also
// from arrays of the fields in order), `Leaf` bodies as their bare value.
#include <cstdint>

#include "artifact/cbor_fields.hpp"
#include "artifact/cbor_reader.hpp"
#include "artifact/cbor_writer.hpp"
#include "infer/runtime/runtime.hpp"

namespace wendlemoor {

void write_optimized_runtime_cbor(const OptimizedRuntime& runtime, CborWriter& writer);
void write_binary_regressor_node_cbor(const OptimizedBinaryRegressorNode& node, CborWriter& writer);
void write_binary_classifier_node_cbor(const OptimizedBinaryClassifierNode& node, CborWriter& writer);
void write_classifier_node_cbor(const OptimizedClassifierNode& node, CborWriter& writer);

// Each reads one value and leaves the reader behind it.
CborResult<OptimizedRuntime> read_optimized_runtime_cbor(CborReader& reader);
CborResult<OptimizedBinaryRegressorNode> read_binary_regressor_node_cbor(CborReader& reader);
CborResult<OptimizedBinaryClassifierNode> read_binary_classifier_node_cbor(CborReader& reader);
CborResult<OptimizedClassifierNode> read_classifier_node_cbor(CborReader& reader);

// The enums as list elements (`trees`, `nodes`).
template <class Enum>
struct CborRuntimeEnum {
    static constexpr std::size_t min_size = 1;
    static void write(CborWriter& w, const Enum& v);
    static CborResult<Enum> read(CborReader& r);
    static CborResult<Enum> from_byte(std::uint8_t b);
};

template <>
struct CborValue<OptimizedRuntime> : CborRuntimeEnum<OptimizedRuntime> {};
template <>
struct CborValue<OptimizedBinaryRegressorNode> : CborRuntimeEnum<OptimizedBinaryRegressorNode> {};
template <>
struct CborValue<OptimizedBinaryClassifierNode> : CborRuntimeEnum<OptimizedBinaryClassifierNode> {};
template <>
struct CborValue<OptimizedClassifierNode> : CborRuntimeEnum<OptimizedClassifierNode> {};

}  // namespace wendlemoor
