/*
 * Reads an asset from the compiled Qt resources, so the key "assets/ca.pem" opens
 * ":/assets/ca.pem".
 */
#include "core/asset_bundle.h"

#include "core/errors.h"

#include <QFile>

namespace orvex {

QByteArray ResourceAssetBundle::load(const QString &key) const
{
    QFile file(QStringLiteral(":/") + key);
    if (!file.open(QIODevice::ReadOnly))
        throw PlainError(QStringLiteral("Unable to load asset: \"%1\".").arg(key));
    return file.readAll();
}

} // namespace orvex
