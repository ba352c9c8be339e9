#include "platform/single_instance.h"

#include "platform/windows/win32/single_instance.h"

#include <QAbstractNativeEventFilter>
#include <QByteArray>
#include <QCoreApplication>

namespace orvex::platform {

namespace {

// The mutex lives for the whole process (kept by the Win32 unit); a second
// start finds the first window by its title, also while it is hidden, and
// posts it a request that the first turns into showRequested, so the window
// is shown through Qt and Qt's idea of its visibility stays right.
class MutexInstance final : public SingleInstance, private QAbstractNativeEventFilter
{
public:
    MutexInstance(QString name, QString windowTitle)
        : m_mutexName(QStringLiteral("Local\\") + name)
        , m_windowTitle(std::move(windowTitle))
    {
    }

    ~MutexInstance() override
    {
        if (QCoreApplication::instance() != nullptr)
            QCoreApplication::instance()->removeNativeEventFilter(this);
    }

    Claim claim() override
    {
        switch (win32::acquireSingleInstanceMutex(reinterpret_cast<const wchar_t *>(m_mutexName.utf16()))) {
        case win32::MutexState::Created:
            QCoreApplication::instance()->installNativeEventFilter(this);
            return Claim::First;
        case win32::MutexState::AlreadyExists:
            win32::askWindowToShow(reinterpret_cast<const wchar_t *>(m_windowTitle.utf16()));
            return Claim::AnotherRunning;
        case win32::MutexState::Failed:
            break;
        }
        return Claim::Failed;
    }

private:
    bool nativeEventFilter(const QByteArray &eventType, void *message, qintptr *result) override
    {
        if (eventType != "windows_generic_MSG" || !win32::isShowRequest(message))
            return false;
        *result = 0;
        emit showRequested();
        return true;
    }

    QString m_mutexName;
    QString m_windowTitle;
};

} // namespace

std::unique_ptr<SingleInstance> createSingleInstance(const QString &name, const QString &windowTitle)
{
    return std::make_unique<MutexInstance>(name, windowTitle);
}

} // namespace orvex::platform
