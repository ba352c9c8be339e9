#pragma once

#include <QByteArray>
#include <QString>

namespace orvex {

// Read-only application assets, addressed by keys such as "assets/ca.pem".
class AssetBundle
{
public:
    virtual ~AssetBundle() = default;
    // The asset's bytes; a missing asset fails with a PlainError.
    virtual QByteArray load(const QString &key) const = 0;
};

// The assets compiled into the app library as Qt resources.
class ResourceAssetBundle final : public AssetBundle
{
public:
    QByteArray load(const QString &key) const override;
};

} // namespace orvex
