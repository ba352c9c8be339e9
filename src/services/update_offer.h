#pragma once

#include "models/exit_node.h"

#include <QByteArray>
#include <QString>

#include <array>
#include <optional>

// What the relay's update offer says, read without any input or output: the
// offer's validation (AppUpdate::fromJson) and the version comparison.
namespace orvex {

// The three numbers of "1.2.3" (a leading "v" and a "+build" suffix are
// ignored), or none for anything else, including numbers too large to hold.
std::optional<std::array<quint64, 3>> _versionParts(QString version);

// True only when the candidate is strictly higher; a malformed side is never newer.
bool isNewerVersion(const QString &candidate, const QString &current);

// Strict Base64: any character outside the alphabet or misplaced padding gives none.
std::optional<QByteArray> decodeStrictBase64(const QString &text);

} // namespace orvex
