// The preferences file. Whatever it holds, reading it never fails; what is
// read and written again reads back the same, so a choice survives restarts.
#include "core/json.h"
#include "models/exit_node.h"
#include "fuzz_check.h"

#include <QByteArray>

#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *bytes, std::size_t size)
{
    const QByteArray file(reinterpret_cast<const char *>(bytes), static_cast<qsizetype>(size));
    const orvex::AppPreferences read = orvex::AppPreferences::fromFile(file);
    const QByteArray written = orvex::json::dump(read.toJson());
    FUZZ_CHECK(orvex::AppPreferences::fromFile(written) == read);
    FUZZ_CHECK(orvex::json::dump(orvex::AppPreferences::fromFile(written).toJson()) == written);
    return 0;
}
