#pragma once
// The one failure report of IR import: every refusal of an IR document, whether its JSON text
// does not read or its contents do not make a model, is one value of this type. `message()`
// is the complete user-facing text; the Python layer raises it as ValueError unchanged and
// the compiled-artifact loader shows it inside its own import error.
#include <cstdint>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "support/errors.hpp"

namespace wendlemoor {

struct IrImportError {
    struct UnsupportedIrVersion {
        std::string version;
        bool operator==(const UnsupportedIrVersion&) const = default;
    };
    struct UnsupportedIrFormat {
        std::string format;
        bool operator==(const UnsupportedIrFormat&) const = default;
    };
    struct UnsupportedAlgorithm {
        std::string algorithm;
        bool operator==(const UnsupportedAlgorithm&) const = default;
    };
    struct UnsupportedTask {
        std::string task;
        bool operator==(const UnsupportedTask&) const = default;
    };
    struct UnsupportedTreeType {
        std::string tree_type;
        bool operator==(const UnsupportedTreeType&) const = default;
    };
    struct UnexpectedTreeCount {
        std::uint64_t count;
        bool operator==(const UnexpectedTreeCount&) const = default;
    };
    struct UnsupportedTreeRepresentation {
        std::string representation;
        bool operator==(const UnsupportedTreeRepresentation&) const = default;
    };
    // The input schema's count first, the count the preprocessing implies second.
    struct InputFeatureCountMismatch {
        std::uint64_t schema_count;
        std::uint64_t preprocessing_count;
        bool operator==(const InputFeatureCountMismatch&) const = default;
    };
    struct MissingClassLabels {
        bool operator==(const MissingClassLabels&) const = default;
    };
    // The detail texts of the last five variants are sentence fragments: no capital, no
    // final period (the variant's text adds both).
    struct InvalidLeafPayload {
        std::string detail;
        bool operator==(const InvalidLeafPayload&) const = default;
    };
    struct InvalidTreeNode {
        std::string detail;
        bool operator==(const InvalidTreeNode&) const = default;
    };
    struct InvalidPreprocessing {
        std::string detail;
        bool operator==(const InvalidPreprocessing&) const = default;
    };
    struct InvalidInferenceOptions {
        std::string detail;
        bool operator==(const InvalidInferenceOptions&) const = default;
    };
    // The JSON reader's display text, position included ("... at line 3 column 1").
    struct InvalidJson {
        std::string detail;
        bool operator==(const InvalidJson&) const = default;
    };

    // The caller's StopSignal was raised (Ctrl-C): the document was left unread, whatever it holds.
    struct Interrupted {
        bool operator==(const Interrupted&) const = default;
    };

    using Variant = std::variant<UnsupportedIrVersion, UnsupportedIrFormat, UnsupportedAlgorithm,
                                 UnsupportedTask, UnsupportedTreeType, UnexpectedTreeCount,
                                 UnsupportedTreeRepresentation, InputFeatureCountMismatch,
                                 MissingClassLabels, InvalidLeafPayload, InvalidTreeNode,
                                 InvalidPreprocessing, InvalidInferenceOptions, InvalidJson, Interrupted>;
    Variant value;

    template <variant_alternative_of<Variant> T>
    IrImportError(T v) : value(std::move(v)) {}

    template <class T>
    bool is() const { return std::holds_alternative<T>(value); }

    std::string message() const;
    bool operator==(const IrImportError&) const = default;
};

}  // namespace wendlemoor
