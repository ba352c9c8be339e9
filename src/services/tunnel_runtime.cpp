#include "services/tunnel_runtime.h"

#include "core/errors.h"
#include "core/signal_wait.h"
#include "net/http_client.h"
#include "platform/companion_lifetime.h"
#include "platform/environment.h"
#include "platform/paths.h"
#include "platform/process_termination.h"
#include "platform/stray_companions.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFileInfo>
#include <QHostAddress>
#include <QMetaObject>
#include <QNetworkProxy>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QStringDecoder>
#include <QTcpSocket>

#include <qcoro/qcoroprocess.h>
#include <qcoro/qcorotimer.h>

#include <algorithm>
#include <exception>
#include <functional>
#include <optional>

namespace orvex {

namespace {

// The end of a companion's error output, this long, is kept for its start error.
constexpr qsizetype kErrorTextLimit = 4096;
constexpr int kFolderWalkDepth = 6;

const QString kSharingActiveMarker = QStringLiteral("contributor authenticated; sharing is active");
const QString kRelayEndedMarker = QStringLiteral("relay connection ended:");
const QString kSharingStoppedMarker = QStringLiteral("sharing stopped:");
const QString kShuttingDown = QStringLiteral("OrvexProxy is shutting down.");

// The folder and at most five of its ancestors; ends early at the root.
QStringList folderWalk()
{
    QStringList folders;
    QDir folder(QDir::currentPath());
    for (int depth = 0; depth < kFolderWalkDepth; ++depth) {
        folders.append(QDir::toNativeSeparators(folder.absolutePath()));
        if (!folder.cdUp())
            break;
    }
    return folders;
}

bool isFile(const QString &path)
{
    return QFileInfo(path).isFile();
}

QStringList nonEmptyLines(const QString &text)
{
    QStringList lines;
    for (const QString &piece : text.split(QRegularExpression(QStringLiteral("[\r\n]+")))) {
        const QString trimmed = piece.trimmed();
        if (!trimmed.isEmpty())
            lines.append(trimmed);
    }
    return lines;
}

// Dotted quads only for IPv4: QHostAddress alone also takes shorthand like "127.1".
bool isIpAddress(const QString &text)
{
    QHostAddress address;
    if (text.isEmpty() || !address.setAddress(text))
        return false;
    if (address.protocol() == QAbstractSocket::IPv4Protocol) {
        static const QRegularExpression dottedQuad(QStringLiteral("^\\d{1,3}(\\.\\d{1,3}){3}$"));
        return dottedQuad.match(text).hasMatch();
    }
    return address.protocol() == QAbstractSocket::IPv6Protocol;
}

} // namespace

// One companion process: its output is read as it arrives (standard output
// dropped, standard error decoded and kept), and exited() is emitted only
// after both outputs have been read to the end.
class CompanionProcess : public QObject
{
    Q_OBJECT
public:
    enum class ErrorOutput { Pieces, Lines };

    explicit CompanionProcess(ErrorOutput mode)
        : m_mode(mode)
    {
        process.setProcessChannelMode(QProcess::SeparateChannels);
        connect(&process, &QProcess::readyReadStandardOutput, this, [this] { process.readAllStandardOutput(); });
        connect(&process, &QProcess::readyReadStandardError, this, [this] { readErrorOutput(); });
        connect(&process, &QProcess::errorOccurred, this, [this](QProcess::ProcessError error) {
            if (error == QProcess::ReadError)
                settleReadiness(std::make_exception_ptr(
                    PlainError(QStringLiteral("Reading the companion's output failed: ") + process.errorString())));
        });
        connect(&process, &QProcess::finished, this, [this] {
            process.readAllStandardOutput();
            readErrorOutput();
            if (!m_pendingLine.isEmpty())
                deliverLine(std::exchange(m_pendingLine, QString()));
            m_exited = true;
            emit exited();
        });
    }

    bool hasExited() const { return m_exited; }
    const QString &errorText() const { return m_errorText; }
    // How many pieces of error output have been read so far.
    quint64 errorPiecesRead() const { return m_errorPiecesRead; }

    // One-shot readiness of a start: the first settlement counts, later ones are dropped.
    void settleReadiness(std::exception_ptr error)
    {
        if (m_readinessSettled)
            return;
        m_readinessSettled = true;
        m_readinessError = error;
        emit readinessSettled();
    }
    bool isReadinessSettled() const { return m_readinessSettled; }
    std::exception_ptr readinessError() const { return m_readinessError; }

