// The connection balloon as the shell receives it: texts, the flag picture
// pixel by pixel, and failures of the shell's side.
#include "channel/window_channel.h"
#include "core/errors.h"
#include "services/connection_notifier.h"
#include "services/country_flags.h"
#include "support/run_task.h"
#include "support/test_assets.h"

#include <QBuffer>
#include <QColor>
#include <QImage>
#include <QPainter>
#include <QtTest>

#include <cstdlib>

using namespace orvex;
using namespace orvex::test;

namespace {

// Encodes a solid-colour ARGB32 image as PNG bytes in memory, to stand in for a flag asset.
QByteArray pngOf(int width, int height, QColor colour)
{
    QImage image(width, height, QImage::Format_ARGB32);
    image.fill(colour);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}

// A flag of two colours: `first` on the top (or left) half, `second` on the other.
QByteArray pngOfHalves(int width, int height, Qt::Orientation split, QColor first, QColor second)
{
    QImage image(width, height, QImage::Format_ARGB32);
    image.fill(second);
    QPainter painter(&image);
    // A horizontal split paints the top half with `first`, a vertical split the left half; for
    // 640x480 horizontal that is rows 0 to 239.
    painter.fillRect(split == Qt::Horizontal ? QRect(0, 0, width, height / 2) : QRect(0, 0, width / 2, height), first);
    painter.end();
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}

// The shell's end as a test plays it: records each call and answers as told.
struct RecordingShell
{
    // Installs a handler on the shell end of the channel, so calls the notifier sends from the
    // library end arrive here.
    explicit RecordingShell(WindowChannel &channel)
    {
        channel.shell().setMethodCallHandler([this](QString method, QVariant arguments) -> QCoro::Task<MethodReply> {
            methods.append(method);
            // Only the last call's arguments are kept.
            received = arguments.toMap();
            co_return reply;
        });
    }
    QStringList methods;
    QVariantMap received;
    // Success by default; a slot may change it before the notifier calls.
    MethodReply reply = MethodReply::success();
};

} // namespace

class ConnectionNotifierTest : public QObject
{
    Q_OBJECT

private slots:
    void assetPathUsesLowerCaseCode_data()
    {
        QTest::addColumn<QString>("country");
        QTest::addColumn<QString>("path");
        // The country code is lower-cased to build the path.
        QTest::newRow("upper") << "DE" << "assets/flags/de.png";
        QTest::newRow("mixed") << "gB" << "assets/flags/gb.png";
        // A three-letter code is not rejected, only lower-cased.
        QTest::newRow("unchecked") << "XYZ" << "assets/flags/xyz.png";
    }
    void assetPathUsesLowerCaseCode()
    {
        QFETCH(QString, country);
        QFETCH(QString, path);
        QCOMPARE(countryFlagAsset(country), path);
    }

