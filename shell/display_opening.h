#pragma once

#include <QString>

namespace orvex::shell {

// Qt ends a program whose display cannot be opened with its own text (which
// tells the user to reinstall) and an abort. While a DisplayOpening exists,
// Qt's messages are held back; a fatal one ends the process with one line,
// "OrvexProxy needs a graphical desktop session: <reason>", and exit code 1.
// When it ends, the display was opened and the held messages are passed on.
// Construct the application object during its life, on the main thread.
class DisplayOpening
{
public:
    explicit DisplayOpening(const QString &reason);
    ~DisplayOpening();
    DisplayOpening(const DisplayOpening &) = delete;
    DisplayOpening &operator=(const DisplayOpening &) = delete;
};

} // namespace orvex::shell
