#pragma once
// Containing a fault at a task's boundary. spawn_task treats an exception that escapes a task as a
// broken invariant and panics; a task whose failure must not take the process with it awaits its
// work through contain_panic instead, which reports the escape as a panic would and hands back its
// text as an error.

#include <exception>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "error/panic.hpp"
#include "error/result.hpp"
#include "runtime/runtime.hpp"

namespace dovra::platform::runtime {

// The exception's what(), or "unknown exception" for one that is not a std::exception.
std::string exception_text(std::exception_ptr e);

// Awaits the task and gives its value. When an exception escapes it, the text "WHAT ended with an
// exception: ..." goes through the installed panic hook (the tracker's fatal event, then the flush,
// which holds this thread for at most its timeout) without ending the process, and comes back as
// the error.
template <class T>
Task<Result<T, std::string>> contain_panic(Task<T> task, std::string what) {
    std::exception_ptr escaped;
    try {
        if constexpr (std::is_void_v<T>) {
            co_await std::move(task);
            co_return Result<void, std::string>{};
        } else {
            T value = co_await std::move(task);
            co_return Result<T, std::string>(std::move(value));
        }
    } catch (...) {
        // Nothing may be awaited inside a handler: the report follows it.
        escaped = std::current_exception();
    }
    std::string text = std::move(what) + " ended with an exception: " + exception_text(escaped);
    report_panic(text);
    co_return fail(std::move(text));
}

}  // namespace dovra::platform::runtime
