#pragma once

#include <QByteArray>
#include <QString>

#include <nlohmann/json.hpp>

namespace orvex {

// Key order is part of every format we write, so all JSON is ordered.
using Json = nlohmann::ordered_json;

// The lenient-but-typed reading rules, applied the same way everywhere:
// a missing or null text is empty, a truth value counts only when it is JSON
// true, numbers are truncated to integers, and a member of the wrong type
// fails the whole conversion with a TypeError.
namespace json {

// Bytes must be valid UTF-8; otherwise FormatError.
QString decodeUtf8(const QByteArray &bytes);

// Strict UTF-8 JSON text; FormatError when it is not JSON.
Json parse(const QByteArray &bytes);

// As parse(), and the value must be a JSON object (TypeError otherwise).
Json parseObject(const QByteArray &bytes);

// The member as text: missing or null gives "", a string its value, anything else a TypeError.
QString text(const Json &object, const char *key);

// True only when the member is the JSON value true; never fails.
bool isTrue(const Json &object, const char *key);

// The member as an integer: a number is truncated, missing or null gives 0, anything else a TypeError.
qint64 integer(const Json &object, const char *key);

// A present, non-null member must have the given type (TypeError otherwise).
void expectType(const Json &object, const char *key, Json::value_t type);

// The object's member, or null when the value is not an object or lacks it.
const Json &member(const Json &object, const char *key);

// Compact UTF-8 text (no blanks), control characters in six-character escapes.
QByteArray dump(const Json &value);

inline std::string toStd(const QString &text) { return text.toStdString(); }

} // namespace json
} // namespace orvex
