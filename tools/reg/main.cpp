// A stand-in for the Windows registry tool on hosts that have none. It takes
// reg.exe's arguments and answers with reg.exe's output, line ends and exit
// codes, so the code that drives reg.exe runs unchanged over it. Values are
// kept in a JSON file named by ORVEXPROXY_REGISTRY_FILE (default: under the
// user's state folder); the machine GUID answers from the machine id.

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLockFile>
#include <QSaveFile>
#include <QString>
#include <QStringList>

#include <nlohmann/json.hpp>

#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace {

using Json = nlohmann::ordered_json;

// Every output line and every error message in main ends in CR LF, so the bytes match what callers
// of the Windows tool expect to parse.
const QByteArray kEol = "\r\n";
// Four spaces come before the name and also separate the name, the type and the data in each value
// line of a query listing.
const QByteArray kIndent = "    ";
const QString kNotFound = QStringLiteral("ERROR: The system was unable to find the specified registry key or value.");
const QString kAccessDenied = QStringLiteral("ERROR: Access is denied.");
// This is the only key with a computed value, the machine GUID. Registry::isVirtualKey compares
// against it case-insensitively.
const QString kCryptographyKey = QStringLiteral("HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Cryptography");
const QString kMachineGuid = QStringLiteral("MachineGuid");

// Ends the command with exit code 1 and the message on standard error.
struct Failure
{
    // main prints the message followed by CR LF. The message can hold its own CR LF, as in the
    // two-line syntax errors.
    QString message;
};

// For command "ADD" the second line reads: Type "REG ADD /?" for usage.
Failure invalidSyntax(const QString &command)
{
    return {QStringLiteral("ERROR: Invalid syntax.\r\nType \"REG %1 /?\" for usage.").arg(command)};
}

// The flush after each write makes the prompt from confirmed appear before fgets waits on standard
// input.
void writeOut(const QByteArray &bytes)
{
    std::fwrite(bytes.constData(), 1, static_cast<size_t>(bytes.size()), stdout);
    std::fflush(stdout);
}

std::string utf8(const QString &text)
{
    return text.toStdString();
}

QString qtext(const std::string &text)
{
    return QString::fromStdString(text);
}

// --- Key paths -------------------------------------------------------------

struct RootName
{
    // fullKeyPath matches a typed root against both spellings, without regard to case.
    const char *shortName;
    const char *fullName;
};

constexpr RootName kRoots[] = {
    {"HKLM", "HKEY_LOCAL_MACHINE"}, {"HKCU", "HKEY_CURRENT_USER"}, {"HKCR", "HKEY_CLASSES_ROOT"},
    {"HKU", "HKEY_USERS"},          {"HKCC", "HKEY_CURRENT_CONFIG"},
};

// The key as reg.exe prints it: the root spelled out, the rest as typed.
std::optional<QString> fullKeyPath(const QString &typed)
{
    // Trailing backslashes are dropped first. For example, "hkcu\\Software\\" gives root "hkcu"
    // and sub "Software", and the result is "HKEY_CURRENT_USER\\Software".
    QString rest = typed;
    while (rest.endsWith(QLatin1Char('\\')))
        rest.chop(1);
    const qsizetype slash = rest.indexOf(QLatin1Char('\\'));
    const QString root = slash < 0 ? rest : rest.left(slash);
    const QString sub = slash < 0 ? QString() : rest.mid(slash + 1);
    for (const RootName &name : kRoots) {
        if (root.compare(QLatin1String(name.shortName), Qt::CaseInsensitive) != 0
            && root.compare(QLatin1String(name.fullName), Qt::CaseInsensitive) != 0)
            continue;
        if (sub.isEmpty())
            return QString::fromLatin1(name.fullName);
        // An empty segment, as in "HKLM\\A\\\\B", makes the whole path invalid instead of being
        // collapsed.
        if (sub.split(QLatin1Char('\\')).contains(QString()))
            return std::nullopt;
        return QString::fromLatin1(name.fullName) + QLatin1Char('\\') + sub;
    }
    // An unknown root, including an empty one, yields nullopt, and run reports that as an invalid
    // key name.
    return std::nullopt;
}

// Key and value names always compare case-insensitively. The spelling kept in the file is whatever
// was stored first.
bool sameName(const QString &a, const QString &b)
{
    return a.compare(b, Qt::CaseInsensitive) == 0;
}

