#pragma once

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QString>
#include <QtTest>

namespace orvex::test {

// Creates the folders and writes the bytes; fails the running test otherwise.
inline void writeBytes(const QString &path, const QByteArray &bytes)
{
    QVERIFY(QDir().mkpath(QFileInfo(path).absolutePath()));
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    QCOMPARE(file.write(bytes), bytes.size());
}

// The file's bytes, or "<absent>" when it cannot be read.
inline QByteArray readBytes(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<absent>");
}

// Restores the working folder when a test changed it.
struct WorkingFolderGuard
{
    QString saved = QDir::currentPath();
    ~WorkingFolderGuard() { QDir::setCurrent(saved); }
};

} // namespace orvex::test
