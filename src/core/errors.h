#pragma once

#include <QString>
#include <QStringList>

#include <exception>
#include <string>

namespace orvex {

// Base of every failure the product raises. displayText() is what reaches the
// user (after the controller's friendly-error step); what() is the same text.
class AppError : public std::exception
{
public:
    explicit AppError(QString message);
    const QString &message() const { return m_message; }
    virtual QString displayText() const = 0;
    const char *what() const noexcept override;

private:
    QString m_message;
    mutable std::string m_what;
};

// A sentence meant for the user, raised when an operation is not possible now.
class StateError : public AppError
{
public:
    using AppError::AppError;
    QString displayText() const override;
};

// Malformed data: JSON, backups, downloads that fail verification.
class FormatError : public AppError
{
public:
    using AppError::AppError;
    QString displayText() const override;
};

// A member of a JSON document has the wrong type.
class TypeError : public AppError
{
public:
    using AppError::AppError;
    QString displayText() const override;
};

// An HTTP answer the caller does not accept (outside the relay API).
class HttpError : public AppError
{
public:
    using AppError::AppError;
    QString displayText() const override;
};

// A plain failure without a more specific kind.
class PlainError : public AppError
{
public:
    using AppError::AppError;
    QString displayText() const override;
};

class UnsupportedError : public AppError
{
public:
    using AppError::AppError;
    QString displayText() const override;
};

// An outside program failed; carries the program and its arguments.
class ProcessError : public AppError
{
public:
    ProcessError(QString executable, QStringList arguments, QString message);
    const QString &executable() const { return m_executable; }
    const QStringList &arguments() const { return m_arguments; }
    QString displayText() const override;

private:
    QString m_executable;
    QStringList m_arguments;
};

// A socket-level failure; osMessage is the operating system's own text, when known.
class SocketError : public AppError
{
public:
    SocketError(QString message, QString osMessage = {});
    const QString &osMessage() const { return m_osMessage; }
    QString displayText() const override;

private:
    QString m_osMessage;
};

// The TLS handshake or the peer's certificate was refused.
class TlsError : public AppError
{
public:
    using AppError::AppError;
    QString displayText() const override;
};

class TimeoutError : public AppError
{
public:
    using AppError::AppError;
    QString displayText() const override;
};

// A relay answer with a status the request does not accept. Its display text
// is the relay's message alone, so the user sees what the relay said.
class RelayApiException : public AppError
{
public:
    RelayApiException(int statusCode, QString message, QString code = {});
    int statusCode() const { return m_statusCode; }
    const QString &code() const { return m_code; }
    QString displayText() const override;

private:
    int m_statusCode;
    QString m_code;
};

// The display text of any exception, also of those that are not AppErrors.
QString displayTextOf(const std::exception_ptr &error);

} // namespace orvex
