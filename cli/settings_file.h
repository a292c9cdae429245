// Where kovctl's subcommands read the tool settings from: a file named on the command
// line, or kovctl.ini beside the program, as the GUI reads kovformat.ini beside itself.
#pragma once

#include <memory>
#include <string>

#include "platform.h"
#include "tool_settings.h"

namespace kov::cli {

struct SettingsFile {
    std::unique_ptr<config::ToolSettings> settings;
};

// Settings read from iniPath, made absolute first because relative image names resolve
// against the INI file's directory; with an empty iniPath, from kovctl.ini beside this
// program. Nothing is read yet (ToolSettings::LoadSettings reads).
SettingsFile OpenSettingsFile(const std::string& iniPath);

// "section "S", key "K": reason" for the last failed load, escaped for a terminal.
std::string DescribeSettingsFailure(const config::ToolSettings& settings);

}  // namespace kov::cli
