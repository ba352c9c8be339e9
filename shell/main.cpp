// The OrvexProxy executable: one instance per user session, the fixed-size
// window with the library's UI, the tray icon, and an exit that waits for the
// library to put the user's proxy setting back.
#include "display_opening.h"
#include "host_window.h"
#include "main.h"
#include "platform/process_entry.h"
#include "platform/single_instance.h"
#include "platform/still_running_notice.h"
#include "platform/termination_request.h"

#include <QApplication>
#include <QMessageBox>
#include <QQuickView>
#include <QTimer>

#include <cstdio>
#include <exception>
#include <memory>
#include <optional>

namespace {

const QString kInstanceName = QStringLiteral("OrvexProxy.SingleInstance");

// Started from a console or not, the user sees why the program did not come up.
void reportStartFailure(const QString &message)
{
    std::fprintf(stderr, "%s\n", qPrintable(message));
    // Not the main window's title, which a second start searches for.
    QMessageBox::critical(nullptr, QStringLiteral("OrvexProxy could not start"), message);
}

QCoro::Task<> startLibrary(orvex::shell::HostWindow &host, QQuickView &view, QStringList arguments,
                           std::unique_ptr<orvex::AppComposition> &composition)
{
    try {
        orvex::ShellHost shellHost{view, std::move(arguments), [&host] { host.exitForGood(); }};
        // Named, not a default argument: GCC 12 destroys temporaries of an awaited call twice.
        orvex::CompositionSettings settings;
        composition = co_await orvex::startApplication(std::move(shellHost), std::move(settings));
    } catch (const std::exception &error) {
        reportStartFailure(QStringLiteral("OrvexProxy could not start: %1").arg(QString::fromLocal8Bit(error.what())));
        QCoreApplication::exit(1);
        co_return;
    }
    // An exit that came during the recovery has already ended the process's
    // loop: the library, loaded but never shown, has started nothing.
    if (host.exiting())
        co_return;
    orvex::AppComposition *library = composition.get();
    host.attachLibrary(library->shellChannel(), [library] { return library->shutdown(); });
    host.reveal();
}

} // namespace

int main(int argc, char **argv)
{
    orvex::platform::attachParentConsole();
    const QStringList arguments = orvex::platform::startArguments(argc, argv);

    std::optional<QApplication> application;
    {
        // Without a desktop session, one line of our own instead of the toolkit's abort.
        const orvex::shell::DisplayOpening opening(orvex::platform::unopenedDisplayReason());
        application.emplace(argc, argv);
    }
    QApplication::setApplicationName(QStringLiteral("OrvexProxy"));
    QApplication::setOrganizationName(QStringLiteral("com.orvexproxy"));
    QApplication::setDesktopFileName(QStringLiteral("orvexproxy"));
    // Closing the window hides it to the tray; only an exit ends the program.
    QApplication::setQuitOnLastWindowClosed(false);

    const std::unique_ptr<orvex::platform::SingleInstance> instance =
        orvex::platform::createSingleInstance(kInstanceName, orvex::shell::HostWindow::kTitle);
    switch (instance->claim()) {
    case orvex::platform::SingleInstance::Claim::First:
        break;
    case orvex::platform::SingleInstance::Claim::AnotherRunning:
        return 0;
    case orvex::platform::SingleInstance::Claim::Failed:
        reportStartFailure(QStringLiteral("OrvexProxy could not tell whether it is already running."));
        return 1;
    }

    const std::unique_ptr<orvex::platform::StillRunningNoticeFlag> noticeFlag =
        orvex::platform::createStillRunningNoticeFlag();
    // Qt Quick's own renderer for the system (Direct3D 11 on Windows, OpenGL
    // here). Its software renderer would repaint only the changed rectangle
    // (a fifth of the idle CPU without a graphics card, docs/PERFORMANCE.md)
    // but draws none of the Material style's raised controls (buttons, the
    // location chooser, menu, dialogs): see docs/ARCHITECTURE.md.
    QQuickView view;
    // Declared before the window's host, so the host lets go of the library's
    // channel while the library still exists.
    std::unique_ptr<orvex::AppComposition> composition;
    orvex::shell::HostWindow host(view, *noticeFlag, [](int exitCode) { QCoreApplication::exit(exitCode); });
    QObject::connect(instance.get(), &orvex::platform::SingleInstance::showRequested, &host,
                     &orvex::shell::HostWindow::restoreFromTray);

    const std::unique_ptr<orvex::platform::TerminationRequest> termination =
        orvex::platform::watchTerminationRequests(orvex::shell::HostWindow::kDefaultShutdownLimit
                                                  + std::chrono::seconds(1));
    QObject::connect(termination.get(), &orvex::platform::TerminationRequest::requested, &host,
                     &orvex::shell::HostWindow::exitForGood);
    QObject::connect(&*application, &QGuiApplication::commitDataRequest, &host,
                     &orvex::shell::HostWindow::endWithTheSession);

    // Inside the event loop, so a failed start can end it.
    QTimer::singleShot(0, &host, [&] { startLibrary(host, view, arguments, composition); });
    const int exitCode = QApplication::exec();
    // The proxy setting is back (or the limit passed): a system request that
    // holds the process for this may let it go.
    termination->endFinished();
    // The window goes first, so nothing of the UI outlives the library.
    view.setSource(QUrl());
    // A shutdown cut short by the limit may still be running: destroying the
    // library now would pull its state out from under it, so it is left for
    // the process's end instead.
    if (!host.libraryShutDown())
        (void)composition.release();
    return exitCode;
}
