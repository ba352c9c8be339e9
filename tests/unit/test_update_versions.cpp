/*
 * Qt data-driven tests pin down how the update service parses and compares version strings, builds
 * the installer file name, and turns a relay's JSON update offer into an AppUpdate. Each slot
 * ending in _data declares columns and rows, and QtTest runs the matching slot once per row, which
 * reads the columns back with QFETCH. The offer tests start from the one well-formed offer that
 * validOffer builds and replace or drop a single member through offerWith, so each failing row
 * tests exactly one member. The installed-version test checks the product version the build
 * carries and the installedAppVersion result obtained through runTask.
 */
#include "core/errors.h"
#include "core/json.h"
#include "platform/installed_version.h"
#include "services/app_update_service.h"
#include "support/run_task.h"

#include <QtTest>

using namespace orvex;
using namespace orvex::test;

namespace {

// Sixty-four lowercase hex characters, the length and case the rows expect of a sha256 member;
// readsValidOffers upper-cases it to check that parsing lower-cases the digest.
const QString kDigest = QStringLiteral("0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef");

// Base64 text of a run of identical bytes, so only the decoded length varies between calls: 64
// bytes is the accepted size, while the 32 and 65 byte rows expect rejection.
QString signatureOf(int bytes)
{
    return QString::fromLatin1(QByteArray(bytes, '\x5a').toBase64());
}

// Every member holds a well-typed, in-range value, so fromJson accepts it unchanged, as
// readsEveryMemberOfAFullOffer checks member by member.
Json validOffer()
{
    Json offer = Json::object();
    offer["version"] = "2.0.0";
    offer["download_url"] = "https://downloads.example.test/OrvexProxy-2.0.0-Setup.exe";
    offer["sha256"] = kDigest.toStdString();
    offer["signature"] = signatureOf(64).toStdString();
    offer["size_bytes"] = 1234;
    offer["release_notes"] = "Faster connections.";
    offer["required"] = true;
    return offer;
}

// The valid offer with one member replaced by the given JSON text, or removed for "-".
Json offerWith(const QByteArray &member, const QByteArray &valueJson)
{
    // Built fresh on each call, so no row sees another row's edits.
    Json offer = validOffer();
    // "-" is not valid JSON text, so it can mark removal without colliding with a real value; any
    // other text goes through json::parse, so "null" keeps the key with a null value instead of
    // erasing it.
    if (valueJson == "-")
        offer.erase(member.toStdString());
    else
        offer[member.toStdString()] = json::parse(valueJson);
    return offer;
}

} // namespace

class UpdateVersionsTest : public QObject
{
    Q_OBJECT

private slots:
    void comparesVersions_data()
    {
        QTest::addColumn<QString>("candidate");
        QTest::addColumn<QString>("current");
        QTest::addColumn<bool>("newer");

        // Both sides go through the same parser, and the three parts compare as integers from left
        // to right, so 1.10.0 beats 1.9.9 because 10 > 9, although "1" sorts before "9" as text.
        QTest::newRow("numbers compare as integers") << "v1.10.0" << "1.9.9" << true;
        QTest::newRow("older is not newer") << "1.9.9" << "v1.10.0" << false;
        QTest::newRow("third part as integer") << "1.2.10" << "1.2.9" << true;
        QTest::newRow("first part decides") << "2.0.0" << "1.99.99" << true;
        // A +build suffix is dropped before comparing, so 1.9.0+70 against 1.9.0 is equal and not
        // newer; in the both-sides row the patch part decides, 1 > 0.
        QTest::newRow("build suffix on candidate ignored") << "1.9.0+70" << "1.9.0" << false;
        QTest::newRow("build suffix on installed ignored") << "1.9.0" << "1.9.0+70" << false;
        QTest::newRow("build suffixes on both sides") << "1.9.1+1" << "1.9.0+99" << true;
        QTest::newRow("equal is not newer") << "1.9.9" << "1.9.9" << false;
        QTest::newRow("blanks and capital V") << "  V2.0.0  " << "1.9.9" << true;
        // Any candidate the parser rejects yields false rather than an error; the oversized first
        // part has 23 digits, more than quint64 can hold, so it counts as malformed.
        QTest::newRow("two parts never newer") << "2.0" << "1.9.9" << false;
        QTest::newRow("hyphen suffix never newer") << "2.0.0-beta" << "1.9.9" << false;
        QTest::newRow("four parts never newer") << "2.0.0.1" << "1.9.9" << false;
        QTest::newRow("two v never newer") << "vv2.0.0" << "1.9.9" << false;
        QTest::newRow("non-ASCII digits never newer") << QStringLiteral("\u0662.0.0") << "1.9.9" << false;
        QTest::newRow("number too large never newer") << "99999999999999999999999.0.0" << "1.0.0" << false;
        // A missing or malformed installed version also yields false, so no offer is treated as
        // newer when the current version cannot be parsed.
        QTest::newRow("empty installed version") << "2.0.0" << "" << false;
        QTest::newRow("malformed installed version") << "2.0.0" << "1.9" << false;
    }

