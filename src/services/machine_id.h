#pragma once

#include "platform/registry_tool.h"

#include <QString>

#include <qcoro/qcorotask.h>

#include <chrono>
#include <optional>

// The opaque machine identity sent to the relay: a salted one-way hash of the
// Windows machine GUID, so the GUID itself never leaves the machine.

namespace orvex {

// How long the registry tool may run before it is killed; a hung tool must not
// hold back every relay request that waits for the machine header.
inline constexpr std::chrono::milliseconds kRegistryToolTimeout{std::chrono::seconds(30)};

// 64 lower-case hexadecimal digits, or empty text when no identity can be
// formed. Never fails.
QCoro::Task<QString> installedMachineId(QString registryTool = platform::registryToolProgram(),
                                        std::chrono::milliseconds timeout = kRegistryToolTimeout);

// SHA-256 of the prefixed, trimmed, lower-cased value; empty text for a blank value.
QString machineHash(const QString &value);

// The machine GUID as the registry tool prints it, or none (non-zero exit, no
// REG_SZ value). Fails with a ProcessError when the tool cannot be started or
// does not end in time.
QCoro::Task<std::optional<QString>> _windowsMachineGuid(QString registryTool = platform::registryToolProgram(),
                                                        std::chrono::milliseconds timeout = kRegistryToolTimeout);

} // namespace orvex