    QProcess process;
    std::function<void(const QString &)> onLine;

signals:
    void exited();
    void readinessSettled();
    void errorOutputRead();

private:
    void readErrorOutput()
    {
        const QByteArray bytes = process.readAllStandardError();
        if (bytes.isEmpty())
            return;
        ++m_errorPiecesRead;
        emit errorOutputRead();
        const QString piece = m_decoder.decode(bytes);
        if (m_mode == ErrorOutput::Pieces) {
            keepErrorText(piece);
            return;
        }
        // Lines end at a line feed, a carriage return, or both.
        for (const QChar c : piece) {
            if (c == QLatin1Char('\n') && m_lastWasCarriageReturn) {
                m_lastWasCarriageReturn = false;
                continue;
            }
            m_lastWasCarriageReturn = c == QLatin1Char('\r');
            if (c == QLatin1Char('\n') || c == QLatin1Char('\r'))
                deliverLine(std::exchange(m_pendingLine, QString()));
            else
                m_pendingLine += c;
        }
    }

    void deliverLine(const QString &line)
    {
        keepErrorText(line + QLatin1Char('\n'));
        if (onLine)
            onLine(line);
    }

    // A failed start is explained by the last lines, however much came before.
    void keepErrorText(const QString &piece)
    {
        m_errorText += piece;
        if (m_errorText.size() > kErrorTextLimit)
            m_errorText.remove(0, m_errorText.size() - kErrorTextLimit);
    }

