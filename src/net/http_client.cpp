/*
 * Sends HTTP(S) requests through a Qt network access manager and returns an HttpResponse once the
 * status and headers have arrived; the body is read later in bounded pieces. send() attaches
 * per-reply handlers for redirect recording, anchor checking and the connect and head timers,
 * which note what went wrong in shared flags and abort the reply. After its signal wait it turns
 * those flags or Qt's error codes into the project's exception types. HttpClient counts open
 * replies through their destroyed signal and, with an idle timeout, replaces the whole manager
 * once none remain so pooled connections close.
 */
#include "net/http_client.h"

#include "core/errors.h"
#include "core/signal_wait.h"
#include "net/anchored_chain.h"
#include "platform/platform_roots.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTimer>

#include <algorithm>

namespace orvex {

namespace {

// Qt buffers at most 1 MiB of unread body per reply and stops reading the socket beyond that, so a
// slow caller holds back the sender.
constexpr qint64 kReadBufferSize = 1 << 20;
// Each piece handed to a caller is at most 64 KiB.
constexpr qint64 kChunkSize = 64 * 1024;

bool isTransportError(const QNetworkReply *reply)
{
    // 2xx and 4xx codes of the enum are HTTP answers (404, 500, ...), which the
    // callers read as statuses; everything else never produced an answer.
    // Qt files statuses 400, 418 and 407 under other codes; with a status they
    // are answers too.
    const QNetworkReply::NetworkError error = reply->error();
    const int code = static_cast<int>(error);
    // For example, ContentNotFoundError (203, for a 404) and InternalServerError (401, for a 500)
    // are answers; HostNotFoundError (3) is not.
    if (error == QNetworkReply::NoError || (code >= 200 && code < 300) || (code >= 400 && code < 500))
        return false;
    const bool answered = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).isValid();
    // A ProtocolInvalidOperationError or ProxyAuthenticationRequiredError that carries a status is
    // an answer; either one without a status, or any other code, is a transport failure.
    return !(answered
             && (error == QNetworkReply::ProtocolInvalidOperationError
                 || error == QNetworkReply::ProxyAuthenticationRequiredError));
}

[[noreturn]] void throwTransportError(QNetworkReply *reply)
{
    const QString text = reply->errorString();
    switch (reply->error()) {
    // Aborts by this client's own timers or anchor check also arrive as OperationCanceledError;
    // send examines its own flags before coming here, so those reach a caller with their own
    // messages.
    case QNetworkReply::SslHandshakeFailedError:
        throw TlsError(text);
    case QNetworkReply::TimeoutError:
        throw TimeoutError(text);
    case QNetworkReply::OperationCanceledError:
        throw SocketError(QStringLiteral("Connection closed"));
    default:
        throw SocketError(text, text);
    }
}

// "4 MiB", "64 KiB" or "300 bytes".
QString byteCount(qint64 bytes)
{
    // Only exact multiples move up a unit: 1572864 bytes is not a whole MiB but is 1536 KiB, and
    // 1500 gives "1500 bytes".
    if (bytes >= (1 << 20) && bytes % (1 << 20) == 0)
        return QStringLiteral("%1 MiB").arg(bytes >> 20);
    if (bytes >= 1024 && bytes % 1024 == 0)
        return QStringLiteral("%1 KiB").arg(bytes >> 10);
    return QStringLiteral("%1 bytes").arg(bytes);
}

// "30 s", "2 min" or "250 ms".
QString duration(std::chrono::milliseconds length)
{
    const qint64 ms = length.count();
    // 90000 ms is not a whole minute, so it reads "90 s".
    if (ms >= 60000 && ms % 60000 == 0)
        return QStringLiteral("%1 min").arg(ms / 60000);
    if (ms >= 1000 && ms % 1000 == 0)
        return QStringLiteral("%1 s").arg(ms / 1000);
    return QStringLiteral("%1 ms").arg(ms);
}

bool isFollowedRedirect(const QNetworkReply *reply)
{
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    // When following is on, a 3xx with a location header is one the redirect handler in send will
    // follow, so its head is not the final answer.
    return status >= 300 && status < 400 && reply->hasRawHeader("location");
}

} // namespace

// send builds the response right after the head arrives, so the transfer deadline set here counts
// from the head.
HttpResponse::HttpResponse(QNetworkReply *reply, QList<QUrl> redirects, BodyLimits limits)
    : m_reply(reply)
    , m_status(reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt())
    , m_redirects(std::move(redirects))
    , m_limits(std::move(limits))
    , m_transferDeadline(m_limits.transferTimeout)
{
    if (m_limits.what.isEmpty())
        m_limits.what = QStringLiteral("The answer from %1").arg(reply->url().host());
}

