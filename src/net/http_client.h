#pragma once

#include <QByteArray>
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
    // When set, after each handshake the peer's chain must end in one of these,
    // whatever else the TLS backend trusts; otherwise the request fails with a TlsError.
    QList<QSslCertificate> requiredAnchors;
    // From the start of a request until it has been written to an open connection.
    std::chrono::milliseconds connectTimeout{std::chrono::seconds(8)};
    // Pooled connections idle for this long are closed; none keeps Qt's default.
    std::optional<std::chrono::milliseconds> idleTimeout;
    // Never the user's system proxy setting: relay traffic must go out directly.
    QNetworkProxy proxy{QNetworkProxy::NoProxy};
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
    bool followRedirects = false;
};

// An answer whose status and headers have arrived; the body is read on demand.
class HttpResponse
{
public:
    explicit HttpResponse(QNetworkReply *reply, QList<QUrl> redirects);
    ~HttpResponse();
    HttpResponse(const HttpResponse &) = delete;
    HttpResponse &operator=(const HttpResponse &) = delete;

    int status() const { return m_status; }
    QByteArray header(const QByteArray &name) const;
    // The length the answer declares, if it declares one.
    std::optional<qint64> contentLength() const;
    // Every address a followed redirect led to, in order.
    const QList<QUrl> &redirects() const { return m_redirects; }

    // The rest of the body, without a time limit.
    QCoro::Task<QByteArray> readAll();
    // The next piece of the body, or none at its end.
    QCoro::Task<std::optional<QByteArray>> readChunk();
    // Reads the body to its end and drops it.
    QCoro::Task<> discard();

private:
    QPointer<QNetworkReply> m_reply;
    int m_status = 0;
    QList<QUrl> m_redirects;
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
