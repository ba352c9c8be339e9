// The pixels and texts of a balloon as the shell takes them from the channel.
#include "balloon.h"

#include <QtTest>

using namespace orvex::shell;

namespace {

// Builds width*height pixels of four bytes each in red, green, blue, alpha order, each byte a
// function of the pixel's index so a test can recompute any pixel. For example, pixel 8 gives red
// 8, green 10, blue 200 and alpha 8 % 7 * 30 = 30.
QByteArray rgbaOf(int width, int height)
{
    QByteArray bytes;
    for (int pixel = 0; pixel < width * height; ++pixel)
        bytes.append(char(pixel % 251)).append(char(10)).append(char(200)).append(char(pixel % 7 * 30));
    return bytes;
}

} // namespace

class BalloonTest : public QObject
{
    Q_OBJECT

private slots:
    // Each row gives the sides, the number of bytes handed over, and whether imageFromRgba must
    // accept them. Sides must lie in 1..256 and the bytes must be exactly width*height*4. So 256
    // is the largest accepted side, 257 is refused, and both one byte short and one pixel extra
    // fail.
    void imageNeedsSidesUpTo256AndMatchingBytes_data()
    {
        QTest::addColumn<int>("width");
        QTest::addColumn<int>("height");
        QTest::addColumn<int>("byteCount");
        QTest::addColumn<bool>("accepted");
        QTest::newRow("64x64") << 64 << 64 << 64 * 64 * 4 << true;
        QTest::newRow("1x1") << 1 << 1 << 4 << true;
        QTest::newRow("256x3") << 256 << 3 << 256 * 3 * 4 << true;
        QTest::newRow("width 0") << 0 << 4 << 0 << false;
        QTest::newRow("height 257") << 1 << 257 << 257 * 4 << false;
        // Here (-2)*(-2)*4 = 16 matches the byte count, so refusing this row shows the sides are
        // checked themselves, not just their product.
        QTest::newRow("negative") << -2 << -2 << 16 << false;
        QTest::newRow("one byte short") << 8 << 8 << 8 * 8 * 4 - 1 << false;
        QTest::newRow("one pixel too many") << 8 << 8 << 8 * 8 * 4 + 4 << false;
    }
    void imageNeedsSidesUpTo256AndMatchingBytes()
    {
        QFETCH(int, width);
        QFETCH(int, height);
        QFETCH(int, byteCount);
        QFETCH(bool, accepted);
        // Every byte is 0x7f; only the count matters to this test, not the content.
        QByteArray bytes(byteCount, char(0x7f));
        const std::optional<QImage> image = imageFromRgba(bytes, width, height);
        QCOMPARE(image.has_value(), accepted);
        // The size is read only for accepted rows, since a refused call gives nullopt and
        // dereferencing it would be invalid.
        if (accepted)
            QCOMPARE(image->size(), QSize(width, height));
    }

    // Red, green, blue, alpha per pixel; alpha is not multiplied in; rows top down.
    void imageKeepsChannelOrderAndStraightAlpha()
    {
        const int width = 5;
        const int height = 3;
        const QByteArray bytes = rgbaOf(width, height);
        const std::optional<QImage> image = imageFromRgba(bytes, width, height);
        QVERIFY(image.has_value());
        for (int row = 0; row < height; ++row) {
            for (int column = 0; column < width; ++column) {
                // Rows are read top down, row by row, so this index is rgbaOf's pixel counter. For
                // example, column 2 of row 1 in a 5-wide image is index 7: red 7, alpha 7 % 7 * 30
                // = 0.
                const int index = row * width + column;
                const QColor colour = image->pixelColor(column, row);
                // At indices 0, 7 and 14 alpha is 0. Red, green and blue must still read back
                // exactly there, which they could not if alpha had been multiplied into them.
                QCOMPARE(colour.red(), index % 251);
                QCOMPARE(colour.green(), 10);
                QCOMPARE(colour.blue(), 200);
                QCOMPARE(colour.alpha(), index % 7 * 30);
            }
        }
    }

    void argumentsGiveTextsAndIcon_data()
    {
        QTest::addColumn<QVariantMap>("arguments");
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("body");
        QTest::addColumn<bool>("icon");
        const QString longTitle(100, QLatin1Char('t'));
        const QString longBody(300, QLatin1Char('b'));
        const QByteArray pixels = rgbaOf(64, 64);
        QTest::newRow("texts and icon")
            << QVariantMap{{"title", "Connected to Berlin"}, {"body", "Body"}, {"iconWidth", 64}, {"iconHeight", 64},
                           {"iconRgba", pixels}}
            << "Connected to Berlin" << "Body" << true;
        // Per the expected values, titles are cut to 63 UTF-16 units and bodies to 255.
        QTest::newRow("cut to 63 and 255") << QVariantMap{{"title", longTitle}, {"body", longBody}}
                                           << longTitle.left(63) << longBody.left(255) << false;
        // An emoji (two UTF-16 units) across the cut goes whole, never half.
        const QString emoji = QString::fromUtf8("\xF0\x9F\x8C\x8D");
        // 62 units plus a two-unit emoji make 64, so a cut at 63 would land inside the emoji; the
        // whole emoji is dropped, leaving 62. The body likewise has 254 + 2 = 256 units, so the
        // emoji and "tail" both go.
        const QString titleAcross = QString(62, QLatin1Char('t')) + emoji;
        const QString bodyAcross = QString(254, QLatin1Char('b')) + emoji + QStringLiteral("tail");
        QTest::newRow("cut never splits a character")
            << QVariantMap{{"title", titleAcross}, {"body", bodyAcross}} << QString(62, QLatin1Char('t'))
            << QString(254, QLatin1Char('b')) << false;
        // Values of the wrong variant type are not converted: an int title, a byte-array body and
        // a string width all count as absent. That leaves empty texts and no icon, though
        // iconHeight and iconRgba are fine.
        QTest::newRow("mistyped entries count as missing")
            << QVariantMap{{"title", 7}, {"body", QByteArray("x")}, {"iconWidth", "64"}, {"iconHeight", 64},
                           {"iconRgba", pixels}}
            << "" << "" << false;
        // The width is numerically 64 but held as qint64, so no icon results; the title is still
        // taken.
        QTest::newRow("64-bit size is not a 32-bit integer")
            << QVariantMap{{"title", "T"}, {"iconWidth", qint64(64)}, {"iconHeight", 64}, {"iconRgba", pixels}}
            << "T" << "" << false;
        // A 32x64 icon needs 32*64*4 = 8192 bytes, but pixels holds 64*64*4 = 16384, so the icon
        // is dropped.
        QTest::newRow("size and bytes disagree")
            << QVariantMap{{"iconWidth", 32}, {"iconHeight", 64}, {"iconRgba", pixels}} << "" << "" << false;
        QTest::newRow("empty") << QVariantMap{} << "" << "" << false;
    }
    void argumentsGiveTextsAndIcon()
    {
        QFETCH(QVariantMap, arguments);
        QFETCH(QString, title);
        QFETCH(QString, body);
        QFETCH(bool, icon);
        // balloonFromArguments returns a Balloon for any map; bad or missing parts become empty
        // texts or no icon rather than a failure.
        const Balloon balloon = balloonFromArguments(arguments);
        QCOMPARE(balloon.title, title);
        QCOMPARE(balloon.body, body);
        QCOMPARE(balloon.icon.has_value(), icon);
    }
};

QTEST_MAIN(BalloonTest)
#include "test_balloon.moc"
