// How an operation on a token ended: the operations layer's one status. The exported
// tables turn it into their documented integers at the C edge (c_edge.h: a format's
// FormatResult; the station table: its KOV_STATION_* codes).
#pragma once

namespace kov::operations {

enum class OperationStatus {
    Ok,
    NoDevice,           // no current device, or the token cannot be opened
    Busy,               // another thread or process kept the token's lock for the whole wait
    Failed,             // the token did not answer as expected (the reset, the customer
                        // number, a command of the information read), or the operation
                        // was cut short by an error inside the engine
    ImageFileError,     // the image (sector by sector) or its file is unusable: nothing sent
    ImageUpdateFailed,  // the CD-ROM image update failed
    PkiInitFailed,      // the PKI initialisation failed, or its settings do not fit a token
};

}  // namespace kov::operations