// Whether `key` lies below `parent` (not equal to it).
bool isBelow(const QString &key, const QString &parent)
{
    // The separator check stops a name prefix from counting as a parent. With parent "HKLM\\A",
    // "HKLM\\AB" is not below it but "HKLM\\A\\B" is. The size test requires at least one
    // character after the backslash.
    return key.size() > parent.size() + 1 && key.at(parent.size()) == QLatin1Char('\\')
           && sameName(key.left(parent.size()), parent);
}

// --- Values ----------------------------------------------------------------

struct Value
{
    QString name;
    QString type;
    // The stored form is an unsigned number for REG_DWORD and REG_QWORD, an array of strings for
    // REG_MULTI_SZ, a hex string for REG_BINARY and REG_NONE, and a plain string otherwise.
    Json data;
};

// The match is exact and upper-case, so parseArguments upper-cases /t before checking. The same
// list is required of every value loaded from the file.
bool isKnownType(const QString &type)
{
    static const QStringList types = {QStringLiteral("REG_SZ"),        QStringLiteral("REG_EXPAND_SZ"),
                                      QStringLiteral("REG_DWORD"),     QStringLiteral("REG_QWORD"),
                                      QStringLiteral("REG_MULTI_SZ"),  QStringLiteral("REG_BINARY"),
                                      QStringLiteral("REG_NONE")};
    return types.contains(type);
}

// This check runs both when the file is loaded and on hex data given to add. Negative and
// fractional JSON numbers fail is_number_unsigned. A DWORD must also fit in 32 bits.
bool dataFitsType(const QString &type, const Json &data)
{
    if (type == QLatin1String("REG_DWORD"))
        return data.is_number_unsigned() && data.get<unsigned long long>() <= 0xffffffffULL;
    if (type == QLatin1String("REG_QWORD"))
        return data.is_number_unsigned();
    if (type == QLatin1String("REG_MULTI_SZ")) {
        if (!data.is_array())
            return false;
        for (const Json &item : data)
            if (!item.is_string())
                return false;
        return true;
    }
    if (type == QLatin1String("REG_BINARY") || type == QLatin1String("REG_NONE")) {
        if (!data.is_string())
            return false;
        const QString hex = qtext(data.get<std::string>());
        // Each pair of hex digits is one byte, so an odd length is rejected. Digits of either case
        // pass.
        bool ok = hex.size() % 2 == 0;
        for (QChar c : hex)
            ok = ok && (c.isDigit() || (c.toLower() >= QLatin1Char('a') && c.toLower() <= QLatin1Char('f')));
        return ok;
    }
    // REG_SZ and REG_EXPAND_SZ need only a string.
    return data.is_string();
}

// The data as reg.exe prints it.
QString printedData(const Value &value)
{
    // Numbers print as lower-case hex with no padding, so 255 prints as 0xff.
    if (value.type == QLatin1String("REG_DWORD") || value.type == QLatin1String("REG_QWORD"))
        return QStringLiteral("0x") + QString::number(value.data.get<unsigned long long>(), 16);
    if (value.type == QLatin1String("REG_MULTI_SZ")) {
        QStringList items;
        for (const Json &item : value.data)
            items << qtext(item.get<std::string>());
        // Items are joined by the two characters backslash and zero, whatever /s separator was
        // used when the value was added. For example, ["a","b"] prints as a\0b.
        return items.join(QStringLiteral("\\0"));
    }
    if (value.type == QLatin1String("REG_BINARY") || value.type == QLatin1String("REG_NONE"))
        return qtext(value.data.get<std::string>()).toUpper();
    return qtext(value.data.get<std::string>());
}

QByteArray valueLine(const Value &value)
{
    // An empty name is the default value and prints as (Default).
    const QString name = value.name.isEmpty() ? QStringLiteral("(Default)") : value.name;
    return kIndent + name.toUtf8() + kIndent + value.type.toUtf8() + kIndent + printedData(value).toUtf8() + kEol;
}

