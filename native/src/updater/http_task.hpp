#pragma once
// The HTTP client blocks; tasks run its calls on the blocking pool so no worker is held.

#include <type_traits>

#include "error/error.hpp"
#include "runtime/runtime.hpp"

namespace dovra::updater {

// Runs f (returning Result<T, HttpError>) on the blocking pool. A failure of the pool itself comes
// back as an HttpError whose text is the pool's "background task failed".
template <class F>
platform::runtime::Task<std::invoke_result_t<F&>> on_pool_http(F f) {
    auto r = co_await platform::runtime::spawn_blocking(std::move(f));
    if (!r) {
        HttpError e;
        e.message = r.error().to_string();
        co_return fail(std::move(e));
    }
    co_return std::move(r).value();
}

}  // namespace dovra::updater
