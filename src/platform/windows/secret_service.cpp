#include "platform/secret_service.h"

namespace orvex::platform {

bool secretServiceAvailable()
{
    return false;
}

std::unique_ptr<ProtectedStore> openSecretServiceStore(std::unique_ptr<FileProtectedStore> previous)
{
    // Windows keeps the entries in the file protected with CryptProtectData.
    return previous;
}

} // namespace orvex::platform
