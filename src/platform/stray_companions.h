#pragma once

#include <QList>
#include <QString>
#include <QStringList>

#include <qcoro/qcorotask.h>

namespace orvex::platform {

// Which processes count as companions of this product, and which of them are
// strays: a companion whose parent is no longer a running shell of the product.
// On Windows a parent id is only a hint (ids are reused and an orphan keeps the
// id of its dead parent), so the shell must also have started before the companion.
struct StrayCompanionRule
{
    // Image name of the companion ("orvex-client" + executableSuffix()), compared without case.
    QString imageName;
    // A companion of this product has this on its command line (case-insensitive substring).
    QString commandLineMarker;
    // Parents that keep a companion alive (compared without case).
    QStringList shellImageNames;
    // When not empty, only owners of listening sockets on 127.0.0.1 at these ports are considered.
    QList<quint16> listeningPorts;
};

// The shell executables that own companions: the product's shell, also when
// it is built under the application package's name.
QStringList productShellImageNames();

// Forcibly stops every stray that the rule matches; a process that does not
// match in every respect is never touched. Problems while looking processes
// up or stopping them are ignored. On Windows the work is a PowerShell script
// (fails only when PowerShell cannot be started); here it reads /proc.
QCoro::Task<> stopStrayCompanions(StrayCompanionRule rule);

} // namespace orvex::platform
