// The C edge of the exported tables: no C++ exception may reach a caller written in C (it
// would end the host process). Every slot runs its body through Guarded.
#pragma once

#include <utility>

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

}  // namespace kov::operations