    ErrorOutput m_mode;
    QStringDecoder m_decoder{QStringDecoder::System};
    QString m_errorText;
    QString m_pendingLine;
    bool m_lastWasCarriageReturn = false;
    bool m_exited = false;
    quint64 m_errorPiecesRead = 0;
    bool m_readinessSettled = false;
    std::exception_ptr m_readinessError;
};

namespace {

std::shared_ptr<CompanionProcess> makeCompanion(CompanionProcess::ErrorOutput mode)
{
    // Released from inside its own signals at times, so deleted from the event loop.
    return std::shared_ptr<CompanionProcess>(new CompanionProcess(mode), [](CompanionProcess *companion) {
        companion->deleteLater();
    });
}

// True once the process has exited; false when the time ran out first.
QCoro::Task<bool> waitForExit(std::shared_ptr<CompanionProcess> companion,
                              std::optional<std::chrono::milliseconds> timeout)
{
    if (!companion->hasExited())
        co_await firstSignal(companion.get(), timeout, &CompanionProcess::exited);
    co_return companion->hasExited();
}

// The slow part of the switch (reading what it touches) ahead of the
// activation, without waiting; a failure is left for enable() to meet again
// and report.
QCoro::Task<> prepareSwitchAhead(std::shared_ptr<ProxySwitch> proxy, StepMarks marks)
{
    const MarkedStep step(marks, "registry reads");
    try {
        co_await proxy->prepareEnable();
    } catch (...) {
    }
}

// Until the process has exited or written error output beyond its first
// `seenPieces` pieces, for at most `timeout`.
QCoro::Task<> waitForExitOrOutput(std::shared_ptr<CompanionProcess> companion, quint64 seenPieces,
                                  std::chrono::milliseconds timeout)
{
    if (!companion->hasExited() && companion->errorPiecesRead() == seenPieces)
        co_await firstSignal(companion.get(), timeout, &CompanionProcess::exited, &CompanionProcess::errorOutputRead);
}

} // namespace

QCoro::Task<QString> exitAddressThroughLocalProxy(ExitCheckOptions options)
{
    HttpClientOptions clientOptions;
    clientOptions.trustedRoots = options.extraRoots;
    clientOptions.trustPlatformRoots = true;
    clientOptions.connectTimeout = options.connectTimeout;
    clientOptions.proxy = QNetworkProxy(QNetworkProxy::HttpProxy, options.proxyHost, options.proxyPort);
    HttpClient client(clientOptions);
    // Dropped with every open connection however the check ends; nothing is reused by a retry.
    struct CloseOnExit
    {
        HttpClient &client;
        ~CloseOnExit() { client.close(); }
    } closeOnExit{client};

    HttpRequest request;
    request.url = options.echoUrl.resolved(QUrl(QStringLiteral("/")));
    request.headers = {{"accept", "text/plain"}};
    request.headTimeout = options.headTimeout;
    request.bodyLimits = options.answer;
    const std::unique_ptr<HttpResponse> response = co_await client.send(request);
    if (response->status() != 200)
        throw HttpError(QStringLiteral("Exit IP check returned %1.").arg(response->status()));
    const QByteArray body = co_await response->readAll();
    const QString address = QString::fromLocal8Bit(body).trimmed();
    if (!isIpAddress(address))
        throw FormatError(QStringLiteral("Exit IP check returned an invalid address."));
    co_return address;
}

ProcessTunnelRuntime::ProcessTunnelRuntime(std::shared_ptr<ProxySwitch> proxySwitch, TunnelRuntimeSettings settings,
                                           QObject *parent)
    : TunnelRuntime(parent)
    , m_settings(std::move(settings))
    , m_proxySwitch(std::move(proxySwitch))
{
}

ProcessTunnelRuntime::~ProcessTunnelRuntime()
{
    m_changesClosed = true;
    // Whoever destroys the runtime without dispose() still must not leave companions behind.
    std::vector<Companion> companions = m_retiring;
    companions.push_back(m_clientProcess);
    companions.push_back(m_contributorProcess);
    for (const Companion &companion : companions) {
        if (!companion || companion->hasExited())
            continue;
        companion->onLine = nullptr;
        companion->process.kill();
        companion->process.waitForFinished(static_cast<int>(m_settings.durations.killWait.count()));
    }
}

bool ProcessTunnelRuntime::clientRunning() const
{
    return m_clientProcess && m_clientActive;
}

bool ProcessTunnelRuntime::contributorRunning() const
{
    return m_contributorProcess && m_contributorSharing;
}

void ProcessTunnelRuntime::_emitChange()
{
    if (m_changesClosed)
        return;
    // Listeners run after the emitting operation has gone on.
    QMetaObject::invokeMethod(this, &TunnelRuntime::changed, Qt::QueuedConnection);
}

// --- Preparation -------------------------------------------------------------

QCoro::Task<> ProcessTunnelRuntime::prepare()
{
    _requireNotDisposed();
    const std::shared_ptr<ProxySwitch> proxy = m_proxySwitch;
    co_await proxy->restoreStale();
    co_await _stopOrphanedOrvexAgent();
    co_await _prepareLocalProxyPorts();
}

void ProcessTunnelRuntime::_requireNotDisposed() const
{
    if (m_disposed)
        throw StateError(kShuttingDown);
}

QCoro::Task<> ProcessTunnelRuntime::_prepareLocalProxyPorts()
{
    {
        const MarkedStep step(m_settings.stepMarks, "stray clean-up");
        co_await _stopOrphanedOrvexClient();
    }
    const MarkedStep step(m_settings.stepMarks, "port checks");
    // A stopped stray lets go of its ports shortly after; the last probe decides.
    const QDeadlineTimer deadline(m_settings.durations.portReleaseWait);
    QStringList busy = co_await _busyLocalProxyPorts();
    while (!busy.isEmpty() && !deadline.hasExpired()) {
        co_await QCoro::sleepFor(m_settings.durations.portReleasePoll);
        busy = co_await _busyLocalProxyPorts();
    }
    if (busy.isEmpty())
        co_return;
    const bool plural = busy.size() > 1;
    throw StateError(QStringLiteral("Local proxy port") + (plural ? QStringLiteral("s") : QString()) + QLatin1Char(' ')
                     + busy.join(QStringLiteral(" and ")) + QLatin1Char(' ')
                     + (plural ? QStringLiteral("are") : QStringLiteral("is"))
                     + QStringLiteral(" already in use. Close the older OrvexProxy instance and try again."));
}

QCoro::Task<QStringList> ProcessTunnelRuntime::_busyLocalProxyPorts()
{
    // Both probes at once: neither needs the other's answer.
    QCoro::Task<bool> socks = _isPortListening(m_settings.socksPort);
    QCoro::Task<bool> http = _isPortListening(m_settings.httpPort);
    QStringList busy;
    if (co_await std::move(socks))
        busy.append(QString::number(m_settings.socksPort));
    if (co_await std::move(http))
        busy.append(QString::number(m_settings.httpPort));
    co_return busy;
}

QCoro::Task<bool> ProcessTunnelRuntime::_isPortListening(quint16 port)
{
    const bool connected = co_await _canConnect(port, m_settings.durations.portProbeTimeout);
    co_return connected;
}

QCoro::Task<bool> ProcessTunnelRuntime::_canConnect(quint16 port, std::chrono::milliseconds timeout)
{
    QTcpSocket socket;
    socket.connectToHost(QHostAddress(m_settings.localHost), port);
    if (socket.state() != QAbstractSocket::ConnectedState && socket.state() != QAbstractSocket::UnconnectedState)
        co_await firstSignal(&socket, timeout, &QTcpSocket::connected, &QTcpSocket::errorOccurred);
    const bool connected = socket.state() == QAbstractSocket::ConnectedState;
    socket.abort();
    co_return connected;
}

QCoro::Task<> ProcessTunnelRuntime::_stopOrphanedOrvexClient()
{
    platform::StrayCompanionRule rule;
    rule.imageName = QStringLiteral("orvex-client") + platform::executableSuffix();
    rule.commandLineMarker = QStringLiteral("-relay=") + settings::hostPort(m_settings.relayHost, m_settings.clientRelayPort);
    rule.shellImageNames = platform::productShellImageNames();
    rule.listeningPorts = {m_settings.socksPort, m_settings.httpPort};
    co_await platform::stopStrayCompanions(rule);
}

QCoro::Task<> ProcessTunnelRuntime::_stopOrphanedOrvexAgent()
{
    platform::StrayCompanionRule rule;
    rule.imageName = QStringLiteral("orvex-agent") + platform::executableSuffix();
    rule.commandLineMarker =
        QStringLiteral("-server=") + settings::hostPort(m_settings.relayHost, m_settings.contributorPort);
    rule.shellImageNames = platform::productShellImageNames();
    co_await platform::stopStrayCompanions(rule);
}

QString ProcessTunnelRuntime::_findBinary(const QString &name) const
{
    const QString fileName = name + platform::executableSuffix();
    const CompanionSearch &search = m_settings.search;
    QStringList candidates;
    if (search.developmentPaths) {
        // Also when empty: the variable is honoured as it is set.
        if (const std::optional<QString> override = platform::environmentVariable("ORVEXPROXY_BIN_DIR"))
            candidates.append(platform::joinPath(*override, fileName));
    }
    candidates.append(platform::joinPath(search.executableFolder, fileName));
    if (search.developmentPaths) {
        for (const QString &folder : folderWalk())
            candidates.append(platform::joinPath(platform::joinPath(folder, QStringLiteral("bin")), fileName));
    }
    const auto found = std::find_if(candidates.cbegin(), candidates.cend(), isFile);
    if (found == candidates.cend())
        throw StateError(fileName + (search.developmentPaths ? QStringLiteral(" was not found beside the app or in bin/.")
                                                             : QStringLiteral(" was not found beside the app.")));
    return *found;
}

QString ProcessTunnelRuntime::_findCA() const
{
    const QString fileName = QStringLiteral("ca.pem");
    const CompanionSearch &search = m_settings.search;
    QStringList candidates{platform::joinPath(search.executableFolder, fileName)};
    if (search.developmentPaths) {
        for (const QString &folder : folderWalk())
            candidates.append(platform::joinPath(platform::joinPath(folder, QStringLiteral("certs")), fileName));
    }
    const auto found = std::find_if(candidates.cbegin(), candidates.cend(), isFile);
    if (found == candidates.cend())
        throw StateError(search.developmentPaths ? QStringLiteral("ca.pem was not found beside the app or in certs/.")
                                                 : QStringLiteral("ca.pem was not found beside the app."));
    return *found;
}

// --- Processes -----------------------------------------------------------------

QCoro::Task<> ProcessTunnelRuntime::_startProcess(Companion companion, QString program, QStringList arguments,
                                                  QString deviceToken)
{
    // The token goes through the environment only, never on the command line.
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("ORVEX_DEVICE_TOKEN"), deviceToken);
    companion->process.setProcessEnvironment(environment);
    // A companion must never outlive the application, not even a killed one.
    platform::endWithThisProcess(companion->process);
    const bool started = co_await qCoro(companion->process).start(program, arguments);
    if (!started)
        throw ProcessError(program, arguments, companion->process.errorString());
}

