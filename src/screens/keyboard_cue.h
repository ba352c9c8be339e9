#pragma once

#include <QObject>
#include <QPointer>
#include <QWindow>
#include <QtQml/qqmlregistration.h>

namespace orvex {

// Whether the person is using the keyboard right now: focus rings show then,
// wherever the focus went, and stay out of the way of the mouse. A key press
// turns it on, a mouse or touch press off; nothing else changes it.
class KeyboardCue : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON
    Q_PROPERTY(bool active READ active NOTIFY activeChanged)

public:
    explicit KeyboardCue(QObject *parent = nullptr) : QObject(parent) {}

    bool active() const { return m_active; }
    // Follows the input that reaches `window` (one window at a time).
    void watch(QWindow &window);

signals:
    void activeChanged();

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void setActive(bool active);

    QPointer<QWindow> m_window;
    bool m_active = false;
};

} // namespace orvex