    // Every pixel: the flag's colour inside the band it is scaled to, fully
    // transparent outside it, straight alpha, bytes in red-green-blue-alpha order.
    void flagIsScaledToFitAndCentred_data()
    {
        QTest::addColumn<int>("width");
        QTest::addColumn<int>("height");
        QTest::addColumn<QColor>("colour");
        QTest::addColumn<int>("firstRow");
        QTest::addColumn<int>("lastRow");
        QTest::addColumn<int>("firstColumn");
        QTest::addColumn<int>("lastColumn");
        // 640x480 scales to 64 by 48; (64 - 48) / 2 = 8 empty rows on top, so the flag fills rows
        // 8 to 55.
        QTest::newRow("640x480 landscape") << 640 << 480 << QColor(200, 40, 10) << 8 << 55 << 0 << 63;
        // A small square flag is scaled up to fill the whole 64 by 64 icon.
        QTest::newRow("16x16 square grows") << 16 << 16 << QColor(10, 90, 220) << 0 << 63 << 0 << 63;
        // A portrait flag scales to 48 wide, centred in columns 8 to 55.
        QTest::newRow("480x640 portrait") << 480 << 640 << QColor(30, 160, 60) << 0 << 63 << 8 << 55;
        // At alpha 128 each colour channel must keep its full value, not one halved by alpha.
        QTest::newRow("half transparent stays straight") << 16 << 16 << QColor(200, 100, 50, 128) << 0 << 63 << 0 << 63;
    }
    void flagIsScaledToFitAndCentred()
    {
        QFETCH(int, width);
        QFETCH(int, height);
        QFETCH(QColor, colour);
        QFETCH(int, firstRow);
        QFETCH(int, lastRow);
        QFETCH(int, firstColumn);
        QFETCH(int, lastColumn);

        WindowChannel channel(QStringLiteral("io.orvexproxy/window"));
        RecordingShell shell(channel);
        TestAssetBundle assets;
        assets.files[QStringLiteral("assets/flags/de.png")] = pngOf(width, height, colour);
        // The notifier calls through the library end of the channel and reads the flag from the
        // asset bundle.
        WindowsConnectionNotifier notifier(channel.library(), assets);

        runTask(notifier.connected(QStringLiteral("DE"), QStringLiteral("Germany \u2014 Berlin")));

        // The icon is always 64 by 64, whatever the source size.
        QCOMPARE(shell.received.value(QStringLiteral("iconWidth")), QVariant(64));
        QCOMPARE(shell.received.value(QStringLiteral("iconHeight")), QVariant(64));
        const QVariant rgbaValue = shell.received.value(QStringLiteral("iconRgba"));
        // The pixels must arrive as a byte array, not some other variant type.
        QCOMPARE(rgbaValue.typeId(), int(QMetaType::QByteArray));
        const QByteArray rgba = rgbaValue.toByteArray();
        // 64 × 64 pixels at 4 bytes each is 16384 bytes.
        QCOMPARE(rgba.size(), 64 * 64 * 4);

        const int expected[4] = {colour.red(), colour.green(), colour.blue(), colour.alpha()};
        for (int row = 0; row < 64; ++row) {
            for (int column = 0; column < 64; ++column) {
                // Pixels are row-major at 4 bytes each, so column 3 of row 2 starts at (2 × 64 +
                // 3) × 4 = 524.
                const auto *pixel = reinterpret_cast<const uchar *>(rgba.constData()) + (row * 64 + column) * 4;
                const bool inside = row >= firstRow && row <= lastRow && column >= firstColumn && column <= lastColumn;
                if (!inside) {
                    // Outside the band, only alpha is checked, and it must be zero.
                    if (pixel[3] != 0)
                        QFAIL(qPrintable(QStringLiteral("pixel %1,%2 should be transparent").arg(column).arg(row)));
                    continue;
                }
                for (int channelIndex = 0; channelIndex < 4; ++channelIndex) {
                    // Premultiplied drawing may round a channel by one step.
                    if (std::abs(int(pixel[channelIndex]) - expected[channelIndex]) > 1)
                        QFAIL(qPrintable(QStringLiteral("pixel %1,%2 channel %3 is %4, expected %5")
                                             .arg(column).arg(row).arg(channelIndex)
                                             .arg(pixel[channelIndex]).arg(expected[channelIndex])));
                }
            }
        }
    }

    // The halves land where they belong: not flipped, not mirrored, not shifted.
    void flagHalvesKeepTheirPlace_data()
    {
        QTest::addColumn<int>("width");
        QTest::addColumn<int>("height");
        // The orientation travels as an int and is cast back when the flag is drawn.
        QTest::addColumn<int>("split");
        QTest::addColumn<QRect>("firstHalf");
        QTest::addColumn<QRect>("secondHalf");
        // The two lines at the seam may blend; everything else is exact.
        QTest::newRow("640x480 top and bottom")
            << 640 << 480 << int(Qt::Horizontal) << QRect(QPoint(0, 8), QPoint(63, 30))
            << QRect(QPoint(0, 33), QPoint(63, 55));
        // Columns 8 to 55 hold the flag and the seam falls between columns 31 and 32, so both are
        // skipped, as are rows 31 and 32 in the row above.
        QTest::newRow("480x640 left and right")
            << 480 << 640 << int(Qt::Vertical) << QRect(QPoint(8, 0), QPoint(30, 63))
            << QRect(QPoint(33, 0), QPoint(55, 63));
    }
    void flagHalvesKeepTheirPlace()
    {
        QFETCH(int, width);
        QFETCH(int, height);
        QFETCH(int, split);
        QFETCH(QRect, firstHalf);
        QFETCH(QRect, secondHalf);
        const QColor first(220, 20, 60);
        const QColor second(0, 70, 160);

        WindowChannel channel(QStringLiteral("io.orvexproxy/window"));
        RecordingShell shell(channel);
        TestAssetBundle assets;
        assets.files[QStringLiteral("assets/flags/pl.png")] =
            pngOfHalves(width, height, Qt::Orientation(split), first, second);
        WindowsConnectionNotifier notifier(channel.library(), assets);
        runTask(notifier.connected(QStringLiteral("PL"), QStringLiteral("Poland")));

        const QByteArray rgba = shell.received.value(QStringLiteral("iconRgba")).toByteArray();
        QCOMPARE(rgba.size(), 64 * 64 * 4);
        for (int row = 0; row < 64; ++row) {
            for (int column = 0; column < 64; ++column) {
                const QPoint point(column, row);
                // Padding and the two seam lines are skipped.
                if (!firstHalf.contains(point) && !secondHalf.contains(point))
                    continue;
                const QColor expected = firstHalf.contains(point) ? first : second;
                const auto *pixel = reinterpret_cast<const uchar *>(rgba.constData()) + (row * 64 + column) * 4;
                const QColor actual(pixel[0], pixel[1], pixel[2], pixel[3]);
                // Opaque colours must match exactly, unlike the tolerance of one step used for the
                // solid flags.
                if (actual != expected)
                    QFAIL(qPrintable(QStringLiteral("pixel %1,%2 is %3, expected %4")
                                         .arg(column).arg(row).arg(actual.name(QColor::HexArgb), expected.name(QColor::HexArgb))));
            }
        }
    }