QCoro::Task<> ProcessTunnelRuntime::_terminateProcess(Companion companion)
{
    if (!companion)
        co_return;
    platform::requestTermination(companion->process);
    const bool ended = co_await waitForExit(companion, m_settings.durations.terminateWait);
    if (ended)
        co_return;
    companion->process.kill();
    co_await waitForExit(companion, m_settings.durations.killWait);
}

void ProcessTunnelRuntime::_retire(const Companion &companion)
{
    platform::requestTermination(companion->process);
    if (companion->hasExited())
        return;
    m_retiring.push_back(companion);
    CompanionProcess *raw = companion.get();
    connect(raw, &CompanionProcess::exited, this, [this, raw] {
        std::erase_if(m_retiring, [raw](const Companion &held) { return held.get() == raw; });
    });
}

QCoro::Task<> ProcessTunnelRuntime::_watch(QPointer<ProcessTunnelRuntime> runtime, Companion companion,
                                           CompanionKind kind)
{
    co_await waitForExit(companion, std::nullopt);
    // exited() comes only after both outputs have been read to the end.
    if (!runtime)
        co_return;
    if (kind == CompanionKind::Client) {
        if (runtime->m_clientProcess == companion) {
            runtime->m_clientProcess.reset();
            runtime->m_clientActive = false;
        }
        const std::shared_ptr<ProxySwitch> proxy = runtime->m_proxySwitch;
        try {
            co_await proxy->disable();
        } catch (...) {
            // Nobody waits for a watch: a failed restore ends it without an event.
            co_return;
        }
        if (!runtime)
            co_return;
    } else if (runtime->m_contributorProcess == companion) {
        runtime->m_contributorProcess.reset();
        runtime->m_contributorSharing = false;
    }
    runtime->_emitChange();
}

