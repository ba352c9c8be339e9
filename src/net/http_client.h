#pragma once

#include <QByteArray>
#include <QDeadlineTimer>
#include <QList>
#include <QNetworkProxy>
#include <QObject>
#include <QPointer>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QUrl>

#include <qcoro/qcorotask.h>

#include <chrono>
#include <memory>
#include <optional>
#include <utility>

class QNetworkAccessManager;
class QTimer;
class QNetworkReply;

namespace orvex {

struct HttpClientOptions
{
    // Roots trusted in addition to (or, without trustPlatformRoots, instead of) the system's.
    QList<QSslCertificate> trustedRoots;
    bool trustPlatformRoots = false;
    // When set, after each handshake the chain the peer sent must verify with
    // these as the only roots, whatever else the TLS backend trusts; otherwise
    // the request fails with a TlsError before anything is sent.
    QList<QSslCertificate> requiredAnchors;
    // From the start of a request until it has been written to an open connection.
    std::chrono::milliseconds connectTimeout{std::chrono::seconds(8)};
    // Pooled connections idle for this long are closed; none keeps Qt's default.
    std::optional<std::chrono::milliseconds> idleTimeout;
    // Never the user's system proxy setting: relay traffic must go out directly.
    QNetworkProxy proxy{QNetworkProxy::NoProxy};
};

// How much of an answer's body a caller takes, and for how long. Every body
// comes from outside: none is read without a ceiling and a deadline.
struct BodyLimits
{
    // A body larger than this fails with a FormatError; the caller never sees the excess.
    qint64 maxBytes = qint64(1) << 20;
    // From the arrival of the status and headers until the body's end; past it, a TimeoutError.
    std::chrono::milliseconds transferTimeout{std::chrono::seconds(30)};
    // The longest wait for the next piece, for long transfers; none leaves it to transferTimeout.
    std::optional<std::chrono::milliseconds> silenceTimeout;
    // What the messages call the body ("The relay's answer"); empty names the host.
    QString what;
};

struct HttpRequest
{
    QByteArray method = "GET";
    QUrl url;
    // Sent in this order, names as given.
    QList<std::pair<QByteArray, QByteArray>> headers;
    QByteArray body;
    // From the moment the request was sent until the status and headers arrived.
    std::chrono::milliseconds headTimeout{std::chrono::seconds(10)};
    BodyLimits bodyLimits;
    bool followRedirects = false;
};

// An answer whose status and headers have arrived; the body is read on demand,
// within the request's BodyLimits.
class HttpResponse
{
public:
    HttpResponse(QNetworkReply *reply, QList<QUrl> redirects, BodyLimits limits);
    ~HttpResponse();
    HttpResponse(const HttpResponse &) = delete;
    HttpResponse &operator=(const HttpResponse &) = delete;

    int status() const { return m_status; }
    QByteArray header(const QByteArray &name) const;
    // The length the answer declares, if it declares one.
    std::optional<qint64> contentLength() const;
    // Every address a followed redirect led to, in order.
    const QList<QUrl> &redirects() const { return m_redirects; }

    // The rest of the body.
    QCoro::Task<QByteArray> readAll();
    // The next piece of the body, or none at its end.
    QCoro::Task<std::optional<QByteArray>> readChunk();
    // Reads the body to its end and drops it; one past a limit is dropped unread.
    QCoro::Task<> discard();

private:
    enum class Crossed { Nothing, Size, Transfer, Silence };
    QCoro::Task<std::optional<QByteArray>> nextPiece(Crossed &crossed);
    [[noreturn]] void fail(Crossed crossed) const;

    QPointer<QNetworkReply> m_reply;
    int m_status = 0;
    QList<QUrl> m_redirects;
    BodyLimits m_limits;
    QDeadlineTimer m_transferDeadline;
    qint64 m_received = 0;
};

// One HTTP(S) client: a connection pool with its own trusted roots, time-outs
// and proxy. Transport failures surface as SocketError, TlsError or
// TimeoutError; HTTP statuses are answers, not failures.
class HttpClient
{
public:
    explicit HttpClient(HttpClientOptions options);
    ~HttpClient();
    HttpClient(const HttpClient &) = delete;
    HttpClient &operator=(const HttpClient &) = delete;

    // Completes once the status and headers have arrived.
    QCoro::Task<std::unique_ptr<HttpResponse>> send(HttpRequest request);

    // Aborts every open request and connection. A closed client sends nothing more.
    void close();

    static QList<QSslCertificate> certificatesFromPem(const QByteArray &pem);

private:
    QNetworkAccessManager *makeManager() const;
    void dropManager();
    void requestFinished();
    // The TLS settings with the trusted roots, read on first use.
    const QSslConfiguration &tlsWithRoots();

    HttpClientOptions m_options;
    QSslConfiguration m_tls;
    bool m_rootsSet = false;
    std::unique_ptr<QObject> m_context;   // receiver of the replies' signals
    QNetworkAccessManager *m_manager = nullptr;
    std::unique_ptr<QTimer> m_idleTimer;
    int m_openRequests = 0;
    bool m_closed = false;
};

} // namespace orvex