    void textsWithoutIconWhenFlagIsMissingOrBroken_data()
    {
        QTest::addColumn<QByteArray>("flagBytes");
        QTest::addColumn<bool>("present");
        QTest::newRow("no flag asset") << QByteArray() << false;
        // Bytes that begin like a PNG but hold no image that can be decoded.
        QTest::newRow("not an image") << QByteArray("\x89PNG\r\n\x1a\nbroken", 14) << true;
    }
    void textsWithoutIconWhenFlagIsMissingOrBroken()
    {
        QFETCH(QByteArray, flagBytes);
        QFETCH(bool, present);

        WindowChannel channel(QStringLiteral("io.orvexproxy/window"));
        RecordingShell shell(channel);
        TestAssetBundle assets;
        if (present)
            assets.files[QStringLiteral("assets/flags/zz.png")] = flagBytes;
        WindowsConnectionNotifier notifier(channel.library(), assets);

        runTask(notifier.connected(QStringLiteral("ZZ"), QStringLiteral("Somewhere")));

        // Exactly one call reaches the shell, whether the flag is missing or broken.
        QCOMPARE(shell.methods, QStringList{QStringLiteral("showNotification")});
        const QVariantMap expected{
            {QStringLiteral("title"), QStringLiteral("Connected to Somewhere")},
            {QStringLiteral("body"), QStringLiteral("Your browsing now goes through OrvexProxy.")},
        };
        // The map holds only title and body, with no icon keys at all.
        QCOMPARE(shell.received, expected);
    }

    // No claim about the browser where the desktop's proxy setting is set by hand.
    void bodyWhereTheProxyIsSetByHand()
    {
        WindowChannel channel(QStringLiteral("io.orvexproxy/window"));
        RecordingShell shell(channel);
        TestAssetBundle assets;
        // The third argument, false, selects the body text for a proxy set by hand.
        WindowsConnectionNotifier notifier(channel.library(), assets, false);

        runTask(notifier.connected(QStringLiteral("ZZ"), QStringLiteral("Somewhere")));

        const QVariantMap expected{
            {QStringLiteral("title"), QStringLiteral("Connected to Somewhere")},
            {QStringLiteral("body"), QStringLiteral("Set your browser’s proxy to 127.0.0.1:1081 to browse through OrvexProxy.")},
        };
        QCOMPARE(shell.received, expected);
    }

    void shellFailureFailsTheCall_data()
    {
        QTest::addColumn<int>("kind");
        QTest::addColumn<QString>("message");
        QTest::newRow("error reply") << int(MethodReply::Kind::Error)
                                     << "Exception: The shell refused showNotification (bad-arguments): Expected a map of arguments.";
        QTest::newRow("not implemented") << int(MethodReply::Kind::NotImplemented)
                                         << "Exception: The shell does not implement showNotification on channel io.orvexproxy/window.";
        // -1 marks the row where no handler is installed.
        QTest::newRow("no handler") << -1 << "Exception: No handler for method showNotification on channel io.orvexproxy/window.";
    }
    void shellFailureFailsTheCall()
    {
        QFETCH(int, kind);
        QFETCH(QString, message);

        WindowChannel channel(QStringLiteral("io.orvexproxy/window"));
        RecordingShell shell(channel);
        if (kind == int(MethodReply::Kind::Error))
            shell.reply = MethodReply::error(QStringLiteral("bad-arguments"), QStringLiteral("Expected a map of arguments."));
        else if (kind == int(MethodReply::Kind::NotImplemented))
            shell.reply = MethodReply::notImplemented();
        else
            channel.shell().setMethodCallHandler({});
        TestAssetBundle assets;
        WindowsConnectionNotifier notifier(channel.library(), assets);

        // Each shell-side failure must turn into an `AppError` thrown from `connected`.
        try {
            runTask(notifier.connected(QStringLiteral("DE"), QStringLiteral("Berlin")));
            QFAIL("the notification should have failed");
        } catch (const AppError &error) {
            // The display text prefixes each message with `Exception: `.
            QCOMPARE(error.displayText(), message);
        }
    }
};

QTEST_MAIN(ConnectionNotifierTest)
#include "test_connection_notifier.moc"