// --- Local proxy ---------------------------------------------------------------

QCoro::Task<> ProcessTunnelRuntime::startClient(QString city, QString country, QString deviceToken)
{
    _requireNotDisposed();
    if (m_clientProcess)
        co_return;
    co_await _prepareLocalProxyPorts();
    // Disposal may have run while the ports were being prepared.
    _requireNotDisposed();
    const QString binary = _findBinary(QStringLiteral("orvex-client"));
    const QString caFile = _findCA();

    QStringList arguments{
        QStringLiteral("-relay=") + settings::hostPort(m_settings.relayHost, m_settings.clientRelayPort),
        QStringLiteral("-listen=") + settings::hostPort(m_settings.localHost, m_settings.socksPort),
        QStringLiteral("-http-listen=") + settings::hostPort(m_settings.localHost, m_settings.httpPort),
        QStringLiteral("-ca=") + caFile,
        QStringLiteral("-country=") + country.toUpper(),
    };
    if (!city.isEmpty())
        arguments.append(QStringLiteral("-city=") + city);

    const Companion companion = makeCompanion(CompanionProcess::ErrorOutput::Pieces);
    // Current from the start, so that a stop or a disposal meanwhile ends it.
    m_clientProcess = companion;
    m_clientActive = false;
    try {
        const MarkedStep step(m_settings.stepMarks, "process start");
        co_await _startProcess(companion, binary, arguments, deviceToken);
    } catch (...) {
        if (m_clientProcess == companion)
            m_clientProcess.reset();
        throw;
    }

    std::exception_ptr failure;
    try {
        const MarkedStep step(m_settings.stepMarks, "readiness probe");
        co_await _waitForPort(companion);
        _requireNotDisposed();
    } catch (...) {
        failure = m_disposed ? std::make_exception_ptr(StateError(kShuttingDown)) : std::current_exception();
    }
    if (failure) {
        _retire(companion);
        if (m_clientProcess == companion)
            m_clientProcess.reset();
        m_clientActive = false;
        std::rethrow_exception(failure);
    }
    _watch(QPointer<ProcessTunnelRuntime>(this), companion, CompanionKind::Client);
    // Runs while the caller checks the exit. Every way on from here ends in
    // the switch's enable or disable (activation, stop, the watch, disposal),
    // queued behind it, and a disable forgets what was read.
    prepareSwitchAhead(m_proxySwitch, m_settings.stepMarks);
}

