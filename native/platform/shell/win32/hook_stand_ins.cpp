// Stand-ins for the Windows pieces of hooks.hpp, built only while their own files are not in this
// folder: every start is the first, the taskbar shows nothing, and the opener opens nothing.
#include "shell/win32/hooks.hpp"

namespace dovra::platform::shell::win32 {

#ifndef DOVRA_HAVE_SINGLE_INSTANCE
InstanceOutcome acquire_single_instance(const std::string&, const std::string&, std::function<void(std::string)>,
                                        std::string&) {
    return InstanceOutcome::first;
}
#endif

#ifndef DOVRA_HAVE_TASKBAR
void set_taskbar_progress(HWND, ProgressState, std::uint64_t) {}
#endif

#ifndef DOVRA_HAVE_OPENER
ShellResult<void> open_with_system(const std::string&) {
    return fail(ShellError{"opening URLs is not available in this build"});
}
#endif

}  // namespace dovra::platform::shell::win32
