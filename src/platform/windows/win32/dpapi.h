#pragma once

#include "platform/windows/win32/secret_bytes.h"

#include <cstddef>
#include <vector>

namespace orvex::win32 {

// Seals bytes with the data protection API for the current user (no entropy,
// no description, never a prompt).
struct SealResult
{
    bool ok = false;
    std::vector<unsigned char> sealed;
    unsigned long errorCode = 0;
};
SealResult sealForCurrentUser(const unsigned char *plain, std::size_t size);

enum class UnsealStatus {
    Ok,
    // The bytes were altered, never sealed, or sealed by another user or on
    // another machine.
    NotOurs,
    // Anything else (no memory, the user's key unavailable for now, ...): the
    // data may well be ours, so nothing may be concluded about it.
    Failed,
};

struct UnsealResult
{
    UnsealStatus status = UnsealStatus::Failed;
    SecretBytes plain;
    unsigned long errorCode = 0;
};
UnsealResult unsealForCurrentUser(const unsigned char *sealed, std::size_t size);

// What a failed CryptUnprotectData with this last-error code means.
UnsealStatus statusOfUnsealFailure(unsigned long errorCode);

} // namespace orvex::win32
