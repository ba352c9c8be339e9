// Every text colour of the theme against the background it is drawn on meets
// WCAG 2.1 AA: 4.5:1 for text (all of the window's text is held to it, large
// or not), 3:1 for what marks a control or its focus. The colours are read
// from the theme the window loads; the pairs are those the views draw.
#include "window_fixture.h"

#include <QColor>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QtTest>

#include <algorithm>
#include <cmath>
#include <memory>

namespace {

// WCAG 2.1 relative luminance of an sRGB colour.
double luminance(const QColor &colour)
{
    // Turns one sRGB channel in 0..1 into linear light: values up to 0.04045 are divided by 12.92,
    // larger ones are raised to the power 2.4 after the offset. For example, 0.5 becomes ((0.5 +
    // 0.055) / 1.055)^2.4 ≈ 0.214.
    const auto channel = [](double value) {
        return value <= 0.04045 ? value / 12.92 : std::pow((value + 0.055) / 1.055, 2.4);
    };
    // The three weights sum to 1, so white gives 1.0 and black 0.0, and every colour falls between
    // them. The alpha channel is not read.
    return 0.2126 * channel(colour.redF()) + 0.7152 * channel(colour.greenF()) + 0.0722 * channel(colour.blueF());
}

// The order of the arguments does not matter because the lighter luminance is always put on top,
// so the ratio runs from 1 (equal colours) to 21. Black on white gives (1 + 0.05) / (0 + 0.05) =
// 21.
double contrast(const QColor &a, const QColor &b)
{
    const double lighter = std::max(luminance(a), luminance(b));
    const double darker = std::min(luminance(a), luminance(b));
    return (lighter + 0.05) / (darker + 0.05);
}

} // namespace

class ThemeContrastTest : public QObject
{
    Q_OBJECT

private slots:
    // Runs once before every test. Starting the app on the view first means the component below is
    // built by the same engine the window uses, so it resolves the same Theme singleton.
    void initTestCase()
    {
        // The theme as the window's own engine loads it.
        m_window = std::make_unique<orvex::test::WindowFixture>(m_world);
        m_window->app.start(m_window->view);
        QQmlComponent component(m_window->view.engine());
        component.setData("import QtQml\nimport OrvexProxy\nQtObject { readonly property QtObject theme: Theme }",
                          QUrl());
        // m_holder owns the created object. m_theme below only borrows the object held in its
        // property and is valid while m_holder lives.
        m_holder.reset(component.create());
        // On failure, the component's error string says why the QML did not load.
        QVERIFY2(m_holder, qPrintable(component.errorString()));
        m_theme = m_holder->property("theme").value<QObject *>();
        QVERIFY(m_theme);
    }

    // The formula itself, on the pairs WCAG's own examples name.
    void contrastOfKnownPairs()
    {
        // Rounding to hundredths matches the two decimals the expected values are written with.
        QCOMPARE(std::round(contrast(Qt::black, Qt::white) * 100) / 100, 21.0);
        // 0x77 is 119/255 ≈ 0.467, which is about 0.1845 in linear light, and (1.05) / (0.2345) ≈
        // 4.478, which rounds to 4.48. This pair falls just short of the 4.5 text minimum.
        QCOMPARE(std::round(contrast(QColor(0x77, 0x77, 0x77), Qt::white) * 100) / 100, 4.48);
    }

    // Each row names two Theme properties and the ratio they must reach. The row name says where
    // the views draw the pair, so a pair can appear twice under different names, as mutedText on
    // surface does.
    void colourPairsMeetTheirMinimum_data()
    {
        QTest::addColumn<QString>("foreground");
        QTest::addColumn<QString>("background");
        QTest::addColumn<double>("minimum");
        // kText applies to text. kMark applies to control and focus marks, which need less
        // contrast.
        constexpr double kText = 4.5;
        constexpr double kMark = 3.0;
        const auto pair = [](const char *where, const char *foreground, const char *background, double minimum) {
            QTest::newRow(where) << QString::fromLatin1(foreground) << QString::fromLatin1(background) << minimum;
        };
        pair("titles and values on a card", "text", "surface", kText);
        pair("running text on a card", "mutedText", "surface", kText);
        pair("running text on the window", "mutedText", "background", kText);
        pair("text on the window", "text", "background", kText);
        pair("filled brand button", "textOnBrand", "brand", kText);
        pair("filled slate button, transient message", "textOnBrand", "slate", kText);
        pair("disabled filled button", "disabledText", "disabled", kText);
        pair("disabled text on a card", "disabledText", "surface", kText);
        pair("plain and outlined brand button, update error", "brand", "surface", kText);
        pair("plain slate button", "slate", "surface", kText);
        pair("activation error line", "error", "surface", kText);
        pair("relay pill: checking, available, ready", "mutedText", "surface", kText);
        pair("relay pill: offline", "warningText", "warningTint", kText);
        pair("connection pill: not connected", "mutedText", "neutralTint", kText);
        pair("connection pill: connected", "successText", "successTint", kText);
        pair("retry status and numbered steps", "text", "neutralTint", kText);
        pair("inline alert", "text", "alertTint", kText);
        pair("focus ring on a card", "slate", "surface", kMark);
        pair("focus ring on the window", "slate", "background", kMark);
        pair("relay pill's offline marker", "warningBorder", "warningTint", kMark);
        pair("relay pill's available and ready marker", "availableDot", "surface", kMark);
        pair("warning icon on its tile", "cautionIcon", "cautionTint", kMark);
        pair("brand icons on a card", "brand", "surface", kMark);
    }

    void colourPairsMeetTheirMinimum()
    {
        QFETCH(QString, foreground);
        QFETCH(QString, background);
        QFETCH(double, minimum);
        // The name is looked up on the theme at run time. An unknown name gives an invalid
        // QVariant that cannot convert to QColor, so the check below fails the row instead of
        // comparing a default colour.
        const QVariant front = m_theme->property(qPrintable(foreground));
        const QVariant back = m_theme->property(qPrintable(background));
        QVERIFY2(front.canConvert<QColor>() && back.canConvert<QColor>(), "the theme names both colours");
        const double ratio = contrast(front.value<QColor>(), back.value<QColor>());
        // A failing row reports the pair and the measured ratio, for example "mutedText on
        // surface: 4.12:1".
        QVERIFY2(ratio >= minimum, qPrintable(QStringLiteral("%1 on %2: %3:1")
                                                  .arg(foreground, background)
                                                  .arg(ratio, 0, 'f', 2)));
    }

private:
    // Members are destroyed in reverse order: the holder goes before the window whose engine built
    // it, and the window goes before the world it was built from.
    orvex::test::FakeWorld m_world;
    std::unique_ptr<orvex::test::WindowFixture> m_window;
    std::unique_ptr<QObject> m_holder;
    QObject *m_theme = nullptr;
};

QTEST_MAIN(ThemeContrastTest)
#include "test_theme_contrast.moc"
