// The yardstick for OrvexProxy's start-up: one Qt Quick window of the same
// size with one text, nothing else. With --tick the text changes each second,
// as the connected window's running time does: the idle window's yardstick.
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
    const bool tick = application.arguments().contains(QStringLiteral("--tick"));
    component.setData(QByteArray("import QtQuick\n"
                                 "Rectangle {\n"
                                 "  color: \"white\"\n"
                                 "  property int seconds: 0\n"
                                 "  Timer { running: ")
                          + (tick ? "true" : "false")
                          + "; repeat: true; interval: 1000; onTriggered: seconds++ }\n"
                            "  Text { anchors.centerIn: parent; text: seconds ? seconds : \"OrvexProxy VPN\" }\n"
                            "}\n",
                      QUrl());
    view.setContent(QUrl(), &component, component.create());
    view.show();
    return QGuiApplication::exec();
}
