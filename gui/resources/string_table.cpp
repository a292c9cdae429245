/*
 * Loads the English and Simplified Chinese string tables from the Qt resource file once, then
 * looks up texts by numeric id or by form and control. ParseStringTable turns one file into a hash
 * and unescapes each value, and AllTables caches both parsed tables. CurrentTable chooses between
 * the two tables on every call, so a change of language applies from the next lookup.
 * LoadResStringWith fills the placeholders %1 to %9 in a single pass.
 */
#include "string_table.h"

#include <QFile>
#include <QLocale>

#include <atomic>
#include <cstdlib>

// The resource file is part of a static library: its registration must be referenced
// explicitly or the linker drops it.
static void RegisterStringResources() {
    Q_INIT_RESOURCE(resources);
}

namespace {

// No override: -1; otherwise the ResourceLanguage value.
std::atomic<int> g_override{-1};

QString Unescape(QStringView text) {
    QString out;
    out.reserve(text.size());
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text[i];
        // A backslash that is the last character has nothing to escape and is kept as it is.
        if (c != u'\\' || i + 1 == text.size()) {
            out += c;
            continue;
        }
        const QChar next = text[++i];
        if (next == u'n') {
            out += u'\n';
        } else if (next == u't') {
            out += u'\t';
        } else {
            out += next;  // "\\" and any other escaped character stand for themselves
        }
    }
    return out;
}

struct Tables {
    QHash<QString, QString> english;
    QHash<QString, QString> chinese;
};

QHash<QString, QString> LoadTable(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        return {};
    }
    // The tables are part of the program; a broken one is a build defect that the string
    // table test catches, so at run time it simply reads as empty (every id falls back).
    return ParseStringTable(file.readAll()).value_or(QHash<QString, QString>{});
}

const Tables& AllTables() {
    // Loaded once, thread-safely, on first use.
    static const Tables tables =
        (RegisterStringResources(),
         Tables{LoadTable(QStringLiteral(":/kovformat/strings/en.txt")),
                LoadTable(QStringLiteral(":/kovformat/strings/zh_CN.txt"))});
    return tables;
}

const QHash<QString, QString>& CurrentTable() {
    const Tables& t = AllTables();
    return CurrentResourceLanguage() == ResourceLanguage::SimplifiedChinese ? t.chinese : t.english;
}

}  // namespace

std::optional<QHash<QString, QString>> ParseStringTable(const QByteArray& utf8) {
    QHash<QString, QString> table;
    const QString text = QString::fromUtf8(utf8);
    for (QStringView line : QStringView(text).split(u'\n')) {
        if (line.endsWith(u'\r')) {
            line.chop(1);
        }
        const QStringView trimmed = line.trimmed();
        // Blank lines and lines whose first non-space character is '#' are skipped; every other
        // line must be an entry.
        if (trimmed.isEmpty() || trimmed.startsWith(u'#')) {
            continue;
        }
        // The separator is searched for on the untrimmed line. sep <= 0 rejects both a missing
        // separator and a line that begins with it.
        const qsizetype sep = line.indexOf(u" = ");
        if (sep <= 0) {
            return std::nullopt;
        }
        const QString key = line.left(sep).trimmed().toString();
        if (key.isEmpty() || table.contains(key)) {
            return std::nullopt;
        }
        // The value starts right after the three separator characters and keeps its own spaces:
        // "12 =  x" maps "12" to " x".
        table.insert(key, Unescape(line.mid(sep + 3)));
    }
    return table;
}

ResourceLanguage LanguageForLocale(const QLocale& locale) {
    if (locale.language() == QLocale::Chinese &&
        locale.script() != QLocale::TraditionalChineseScript) {
        return ResourceLanguage::SimplifiedChinese;
    }
    return ResourceLanguage::English;
}

ResourceLanguage CurrentResourceLanguage() {
    // A forced language wins over both the environment variable and the system locale.
    const int forced = g_override.load();
    if (forced >= 0) {
        return static_cast<ResourceLanguage>(forced);
    }
    // An empty variable counts as unset. KOVFORMAT_LANG=zh_CN gives a Chinese locale in simplified
    // script, and therefore SimplifiedChinese.
    if (const char* env = std::getenv("KOVFORMAT_LANG"); env != nullptr && *env != '\0') {
        return LanguageForLocale(QLocale(QString::fromLocal8Bit(env)));
    }
    return LanguageForLocale(QLocale::system());
}

void SetResourceLanguage(std::optional<ResourceLanguage> language) {
    g_override.store(language ? static_cast<int>(*language) : -1);
}

QString LoadResString(int id) {
    const auto& table = CurrentTable();
    const auto it = table.constFind(QString::number(id));
    if (it == table.constEnd()) {
        return QStringLiteral("未知错误");
    }
    return *it;
}

QString LoadFormString(int templateId, const QString& control) {
    // Form texts are keyed "template.control": 100 and "line1" look up "100.line1", and value()
    // yields an empty string when the key is absent.
    return CurrentTable().value(QString::number(templateId) + u'.' + control);
}

QString LoadResStringWith(int id, const std::vector<std::string>& arguments) {
    const QString text = LoadResString(id);
    QString result;
    for (qsizetype i = 0; i < text.size(); ++i) {
        const qsizetype digit = i + 1;
        // Only a single digit from 1 to 9 after '%' is a placeholder, and only while that many
        // arguments exist; "%0", "%x" and "%3" with two arguments are copied literally. With
        // {"a"}, "%1 and %2" becomes "a and %2".
        if (text[i] == QLatin1Char('%') && digit < text.size() && text[digit].isDigit() &&
            text[digit] != QLatin1Char('0') &&
            static_cast<std::size_t>(text[digit].digitValue()) <= arguments.size()) {
            result += QString::fromStdString(
                arguments[static_cast<std::size_t>(text[digit].digitValue()) - 1]);
            // Skips the digit just consumed; substituted text is never scanned again.
            ++i;
        } else {
            result += text[i];
        }
    }
    return result;
}
