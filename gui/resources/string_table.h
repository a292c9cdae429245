// The program's string table: every title, caption, status line and message of the GUI,
// in English and Simplified Chinese under the same ids.
#pragma once

#include <QHash>
#include <QString>

#include <optional>
#include <string>
#include <vector>

class QLocale;

enum class ResourceLanguage { English, SimplifiedChinese };

// The text of string-table entry `id` in the current language; "未知错误" ("unknown
// error") when the id is missing. Thread-safe (the batch worker may ask for texts).
QString LoadResString(int id);

// The text of string-table entry `id` with %1, %2, ... replaced by arguments (UTF-8), in
// one pass: an argument that itself holds "%2" stays as it is. Thread-safe.
QString LoadResStringWith(int id, const std::vector<std::string>& arguments);

// The text of a form control: `templateId` is the form (100, 102, 136, 137), `control`
// the control's id or, for a control without id, its object name. Empty when the form
// has no text for it.
QString LoadFormString(int templateId, const QString& control);

// The language the texts come from: the override when one is set, else the environment
// variable KOVFORMAT_LANG ("en" or "zh_CN"), else the system locale.
ResourceLanguage CurrentResourceLanguage();

// Forces a language (tests, screenshots); std::nullopt returns to the automatic choice.
void SetResourceLanguage(std::optional<ResourceLanguage> language);

// Simplified Chinese for Chinese locales that are not written in traditional script;
// English for everything else.
ResourceLanguage LanguageForLocale(const QLocale& locale);

// Parses one string-table file ("KEY = TEXT" lines, '#' comments, \n \t \\ escapes).
// std::nullopt when a non-comment line has no " = " or a key appears twice.
std::optional<QHash<QString, QString>> ParseStringTable(const QByteArray& utf8);