// m_reply is a QPointer and is null once the reply is gone, for example after close() deleted its
// manager. Aborting stops any body still flowing, and deleteLater avoids deleting the reply inside
// one of its own signals.
HttpResponse::~HttpResponse()
{
    if (m_reply) {
        m_reply->abort();
        m_reply->deleteLater();
    }
}

QByteArray HttpResponse::header(const QByteArray &name) const
{
    return m_reply ? m_reply->rawHeader(name) : QByteArray();
}

std::optional<qint64> HttpResponse::contentLength() const
{
    if (!m_reply)
        return std::nullopt;
    const QVariant length = m_reply->header(QNetworkRequest::ContentLengthHeader);
    if (!length.isValid())
        return std::nullopt;
    return length.toLongLong();
}

// The next piece within the limits, none at the body's end. A crossed limit
// ends the reading with none and names the limit; nothing past it is handed on.
QCoro::Task<std::optional<QByteArray>> HttpResponse::nextPiece(Crossed &crossed)
{
    crossed = Crossed::Nothing;
    while (true) {
        if (!m_reply)
            throw SocketError(QStringLiteral("Connection closed"));
        if (m_reply->bytesAvailable() > 0) {
            // The size is counted after the read, so the piece that crosses the limit is dropped
            // whole: with 10 bytes left under maxBytes, a 64 KiB piece yields none.
            QByteArray piece = m_reply->read(kChunkSize);
            m_received += piece.size();
            if (m_received > m_limits.maxBytes) {
                crossed = Crossed::Size;
                co_return std::nullopt;
            }
            co_return piece;
        }
        // Finished is checked only once the buffer is empty, so data that arrived before an error
        // is still handed out first.
        if (m_reply->isFinished()) {
            if (isTransportError(m_reply))
                throwTransportError(m_reply);
            co_return std::nullopt;
        }
        const auto remaining = std::chrono::milliseconds(std::max<qint64>(0, m_transferDeadline.remainingTime()));
        // The silence wait applies only when it ends before the transfer deadline. For example,
        // with a 5 s silence limit and 20 s left it waits 5 s and reports Silence; with 3 s left
        // it waits 3 s and reports Transfer.
        const bool silenceFirst = m_limits.silenceTimeout && *m_limits.silenceTimeout < remaining;
        const bool arrived = co_await firstSignal(m_reply.data(), silenceFirst ? *m_limits.silenceTimeout : remaining,
                                                  &QNetworkReply::readyRead, &QNetworkReply::finished);
        // Neither signal came within the wait; after any signal the loop checks the buffer and the
        // finished state again.
        if (!arrived) {
            crossed = silenceFirst ? Crossed::Silence : Crossed::Transfer;
            co_return std::nullopt;
        }
    }
}

// Always throws; Nothing falls through to the transfer message, so a misuse still ends in an
// exception.
void HttpResponse::fail(Crossed crossed) const
{
    switch (crossed) {
    case Crossed::Size:
        throw FormatError(QStringLiteral("%1 is larger than %2.").arg(m_limits.what, byteCount(m_limits.maxBytes)));
    case Crossed::Silence:
        throw TimeoutError(QStringLiteral("%1 stopped arriving for %2.")
                               .arg(m_limits.what, duration(m_limits.silenceTimeout.value_or(m_limits.transferTimeout))));
    case Crossed::Transfer:
    case Crossed::Nothing:
        break;
    }
    throw TimeoutError(QStringLiteral("%1 did not arrive within %2.").arg(m_limits.what, duration(m_limits.transferTimeout)));
}

QCoro::Task<std::optional<QByteArray>> HttpResponse::readChunk()
{
    Crossed crossed = Crossed::Nothing;
    std::optional<QByteArray> piece = co_await nextPiece(crossed);
    if (crossed != Crossed::Nothing)
        fail(crossed);
    co_return piece;
}

// A crossed limit throws out of readChunk, discarding the body gathered so far.
QCoro::Task<QByteArray> HttpResponse::readAll()
{
    QByteArray body;
    while (true) {
        // Kept out of the loop condition: GCC 12 mishandles co_await there.
        std::optional<QByteArray> chunk = co_await readChunk();
        if (!chunk)
            co_return body;
        body += *chunk;
    }
}

