// The C edge of the exported tables: where the engine's typed results become the tables'
// documented integers, and where no C++ exception may pass (it would end a host process
// written in C). Every slot runs its body through Guarded.
#pragma once

#include <utility>

#include "kovinit.h"
#include "operation_status.h"

namespace kov::operations {

// fn(), or failure when fn throws anything (std::bad_alloc, a library's exception, ...).
template <typename Fn>
int Guarded(int failure, Fn&& fn) noexcept {
    try {
        return std::forward<Fn>(fn)();
    } catch (...) {
        return failure;
    }
}

// A yes/no answer as the nine-slot table gives it: 1 or 0.
inline int TableFlag(bool yes) {
    return yes ? 1 : 0;
}

// A format's status as FormatToken's FormatResult: no current device and every failure
// without a more specific result are Failed (0).
inline int ToFormatResult(OperationStatus status) {
    switch (status) {
        case OperationStatus::Ok:
            return Success;
        case OperationStatus::ImageFileError:
            return ImageFileError;
        case OperationStatus::ImageUpdateFailed:
            return ImageUpdateFailed;
        case OperationStatus::PkiInitFailed:
            return PkiInitFailed;
        case OperationStatus::NoDevice:
        case OperationStatus::Busy:
        case OperationStatus::Failed:
            break;
    }
    return Failed;
}

}  // namespace kov::operations