QCoro::Task<> ProcessTunnelRuntime::_waitForPort(Companion companion)
{
    const TunnelRuntimeDurations &durations = m_settings.durations;
    const QDeadlineTimer deadline(durations.clientReadyLimit);
    // The intervals are the upper bound: the local proxy reports on its error
    // output once it listens, and any news from it is probed at once.
    std::chrono::milliseconds interval = durations.clientExitPoll;
    quint64 seenPieces = 0;
    while (true) {
        if (deadline.hasExpired())
            throw StateError(QStringLiteral("OrvexProxy local proxy did not become ready."));
        co_await waitForExitOrOutput(companion, seenPieces, interval);
        if (companion->hasExited())
            break;
        seenPieces = companion->errorPiecesRead();
        // Only the HTTP listener counts: it is the one the per-user proxy will use.
        const bool ready = co_await _canConnect(m_settings.httpPort, durations.clientReadyConnectTimeout);
        if (ready)
            co_return;
        interval = durations.clientReadyPause + durations.clientExitPoll;
    }
    // The exit is announced only after the error output has been read to the end
    // (the process layer drains both pipes first), so no extra wait is needed.
    throw StateError(_clientStartError(companion->errorText()));
}

QString ProcessTunnelRuntime::_clientStartError(const QString &errorText)
{
    const QStringList lines = nonEmptyLines(errorText);
    if (lines.isEmpty())
        return QStringLiteral("OrvexProxy client stopped before it was ready.");
    if (lines.last().toLower().contains(QLatin1String("bind")))
        return QStringLiteral(
            "OrvexProxy could not open its local proxy ports. Close the older OrvexProxy instance and try again.");
    return QStringLiteral("OrvexProxy client could not start: ") + lines.last();
}

QCoro::Task<QString> ProcessTunnelRuntime::detectExitAddress()
{
    if (!m_clientProcess)
        throw StateError(QStringLiteral("OrvexProxy is not connected."));
    ExitCheckOptions options;
    options.echoUrl = m_settings.addressEchoUrl;
    options.extraRoots = m_settings.extraEchoRoots;
    options.proxyHost = m_settings.localHost;
    options.proxyPort = m_settings.httpPort;
    options.connectTimeout = m_settings.durations.exitCheckConnectTimeout;
    options.headTimeout = m_settings.durations.exitCheckHeadTimeout;
    const QString address = co_await exitAddressThroughLocalProxy(options);
    co_return address;
}

QCoro::Task<> ProcessTunnelRuntime::activateClient()
{
    _requireNotDisposed();
    const Companion companion = m_clientProcess;
    if (!companion)
        throw StateError(QStringLiteral("OrvexProxy is not connected."));
    const std::shared_ptr<ProxySwitch> proxy = m_proxySwitch;
    {
        const MarkedStep step(m_settings.stepMarks, "registry writes");
        co_await proxy->enable();
    }
    // The local proxy may have ended (or been stopped) while the switch was
    // made: never leave the proxy pointing at a listener that is gone.
    if (m_disposed || m_clientProcess != companion || companion->hasExited()) {
        // The caller needs to hear that the connection is gone, not why the undo failed.
        try {
            co_await proxy->disable();
        } catch (...) {
        }
        throw StateError(QStringLiteral("OrvexProxy is not connected."));
    }
    m_clientActive = true;
    _emitChange();
}

QCoro::Task<> ProcessTunnelRuntime::stopClient()
{
    // Cleared before waiting, so the process's own exit handler finds it no longer current.
    const Companion taken = std::exchange(m_clientProcess, nullptr);
    m_clientActive = false;
    co_await _terminateProcess(taken);
    const std::shared_ptr<ProxySwitch> proxy = m_proxySwitch;
    co_await proxy->disable();
    _emitChange();
}

QCoro::Task<> ProcessTunnelRuntime::dispose()
{
    co_await m_disposal.get([this] { return _dispose(); });
}