QCoro::Task<> HttpResponse::discard()
{
    while (true) {
        Crossed crossed = Crossed::Nothing;
        // A crossed limit just ends the reading quietly, while a transport error from nextPiece
        // still propagates.
        std::optional<QByteArray> chunk = co_await nextPiece(crossed);
        if (!chunk)
            co_return;
    }
}

// m_context is the receiver for every reply and timer lambda, so destroying the client disconnects
// them before they could touch freed members.
HttpClient::HttpClient(HttpClientOptions options)
    : m_options(std::move(options))
    , m_tls(QSslConfiguration::defaultConfiguration())
    , m_context(std::make_unique<QObject>())
{
    m_manager = makeManager();
    if (m_options.idleTimeout) {
        m_idleTimer = std::make_unique<QTimer>();
        m_idleTimer->setSingleShot(true);
        m_idleTimer->setInterval(*m_options.idleTimeout);
        // Rechecks the state when the timer fires, because a request may have started or close()
        // run since the timer was started.
        QObject::connect(m_idleTimer.get(), &QTimer::timeout, m_context.get(), [this] {
            if (m_openRequests == 0 && !m_closed) {
                dropManager();
                m_manager = makeManager();
            }
        });
    }
}

const QSslConfiguration &HttpClient::tlsWithRoots()
{
    if (m_rootsSet)
        return m_tls;
    // Any change to the list (adding included) stops Qt from loading the
    // platform's roots on demand; after that it trusts only the list. So the
    // list is always complete: the platform's roots are read out explicitly,
    // which takes a few hundred milliseconds, hence only for a request that
    // may need them (a plain-HTTP lookup does not).
    QList<QSslCertificate> roots = m_options.trustedRoots;
    // The platform roots come first, followed by the configured ones.
    if (m_options.trustPlatformRoots)
        roots = platform::platformRootCertificates() + roots;
    m_tls.setCaCertificates(roots);
    m_rootsSet = true;
    return m_tls;
}

QNetworkAccessManager *HttpClient::makeManager() const
{
    auto *manager = new QNetworkAccessManager;
    manager->setProxy(m_options.proxy);
    // Manual is only the manager's default; send sets the policy for each request.
    manager->setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
    return manager;
}

// Pooled connections close with their manager. (clearConnectionCache() would
// block for seconds while Qt's network thread winds down.)
void HttpClient::dropManager()
{
    // The manager is deleted later, together with its child replies and pooled connections.
    if (m_manager)
        m_manager->deleteLater();
    m_manager = nullptr;
}

HttpClient::~HttpClient()
{
    close();
}

QList<QSslCertificate> HttpClient::certificatesFromPem(const QByteArray &pem)
{
    return QSslCertificate::fromData(pem, QSsl::Pem);
}

