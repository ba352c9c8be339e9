/*
 * Builds the product's real services over a test folder and a local development relay. Environment
 * variables and the working folder point the companions at that folder and at the relay's CA. The
 * controller is wired over the real API, credential and preference stores, update service and
 * process runtime, with fixed identity and network answers. The destructor disposes the
 * controller, runtime and API in that order and drains events. It then frees those members,
 * restores the previous working folder and unsets every variable the constructor set.
 */
#include "support/devnet_services.h"

#include "net/http_client.h"
#include "platform/data_protector.h"
#include "support/run_task.h"
#include "support/test_files.h"

#include <QDir>

#include <stdexcept>

namespace orvex::test {

namespace {

using namespace std::chrono_literals;

// Every variable the constructor sets, unset again by the destructor; a new qputenv in the
// constructor needs its name added here.
constexpr const char *kEnvironment[] = {"ORVEXPROXY_REGISTRY_FILE", "LOCALAPPDATA", "ORVEXPROXY_BIN_DIR",
                                        "ORVEX_AGENT_LONGEST_RETRY_MS"};

TunnelRuntimeSettings runtimeSettings(const QByteArray &caPem, const DevnetAddresses &addresses)
{
    TunnelRuntimeSettings settings;
    settings.relayHost = QStringLiteral("localhost");
    settings.clientRelayPort = addresses.relay.client;
    settings.contributorPort = addresses.relay.contributor;
    settings.addressEchoUrl = QUrl(QStringLiteral("https://localhost:%1").arg(addresses.echoPort));
    settings.extraEchoRoots = HttpClient::certificatesFromPem(caPem);
    // Short limits keep the tests quick: one second for a port to come free, eight for the
    // contributor to become ready.
    settings.durations.portReleaseWait = 1s;
    settings.durations.contributorReadyLimit = 8s;
    return settings;
}

} // namespace

DevnetServices::DevnetServices(const QString &folder, const QByteArray &caPem, const DevnetAddresses &addresses)
    : assets(caPem)
    , m_folder(folder)
    , m_previousWorkingFolder(QDir::currentPath())
{
    qputenv("ORVEXPROXY_REGISTRY_FILE", QDir(folder).filePath(QStringLiteral("registry.json")).toLocal8Bit());
    qputenv("LOCALAPPDATA", localFolder().toLocal8Bit());
    qputenv("ORVEXPROXY_BIN_DIR", QByteArray(ORVEX_COMPANION_BIN_DIR));
    // The device's own agent comes back soon after the relay does.
    qputenv("ORVEX_AGENT_LONGEST_RETRY_MS", "200");
    // The companions find the relay's CA in certs/ beside the working folder.
    writeBytes(QDir(folder).filePath(QStringLiteral("work/certs/ca.pem")), caPem);
    // Entered only after ca.pem is written beneath it, so companions started from here find
    // certs/ca.pem; the destructor restores the previous folder.
    if (!QDir::setCurrent(QDir(folder).filePath(QStringLiteral("work"))))
        throw std::runtime_error("cannot enter the working folder");

    const auto files = SecureCredentialStore::storageFiles(QDir(folder).filePath(QStringLiteral("roaming")));
    protectedStore = std::make_unique<platform::FileProtectedStore>(files.dataFile,
                                                                     platform::createUserDataProtector(files.keyFile));
    credentials = std::make_unique<SecureCredentialStore>(*protectedStore, localFolder());
    preferences = std::make_unique<FileAppPreferenceStore>(localFolder());
    const QString relayApi = QStringLiteral("https://localhost:%1").arg(addresses.relay.api);
    api = std::make_unique<OrvexExitApi>(relayApi, assets, fixedAppVersion, fixedMachineId, clock,
                                         QStringLiteral("http://127.0.0.1:%1").arg(addresses.infoPort));
    updates = std::make_unique<RelayAppUpdateService>(relayApi, assets, installedAppVersion);
    runtime = std::make_unique<ProcessTunnelRuntime>(registryProxySwitch(localFolder()), runtimeSettings(caPem, addresses));
    controller = std::make_unique<AppController>(AppControllerServices{
        *api, *credentials, notifier, *preferences, *runtime, *updates, clock, QStringLiteral("devnet-desktop"),
        steadyNetworkSignature, 7u});
}

DevnetServices::~DevnetServices()
{
    // Each dispose runs to completion before the next starts, the controller first because it
    // holds references to the runtime and the API.
    runTask(controller->dispose());
    runTask(runtime->dispose());
    runTask(api->close());
    // Detached steps of the controller finish before anything goes away.
    drainEvents(50ms);
    // Freed with the controller first, since it refers to the runtime, API and update service; the
    // stores stay until the members themselves are destroyed.
    controller.reset();
    runtime.reset();
    updates.reset();
    api.reset();
    QDir::setCurrent(m_previousWorkingFolder);
    for (const char *name : kEnvironment)
        qunsetenv(name);
}

QString DevnetServices::localFolder() const
{
    return QDir(m_folder).filePath(QStringLiteral("local"));
}

} // namespace orvex::test