// Accepts decimal, or hex after a 0x prefix in either case, with surrounding whitespace trimmed. A
// leading sign always fails. For example, "0x10" gives 16, while "4294967296" exceeds the DWORD
// maximum and gives nullopt, as does a bare "0x".
std::optional<unsigned long long> parseNumber(const QString &text, unsigned long long maximum)
{
    const QString trimmed = text.trimmed();
    if (trimmed.isEmpty() || trimmed.startsWith(QLatin1Char('-')) || trimmed.startsWith(QLatin1Char('+')))
        return std::nullopt;
    bool ok = false;
    unsigned long long number = 0;
    if (trimmed.startsWith(QLatin1String("0x"), Qt::CaseInsensitive))
        number = trimmed.mid(2).toULongLong(&ok, 16);
    else
        number = trimmed.toULongLong(&ok, 10);
    if (!ok || number > maximum)
        return std::nullopt;
    return number;
}

// The data of `add` in the stored form, or a failure for data the type cannot hold.
Json dataForAdd(const QString &type, const std::optional<QString> &data, const QString &separator)
{
    // When /d is missing, numbers default to 0, REG_MULTI_SZ to an empty array, and the string
    // types to empty text.
    const QString text = data.value_or(QString());
    // The failure is thrown as an exception, and main turns it into exit code 1.
    const Failure badNumber{QStringLiteral("ERROR: Invalid syntax. Specify valid numeric value for '/d'.")};
    if (type == QLatin1String("REG_DWORD") || type == QLatin1String("REG_QWORD")) {
        if (!data)
            return 0ULL;
        const unsigned long long maximum = type == QLatin1String("REG_DWORD") ? 0xffffffffULL : ~0ULL;
        const std::optional<unsigned long long> number = parseNumber(text, maximum);
        if (!number)
            throw badNumber;
        return *number;
    }
    if (type == QLatin1String("REG_MULTI_SZ")) {
        Json items = Json::array();
        // Empty text gives an empty array rather than one empty item. Otherwise the text is split
        // on the separator, by default the literal backslash-zero, so "a\0b" becomes ["a","b"].
        if (!text.isEmpty())
            for (const QString &item : text.split(separator))
                items.push_back(utf8(item));
        return items;
    }
    if (type == QLatin1String("REG_BINARY") || type == QLatin1String("REG_NONE")) {
        // Hex data is lower-cased before validation and storage.
        const Json hex = utf8(text.toLower());
        if (!dataFitsType(type, hex))
            throw Failure{QStringLiteral("ERROR: Invalid syntax. Specify valid hexadecimal value for '/d'.")};
        return hex;
    }
    return utf8(text);
}

// --- The registry file -----------------------------------------------------

QString registryFilePath()
{
    // The environment variable wins. XDG_STATE_HOME is used only when it is absolute; otherwise
    // ~/.local/state is used.
    const QString named = qEnvironmentVariable("ORVEXPROXY_REGISTRY_FILE");
    if (!named.isEmpty())
        return named;
    QString state = qEnvironmentVariable("XDG_STATE_HOME");
    if (state.isEmpty() || QDir::isRelativePath(state))
        state = QDir::homePath() + QStringLiteral("/.local/state");
    return state + QStringLiteral("/orvexproxy/registry.json");
}

// The machine GUID from the machine id (32 hex digits) in 8-4-4-4-12 form.
std::optional<QString> machineGuid()
{
    // A second environment variable can point at a different machine id file.
    QString path = qEnvironmentVariable("ORVEXPROXY_MACHINE_ID_FILE");
    if (path.isEmpty())
        path = QStringLiteral("/etc/machine-id");
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    // Trimming drops the trailing newline. Anything other than exactly 32 hex digits gives
    // nullopt, and values() then lists no MachineGuid.
    const QString id = QString::fromLatin1(file.readAll()).trimmed().toLower();
    if (id.size() != 32)
        return std::nullopt;
    for (QChar c : id)
        if (!c.isDigit() && (c < QLatin1Char('a') || c > QLatin1Char('f')))
            return std::nullopt;
    // Digits 0–7, 8–11, 12–15, 16–19 and 20–31 form the five groups.
    return id.left(8) + QLatin1Char('-') + id.mid(8, 4) + QLatin1Char('-') + id.mid(12, 4) + QLatin1Char('-')
           + id.mid(16, 4) + QLatin1Char('-') + id.mid(20);
}

