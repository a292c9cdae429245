// How a front end judges an engine FormatResult: a success, a failure (shown and counted
// as one), or a value the engine does not define (neither shown nor counted). One rule for
// the batch runner, the station runner and kovctl's tallies.
#pragma once

#include "kovinit.h"

namespace kov::batch {

enum class ResultJudgement { Success, Failure, Uncounted };

constexpr ResultJudgement JudgeResult(int result) {
    switch (result) {
        case Success:
            return ResultJudgement::Success;
        case ImageUpdateFailed:
        case PkiInitFailed:
        case Failed:
        case ImageFileError:
            return ResultJudgement::Failure;
        default:
            return ResultJudgement::Uncounted;
    }
}

}  // namespace kov::batch
