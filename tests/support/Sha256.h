#pragma once

// A small SHA-256 (FIPS 180-4) for pinning large test results to known hashes.

#include <cstddef>
#include <cstdint>
#include <string>

std::string Sha256Hex(const void* data, std::size_t length);