    void comparesVersions()
    {
        QFETCH(QString, candidate);
        QFETCH(QString, current);
        QFETCH(bool, newer);
        QCOMPARE(isNewerVersion(candidate, current), newer);
    }

    void splitsVersionParts_data()
    {
        QTest::addColumn<QString>("version");
        QTest::addColumn<bool>("valid");
        QTest::addColumn<quint64>("major");
        QTest::addColumn<quint64>("minor");
        QTest::addColumn<quint64>("patch");

        // _versionParts returns an optional of three unsigned parts; the rows expect leading zeros
        // read as decimal (01.002.3 gives 1, 2, 3) and outer blanks, one v prefix and a +build
        // suffix stripped.
        QTest::newRow("plain") << "1.8.6" << true << quint64(1) << quint64(8) << quint64(6);
        QTest::newRow("prefix and build") << " v10.20.30+62 " << true << quint64(10) << quint64(20) << quint64(30);
        QTest::newRow("leading zeros") << "01.002.3" << true << quint64(1) << quint64(2) << quint64(3);
        QTest::newRow("empty") << "" << false << quint64(0) << quint64(0) << quint64(0);
        QTest::newRow("only build") << "+62" << false << quint64(0) << quint64(0) << quint64(0);
        // Blanks are trimmed only at the ends, so an inner blank, or a newline before the plus
        // sign, makes the whole string invalid.
        QTest::newRow("inner blank") << "1. 2.3" << false << quint64(0) << quint64(0) << quint64(0);
        QTest::newRow("trailing newline inside") << "1.2.3\n+4" << false << quint64(0) << quint64(0) << quint64(0);
    }

    void splitsVersionParts()
    {
        QFETCH(QString, version);
        QFETCH(bool, valid);
        const auto parts = _versionParts(version);
        QCOMPARE(parts.has_value(), valid);
        // The part columns are fetched and the optional dereferenced only for valid rows, since
        // dereferencing an empty optional is undefined.
        if (valid) {
            QFETCH(quint64, major);
            QFETCH(quint64, minor);
            QFETCH(quint64, patch);
            QCOMPARE((*parts)[0], major);
            QCOMPARE((*parts)[1], minor);
            QCOMPARE((*parts)[2], patch);
        }
    }

    // The build's product version, as the Windows version resource carries it.
    void installedVersionDropsTheBuildSuffix()
    {
        // Ties the test to the build's version resource, so changing the product version means
        // updating both expected strings.
        QCOMPARE(platform::installedProductVersion(), QStringLiteral("1.8.6+62"));
        // installedAppVersion drops the +62 build suffix from the product version.
        QCOMPARE(runTask(installedAppVersion()), QStringLiteral("1.8.6"));
    }

    void sanitisesInstallerFileName_data()
    {
        QTest::addColumn<QString>("version");
        QTest::addColumn<QString>("fileName");

        // Each character other than a letter, digit, dot, underscore or hyphen becomes one
        // underscore, so no slash or backslash survives into the name; dots are kept, which is why
        // the path-climbing row still holds "..".
        QTest::newRow("plain") << "2.0.0" << "OrvexProxy-2.0.0-Setup.exe";
        QTest::newRow("blank and slash") << "2.0.0 beta/1" << "OrvexProxy-2.0.0_beta_1-Setup.exe";
        QTest::newRow("path climbing") << "..\\..\\evil" << "OrvexProxy-.._.._evil-Setup.exe";
        QTest::newRow("plus and non-ASCII") << QStringLiteral("2.0+b\u00e9") << "OrvexProxy-2.0_b_-Setup.exe";
        QTest::newRow("allowed punctuation kept") << "v2.0_rc-1" << "OrvexProxy-v2.0_rc-1-Setup.exe";
    }

