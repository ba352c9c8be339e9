// The protected store's data file, as it reads once unsealed (the sealing
// itself is the platform's). Whatever the file holds, a read yields an entry
// or fails with the product's own failure, and a file it cannot trust is
// deleted, never kept half-read. A file it reads is rewritten without losing
// any other entry.
#include "core/errors.h"
#include "platform/protected_store.h"
#include "fuzz_check.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <cstdint>
#include <memory>

namespace {

// Sealing is the platform's business: here the file holds the plain JSON.
class Unsealed final : public orvex::platform::DataProtector
{
public:
    QByteArray protect(const QByteArray &plain) override { return plain; }
    std::optional<QByteArray> unprotect(const QByteArray &sealed) override { return sealed; }
};

const QString kConsumer = QStringLiteral("consumer_device_token");
const QString kContributor = QStringLiteral("contributor_device_token");

QString dataFile()
{
    static QTemporaryDir folder(QDir::tempPath() + QStringLiteral("/orvex-fuzz-store-XXXXXX"));
    return folder.filePath(QStringLiteral("store.dat"));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *bytes, std::size_t size)
{
    const QString path = dataFile();
    {
        QFile file(path);
        FUZZ_CHECK(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(reinterpret_cast<const char *>(bytes), static_cast<qsizetype>(size));
    }
    orvex::platform::FileProtectedStore store(path, std::make_unique<Unsealed>());
    std::optional<QString> consumer;
    std::optional<QString> contributor;
    try {
        consumer = store.read(kConsumer);
        contributor = store.read(kContributor);
    } catch (const orvex::AppError &) {
        FUZZ_CHECK(!QFile::exists(path));
        return 0;
    }
    store.write(kConsumer, QStringLiteral("fresh-token"));
    FUZZ_CHECK(store.read(kConsumer) == std::optional<QString>(QStringLiteral("fresh-token")));
    FUZZ_CHECK(store.read(kContributor) == contributor);
    store.remove(kConsumer);
    FUZZ_CHECK(!store.read(kConsumer).has_value());
    FUZZ_CHECK(store.read(kContributor) == contributor);
    return 0;
}
