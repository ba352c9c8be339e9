#include "platform/single_instance.h"

#include "platform/windows/win32/single_instance.h"

namespace orvex::platform {

namespace {

// The mutex lives for the whole process (kept by the Win32 unit); a second
// start finds the first window by its title, also while it is hidden.
class MutexInstance final : public SingleInstance
{
public:
    MutexInstance(QString name, QString windowTitle)
        : m_mutexName(QStringLiteral("Local\\") + name)
        , m_windowTitle(std::move(windowTitle))
    {
    }

    Claim claim() override
    {
        switch (win32::acquireSingleInstanceMutex(reinterpret_cast<const wchar_t *>(m_mutexName.utf16()))) {
        case win32::MutexState::Created:
            return Claim::First;
        case win32::MutexState::AlreadyExists:
            win32::bringWindowToFront(reinterpret_cast<const wchar_t *>(m_windowTitle.utf16()));
            return Claim::AnotherRunning;
        case win32::MutexState::Failed:
            break;
        }
        return Claim::Failed;
    }

private:
    QString m_mutexName;
    QString m_windowTitle;
};

} // namespace

std::unique_ptr<SingleInstance> createSingleInstance(const QString &name, const QString &windowTitle)
{
    return std::make_unique<MutexInstance>(name, windowTitle);
}

} // namespace orvex::platform
