// Builds a form from its dialog template: every control created as a child of the host,
// placed in pixels converted from dialog units, named by its id (or, without id, by its
// name in the template) and captioned from the string table.
#pragma once

#include <QWidget>

#include <initializer_list>

#include "dialog_units.h"

// Builds template `templateId` into `host` and resizes the host to the template's size.
// Statics whose ids are listed in `colorLabelIds` become CColorLabel, all others plain
// labels. The host gets the dialog font first; the conversion used is returned.
DialogUnits BuildForm(QWidget* host, int templateId, std::initializer_list<int> colorLabelIds = {});

// The control of `host` with that id (its object name), or nullptr.
template <typename T = QWidget>
T* FindControl(const QWidget* host, int id) {
    return host->findChild<T*>(QString::number(id));
}
