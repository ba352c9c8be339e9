/*
 * Builds the window's UI around a home screen and holds that screen back until the view is first
 * on screen. start() sets up the process-wide style, locale and fonts once, creates the window
 * frames and the home screen from the given services, passes the screen to QML as the root's
 * initial "home" property and loads the root layout. If the view is already exposed, the screen
 * starts at once; otherwise an event filter waits for the first Expose. shutdown() marks the app
 * as ended, removes the filter and awaits the screen's end.
 */
#include "app.h"

#include "core/errors.h"
#include "screens/home_screen.h"
#include "screens/keyboard_cue.h"
#include "screens/window_frames.h"

#include <QDirIterator>
#include <QEvent>
#include <QFont>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QLocale>
#include <QQmlEngine>
#include <QQuickStyle>
#include <QStringList>

namespace orvex {

namespace {

// Once per process, before any layout loads: the Material style, and the
// bundled Quicksand faces as the application font at the system's size, so
// texts follow the user's scaling.
void prepareApplication()
{
    // Once per process: a second start, or a second OrvexProxyApp, skips the style, locale and
    // font setup.
    static bool prepared = false;
    if (prepared)
        return;
    prepared = true;
    QQuickStyle::setStyle(QStringLiteral("Material"));
    // United States English is the default locale, so numbers and dates are formatted the same on
    // every system.
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    QDirIterator fonts(QStringLiteral(":/assets/fonts"), {QStringLiteral("*.ttf")});
    while (fonts.hasNext())
        QFontDatabase::addApplicationFont(fonts.next());
    QFont font = QGuiApplication::font();
    font.setFamily(QStringLiteral("Quicksand"));
    QGuiApplication::setFont(font);
}

} // namespace

OrvexProxyApp::OrvexProxyApp(OrvexProxyAppServices services, QObject *parent)
    : QObject(parent)
    , m_services(std::move(services))
{
}

OrvexProxyApp::~OrvexProxyApp()
{
    if (m_view)
        m_view->removeEventFilter(this);
}

void OrvexProxyApp::start(QQuickView &view)
{
    // m_home is set before the layout loads, so later calls do nothing, both after a successful
    // start and after a load that threw.
    if (m_home)
        return;
    prepareApplication();

    m_frames = std::make_unique<WindowFrames>(view, m_services.clock);
    m_home = std::make_unique<HomeScreen>(HomeScreenServices{
        m_services.controller,
        m_services.channel,
        m_services.clock,
        *m_frames,
        m_assets,
        m_services.installedVersion,
        m_services.openUrl,
        m_services.requestExit,
    });
    // The screen stays owned by m_home; the QML engine must never delete it.
    QQmlEngine::setObjectOwnership(m_home.get(), QQmlEngine::CppOwnership);

    view.setTitle(QString::fromLatin1(kTitle));
    view.setResizeMode(QQuickView::SizeRootObjectToView);
    view.engine()->addImportPath(QStringLiteral("qrc:/qt/qml"));
    view.setInitialProperties({{QStringLiteral("home"), QVariant::fromValue(m_home.get())}});
    view.setSource(QUrl(QString::fromLatin1(kRootUrl)));
    if (view.status() != QQuickView::Ready) {
        QStringList messages;
        for (const QQmlError &error : view.errors())
            messages.append(error.toString());
        throw PlainError(QStringLiteral("The window could not be loaded: ") + messages.join(QStringLiteral("; ")));
    }
    // The focus rings follow the keyboard's use in this window.
    view.engine()->singletonInstance<KeyboardCue *>(qmlTypeId("OrvexProxy", 1, 0, "KeyboardCue"))->watch(view);
    if (view.isExposed()) {
        m_home->start();
        return;
    }
    // m_view is a QPointer: a view destroyed before it is ever exposed leaves it null, and the
    // destructor then skips removing the filter.
    m_view = &view;
    view.installEventFilter(this);
}

bool OrvexProxyApp::eventFilter(QObject *watched, QEvent *event)
{
    // Ahead of the view's own handling, so the first frame already shows
    // the screen's state.
    if (watched == m_view && event->type() == QEvent::Expose && m_view->isExposed()) {
        m_view->removeEventFilter(this);
        m_view = nullptr;
        if (!m_ended)
            m_home->start();
    }
    // The event is never consumed, so the view still handles the exposure itself.
    return false;
}

QCoro::Task<> OrvexProxyApp::shutdown()
{
    m_ended = true;
    if (m_view) {
        m_view->removeEventFilter(this);
        m_view = nullptr;
    }
    // Before start() there is no screen, and shutdown completes at once.
    if (m_home)
        co_await m_home->end();
}

} // namespace orvex