QCoro::Task<std::unique_ptr<HttpResponse>> HttpClient::send(HttpRequest request)
{
    // A closed client has no manager, so sending is refused before anything is touched.
    if (m_closed)
        throw StateError(QStringLiteral("Client is closed"));

    QNetworkRequest networkRequest(request.url);
    // A followed redirect may lead to https.
    if (request.url.scheme() == QLatin1String("https") || request.followRedirects)
        networkRequest.setSslConfiguration(tlsWithRoots());
    networkRequest.setAttribute(QNetworkRequest::Http2AllowedAttribute, false);
    // UserVerifiedRedirectPolicy waits for redirectAllowed; the redirected handler below emits it
    // for every hop and records the target.
    networkRequest.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                                request.followRedirects ? QNetworkRequest::UserVerifiedRedirectPolicy
                                                        : QNetworkRequest::ManualRedirectPolicy);
    for (const auto &[name, value] : request.headers)
        networkRequest.setRawHeader(name, value);

    QPointer<QNetworkReply> reply = m_manager->sendCustomRequest(networkRequest, request.method, request.body);
    reply->setReadBufferSize(kReadBufferSize);
    ++m_openRequests;
    // Each reply decrements the count when it is destroyed, whether by HttpResponse, an error path
    // or the manager's deletion.
    QObject::connect(reply, &QObject::destroyed, m_context.get(), [this] { requestFinished(); });

    auto redirects = std::make_shared<QList<QUrl>>();
    QObject::connect(reply, &QNetworkReply::redirected, reply, [reply, redirects](const QUrl &target) {
        redirects->append(target);
        emit reply->redirectAllowed();
    });

    auto foreignPeer = std::make_shared<bool>(false);
    if (!m_options.requiredAnchors.isEmpty()) {
        QObject::connect(reply, &QNetworkReply::encrypted, reply,
                         [reply, foreignPeer, anchors = m_options.requiredAnchors] {
                             // Runs on encrypted(), before the request is written, so a peer
                             // outside the anchors never receives the request.
                             if (!chainLeadsToAnchors(reply->sslConfiguration().peerCertificateChain(), anchors)) {
                                 *foreignPeer = true;
                                 reply->abort();
                             }
                         });
    }

    enum class Expired { None, Connection, Head };
    auto expired = std::make_shared<Expired>(Expired::None);
    // Both timers are children of the reply and are deleted with it.
    auto *connectTimer = new QTimer(reply);
    auto *headTimer = new QTimer(reply);
    connectTimer->setSingleShot(true);
    headTimer->setSingleShot(true);
    QObject::connect(connectTimer, &QTimer::timeout, reply, [reply, expired] {
        *expired = Expired::Connection;
        reply->abort();
    });
    QObject::connect(headTimer, &QTimer::timeout, reply, [reply, expired] {
        *expired = Expired::Head;
        reply->abort();
    });
    // The head limit runs while nothing is being connected: from the send on a
    // pooled connection, from the moment a new connection is up otherwise.
    // (Qt reports an HTTPS connection as up with encrypted(), not requestSent().)
    QObject::connect(reply, &QNetworkReply::socketStartedConnecting, reply,
                     [connectTimer, headTimer, timeout = m_options.connectTimeout] {
                         headTimer->stop();
                         connectTimer->start(timeout);
                     });
    // Acts only while the connect timer runs, so the second of encrypted() and requestSent() does
    // not restart the head timer.
    auto connectionUp = [connectTimer, headTimer, timeout = request.headTimeout] {
        if (connectTimer->isActive()) {
            connectTimer->stop();
            headTimer->start(timeout);
        }
    };
    QObject::connect(reply, &QNetworkReply::encrypted, reply, connectionUp);
    QObject::connect(reply, &QNetworkReply::requestSent, reply, connectionUp);
    // This start covers a pooled connection; if a new socket starts connecting, the handler above
    // swaps it for the connect timer.
    headTimer->start(request.headTimeout);

    while (reply && !reply->isFinished()) {
        const bool headArrived = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).isValid()
            && !(request.followRedirects && isFollowedRedirect(reply));
        if (headArrived)
            break;
        // No timeout is given here; the timers end a stalled wait by aborting the reply, which
        // emits finished.
        co_await firstSignal(reply.data(), std::nullopt, &QNetworkReply::metaDataChanged, &QNetworkReply::finished);
    }
    // The reply was destroyed during the wait, for instance because close() removed its manager.
    if (!reply)
        throw SocketError(QStringLiteral("Connection closed"));
    // Stopped so that neither timer can abort a reply handed over to HttpResponse.
    connectTimer->stop();
    headTimer->stop();

    auto dropReply = [&reply] { reply->deleteLater(); };
    // The own flags are checked before the generic error, since each of these aborts would
    // otherwise surface only as a cancellation.
    if (*foreignPeer) {
        dropReply();
        throw TlsError(QStringLiteral("The certificate of %1 does not lead to the expected authority").arg(request.url.host()));
    }
    if (*expired == Expired::Connection) {
        dropReply();
        throw TimeoutError(QStringLiteral("Connection to %1 timed out").arg(request.url.host()));
    }
    if (*expired == Expired::Head) {
        dropReply();
        throw TimeoutError(QStringLiteral("No answer from %1 in time").arg(request.url.host()));
    }
    // A finished reply without a transport error, such as a 404, becomes an ordinary response.
    if (reply->isFinished() && isTransportError(reply)) {
        dropReply();
        throwTransportError(reply);
    }
    // The response takes over the reply and deletes it later; the redirect list is copied out of
    // the shared one.
    co_return std::make_unique<HttpResponse>(reply, *redirects, std::move(request.bodyLimits));
}

void HttpClient::close()
{
    // A second call returns at once, which lets the destructor call it after an explicit close.
    if (m_closed)
        return;
    m_closed = true;
    const auto replies = m_manager->findChildren<QNetworkReply *>();
    // A reply whose answer was dropped is aborted already; a second abort
    // makes Qt complain.
    for (QNetworkReply *reply : replies) {
        if (!reply->isFinished())
            reply->abort();
    }
    dropManager();
}

// The idle timer starts only when the last open reply is gone.
void HttpClient::requestFinished()
{
    --m_openRequests;
    if (m_idleTimer && m_openRequests == 0)
        m_idleTimer->start();
}

} // namespace orvex
