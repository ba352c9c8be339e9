#pragma once

#include "core/asset_bundle.h"
#include "core/errors.h"

#include <QByteArray>
#include <QString>

#include <map>

namespace orvex::test {

// The application's assets as a test gives them; counts what is loaded.
class TestAssetBundle final : public AssetBundle
{
public:
    TestAssetBundle() = default;
    explicit TestAssetBundle(const QByteArray &caPem) { files[QStringLiteral("assets/ca.pem")] = caPem; }

    QByteArray load(const QString &key) const override
    {
        ++loads;
        const auto found = files.find(key);
        if (found == files.end())
            throw PlainError(QStringLiteral("Unable to load asset: ") + key);
        return found->second;
    }

    std::map<QString, QByteArray> files;
    mutable int loads = 0;
};

} // namespace orvex::test