QCoro::Task<> ProcessTunnelRuntime::_dispose()
{
    // First of all: every operation still under way checks this after its
    // waits and starts nothing more.
    m_disposed = true;
    std::exception_ptr failure;
    try {
        co_await stopClient();
    } catch (...) {
        // The agent is stopped and the events closed all the same.
        failure = std::current_exception();
    }
    co_await stopContributor();
    const std::vector<Companion> retiring = m_retiring;
    for (const Companion &companion : retiring)
        co_await _terminateProcess(companion);
    // Queued behind any switch still being made, so it is undone as well.
    try {
        const std::shared_ptr<ProxySwitch> proxy = m_proxySwitch;
        co_await proxy->disable();
    } catch (...) {
        if (!failure)
            failure = std::current_exception();
    }
    m_changesClosed = true;
    if (failure)
        std::rethrow_exception(failure);
}

// --- Sharing agent -------------------------------------------------------------

QCoro::Task<> ProcessTunnelRuntime::startContributor(QString deviceToken)
{
    _requireNotDisposed();
    if (m_contributorProcess)
        co_return;
    const QString binary = _findBinary(QStringLiteral("orvex-agent"));
    const QString caFile = _findCA();
    const QStringList arguments{
        QStringLiteral("-server=") + settings::hostPort(m_settings.relayHost, m_settings.contributorPort),
        QStringLiteral("-ca=") + caFile,
        QStringLiteral("-allowed-ports=80,443"),
        QStringLiteral("-max-connections=0"),
        QStringLiteral("-accept-sharing"),
    };

    const Companion companion = makeCompanion(CompanionProcess::ErrorOutput::Lines);
    CompanionProcess *raw = companion.get();
    const QPointer<ProcessTunnelRuntime> self(this);
    // The agent's reports are followed for its whole life, not only during the start.
    companion->onLine = [self, raw](const QString &line) {
        if (self)
            self->_handleContributorLine(raw, line);
    };
    connect(raw, &CompanionProcess::exited, raw,
            [raw] { raw->settleReadiness(std::make_exception_ptr(StateError(_contributorStartError(raw->errorText())))); });
    // Current before it can print, so that no early report is lost.
    m_contributorProcess = companion;
    try {
        co_await _startProcess(companion, binary, arguments, deviceToken);
    } catch (...) {
        if (m_contributorProcess == companion)
            m_contributorProcess.reset();
        throw;
    }

    if (!companion->isReadinessSettled())
        co_await firstSignal(raw, m_settings.durations.contributorReadyLimit, &CompanionProcess::readinessSettled);
    std::exception_ptr failure;
    if (!companion->isReadinessSettled()) {
        const auto seconds = std::chrono::duration<double>(m_settings.durations.contributorReadyLimit).count();
        failure = std::make_exception_ptr(
            TimeoutError(QStringLiteral("The sharing agent did not confirm readiness within %1 s.").arg(seconds)));
    } else {
        failure = companion->readinessError();
    }
    if (!failure && m_disposed)
        failure = std::make_exception_ptr(StateError(kShuttingDown));
    if (failure) {
        _retire(companion);
        if (m_contributorProcess == companion)
            m_contributorProcess.reset();
        m_contributorSharing = false;
        std::rethrow_exception(failure);
    }
    _watch(self, companion, CompanionKind::Contributor);
}

void ProcessTunnelRuntime::_handleContributorLine(CompanionProcess *companion, const QString &line)
{
    std::optional<bool> reported;
    if (line.contains(kSharingActiveMarker))
        reported = true;
    else if (line.contains(kRelayEndedMarker) || line.contains(kSharingStoppedMarker))
        reported = false;
    if (!reported)
        return;
    if (m_contributorProcess.get() == companion && *reported != m_contributorSharing) {
        m_contributorSharing = *reported;
        _emitChange();
    }
    if (*reported)
        companion->settleReadiness(nullptr);
}

QString ProcessTunnelRuntime::_contributorStartError(const QString &errorText)
{
    const QStringList lines = nonEmptyLines(errorText);
    if (lines.isEmpty())
        return QStringLiteral("OrvexProxy sharing stopped before the relay confirmed readiness.");
    return QStringLiteral("OrvexProxy sharing could not start: ") + lines.last();
}

QCoro::Task<> ProcessTunnelRuntime::stopContributor()
{
    const Companion taken = std::exchange(m_contributorProcess, nullptr);
    m_contributorSharing = false;
    co_await _terminateProcess(taken);
    _emitChange();
}

} // namespace orvex

#include "tunnel_runtime.moc"
