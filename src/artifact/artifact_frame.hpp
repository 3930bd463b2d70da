#pragma once
// The 8-byte header of a compiled artifact ("WMCA", version 1, backend 1, both 16-bit
// little-endian) and the artifact's error. The payload behind the header is one CBOR item.
#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "artifact/cbor_reader.hpp"
#include "artifact/ir_import.hpp"
#include "infer/errors.hpp"
#include "support/errors.hpp"

namespace wendlemoor {

inline constexpr std::size_t ARTIFACT_HEADER_SIZE = 8;
inline constexpr std::array<std::uint8_t, 4> ARTIFACT_MAGIC = {'W', 'M', 'C', 'A'};
inline constexpr std::uint16_t ARTIFACT_VERSION = 1;
inline constexpr std::uint16_t ARTIFACT_BACKEND = 1;

// Failures of writing or loading a compiled artifact.
struct CompiledArtifactError {
    struct ArtifactTooShort {
        std::uint64_t expected;
        std::uint64_t found;
        bool operator==(const ArtifactTooShort&) const = default;
    };
    struct InvalidMagic {
        std::array<std::uint8_t, 4> found;
        bool operator==(const InvalidMagic&) const = default;
    };
    struct UnsupportedVersion {
        std::uint16_t version;
        bool operator==(const UnsupportedVersion&) const = default;
    };
    struct UnsupportedBackend {
        std::uint16_t backend;
        bool operator==(const UnsupportedBackend&) const = default;
    };
    struct EncodeFailed {
        std::string message;
        bool operator==(const EncodeFailed&) const = default;
    };
    // The CBOR reader's error in its debug form.
    struct DecodeFailed {
        std::string message;
        bool operator==(const DecodeFailed&) const = default;
    };
    // The IR import refused the document; shown as the import's own text.
    struct IrImport {
        ArtifactIrImportError error;
        bool operator==(const IrImport&) const = default;
    };
    struct Optimize {
        OptimizeError error;
        bool operator==(const Optimize&) const = default;
    };

    // The caller's StopSignal was raised (Ctrl-C): the artifact was left unwritten or unread.
    struct Interrupted {
        bool operator==(const Interrupted&) const = default;
    };

    using Variant = std::variant<ArtifactTooShort, InvalidMagic, UnsupportedVersion, UnsupportedBackend, EncodeFailed,
                                 DecodeFailed, IrImport, Optimize, Interrupted>;
    Variant value;

    template <variant_alternative_of<Variant> T>
    CompiledArtifactError(T v) : value(std::move(v)) {}

    template <class T>
    bool is() const { return std::holds_alternative<T>(value); }

    std::string message() const;
    bool operator==(const CompiledArtifactError&) const = default;
};

CompiledArtifactError artifact_decode_failed(const CborError& error);

// The header followed by the payload, allocated once at its final size.
std::vector<std::uint8_t> frame_compiled_artifact(std::span<const std::uint8_t> payload);

// Checks length, magic, version and backend in this order; the payload bytes behind the
// header (to the end of the input: nothing after the payload item is ever read).
std::expected<std::span<const std::uint8_t>, CompiledArtifactError> compiled_artifact_payload(
    std::span<const std::uint8_t> data);

}  // namespace wendlemoor