// The whole file is one JSON object mapping a full key path to an object of values, each {type,
// data}. The constructor loads it, the methods change it in memory, and only save writes it back.
// Intermediate keys are never stored; they exist because some stored key lies below them.
class Registry
{
public:
    explicit Registry(QString path)
        : m_path(std::move(path))
    {
        // A missing or blank file gives an empty registry. Nothing is created on disk until save.
        QFile file(m_path);
        if (!file.exists())
            return;
        if (!file.open(QIODevice::ReadOnly))
            throw Failure{QStringLiteral("ERROR: The registry file %1 could not be read: %2")
                              .arg(m_path, file.errorString())};
        const QByteArray bytes = file.readAll();
        if (bytes.trimmed().isEmpty())
            return;
        // A damaged file is never replaced: its values would be lost.
        const auto damaged = [this](const QString &why) {
            return Failure{
                QStringLiteral("ERROR: The registry file %1 is damaged and was left unchanged: %2").arg(m_path, why)};
        };
        try {
            m_root = Json::parse(bytes.constData(), bytes.constData() + bytes.size());
        } catch (const Json::exception &error) {
            throw damaged(QString::fromUtf8(error.what()));
        }
        if (!m_root.is_object())
            throw damaged(QStringLiteral("not a JSON object"));
        // Every value is checked here, so values(), printedData and the rest can call get<> on
        // type and data without further checks.
        for (const auto &[key, values] : m_root.items()) {
            if (!values.is_object())
                throw damaged(QStringLiteral("the key %1 is not an object").arg(qtext(key)));
            for (const auto &[name, value] : values.items()) {
                if (!value.is_object() || !value.contains("type") || !value["type"].is_string()
                    || !value.contains("data") || !isKnownType(qtext(value["type"].get<std::string>()))
                    || !dataFitsType(qtext(value["type"].get<std::string>()), value["data"]))
                    throw damaged(QStringLiteral("the value %1 of %2 is malformed").arg(qtext(name), qtext(key)));
            }
        }
    }

    // The stored spelling of a key, if it is stored.
    std::optional<std::string> storedKey(const QString &key) const
    {
        // The scan is linear and case-insensitive. It returns the exact member name, so later
        // lookups by that name hit the stored spelling.
        for (const auto &[stored, values] : m_root.items())
            if (sameName(qtext(stored), key))
                return stored;
        return std::nullopt;
    }

    // Only a bare root has no backslash after fullKeyPath. A stored "HKEY_CURRENT_USER\\A\\B" also
    // makes "HKEY_CURRENT_USER\\A" exist through the loop below.
    bool keyExists(const QString &key) const
    {
        // The root keys are always there, as in Windows.
        if (!key.contains(QLatin1Char('\\')) || storedKey(key) || isVirtualKey(key))
            return true;
        for (const auto &[stored, values] : m_root.items())
            if (isBelow(qtext(stored), key))
                return true;
        return false;
    }

    // Stored values first, then the machine GUID unless a stored one hides it.
    std::vector<Value> values(const QString &key) const
    {
        // The computed GUID is added only if the machine id can be read and no stored value named
        // MachineGuid, in any case, is present.
        std::vector<Value> result;
        if (const std::optional<std::string> stored = storedKey(key))
            for (const auto &[name, value] : m_root.at(*stored).items())
                result.push_back({qtext(name), qtext(value["type"].get<std::string>()), value["data"]});
        if (isVirtualKey(key)) {
            bool hidden = false;
            for (const Value &value : result)
                hidden = hidden || sameName(value.name, kMachineGuid);
            const std::optional<QString> guid = machineGuid();
            if (!hidden && guid)
                result.push_back({kMachineGuid, QStringLiteral("REG_SZ"), utf8(*guid)});
        }
        return result;
    }

    std::optional<Value> value(const QString &key, const QString &name) const
    {
        // This searches values(), so the computed GUID is found here too. isStoredValue looks only
        // at the file.
        for (const Value &value : values(key))
            if (sameName(value.name, name))
                return value;
        return std::nullopt;
    }

    // add uses this to decide on the overwrite prompt. remove uses it to tell a deletable value
    // from the computed GUID.
    bool isStoredValue(const QString &key, const QString &name) const
    {
        const std::optional<std::string> stored = storedKey(key);
        if (!stored)
            return false;
        for (const auto &[storedName, value] : m_root.at(*stored).items())
            if (sameName(qtext(storedName), name))
                return true;
        return false;
    }

