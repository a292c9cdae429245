/*
 * Creates the tool settings object a kovctl subcommand reads, either from a named INI file or from
 * the default found through the platform's host services. It also turns the settings' last
 * recorded load failure into one terminal-escaped message line.
 */
#include "settings_file.h"

#include <filesystem>

#include "text_escape.h"

namespace kov::cli {

SettingsFile OpenSettingsFile(const std::string& iniPath) {
    SettingsFile file;
    if (!iniPath.empty()) {
        std::error_code ec;
        // The error_code overload does not throw: if the path cannot be made absolute, ec is set
        // and the path as typed is used instead.
        const std::filesystem::path absolute = std::filesystem::absolute(iniPath, ec);
        file.settings = std::make_unique<config::ToolSettings>(ec ? iniPath : absolute.string());
    } else {
        // The host services are the native ones whatever bus the process uses, so they
        // know the program's path.
        file.settings = std::make_unique<config::ToolSettings>(platform::ActiveServices());
    }
    return file;
}

std::string DescribeSettingsFailure(const config::ToolSettings& settings) {
    // Without a recorded failure there is no section or key to name, so a generic sentence stands
    // in.
    if (!settings.LastFailure()) {
        return "the settings could not be loaded";
    }
    const config::SettingsFailure& f = *settings.LastFailure();
    std::string text = "section \"" + EscapeBytes(f.section, true) + "\"";
    if (f.key) {
        text += ", key \"" + EscapeBytes(*f.key, true) + "\"";
    }
    return text + ": " + EscapeBytes(f.reason, true);
}

}  // namespace kov::cli
