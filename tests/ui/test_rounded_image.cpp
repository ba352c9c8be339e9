// The rounded picture in a real window under Xvfb, read back in pixels:
// corners cut with smooth edges, the picture covering its box, and nothing
// drawn for a picture that cannot be loaded.
#include "screens/rounded_image.h"
#include "support/run_task.h"

#include <QImage>
#include <QPainter>
#include <QQuickWindow>
#include <QTemporaryDir>
#include <QtTest>

#include <cstdlib>

using namespace orvex;
using namespace orvex::test;

namespace {

// The three colours lie far apart in every channel, so near() can tell background, green and red
// apart with room for smoothing.
const QColor kBackground(0, 0, 255);
const QColor kGreen(0, 160, 0);
const QColor kRed(220, 0, 0);
// The box spans x 16 to 63 and y 14 to 45, since QRect's right() and bottom() are inclusive; the
// window leaves background on every side of it.
constexpr QRect kBox(16, 14, 48, 32);
constexpr qreal kRadius = 8;

// Each channel may differ by up to 8, which absorbs the small shifts that scaling and blending add
// to flat colours.
bool near(const QColor &a, const QColor &b)
{
    return std::abs(a.red() - b.red()) <= 8 && std::abs(a.green() - b.green()) <= 8
        && std::abs(a.blue() - b.blue()) <= 8;
}

// A picture of `size`: green on the left half, red on the right.
QString writePicture(const QTemporaryDir &folder, QSize size)
{
    QImage picture(size, QImage::Format_RGB32);
    QPainter painter(&picture);
    // The right half takes width minus width/2, so an odd width gives its spare column to red:
    // width 9 gives 4 green and 5 red.
    painter.fillRect(QRect(0, 0, size.width() / 2, size.height()), kGreen);
    painter.fillRect(QRect(size.width() / 2, 0, size.width() - size.width() / 2, size.height()), kRed);
    painter.end();
    const QString path = folder.filePath(QStringLiteral("picture.png"));
    // An empty path signals a failed save.
    return picture.save(path) ? path : QString();
}

// One rounded picture in the box, on a blue window.
struct PictureWindow
{
    explicit PictureWindow(const QUrl &source)
    {
        window.setColor(kBackground);
        window.resize(kBox.right() + 16, kBox.bottom() + 16);
        // The item is parented to the content item, so the window's scene owns it; the source is
        // set last, after size and radius.
        picture = new RoundedImage(window.contentItem());
        picture->setPosition(kBox.topLeft());
        picture->setSize(kBox.size());
        picture->setRadius(kRadius);
        picture->setSource(source);
    }

    QImage grab()
    {
        window.show();
        // A null image means the window was never exposed, and each test checks for that before
        // reading pixels.
        if (!QTest::qWaitForWindowExposed(&window))
            return {};
        drainEvents();
        return window.grabWindow().convertToFormat(QImage::Format_RGB32);
    }

    QQuickWindow window;
    RoundedImage *picture = nullptr;
};

} // namespace

class RoundedImageTest : public QObject
{
    Q_OBJECT

private slots:
    void cornersAreCutWithSmoothEdges()
    {
        QTemporaryDir folder;
        const QString path = writePicture(folder, QSize(8, 8));
        QVERIFY(!path.isEmpty());
        PictureWindow window(QUrl::fromLocalFile(path));
        // A local file is expected to be loaded by the time setSource returns.
        QVERIFY(window.picture->loaded());
        const QImage shot = window.grab();
        QVERIFY(!shot.isNull());

        // Each exact box corner lies outside its radius-8 arc, so only background shows there.
        for (const QPoint corner : {kBox.topLeft(), kBox.topRight(), kBox.bottomLeft(), kBox.bottomRight()})
            QVERIFY2(near(shot.pixelColor(corner), kBackground), qPrintable(shot.pixelColor(corner).name()));
        // The 8x8 picture scaled to cover 48x32 grows sixfold, so green spans x 16 to 39; (24, 15)
        // is just past the top-left arc.
        QVERIFY(near(shot.pixelColor(kBox.left() + kRadius, kBox.top() + 1), kGreen));
        QVERIFY(near(shot.pixelColor(kBox.right() - kRadius, kBox.bottom() - 1), kRed));

        // Where the arc crosses a pixel, that pixel mixes the picture and the background.
        int mixed = 0;
        // This is the 8x8 square under the top-left arc.
        for (int y = 0; y < kRadius; ++y) {
            for (int x = 0; x < kRadius; ++x) {
                const QColor colour = shot.pixelColor(kBox.left() + x, kBox.top() + y);
                if (!near(colour, kBackground) && !near(colour, kGreen))
                    ++mixed;
            }
        }
        QVERIFY(mixed > 0);
    }

