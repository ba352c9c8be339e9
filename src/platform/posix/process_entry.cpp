#include "platform/process_entry.h"

namespace orvex::platform {

void attachParentConsole()
{
    // The standard streams are inherited from the parent already.
}

QStringList startArguments(int argc, char **argv)
{
    QStringList arguments;
    for (int index = 1; index < argc; ++index)
        arguments.append(QString::fromLocal8Bit(argv[index]));
    return arguments;
}

} // namespace orvex::platform
