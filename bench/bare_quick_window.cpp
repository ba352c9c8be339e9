// The yardstick for OrvexProxy's start-up: one Qt Quick window of the same
// size with one text, nothing else.
#include <QGuiApplication>
#include <QQmlComponent>
#include <QQuickItem>
#include <QQuickView>

int main(int argc, char **argv)
{
    QGuiApplication application(argc, argv);
    QQuickView view;
    view.setTitle(QStringLiteral("Bare window"));
    view.setResizeMode(QQuickView::SizeRootObjectToView);
    view.setGeometry(10, 10, 420, 700);
    QQmlComponent component(view.engine());
    component.setData("import QtQuick\nRectangle { color: \"white\"; Text { anchors.centerIn: parent; text: \"OrvexProxy VPN\" } }",
                      QUrl());
    view.setContent(QUrl(), &component, component.create());
    view.show();
    return QGuiApplication::exec();
}
