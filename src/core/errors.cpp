/*
 * Gives each error kind its display text, a fixed prefix before the message, with the command line
 * or the operating system's text added for process and socket failures. what() returns the same
 * text, and displayTextOf turns any thrown exception into such text.
 */
#include "core/errors.h"

namespace orvex {

AppError::AppError(QString message)
    : m_message(std::move(message))
{
}

const char *AppError::what() const noexcept
{
    // The text is kept in a mutable member so the returned pointer stays valid until the next
    // what() call or the error's destruction.
    m_what = displayText().toStdString();
    return m_what.c_str();
}

QString StateError::displayText() const { return QStringLiteral("Bad state: ") + message(); }
QString FormatError::displayText() const { return QStringLiteral("FormatException: ") + message(); }
QString TypeError::displayText() const { return QStringLiteral("TypeError: ") + message(); }
QString HttpError::displayText() const { return QStringLiteral("HttpException: ") + message(); }
QString PlainError::displayText() const { return QStringLiteral("Exception: ") + message(); }
QString UnsupportedError::displayText() const { return QStringLiteral("Unsupported operation: ") + message(); }
QString TlsError::displayText() const { return QStringLiteral("TlsException: ") + message(); }
QString TimeoutError::displayText() const { return QStringLiteral("TimeoutException: ") + message(); }

ProcessError::ProcessError(QString executable, QStringList arguments, QString message)
    : AppError(std::move(message))
    , m_executable(std::move(executable))
    , m_arguments(std::move(arguments))
{
}

QString ProcessError::displayText() const
{
    // For example, executable "git" with arguments {"fetch", "origin"} and message "failed" gives
    // "ProcessException: failed\n  Command: git fetch origin"; with no arguments no space follows
    // the program.
    return QStringLiteral("ProcessException: ") + message() + QStringLiteral("\n  Command: ") + m_executable
        + (m_arguments.isEmpty() ? QString() : QLatin1Char(' ') + m_arguments.join(QLatin1Char(' ')));
}

SocketError::SocketError(QString message, QString osMessage)
    : AppError(std::move(message))
    , m_osMessage(std::move(osMessage))
{
}

QString SocketError::displayText() const
{
    QString text = QStringLiteral("SocketException: ") + message();
    // The OS text is appended only when known, as in "SocketException: refused (OS Error: timed
    // out)".
    if (!m_osMessage.isEmpty())
        text += QStringLiteral(" (OS Error: ") + m_osMessage + QLatin1Char(')');
    return text;
}

RelayApiException::RelayApiException(int statusCode, QString message, QString code)
    : AppError(std::move(message))
    , m_statusCode(statusCode)
    , m_code(std::move(code))
{
}

QString RelayApiException::displayText() const { return message(); }

QString displayTextOf(const std::exception_ptr &error)
{
    try {
        // Rethrowing lets the catch clauses pick the most specific kind: an AppError first, then
        // any std::exception, then anything else.
        std::rethrow_exception(error);
    } catch (const AppError &appError) {
        return appError.displayText();
    } catch (const std::exception &other) {
        return QStringLiteral("Exception: ") + QString::fromLocal8Bit(other.what());
    } catch (...) {
        return QStringLiteral("Exception: unknown failure");
    }
}

} // namespace orvex
