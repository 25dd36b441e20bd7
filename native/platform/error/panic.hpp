#pragma once
// Broken invariants end the process: the installed panic hook runs, then the process exits with 101.

#include <functional>
#include <string_view>

namespace dovra {

using PanicHook = std::function<void(std::string_view message)>;

[[noreturn]] void panic(std::string_view message);

// Runs the installed hook as a panic would (the tracker's report, the flush) and returns: for a
// failure that is contained where it happened, such as an exception that escaped one task.
void report_panic(std::string_view message);

// Takes the installed hook out, leaving the default one (which writes the message to stderr).
PanicHook panic_hook_take();
void panic_hook_set(PanicHook hook);

}  // namespace dovra
