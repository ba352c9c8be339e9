/*
 * Parses JSON only after a strict UTF-8 check and reads members leniently but typed. Parse
 * failures become FormatError; missing or null members give empty text, 0 or false; a wrongly
 * typed member raises a TypeError that names the member. member() returns a shared static null for
 * anything absent, so the readers only test is_null().
 */
#include "core/json.h"

#include "core/errors.h"

#include <QStringDecoder>

#include <cmath>
#include <limits>

namespace orvex::json {

namespace {

QString typeName(const Json &value)
{
    return QString::fromLatin1(value.type_name());
}

[[noreturn]] void wrongType(const char *key, const Json &value, const char *expected)
{
    throw TypeError(QStringLiteral("member '%1' is %2, expected %3")
                        .arg(QString::fromLatin1(key), typeName(value), QString::fromLatin1(expected)));
}

const Json &nullJson()
{
    // A function-local static, so the reference member() hands out stays valid for the whole
    // program.
    static const Json null;
    return null;
}

} // namespace

QString decodeUtf8(const QByteArray &bytes)
{
    // Stateless decoding counts a sequence cut off at the end of the bytes as an error instead of
    // keeping it for a later call.
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString text = decoder.decode(bytes);
    if (decoder.hasError())
        throw FormatError(QStringLiteral("Invalid UTF-8 byte sequence."));
    return text;
}

Json parse(const QByteArray &bytes)
{
    // The decoded text is thrown away; the call only rejects invalid UTF-8 with a FormatError
    // before the JSON library sees the bytes.
    decodeUtf8(bytes);
    try {
        return Json::parse(bytes.constBegin(), bytes.constEnd());
    } catch (const Json::exception &error) {
        // Also a number past what a double holds ("1e400"), which the library
        // reports as out of range rather than as a parse error.
        throw FormatError(QStringLiteral("Unexpected JSON: ") + QString::fromUtf8(error.what()));
    }
}

Json parseObject(const QByteArray &bytes)
{
    Json value = parse(bytes);
    if (!value.is_object())
        throw TypeError(QStringLiteral("JSON answer is %1, expected an object").arg(typeName(value)));
    return value;
}

const Json &member(const Json &object, const char *key)
{
    if (!object.is_object())
        return nullJson();
    auto found = object.find(key);
    return found == object.end() ? nullJson() : *found;
}

QString text(const Json &object, const char *key)
{
    const Json &value = member(object, key);
    if (value.is_null())
        return {};
    if (!value.is_string())
        wrongType(key, value, "a string");
    return QString::fromStdString(value.get<std::string>());
}

bool isTrue(const Json &object, const char *key)
{
    const Json &value = member(object, key);
    return value.is_boolean() && value.get<bool>();
}

qint64 integer(const Json &object, const char *key)
{
    const Json &value = member(object, key);
    if (value.is_null())
        return 0;
    if (value.is_number_integer())
        return value.get<qint64>();
    // Unsigned values above qint64's maximum are capped; 18446744073709551615 becomes
    // 9223372036854775807.
    if (value.is_number_unsigned())
        return static_cast<qint64>(std::min<std::uint64_t>(value.get<std::uint64_t>(),
                                                             std::numeric_limits<qint64>::max()));
    if (value.is_number_float()) {
        // Truncation goes toward zero: 2.9 gives 2 and -2.9 gives -2; NaN and infinities are
        // refused.
        const double number = std::trunc(value.get<double>());
        if (!std::isfinite(number))
            wrongType(key, value, "a finite number");
        // The clamp stays below 2^63 (about 9.22e18), so the cast to qint64 is defined; 1e19
        // becomes 9200000000000000000.
        constexpr double limit = 9.2e18;
        return static_cast<qint64>(std::clamp(number, -limit, limit));
    }
    wrongType(key, value, "a number");
}

void expectType(const Json &object, const char *key, Json::value_t type)
{
    const Json &value = member(object, key);
    if (value.is_null())
        return;
    // Any number passes for either numeric type, so 3 satisfies number_float and 2.5 satisfies
    // number_integer; other types must match exactly.
    const bool matches = value.type() == type
        || (type == Json::value_t::number_float && value.is_number())
        || (type == Json::value_t::number_integer && value.is_number());
    if (!matches)
        wrongType(key, value, Json(type).type_name());
}

QByteArray dump(const Json &value)
{
    const std::string text = value.dump();
    return QByteArray(text.data(), static_cast<qsizetype>(text.size()));
}

} // namespace orvex::json
