#include "platform/companion_lifetime.h"

#include <QObject>
#include <QProcess>

#include <windows.h>
#include <tlhelp32.h>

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

// A process created suspended has exactly one thread, its main one.
bool resumeMainThread(DWORD processId)
{
    HANDLE snapshot = ::CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snapshot == INVALID_HANDLE_VALUE)
        return false;
    bool resumed = false;
    THREADENTRY32 entry{};
    entry.dwSize = sizeof(entry);
    for (BOOL more = ::Thread32First(snapshot, &entry); more && !resumed; more = ::Thread32Next(snapshot, &entry)) {
        if (entry.th32OwnerProcessID != processId)
            continue;
        HANDLE thread = ::OpenThread(THREAD_SUSPEND_RESUME, FALSE, entry.th32ThreadID);
        if (!thread)
            continue;
        resumed = ::ResumeThread(thread) != static_cast<DWORD>(-1);
        ::CloseHandle(thread);
    }
    ::CloseHandle(snapshot);
    return resumed;
}

} // namespace

void endWithThisProcess(QProcess &process)
{
    const HANDLE job = companionJob();
    // Without a job the companion runs as it did before jobs existed.
    if (!job)
        return;
    // Created suspended, so it cannot start children of its own before it
    // is in the job (they would escape it); it runs once it has joined.
    process.setCreateProcessArgumentsModifier([](QProcess::CreateProcessArguments *arguments) {
        arguments->flags |= CREATE_SUSPENDED;
    });
    QObject::connect(&process, &QProcess::started, &process, [&process, job] {
        const DWORD id = static_cast<DWORD>(process.processId());
        HANDLE child = ::OpenProcess(PROCESS_SET_QUOTA | PROCESS_TERMINATE, FALSE, id);
        if (child)
            ::AssignProcessToJobObject(job, child);
        // Resumed whether or not it joined; one that cannot be resumed would
        // hang its start forever, so it is ended and the start fails.
        if (!resumeMainThread(id) && child)
            ::TerminateProcess(child, 1);
        if (child)
            ::CloseHandle(child);
    });
}

} // namespace orvex::platform
