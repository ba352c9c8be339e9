// The main window's outer rectangle, frame included, on screens of different
// DPI: (10, 10) and 420 × 700 at 96 DPI, scaled and truncated elsewhere, with
// the client area what the frame leaves inside.
#include "platform/frame_placement.h"

#include <QtTest>

using namespace orvex::platform;

// Registering the two structs as metatypes is what lets them be QTest data columns and be read
// back with QFETCH.
Q_DECLARE_METATYPE(orvex::platform::FrameMargins)
Q_DECLARE_METATYPE(orvex::platform::PixelRect)

namespace {

// Gives QVERIFY2 a readable failure message with the rectangle actually produced; the returned
// pointer stays valid only until the next call, since every call writes the same static buffer.
const char *describe(const PixelRect &rect)
{
    static QByteArray text;
    text = QStringLiteral("(%1, %2) %3 x %4").arg(rect.x).arg(rect.y).arg(rect.width).arg(rect.height).toLatin1();
    return text.constData();
}

} // namespace

class FramePlacementTest : public QObject
{
    Q_OBJECT

private slots:
    void mainWindowOnScreensOfEachDpi_data()
    {
        QTest::addColumn<int>("dpi");
        QTest::addColumn<FrameMargins>("margins");
        QTest::addColumn<PixelRect>("frame");
        QTest::addColumn<PixelRect>("client");
        // With zero margins the client area is the whole frame.
        QTest::newRow("96 DPI, no frame") << 96 << FrameMargins{} << PixelRect{10, 10, 420, 700}
                                          << PixelRect{10, 10, 420, 700};
        QTest::newRow("96 DPI, Windows 10 frame")
            << 96 << FrameMargins{8, 31, 8, 8} << PixelRect{10, 10, 420, 700} << PixelRect{18, 41, 404, 661};
        // At 120 DPI the scale is 1.25: 10 becomes 12.5 and is cut to 12, 420 becomes 525, 700
        // becomes 875; the client is then (12 + 9, 12 + 37) and 525 − 9 − 9 by 875 − 37 − 9, that
        // is (21, 49) 507 × 829.
        QTest::newRow("120 DPI truncates half pixels")
            << 120 << FrameMargins{9, 37, 9, 9} << PixelRect{12, 12, 525, 875} << PixelRect{21, 49, 507, 829};
        QTest::newRow("144 DPI") << 144 << FrameMargins{11, 45, 11, 11} << PixelRect{15, 15, 630, 1050}
                                 << PixelRect{26, 60, 608, 994};
        QTest::newRow("168 DPI") << 168 << FrameMargins{12, 52, 12, 12} << PixelRect{17, 17, 735, 1225}
                                 << PixelRect{29, 69, 711, 1161};
        QTest::newRow("192 DPI") << 192 << FrameMargins{15, 60, 15, 15} << PixelRect{20, 20, 840, 1400}
                                 << PixelRect{35, 80, 810, 1325};
    }

    void mainWindowOnScreensOfEachDpi()
    {
        QFETCH(int, dpi);
        QFETCH(FrameMargins, margins);
        QFETCH(PixelRect, frame);
        QFETCH(PixelRect, client);
        // Every row starts from the same 96-DPI rectangle; each row's margins are used as they
        // stand, already in that screen's pixels, since the expected client is the frame inset by
        // exactly those numbers.
        const FramePlacement placement = framePlacement(PixelRect{10, 10, 420, 700}, dpi, margins);
        QVERIFY2(placement.frame == frame, describe(placement.frame));
        QVERIFY2(placement.client == client, describe(placement.client));
    }
};

QTEST_MAIN(FramePlacementTest)
#include "test_frame_placement.moc"