    // Full paths of the keys directly below `key`, in stored spelling.
    QStringList subkeys(const QString &key) const
    {
        QStringList result;
        for (const auto &[stored, values] : m_root.items()) {
            const QString path = qtext(stored);
            if (!isBelow(path, key))
                continue;
            // path.mid(key.size()) starts with a backslash, so section 0..1 yields "\\" plus the
            // first segment. With key "HKEY_CURRENT_USER\\A" and stored
            // "HKEY_CURRENT_USER\\A\\B\\C", the child is key + "\\B". The parent part keeps the
            // caller's spelling.
            const QString child = key + path.mid(key.size()).section(QLatin1Char('\\'), 0, 1);
            // Children are de-duplicated case-insensitively and kept in order of first appearance
            // in the file.
            bool known = false;
            for (const QString &seen : result)
                known = known || sameName(seen, child);
            if (!known)
                result << child;
        }
        return result;
    }

    void setValue(const QString &key, const QString &name, const QString &type, const Json &data)
    {
        // An existing value is replaced under its stored spelling and keeps its place, because
        // ordered_json keeps insertion order. A new name is appended.
        Json &values = createKey(key);
        for (auto it = values.begin(); it != values.end(); ++it) {
            if (sameName(qtext(it.key()), name)) {
                it.value() = Json{{"type", utf8(type)}, {"data", data}};
                return;
            }
        }
        values[utf8(name)] = Json{{"type", utf8(type)}, {"data", data}};
    }

    Json &createKey(const QString &key)
    {
        // An existing key is returned with its values untouched. Only a new key gets an empty
        // object, under the spelling given.
        if (const std::optional<std::string> stored = storedKey(key))
            return m_root[*stored];
        Json &values = m_root[utf8(key)];
        values = Json::object();
        return values;
    }

    void removeValue(const QString &key, const QString &name)
    {
        // The key must be stored. remove calls this only after isStoredValue has succeeded.
        Json &values = m_root[*storedKey(key)];
        for (auto it = values.begin(); it != values.end(); ++it) {
            if (sameName(qtext(it.key()), name)) {
                values.erase(it);
                return;
            }
        }
    }

    void removeKey(const QString &key)
    {
        // m_root is rebuilt in order, dropping the key and everything below it. Thanks to isBelow,
        // a sibling such as "A2" survives the removal of "A". Removing an implicit key drops its
        // stored descendants.
        Json kept = Json::object();
        for (const auto &[stored, values] : m_root.items())
            if (!sameName(qtext(stored), key) && !isBelow(qtext(stored), key))
                kept[stored] = values;
        m_root = std::move(kept);
    }

    void save() const
    {
        const QFileInfo info(m_path);
        // The parent directory is created first so a first save works. QSaveFile writes a
        // temporary file and replaces the target only on commit, so a failed write leaves the old
        // file as it was.
        QDir().mkpath(info.absolutePath());
        QSaveFile file(m_path);
        // The file is written with a two-space indent and a trailing newline.
        const QByteArray bytes = QByteArray::fromStdString(m_root.dump(2)) + '\n';
        if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size() || !file.commit())
            throw Failure{
                QStringLiteral("ERROR: The registry file %1 could not be written: %2").arg(m_path, file.errorString())};
    }

    static bool isVirtualKey(const QString &key) { return sameName(key, kCryptographyKey); }

private:
    QString m_path;
    Json m_root = Json::object();
};

// --- Commands --------------------------------------------------------------

struct Arguments
{
    QString command;
    QString key;
    std::optional<QString> valueName; // "" for the default value (/ve)
    bool allValues = false;           // /va
    // Set by /f. It skips the confirmation prompts in add and remove.
    bool force = false;
    std::optional<QString> type;
    std::optional<QString> data;
    // The default is the two characters backslash and zero, not a NUL character.
    QString separator = QStringLiteral("\\0");
};

