#pragma once

#include <QObject>
#include <QString>

#include <memory>

namespace orvex::platform {

// One running program per logon session on Windows, per user here (the
// runtime folder is the user's). The first process claims the instance; a
// later one asks it to show its window and ends.
class SingleInstance : public QObject
{
    Q_OBJECT

public:
    enum class Claim {
        First,            // this process is the one instance
        AnotherRunning,   // the first instance was asked to show its window
        Failed,           // neither could be told
    };

    using QObject::QObject;
    virtual Claim claim() = 0;

signals:
    // A later start asked this (first) instance to show its window.
    void showRequested();
};

// Windows: the named mutex "Local\" + name, and the first window found by its
// title brought to the front. Here: a local socket named after the name and
// the user, in the user's runtime folder (else a private folder of the user's
// own in the temporary folder); a socket left by a killed instance is
// replaced, under a lock file so two starts at once cannot both claim.
std::unique_ptr<SingleInstance> createSingleInstance(const QString &name, const QString &windowTitle);

} // namespace orvex::platform
