// The program's forms: size and controls of each dialog template, in dialog units.
// DialogUnits converts them to pixels; the texts come from LoadFormString with the
// template id and the control's object name.
#pragma once

#include <span>

enum class ControlKind {
    Static,     // text label
    Icon,       // the program icon
    Separator,  // the etched separator bitmap (resource 135)
    GroupBox,
    CheckBox,  // automatic check box
    PushButton,
    DefPushButton,  // the form's default push button
    Progress,       // progress bar with border
    ReadOnlyEdit,   // bordered, read-only, horizontally scrolling edit box
    EtchedFrame,    // visible sunken, etched frame
    Placeholder,    // invisible frame whose rectangle marks an area
};

// Alignment bits of a static control's style, as the desktop's static control uses them.
inline constexpr unsigned SS_CENTER = 0x1;
inline constexpr unsigned SS_RIGHT = 0x2;
inline constexpr unsigned SS_LEFTNOWORDWRAP = 0xC;
inline constexpr unsigned SS_NOTIFY = 0x100;
inline constexpr unsigned SS_CENTERIMAGE = 0x200;

struct ControlTemplate {
    int id;            // control id, -1 for a control the program never addresses
    const char* name;  // object name of a control without id (nullptr when it has one)
    ControlKind kind;
    int x, y, width, height;
    unsigned style;  // static alignment bits; 0 for other kinds
};

struct DialogTemplate {
    int id;
    int width, height;
    std::span<const ControlTemplate> controls;
};

// Template ids.
inline constexpr int IDD_ABOUTBOX = 100;
inline constexpr int IDD_MAIN = 102;
inline constexpr int IDD_INITIALIZATION = 136;
inline constexpr int IDD_INFO = 137;
inline constexpr int IDD_STATION = 139;

// The template with that id; nullptr for an unknown id.
const DialogTemplate* FindDialogTemplate(int id);
