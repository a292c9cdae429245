/*
 * Turns a dialog template into child widgets of a host. BuildForm derives the dialog-unit
 * conversion from the host's font, sizes the host, then has CreateControl pick each control's
 * widget kind before naming and placing it. The names it sets are what FindControl looks up later.
 */
#include "form_builder.h"

#include <QCheckBox>
#include <QFrame>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>

#include <algorithm>

#include "color_label.h"
#include "dialog_templates.h"
#include "images.h"
#include "string_table.h"

namespace {

// The low five style bits hold the static's type; anything but centre or right, including
// SS_LEFTNOWORDWRAP, aligns left, and text always sits at the top.
Qt::Alignment StaticAlignment(unsigned style) {
    switch (style & 0x1F) {
        case SS_CENTER:
            return Qt::AlignHCenter | Qt::AlignTop;
        case SS_RIGHT:
            return Qt::AlignRight | Qt::AlignTop;
        default:
            return Qt::AlignLeft | Qt::AlignTop;
    }
}

QWidget* CreateControl(const ControlTemplate& c, const QString& text, const QRect& place,
                       bool colorLabel, QWidget* host) {
    switch (c.kind) {
        case ControlKind::Static: {
            // Colour labels get the raw style bits and handle alignment themselves, so the QLabel
            // settings below apply only to plain statics.
            if (colorLabel) {
                auto* label = new CColorLabel(host, c.style);
                label->SetLabelText(text);
                return label;
            }
            auto* label = new QLabel(text, host);
            label->setAlignment(StaticAlignment(c.style));
            // Every static type but SS_LEFTNOWORDWRAP wraps; plain text format keeps captions that
            // look like markup from being read as rich text.
            label->setWordWrap((c.style & 0x1F) != SS_LEFTNOWORDWRAP);
            label->setTextFormat(Qt::PlainText);
            return label;
        }
        case ControlKind::Icon: {
            auto* label = new QLabel(host);
            label->setPixmap(LoadIconResource(IDR_MAINFRAME, 32));
            label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
            return label;
        }
        case ControlKind::Separator: {
            auto* label = new QLabel(host);
            // The separator picture is made at the control's pixel size, so place must already be
            // converted from dialog units.
            label->setPixmap(SeparatorBitmap(place.width(), place.height()));
            return label;
        }
        case ControlKind::GroupBox: {
            // Drawn as the desktop's dialog group box: a thin etched line with the title on
            // it, the inside left unfilled so labels on the form background blend in.
            auto* box = new QGroupBox(text, host);
            box->setStyleSheet(QStringLiteral(
                "QGroupBox { border: 1px solid palette(mid); border-radius: 2px;"
                " margin-top: 0.5em; }"
                "QGroupBox::title { subcontrol-origin: margin; left: 6px; padding: 0 2px; }"));
            return box;
        }
        case ControlKind::CheckBox:
            return new QCheckBox(text, host);
        case ControlKind::PushButton:
        case ControlKind::DefPushButton: {
            auto* button = new QPushButton(text, host);
            // Both button kinds share this branch; only DefPushButton is marked as the default
            // button.
            button->setDefault(c.kind == ControlKind::DefPushButton);
            return button;
        }
        case ControlKind::Progress: {
            auto* bar = new QProgressBar(host);
            bar->setTextVisible(false);
            return bar;
        }
        case ControlKind::ReadOnlyEdit: {
            auto* edit = new QLineEdit(host);
            edit->setReadOnly(true);
            return edit;
        }
        case ControlKind::EtchedFrame: {
            auto* frame = new QFrame(host);
            frame->setFrameStyle(QFrame::Box | QFrame::Sunken);
            return frame;
        }
        case ControlKind::Placeholder: {
            auto* frame = new QFrame(host);
            // Placeholders are created hidden, so they carry a name and geometry without being
            // drawn.
            frame->setVisible(false);
            return frame;
        }
    }
    return nullptr;
}

}  // namespace

DialogUnits BuildForm(QWidget* host, int templateId, std::initializer_list<int> colorLabelIds) {
    // The font has to be set before units is built, because the conversion comes from the host's
    // font; an unknown template still returns that conversion but leaves the host unsized and
    // empty.
    host->setFont(DialogFont());
    const DialogUnits units(host->font());
    const DialogTemplate* tmpl = FindDialogTemplate(templateId);
    if (tmpl == nullptr) {
        return units;
    }
    host->resize(units.ToPixels(QSize(tmpl->width, tmpl->height)));
    for (const ControlTemplate& c : tmpl->controls) {
        // A control with id 1006 is named "1006"; a negative id falls back to the template's name.
        const QString name = c.id >= 0 ? QString::number(c.id) : QString::fromLatin1(c.name);
        const QRect place = units.ToPixels(c.x, c.y, c.width, c.height);
        const bool colorLabel =
            std::find(colorLabelIds.begin(), colorLabelIds.end(), c.id) != colorLabelIds.end();
        QWidget* control =
            CreateControl(c, LoadFormString(templateId, name), place, colorLabel, host);
        control->setObjectName(name);
        control->setGeometry(place);
    }
    return units;
}
