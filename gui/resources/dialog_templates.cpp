#include "dialog_templates.h"

#include <array>

namespace {

using K = ControlKind;

// The frame spans x 7 to 85 and the placeholder 87 to 386, inside the dialog's width of 393.
constexpr std::array kMainControls{
    ControlTemplate{1000, nullptr, K::EtchedFrame, 7, 7, 78, 281, 0},
    ControlTemplate{1001, nullptr, K::Placeholder, 87, 7, 299, 281, 0},
};

// The three text lines start 14 units apart. The default button has id 1.
constexpr std::array kAboutControls{
    ControlTemplate{-1, "icon", K::Icon, 11, 10, 20, 20, 0},
    ControlTemplate{-1, "line1", K::Static, 40, 10, 150, 8, SS_LEFTNOWORDWRAP},
    ControlTemplate{-1, "line2", K::Static, 40, 24, 150, 8, SS_LEFTNOWORDWRAP},
    ControlTemplate{-1, "line3", K::Static, 40, 38, 150, 8, SS_LEFTNOWORDWRAP},
    ControlTemplate{1, nullptr, K::DefPushButton, 198, 48, 50, 14, 0},
};

constexpr std::array kInitializationControls{
    ControlTemplate{-1, "heading", K::Static, 7, 7, 118, 8, 0},
    ControlTemplate{-1, "separator", K::Separator, 7, 20, 289, 1, 0},
    ControlTemplate{-1, "groupOption", K::GroupBox, 7, 30, 291, 107, 0},
    ControlTemplate{1043, nullptr, K::Static, 15, 41, 277, 45, 0},
    ControlTemplate{1032, nullptr, K::CheckBox, 15, 98, 269, 10, 0},
    ControlTemplate{1035, nullptr, K::CheckBox, 15, 113, 102, 10, 0},
    ControlTemplate{1034, nullptr, K::CheckBox, 130, 113, 137, 10, 0},
    ControlTemplate{-1, "groupStatus", K::GroupBox, 7, 146, 291, 57, 0},
    ControlTemplate{1042, nullptr, K::Progress, 15, 164, 277, 9, 0},
    ControlTemplate{1030, nullptr, K::Static, 15, 183, 277, 9, SS_CENTER},
    ControlTemplate{-1, "groupStatistics", K::GroupBox, 7, 218, 291, 33, 0},
    ControlTemplate{-1, "labelTotal", K::Static, 15, 233, 32, 8, 0},
    ControlTemplate{1020, nullptr, K::Static, 59, 233, 34, 8, 0},
    ControlTemplate{-1, "labelSuccess", K::Static, 113, 233, 32, 8, 0},
    ControlTemplate{1021, nullptr, K::Static, 156, 233, 34, 8, 0},
    ControlTemplate{-1, "labelFailure", K::Static, 211, 233, 32, 8, 0},
    ControlTemplate{1029, nullptr, K::Static, 253, 233, 34, 8, 0},
    ControlTemplate{99, nullptr, K::DefPushButton, 171, 262, 50, 14, 0},
    ControlTemplate{1023, nullptr, K::PushButton, 242, 262, 50, 14, 0},
};

// The information page: ten rows of a right-aligned label and a read-only edit box, 19
// dialog units apart, inside the hardware group box; the button sits where the
// initialisation page has Stop so that both pages end on the same line.
constexpr int kRowTop = 46;
// A field is 12 units high and its 8-unit label sits 2 lower, which centres the label on the
// field. For row 9 the field spans 217 to 229, inside the group box that ends at 252.
constexpr int kRowStep = 19;

constexpr ControlTemplate Label(const char* name, int row) {
    return {-1, name, K::Static, 15, kRowTop + row * kRowStep + 2, 130, 8, SS_RIGHT};
}

// The label spans x 15 to 145 and the field 150 to 290, both inside the group box's 7 to 298.
constexpr ControlTemplate Field(int id, int row) {
    return {id, nullptr, K::ReadOnlyEdit, 150, kRowTop + row * kRowStep, 140, 12, 0};
}

// Rows follow this listing, not the id order: ids 1024 to 1028 fill rows 0 to 4 and ids 1002 to
// 1007 fill rows 5 to 9.
constexpr std::array kInfoControls{
    ControlTemplate{-1, "heading", K::Static, 7, 7, 118, 8, 0},
    ControlTemplate{-1, "separator", K::Separator, 7, 20, 289, 1, 0},
    ControlTemplate{-1, "groupHardware", K::GroupBox, 7, 30, 291, 222, 0},
    Label("label1024", 0),
    Field(1024, 0),
    Label("label1025", 1),
    Field(1025, 1),
    Label("label1026", 2),
    Field(1026, 2),
    Label("label1027", 3),
    Field(1027, 3),
    Label("label1028", 4),
    Field(1028, 4),
    Label("label1002", 5),
    Field(1002, 5),
    Label("label1003", 6),
    Field(1003, 6),
    Label("label1004", 7),
    Field(1004, 7),
    Label("label1005", 8),
    Field(1005, 8),
    Label("label1007", 9),
    Field(1007, 9),
    ControlTemplate{1006, nullptr, K::DefPushButton, 212, 262, 80, 14, 0},
};

// The station page: the tiles of the attached tokens fill the group box's placeholder
// (1060), the status line and the counts run below it, and Start and Stop sit where the
// initialisation page has them.
constexpr std::array kStationControls{
    ControlTemplate{-1, "heading", K::Static, 7, 7, 118, 8, 0},
    ControlTemplate{-1, "separator", K::Separator, 7, 20, 289, 1, 0},
    ControlTemplate{-1, "groupTokens", K::GroupBox, 7, 30, 291, 185, 0},
    ControlTemplate{1060, nullptr, K::Placeholder, 12, 41, 281, 170, 0},
    ControlTemplate{1061, nullptr, K::Static, 15, 220, 277, 9, SS_CENTER},
    ControlTemplate{-1, "groupStatistics", K::GroupBox, 7, 230, 291, 27, 0},
    ControlTemplate{-1, "labelTotal", K::Static, 15, 243, 32, 8, 0},
    ControlTemplate{1062, nullptr, K::Static, 59, 243, 34, 8, 0},
    ControlTemplate{-1, "labelSuccess", K::Static, 113, 243, 32, 8, 0},
    ControlTemplate{1063, nullptr, K::Static, 156, 243, 34, 8, 0},
    ControlTemplate{-1, "labelFailure", K::Static, 211, 243, 32, 8, 0},
    ControlTemplate{1064, nullptr, K::Static, 253, 243, 34, 8, 0},
    ControlTemplate{99, nullptr, K::DefPushButton, 171, 262, 50, 14, 0},
    ControlTemplate{1023, nullptr, K::PushButton, 242, 262, 50, 14, 0},
};

// FindDialogTemplate returns the first entry whose id matches.
constexpr std::array kTemplates{
    DialogTemplate{IDD_ABOUTBOX, 255, 69, kAboutControls},
    DialogTemplate{IDD_MAIN, 393, 295, kMainControls},
    DialogTemplate{IDD_INITIALIZATION, 328, 283, kInitializationControls},
    DialogTemplate{IDD_INFO, 331, 283, kInfoControls},
    DialogTemplate{IDD_STATION, 328, 283, kStationControls},
};

}  // namespace

// The returned pointer refers to static data and stays valid for the whole program. An unknown id
// gives nullptr.
const DialogTemplate* FindDialogTemplate(int id) {
    for (const DialogTemplate& t : kTemplates) {
        if (t.id == id) {
            return &t;
        }
    }
    return nullptr;
}
