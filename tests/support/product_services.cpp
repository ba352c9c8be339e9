/*
 * Builds the app's real services for a test, pointed at a local relay, info and echo network,
 * inside a temporary folder. The constructor sets the environment the companions read, writes the
 * relay CA where they look for it, and switches into the work folder. It then builds the stores,
 * API, update service and tunnel runtime, and hands them to an AppController. The destructor
 * disposes of the controller, runtime and API in turn, then restores the working folder and unsets
 * the environment. devnetAddresses turns the local network's ports into the addresses this
 * constructor takes.
 */
#include "support/product_services.h"

#include "net/http_client.h"
#include "platform/data_protector.h"
#include "support/run_task.h"
#include "support/test_files.h"

#include <QDir>

#include <stdexcept>

namespace orvex::test {

namespace {

using namespace std::chrono_literals;

// The variables the constructor sets; the destructor unsets each of them instead of restoring
// earlier values.
constexpr const char *kEnvironment[] = {"ORVEXPROXY_REGISTRY_FILE", "LOCALAPPDATA", "ORVEXPROXY_BIN_DIR",
                                        "ORVEX_AGENT_LONGEST_RETRY_MS"};

// Five-second connect, head and idle limits, so a test against a dead local service fails quickly.
ExitApiDurations apiDurations()
{
    ExitApiDurations durations;
    durations.connectTimeout = 5s;
    durations.headTimeout = 5s;
    durations.idleTimeout = 5s;
    return durations;
}

UpdateServiceDurations updateDurations()
{
    UpdateServiceDurations durations;
    durations.checkConnectTimeout = 5s;
    durations.checkHeadTimeout = 5s;
    return durations;
}

// The MarkedStep stays alive across the co_await, so the step named "settings broadcast" spans the
// whole wrapped broadcast.
QCoro::Task<> markedBroadcast(StepMarks marks, std::function<QCoro::Task<>()> broadcast)
{
    const MarkedStep step(marks, "settings broadcast");
    co_await broadcast();
}

} // namespace

// The relay API and the address echo use HTTPS on the name localhost, while the info service uses
// plain HTTP on 127.0.0.1. The companions come from the folder set at build time.
ServiceAddresses devnetAddresses(const RelayPorts &relay, quint16 infoPort, quint16 echoPort)
{
    ServiceAddresses addresses;
    addresses.relayApiBaseUrl = QStringLiteral("https://localhost:%1").arg(relay.api);
    addresses.ipInfoBaseUrl = QStringLiteral("http://127.0.0.1:%1").arg(infoPort);
    addresses.addressEchoUrl = QUrl(QStringLiteral("https://localhost:%1").arg(echoPort));
    addresses.relayHost = QStringLiteral("localhost");
    addresses.clientRelayPort = relay.client;
    addresses.contributorPort = relay.contributor;
    addresses.companionFolder = QStringLiteral(ORVEX_COMPANION_BIN_DIR);
    return addresses;
}

ProductServices::ProductServices(const QString &folder, const QByteArray &caPem, const ServiceAddresses &addresses,
                                 const QString &deviceName, quint32 randomSeed, StepMarks stepMarks)
    : localProxy(freeLocalProxyPorts())
    , assets(caPem)
    , m_folder(folder)
    , m_previousWorkingFolder(QDir::currentPath())
{
    // Set before any service is built, so both the services made below and the companions they
    // start read the test's folders.
    qputenv("ORVEXPROXY_REGISTRY_FILE", QDir(folder).filePath(QStringLiteral("registry.json")).toLocal8Bit());
    qputenv("LOCALAPPDATA", localFolder().toLocal8Bit());
    qputenv("ORVEXPROXY_BIN_DIR", addresses.companionFolder.toLocal8Bit());
    // The device's own agent comes back soon after the relay does.
    qputenv("ORVEX_AGENT_LONGEST_RETRY_MS", "200");
    // The companions find the relay's CA in certs/ beside the working folder.
    writeBytes(QDir(folder).filePath(QStringLiteral("work/certs/ca.pem")), caPem);
    // Throws after the CA file is written, so the folder holds it even when construction fails.
    if (!QDir::setCurrent(QDir(folder).filePath(QStringLiteral("work"))))
        throw std::runtime_error("cannot enter the working folder");

    // Built first, because the credential store keeps a reference to it.
    protectedStore = openProtectedStore();
    credentials = std::make_unique<SecureCredentialStore>(*protectedStore, localFolder());
    preferences = std::make_unique<FileAppPreferenceStore>(localFolder());
    api = std::make_unique<OrvexExitApi>(addresses.relayApiBaseUrl, assets, fixedAppVersion, fixedMachineId, clock,
                                         addresses.ipInfoBaseUrl, apiDurations());
    updates = std::make_unique<RelayAppUpdateService>(addresses.relayApiBaseUrl, assets, installedAppVersion,
                                                      updateDurations());
    TunnelRuntimeSettings settings = testRuntimeSettings(addresses.relayHost, localProxy);
    settings.clientRelayPort = addresses.clientRelayPort;
    settings.contributorPort = addresses.contributorPort;
    settings.addressEchoUrl = addresses.addressEchoUrl;
    settings.extraEchoRoots = HttpClient::certificatesFromPem(caPem);
    settings.stepMarks = stepMarks;
    SystemProxySettings proxySettings = testProxySettings(localFolder(), localProxy.http);
    // Without step marks, the settings broadcast is passed through unwrapped.
    if (stepMarks)
        proxySettings.notifySettingsChanged = [stepMarks, broadcast = proxySettings.notifySettingsChanged] {
            return markedBroadcast(stepMarks, broadcast);
        };
    runtime = std::make_unique<ProcessTunnelRuntime>(std::make_shared<SystemProxyController>(proxySettings), settings);
    // Takes references to the services built above, so the controller is disposed of and destroyed
    // before any of them.
    controller = std::make_unique<AppController>(AppControllerServices{
        *api, *credentials, notifier, *preferences, *runtime, *updates, clock, deviceName, steadyNetworkSignature,
        randomSeed, std::move(stepMarks)});
}

ProductServices::~ProductServices()
{
    // Disposal runs to completion in the order controller, runtime, API, before the objects are
    // freed.
    runTask(controller->dispose());
    runTask(runtime->dispose());
    runTask(api->close());
    controller.reset();
    runtime.reset();
    updates.reset();
    api.reset();
    // Restored only after the services are gone, since the companions were started relative to the
    // work folder.
    QDir::setCurrent(m_previousWorkingFolder);
    for (const char *name : kEnvironment)
        qunsetenv(name);
}

QString ProductServices::localFolder() const
{
    return QDir(m_folder).filePath(QStringLiteral("local"));
}

std::unique_ptr<platform::FileProtectedStore> ProductServices::openProtectedStore() const
{
    // Credentials are stored under roaming, apart from the local folder that the preferences use.
    const auto files = SecureCredentialStore::storageFiles(QDir(m_folder).filePath(QStringLiteral("roaming")));
    return std::make_unique<platform::FileProtectedStore>(files.dataFile, platform::createUserDataProtector(files.keyFile));
}

} // namespace orvex::test
