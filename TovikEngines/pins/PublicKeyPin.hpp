// The pin of a certificate: "pin-sha256:" + base64 of the SHA-256 over its
// SubjectPublicKeyInfo exactly as stored. Plain code (fuzzed).
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "core/model/Secrets.hpp"

namespace tovik {

// None when the bytes are not one certificate whose to-be-signed part can be
// walked to its public key. Only the structure up to the key is read; the
// signature is not examined and nothing is re-encoded.
std::optional<CertificatePin> publicKeyPin(std::span<const std::uint8_t> certificate) noexcept;

}  // namespace tovik
