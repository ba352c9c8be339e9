/*
 * Tracks keyboard versus pointer use by filtering the events of one watched window.
 */
#include "screens/keyboard_cue.h"

#include <QEvent>

namespace orvex {

void KeyboardCue::watch(QWindow &window)
{
    // Detaches from the previous window first, so only the newest one drives the cue.
    if (m_window)
        m_window->removeEventFilter(this);
    m_window = &window;
    window.installEventFilter(this);
}

bool KeyboardCue::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == m_window) {
        switch (event->type()) {
        case QEvent::KeyPress:
            setActive(true);
            break;
        case QEvent::MouseButtonPress:
        case QEvent::TouchBegin:
            setActive(false);
            break;
        default:
            break;
        }
    }
    // Never consumes the event, so the window still handles it.
    return false;
}

void KeyboardCue::setActive(bool active)
{
    if (m_active == active)
        return;
    m_active = active;
    emit activeChanged();
}

} // namespace orvex
