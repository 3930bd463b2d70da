/*
 * Renders artifact errors as text, and adds or strips the fixed header in front of a payload. The
 * writer and the reader use the same byte offsets (magic at 0, version at 4, backend at 6, payload
 * from 8), so a change to one must be matched in the other. Neither looks inside the payload.
 */
#include "artifact/artifact_frame.hpp"

#include <algorithm>

namespace wendlemoor {

std::string CompiledArtifactError::message() const {
    return std::visit(
        [](const auto& e) -> std::string {
            using E = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<E, ArtifactTooShort>) {
                return "Compiled artifact is too short: expected at least " + std::to_string(e.expected) +
                       " bytes, found " + std::to_string(e.found) + ".";
            } else if constexpr (std::is_same_v<E, InvalidMagic>) {
                std::string list = "[";
                for (std::size_t i = 0; i < e.found.size(); ++i) {
                    if (i > 0) list += ", ";
                    // Each byte prints as a decimal number, so unprintable input stays readable:
                    // the bytes "ABCD" give [65, 66, 67, 68].
                    list += std::to_string(e.found[i]);
                }
                return "Compiled artifact has invalid magic bytes: " + list + "].";
            } else if constexpr (std::is_same_v<E, UnsupportedVersion>) {
                return "Unsupported compiled artifact version: " + std::to_string(e.version) + ".";
            } else if constexpr (std::is_same_v<E, UnsupportedBackend>) {
                return "Unsupported compiled artifact backend: " + std::to_string(e.backend) + ".";
            } else if constexpr (std::is_same_v<E, EncodeFailed>) {
                return "Failed to encode compiled artifact: " + e.message + ".";
            } else if constexpr (std::is_same_v<E, DecodeFailed>) {
                return "Failed to decode compiled artifact: " + e.message + ".";
            } else if constexpr (std::is_same_v<E, Interrupted>) {
                return "Writing or loading the compiled artifact was interrupted.";
            } else {
                // IrImport and Optimize land here, and their inner error supplies the whole text.
                // A new alternative without an error member that has message() will not compile
                // until it gets its own branch.
                return e.error.message();
            }
        },
        value);
}

CompiledArtifactError artifact_decode_failed(const CborError& error) {
    return CompiledArtifactError::DecodeFailed{error.message()};
}

std::vector<std::uint8_t> frame_compiled_artifact(std::span<const std::uint8_t> payload) {
    std::vector<std::uint8_t> out(ARTIFACT_HEADER_SIZE + payload.size());
    std::copy(ARTIFACT_MAGIC.begin(), ARTIFACT_MAGIC.end(), out.begin());
    // Shifts fix the byte order whatever the host's: version 1 is stored as 1, 0.
    out[4] = static_cast<std::uint8_t>(ARTIFACT_VERSION & 0xFF);
    out[5] = static_cast<std::uint8_t>(ARTIFACT_VERSION >> 8);
    out[6] = static_cast<std::uint8_t>(ARTIFACT_BACKEND & 0xFF);
    out[7] = static_cast<std::uint8_t>(ARTIFACT_BACKEND >> 8);
    std::copy(payload.begin(), payload.end(), out.begin() + ARTIFACT_HEADER_SIZE);
    return out;
}

// The result is a view into data, not a copy, so the caller's buffer must outlive it. Input of
// exactly 8 valid bytes gives an empty payload, not an error.
std::expected<std::span<const std::uint8_t>, CompiledArtifactError> compiled_artifact_payload(
    std::span<const std::uint8_t> data) {
    // Must stay first: the reads of bytes 0 to 7 below rely on it.
    if (data.size() < ARTIFACT_HEADER_SIZE)
        return std::unexpected(CompiledArtifactError::ArtifactTooShort{ARTIFACT_HEADER_SIZE, data.size()});
    std::array<std::uint8_t, 4> magic{};
    std::copy_n(data.begin(), 4, magic.begin());
    if (magic != ARTIFACT_MAGIC) return std::unexpected(CompiledArtifactError::InvalidMagic{magic});
    // The bytes widen to int before the shift, so the high byte survives: 1, 2 reads as 1 + 512 =
    // 513.
    const auto version = static_cast<std::uint16_t>(data[4] | (data[5] << 8));
    if (version != ARTIFACT_VERSION) return std::unexpected(CompiledArtifactError::UnsupportedVersion{version});
    const auto backend = static_cast<std::uint16_t>(data[6] | (data[7] << 8));
    if (backend != ARTIFACT_BACKEND) return std::unexpected(CompiledArtifactError::UnsupportedBackend{backend});
    return data.subspan(ARTIFACT_HEADER_SIZE);
}

}  // namespace wendlemoor