Arguments parseArguments(const QStringList &args)
{
    if (args.isEmpty())
        throw Failure{QStringLiteral("ERROR: Invalid syntax.\r\nType \"REG /?\" for usage.")};
    Arguments parsed;
    // The command is matched without regard to case. The key must be the second argument and must
    // not look like an option.
    parsed.command = args.at(0).toUpper();
    if (parsed.command != QLatin1String("QUERY") && parsed.command != QLatin1String("ADD")
        && parsed.command != QLatin1String("DELETE"))
        throw Failure{QStringLiteral("ERROR: Invalid syntax.\r\nType \"REG /?\" for usage.")};
    const Failure syntax = invalidSyntax(parsed.command);
    if (args.size() < 2 || args.at(1).startsWith(QLatin1Char('/')))
        throw syntax;
    parsed.key = args.at(1);

    const bool isAdd = parsed.command == QLatin1String("ADD");
    const bool isDelete = parsed.command == QLatin1String("DELETE");
    QStringList seen;
    for (qsizetype i = 2; i < args.size(); ++i) {
        const QString option = args.at(i).toLower();
        // Options are compared lower-cased, so "/V" and "/v" count as the same option, and each
        // may appear only once. That includes the ignored /reg flags.
        if (seen.contains(option))
            throw syntax;
        seen << option;
        // next consumes the following argument whatever it looks like. In "/d /f", "/f" becomes
        // the data.
        const auto next = [&]() {
            if (i + 1 >= args.size())
                throw syntax;
            return args.at(++i);
        };
        if (option == QLatin1String("/v"))
            parsed.valueName = next();
        else if (option == QLatin1String("/ve"))
            parsed.valueName = QString();
        else if (option == QLatin1String("/reg:64") || option == QLatin1String("/reg:32"))
            continue; // one view here
        else if (option == QLatin1String("/f") && (isAdd || isDelete))
            parsed.force = true;
        else if (option == QLatin1String("/va") && isDelete)
            parsed.allValues = true;
        else if (option == QLatin1String("/t") && isAdd)
            parsed.type = next().toUpper();
        else if (option == QLatin1String("/d") && isAdd)
            parsed.data = next();
        else if (option == QLatin1String("/s") && isAdd)
            parsed.separator = next();
        else
            throw syntax;
    }
    // /v and /ve both set valueName, so the conflict between them is found through seen. /va
    // excludes either one.
    if ((seen.contains(QStringLiteral("/v")) && seen.contains(QStringLiteral("/ve")))
        || (parsed.allValues && parsed.valueName))
        throw syntax;
    // The type is checked once all arguments are read, and the error names the upper-cased type.
    if (parsed.type && !isKnownType(*parsed.type))
        throw Failure{QStringLiteral("ERROR: Invalid syntax.\r\nUnknown type %1; type \"REG ADD /?\" for usage.")
                          .arg(*parsed.type)};
    return parsed;
}

// reg.exe asks before overwriting or deleting without /f.
bool confirmed(const QString &question)
{
    // The prompt has no newline, and one line is read. Only an answer starting with y or Y counts.
    // End of input or any other answer means no, which the callers turn into kCanceled.
    writeOut(question.toUtf8() + " (Yes/No)? ");
    char answer[64] = {};
    if (!std::fgets(answer, sizeof answer, stdin))
        return false;
    return answer[0] == 'y' || answer[0] == 'Y';
}

const Failure kCanceled{QStringLiteral("ERROR: The operation was canceled by the user.")};

// The registry is only read here, so no lock is taken. Output is a blank line, the key, then the
// value lines. Without /v or /ve, a blank line and the subkey paths follow.
int query(const Arguments &args, const QString &key)
{
    const Registry registry(registryFilePath());
    if (!registry.keyExists(key))
        throw Failure{kNotFound};
    QByteArray out = kEol + key.toUtf8() + kEol;
    if (args.valueName) {
        const std::optional<Value> value = registry.value(key, *args.valueName);
        if (value)
            out += valueLine(*value);
        else if (args.valueName->isEmpty())
            out += kIndent + "(Default)" + kIndent + "REG_SZ" + kIndent + "(value not set)" + kEol;
        else
            throw Failure{kNotFound};
        out += kEol;
    } else {
        for (const Value &value : registry.values(key))
            out += valueLine(value);
        out += kEol;
        for (const QString &subkey : registry.subkeys(key))
            out += subkey.toUtf8() + kEol;
    }
    writeOut(out);
    return 0;
}

// Serialises the processes that change the file.
std::unique_ptr<QLockFile> lockRegistryFile(const QString &path)
{
    // The directory is created first so the lock file can exist before the registry file does.
    QDir().mkpath(QFileInfo(path).absolutePath());
    auto lock = std::make_unique<QLockFile>(path + QStringLiteral(".lock"));
    // tryLock waits up to 10000 ms. The lock is held until the returned pointer goes out of scope,
    // after save, so one process's load, change and save never interleave with another's.
    if (!lock->tryLock(10000))
        throw Failure{QStringLiteral("ERROR: The registry file %1 is locked by another reg process.").arg(path)};
    return lock;
}

