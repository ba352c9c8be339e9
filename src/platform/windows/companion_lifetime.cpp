#include "platform/companion_lifetime.h"

#include <QObject>
#include <QProcess>

#include <windows.h>

namespace orvex::platform {

namespace {

// One job for the whole process, never closed by us: the system closes its
// handle when this process ends, and the job then ends every member.
HANDLE companionJob()
{
    static const HANDLE job = [] {
        HANDLE created = ::CreateJobObjectW(nullptr, nullptr);
        if (!created)
            return HANDLE(nullptr);
        JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
        limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
        if (!::SetInformationJobObject(created, JobObjectExtendedLimitInformation, &limits, sizeof(limits))) {
            // A job that would not end its members is worse than none.
            ::CloseHandle(created);
            return HANDLE(nullptr);
        }
        return created;
    }();
    return job;
}

} // namespace

void endWithThisProcess(QProcess &process)
{
    // Placed in the job as soon as it runs; a companion that fails to join
    // still runs, as it did before jobs existed.
    QObject::connect(&process, &QProcess::started, &process, [&process] {
        const HANDLE job = companionJob();
        if (!job)
            return;
        const DWORD id = static_cast<DWORD>(process.processId());
        HANDLE child = ::OpenProcess(PROCESS_SET_QUOTA | PROCESS_TERMINATE, FALSE, id);
        if (!child)
            return;
        ::AssignProcessToJobObject(job, child);
        ::CloseHandle(child);
    });
}

} // namespace orvex::platform
