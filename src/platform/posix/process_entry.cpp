/*
 * POSIX start-up helpers. Console attachment does nothing, arguments are decoded from argv in the
 * local 8-bit encoding, and a display that would not open is explained by naming the display
 * variables that were set.
 */
#include "platform/process_entry.h"

#include <QtGlobal>

namespace orvex::platform {

void attachParentConsole()
{
    // The standard streams are inherited from the parent already.
}

QStringList startArguments(int argc, char **argv)
{
    QStringList arguments;
    // Starts at 1 to skip argv[0], the program itself.
    for (int index = 1; index < argc; ++index)
        arguments.append(QString::fromLocal8Bit(argv[index]));
    return arguments;
}

QString unopenedDisplayReason()
{
    QStringList named;
    for (const char *variable : {"DISPLAY", "WAYLAND_DISPLAY"}) {
        const QString value = qEnvironmentVariable(variable);
        if (!value.isEmpty())
            named.append(QStringLiteral("%1=%2").arg(QLatin1String(variable), value));
    }
    if (named.isEmpty())
        return QStringLiteral("no display is set (DISPLAY and WAYLAND_DISPLAY are empty).");
    // With both variables set, e.g. DISPLAY=:0 and WAYLAND_DISPLAY=wayland-0, this gives "could
    // not open DISPLAY=:0 nor WAYLAND_DISPLAY=wayland-0."
    return QStringLiteral("could not open %1.").arg(named.join(QStringLiteral(" nor ")));
}

} // namespace orvex::platform
