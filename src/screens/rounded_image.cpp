#include "screens/rounded_image.h"

#include <QBrush>
#include <QPainter>
#include <QTransform>

#include <algorithm>

namespace orvex {

namespace {

// Only bundled and local pictures: the window never fetches one.
QImage loadPicture(const QUrl &source)
{
    QString path;
    if (source.scheme() == QLatin1String("qrc"))
        path = QLatin1Char(':') + source.path();
    else if (source.isLocalFile())
        path = source.toLocalFile();
    if (path.isEmpty())
        return {};
    QImage picture(path);
    return picture.isNull() ? picture : picture.convertToFormat(QImage::Format_ARGB32_Premultiplied);
}

} // namespace

RoundedImage::RoundedImage(QQuickItem *parent)
    : QQuickPaintedItem(parent)
{
    setAntialiasing(true);
}

void RoundedImage::setSource(const QUrl &source)
{
    if (source == m_source)
        return;
    const bool wasLoaded = loaded();
    m_source = source;
    m_picture = loadPicture(source);
    emit sourceChanged();
    if (loaded() != wasLoaded)
        emit loadedChanged();
    update();
}

void RoundedImage::setRadius(qreal radius)
{
    if (qFuzzyCompare(radius, m_radius))
        return;
    m_radius = radius;
    emit radiusChanged();
    update();
}

void RoundedImage::paint(QPainter *painter)
{
    const QRectF box(0, 0, width(), height());
    if (m_picture.isNull() || box.isEmpty())
        return;
    // Cover: the scale that fills both sides; the overflow is cut evenly.
    const qreal scale = std::max(box.width() / m_picture.width(), box.height() / m_picture.height());
    QTransform placement;
    placement.translate((box.width() - m_picture.width() * scale) / 2, (box.height() - m_picture.height() * scale) / 2);
    placement.scale(scale, scale);
    QBrush brush(m_picture);
    brush.setTransform(placement);
    // Filling the rounded path (not clipping to it) keeps its edges antialiased.
    painter->setRenderHints(QPainter::Antialiasing | QPainter::SmoothPixmapTransform);
    painter->setPen(Qt::NoPen);
    painter->setBrush(brush);
    painter->drawRoundedRect(box, m_radius, m_radius);
}

} // namespace orvex