    void sanitisesInstallerFileName()
    {
        QFETCH(QString, version);
        QFETCH(QString, fileName);
        QCOMPARE(installerFileName(version), fileName);
    }

    void rejectsMalformedOffers_data()
    {
        QTest::addColumn<QByteArray>("member");
        QTest::addColumn<QByteArray>("value");
        // typeError splits rows by failure kind: a member of the wrong JSON type must throw
        // TypeError, while a well-typed but invalid value must throw FormatError.
        QTest::addColumn<bool>("typeError");

        QTest::newRow("version as number") << QByteArray("version") << QByteArray("3") << true;
        QTest::newRow("url as number") << QByteArray("download_url") << QByteArray("443") << true;
        QTest::newRow("digest as array") << QByteArray("sha256") << QByteArray("[]") << true;
        QTest::newRow("signature as bool") << QByteArray("signature") << QByteArray("true") << true;
        QTest::newRow("size as text") << QByteArray("size_bytes") << QByteArray("\"12\"") << true;
        QTest::newRow("notes as number") << QByteArray("release_notes") << QByteArray("1") << true;

        QTest::newRow("version missing") << QByteArray("version") << QByteArray("-") << false;
        QTest::newRow("version blank") << QByteArray("version") << QByteArray("\"   \"") << false;
        QTest::newRow("url on plain http")
            << QByteArray("download_url") << QByteArray("\"http://downloads.example.test/setup.exe\"") << false;
        QTest::newRow("url with blank in host")
            << QByteArray("download_url") << QByteArray("\"https://exa mple.test/setup.exe\"") << false;
        QTest::newRow("url with broken address")
            << QByteArray("download_url") << QByteArray("\"https://[::1/setup.exe\"") << false;
        QTest::newRow("url without host") << QByteArray("download_url") << QByteArray("\"https:///setup.exe\"") << false;
        // A null URL counts as missing and gives FormatError, unlike the numeric URL row, which
        // gives TypeError.
        QTest::newRow("url missing") << QByteArray("download_url") << QByteArray("null") << false;
        QTest::newRow("digest too short") << QByteArray("sha256") << QByteArray("\"0123abcd\"") << false;
        QTest::newRow("digest not hex")
            << QByteArray("sha256")
            << QByteArray("\"0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdeg\"") << false;
        // The 32 and 65 byte signatures are well-formed Base64 of the wrong decoded length, so the
        // check is on decoded bytes, not on characters.
        QTest::newRow("signature of 32 bytes")
            << QByteArray("signature") << ('"' + signatureOf(32).toLatin1() + '"') << false;
        QTest::newRow("signature of 65 bytes")
            << QByteArray("signature") << ('"' + signatureOf(65).toLatin1() + '"') << false;
        // 88 characters is the Base64 length of 64 bytes, so only the alphabet is wrong in this
        // row.
        QTest::newRow("signature not Base64")
            << QByteArray("signature") << ('"' + QByteArray(88, '!') + '"') << false;
        // The blank sits at offset 10, inside the text, so trimming cannot remove it, unlike the
        // padded signature in readsValidOffers.
        QTest::newRow("signature with inner blank")
            << QByteArray("signature") << ('"' + signatureOf(64).toLatin1().insert(10, ' ') + '"') << false;
        QTest::newRow("signature missing") << QByteArray("signature") << QByteArray("-") << false;
        // A negative size is rejected, whereas a fractional one is accepted and truncated in
        // readsValidOffers.
        QTest::newRow("negative size") << QByteArray("size_bytes") << QByteArray("-1") << false;
    }

    void rejectsMalformedOffers()
    {
        QFETCH(QByteArray, member);
        QFETCH(QByteArray, value);
        QFETCH(bool, typeError);
        const Json offer = offerWith(member, value);
        if (typeError) {
            // Fails the row if nothing is thrown or an exception of another type escapes.
            QVERIFY_THROWS_EXCEPTION(TypeError, AppUpdate::fromJson(offer));
            return;
        }
        // Only FormatError is caught here; reaching QFAIL means fromJson returned normally.
        try {
            AppUpdate::fromJson(offer);
            QFAIL("the offer was accepted");
        } catch (const FormatError &error) {
            // Every format failure must carry this same user-facing message, whichever member
            // caused it.
            QCOMPARE(error.message(), QStringLiteral("The relay returned invalid update data."));
        }
    }