// The lock is taken before loading so the file cannot change between read and write.
int add(const Arguments &args, const QString &key)
{
    const QString path = registryFilePath();
    const std::unique_ptr<QLockFile> lock = lockRegistryFile(path);
    Registry registry(path);
    if (!args.valueName) {
        // Without /v or /ve, only the key is created (an existing one is left as is), and the file
        // is still saved.
        registry.createKey(key);
    } else {
        const QString type = args.type.value_or(QStringLiteral("REG_SZ"));
        // Data is converted before any prompt, so bad data fails without asking.
        const Json data = dataForAdd(type, args.data, args.separator);
        // Only a stored value prompts. Adding MachineGuid under the cryptography key stores it,
        // and the stored value then hides the computed one.
        if (!args.force && registry.isStoredValue(key, *args.valueName)
            && !confirmed(QStringLiteral("Value %1 exists, overwrite").arg(*args.valueName)))
            throw kCanceled;
        registry.setValue(key, *args.valueName, type, data);
    }
    registry.save();
    writeOut("The operation completed successfully." + kEol);
    return 0;
}

int remove(const Arguments &args, const QString &key)
{
    const QString path = registryFilePath();
    const std::unique_ptr<QLockFile> lock = lockRegistryFile(path);
    Registry registry(path);
    if (!registry.keyExists(key))
        throw Failure{kNotFound};
    if (args.valueName) {
        if (!registry.isStoredValue(key, *args.valueName)) {
            // A value that exists but is not stored is the computed GUID.
            if (registry.value(key, *args.valueName))
                throw Failure{kAccessDenied}; // the machine GUID is not ours to delete
            throw Failure{kNotFound};
        }
        const QString name = args.valueName->isEmpty() ? QStringLiteral("(Default)") : *args.valueName;
        if (!args.force && !confirmed(QStringLiteral("Delete the registry value %1").arg(name)))
            throw kCanceled;
        registry.removeValue(key, *args.valueName);
    } else if (args.allValues) {
        // Only a stored key holds values. The cryptography key without stored values reports
        // access denied instead of not found.
        if (!registry.storedKey(key))
            throw Failure{Registry::isVirtualKey(key) ? kAccessDenied : kNotFound};
        if (!args.force && !confirmed(QStringLiteral("Delete all values under the registry key %1").arg(key)))
            throw kCanceled;
        // Values are cleared, while the key and its subkeys stay.
        registry.createKey(key) = Json::object();
    } else {
        // The cryptography key is refused even when it also has stored values.
        if (Registry::isVirtualKey(key))
            throw Failure{kAccessDenied};
        if (!args.force && !confirmed(QStringLiteral("Permanently delete the registry key %1").arg(key)))
            throw kCanceled;
        // For a bare root such as HKEY_CURRENT_USER, isBelow matches every stored key under it.
        registry.removeKey(key);
    }
    registry.save();
    writeOut("The operation completed successfully." + kEol);
    return 0;
}

int run(const QStringList &argList)
{
    const Arguments args = parseArguments(argList);
    // The key is normalised before dispatch. parseArguments has already rejected other commands,
    // so anything not QUERY or ADD is DELETE.
    const std::optional<QString> key = fullKeyPath(args.key);
    if (!key)
        throw Failure{QStringLiteral("ERROR: Invalid key name.\r\nType \"REG %1 /?\" for usage.").arg(args.command)};
    if (args.command == QLatin1String("QUERY"))
        return query(args, *key);
    if (args.command == QLatin1String("ADD"))
        return add(args, *key);
    return remove(args, *key);
}

} // namespace

int main(int argc, char **argv)
{
    QStringList args;
    // Arguments are decoded with the local 8-bit encoding.
    for (int i = 1; i < argc; ++i)
        args << QString::fromLocal8Bit(argv[i]);
    try {
        return run(args);
    } catch (const Failure &failure) {
        const QByteArray message = failure.message.toUtf8() + kEol;
        std::fwrite(message.constData(), 1, static_cast<size_t>(message.size()), stderr);
        return 1;
    } catch (const std::exception &error) {
        std::fprintf(stderr, "ERROR: %s\r\n", error.what());
        return 1;
    }
}