    void pictureCoversItsBox()
    {
        // 2:1 into 3:2: scaled to the box's height, the sides cut evenly.
        QTemporaryDir folder;
        // 80x40 scaled by 32/40 becomes 64x32, so 8 columns are cut from each side; green then
        // spans x 16 to 39 and red 40 to 63.
        const QString path = writePicture(folder, QSize(80, 40));
        PictureWindow window(QUrl::fromLocalFile(path));
        const QImage shot = window.grab();
        QVERIFY(!shot.isNull());

        const int middle = kBox.center().y();
        // The middle row (y 29) is far from the corner arcs, so the box's outer columns show the
        // picture.
        QVERIFY(near(shot.pixelColor(kBox.left(), middle), kGreen));
        QVERIFY(near(shot.pixelColor(kBox.right(), middle), kRed));
        // No band of background above or below the picture.
        QVERIFY(near(shot.pixelColor(kBox.left() + 12, kBox.top()), kGreen));
        QVERIFY(near(shot.pixelColor(kBox.right() - 12, kBox.bottom()), kRed));
        // The halves meet at the centre: the cut is the same on both sides.
        QVERIFY(near(shot.pixelColor(kBox.center().x() - 2, middle), kGreen));
        QVERIFY(near(shot.pixelColor(kBox.center().x() + 2, middle), kRed));
    }

    void unloadablePictureDrawsNothing_data()
    {
        QTest::addColumn<QString>("source");
        // Each row is expected to leave loaded() false: a missing file, a missing bundled
        // resource, a text file, a network address and an empty source.
        QTest::newRow("missing file") << QStringLiteral("file:///nonexistent/flag.png");
        QTest::newRow("missing bundled picture") << QStringLiteral("qrc:/assets/flags/xq.png");
        QTest::newRow("not a picture") << QStringLiteral("qrc:/assets/terms-of-use.txt");
        QTest::newRow("web address") << QStringLiteral("https://127.0.0.1:1/flag.png");
        QTest::newRow("none") << QString();
    }

    void unloadablePictureDrawsNothing()
    {
        QFETCH(QString, source);
        // Braces keep this from parsing as a function declaration, which parentheses around
        // QUrl(source) would make it.
        PictureWindow window{QUrl(source)};
        QVERIFY(!window.picture->loaded());
        const QImage shot = window.grab();
        QVERIFY(!shot.isNull());
        for (int y = kBox.top(); y <= kBox.bottom(); ++y)
            for (int x = kBox.left(); x <= kBox.right(); ++x)
                QVERIFY(near(shot.pixelColor(x, y), kBackground));
    }

    void changingTheSourceRedraws()
    {
        QTemporaryDir folder;
        const QString path = writePicture(folder, QSize(8, 8));
        PictureWindow window{QUrl()};
        // The spy starts after construction, so it counts only the two later source changes, each
        // of which flips loaded().
        QSignalSpy loaded(window.picture, &RoundedImage::loadedChanged);
        QVERIFY(near(window.grab().pixelColor(kBox.center()), kBackground));

        window.picture->setSource(QUrl::fromLocalFile(path));
        QCOMPARE(loaded.count(), 1);
        QVERIFY(!near(window.grab().pixelColor(kBox.center()), kBackground));
        window.picture->setSource(QUrl());
        QCOMPARE(loaded.count(), 2);
        QVERIFY(near(window.grab().pixelColor(kBox.center()), kBackground));
    }
};

QTEST_MAIN(RoundedImageTest)
#include "test_rounded_image.moc"