    void readsValidOffers_data()
    {
        QTest::addColumn<QByteArray>("member");
        QTest::addColumn<QByteArray>("value");
        QTest::addColumn<QByteArray>("field");
        // expected is a QVariant so that one table can hold strings, integers and booleans; the
        // test slot picks the AppUpdate field named in the row.
        QTest::addColumn<QVariant>("expected");

        QTest::newRow("upper-case digest is lower-cased")
            << QByteArray("sha256") << ('"' + kDigest.toUpper().toLatin1() + '"') << QByteArray("sha256")
            << QVariant(kDigest);
        QTest::newRow("version trimmed") << QByteArray("version") << QByteArray("\" v2.1.0 \"") << QByteArray("version")
                                         << QVariant(QStringLiteral("v2.1.0"));
        QTest::newRow("url trimmed") << QByteArray("download_url") << QByteArray("\"  https://h.test/a.exe\\n\"")
                                     << QByteArray("download_url") << QVariant(QStringLiteral("https://h.test/a.exe"));
        QTest::newRow("signature trimmed")
            << QByteArray("signature") << ("\" " + signatureOf(64).toLatin1() + " \"") << QByteArray("signature")
            << QVariant(signatureOf(64));
        // size_bytes is optional and defaults to 0, and a fraction is dropped, 12.9 giving 12.
        QTest::newRow("size missing is zero") << QByteArray("size_bytes") << QByteArray("-") << QByteArray("size_bytes")
                                              << QVariant(qint64(0));
        QTest::newRow("size fraction dropped") << QByteArray("size_bytes") << QByteArray("12.9")
                                               << QByteArray("size_bytes") << QVariant(qint64(12));
        QTest::newRow("notes trimmed") << QByteArray("release_notes") << QByteArray("\"  Notes \\n\"")
                                       << QByteArray("release_notes") << QVariant(QStringLiteral("Notes"));
        QTest::newRow("notes null") << QByteArray("release_notes") << QByteArray("null")
                                    << QByteArray("release_notes") << QVariant(QString());
        // required is read as true only for the JSON literal true; the string "true" and the
        // number 1 both read as false instead of raising TypeError.
        QTest::newRow("required as text is false") << QByteArray("required") << QByteArray("\"true\"")
                                                   << QByteArray("required") << QVariant(false);
        QTest::newRow("required as 1 is false") << QByteArray("required") << QByteArray("1")
                                                << QByteArray("required") << QVariant(false);
        QTest::newRow("required true") << QByteArray("required") << QByteArray("true") << QByteArray("required")
                                       << QVariant(true);
    }

    void readsValidOffers()
    {
        QFETCH(QByteArray, member);
        QFETCH(QByteArray, value);
        QFETCH(QByteArray, field);
        QFETCH(QVariant, expected);
        const AppUpdate update = AppUpdate::fromJson(offerWith(member, value));
        QVariant actual;
        // A field name not listed below leaves actual as an invalid QVariant, so the final
        // comparison fails for it.
        if (field == "sha256")
            actual = update.sha256;
        else if (field == "version")
            actual = update.version;
        else if (field == "download_url")
            actual = update.downloadUrl.toString();
        else if (field == "signature")
            actual = update.signature;
        else if (field == "size_bytes")
            actual = update.sizeBytes;
        else if (field == "release_notes")
            actual = update.releaseNotes;
        else if (field == "required")
            actual = update.required;
        QCOMPARE(actual, expected);
    }

    void readsEveryMemberOfAFullOffer()
    {
        const AppUpdate update = AppUpdate::fromJson(validOffer());
        QCOMPARE(update.version, QStringLiteral("2.0.0"));
        // Here the whole QUrl is compared rather than its text, as a parsed URL.
        QCOMPARE(update.downloadUrl, QUrl(QStringLiteral("https://downloads.example.test/OrvexProxy-2.0.0-Setup.exe")));
        QCOMPARE(update.sha256, kDigest);
        QCOMPARE(update.signature, signatureOf(64));
        QCOMPARE(update.sizeBytes, qint64(1234));
        QCOMPARE(update.releaseNotes, QStringLiteral("Faster connections."));
        QVERIFY(update.required);
    }
};

// Runs without creating a GUI application object; the moc include below it is needed because the
// Q_OBJECT class is declared in this source file.
QTEST_GUILESS_MAIN(UpdateVersionsTest)
#include "test_update_versions.moc"
