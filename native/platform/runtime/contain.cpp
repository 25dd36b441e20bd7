/*
 * Turns an exception_ptr into text by rethrowing it and catching it as std::exception or as
 * anything else.
 */
#include "runtime/contain.hpp"

namespace dovra::platform::runtime {

std::string exception_text(std::exception_ptr e) {
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& ex) {
        return ex.what();
    } catch (...) {
        return "unknown exception";
    }
}

}  // namespace dovra::platform::runtime
