#include "platform/window_theme.h"

#include "platform/windows/win32/app_theme.h"

#include <QAbstractNativeEventFilter>
#include <QCoreApplication>
#include <QPointer>
#include <QWindow>

#include <windows.h>

namespace orvex::platform {

namespace {

void applyTheme(QWindow &window)
{
    const std::optional<bool> light = win32::appsUseLightTheme();
    if (!light)
        return;   // the title bar keeps the system default
    win32::applyTitleBarTheme(reinterpret_cast<HWND>(window.winId()), !*light);
}

// Re-applies the theme when Windows announces new colours to the window.
class ThemeChangeFilter final : public QAbstractNativeEventFilter
{
public:
    explicit ThemeChangeFilter(QWindow &window) : m_window(&window) {}

    bool nativeEventFilter(const QByteArray &, void *message, qintptr *) override
    {
        const MSG *msg = static_cast<const MSG *>(message);
        if (m_window && msg->message == WM_DWMCOLORIZATIONCOLORCHANGED
            && msg->hwnd == reinterpret_cast<HWND>(m_window->winId()))
            applyTheme(*m_window);
        return false;
    }

private:
    QPointer<QWindow> m_window;
};

} // namespace

void followAppTheme(QWindow &window)
{
    applyTheme(window);
    // Lives as long as the application, like the window it follows.
    QCoreApplication::instance()->installNativeEventFilter(new ThemeChangeFilter(window));
}

} // namespace orvex::platform
