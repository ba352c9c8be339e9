#pragma once

// Drives a window like a person would: finds what is shown by object name or
// by its text, and clicks and types into it.

#include "support/run_task.h"

#include <QQuickItem>
#include <QQuickView>
#include <QTest>

#include <chrono>

namespace orvex::test::window_input {

// The first visible item below `parent` for which `matches` holds.
template<typename Predicate>
QQuickItem *findVisibleWhere(QQuickItem *parent, const Predicate &matches)
{
    for (QQuickItem *child : parent->childItems()) {
        if (!child->isVisible())
            continue;
        if (matches(child))
            return child;
        if (QQuickItem *found = findVisibleWhere(child, matches))
            return found;
    }
    return nullptr;
}

inline QQuickItem *findVisible(QQuickItem *parent, const QString &name)
{
    return findVisibleWhere(parent, [&](QQuickItem *item) { return item->objectName() == name; });
}

// The visible item with this object name, waiting for it to appear.
inline QQuickItem *item(QQuickView &view, const QString &name)
{
    QQuickItem *found = nullptr;
    waitUntil([&] {
        found = findVisible(view.contentItem(), name);
        return found != nullptr;
    }, std::chrono::seconds(5));
    return found;
}

// The visible item showing exactly this text (a label, a list entry), waiting for it to appear.
inline QQuickItem *itemWithText(QQuickView &view, const QString &text)
{
    QQuickItem *found = nullptr;
    waitUntil([&] {
        found = findVisibleWhere(view.contentItem(),
                                 [&](QQuickItem *item) { return item->property("text").toString() == text; });
        return found != nullptr;
    }, std::chrono::seconds(5));
    return found;
}

// Whether no visible item has this name, waiting for a closing popup to go.
inline bool gone(QQuickView &view, const QString &name)
{
    return waitUntil([&] { return findVisible(view.contentItem(), name) == nullptr; }, std::chrono::seconds(5));
}

inline void click(QQuickView &view, QQuickItem *target)
{
    const QPointF centre = target->mapToScene(QPointF(target->width() / 2, target->height() / 2));
    QTest::mouseClick(&view, Qt::LeftButton, Qt::NoModifier, centre.toPoint());
    drainEvents(std::chrono::milliseconds(20));
}

inline void key(QQuickView &view, Qt::Key key)
{
    QTest::keyClick(&view, key);
    drainEvents(std::chrono::milliseconds(20));
}

inline void type(QQuickView &view, const QString &text)
{
    for (QChar c : text)
        QTest::keyClick(&view, c.toLatin1());
    drainEvents(std::chrono::milliseconds(20));
}

} // namespace orvex::test::window_input
