#pragma once

#include "platform/protected_store.h"

#include <memory>

namespace orvex::platform {

// Whether a Secret Service (GNOME Keyring, KWallet) runs on the session bus.
// One that could only be started on demand does not count: it would ask for a
// new keyring's password. Never on Windows, whose store is the protected file.
bool secretServiceAvailable();

// The protected store kept in the Secret Service, one secret item per entry.
// At its first use it carries the entries of the protected file over (those
// the Secret Service lacks) and deletes the file, so nothing stored before is
// lost; the file's own rules apply while it is read. Windows keeps the file.
std::unique_ptr<ProtectedStore> openSecretServiceStore(std::unique_ptr<FileProtectedStore> previous);

} // namespace orvex::platform
