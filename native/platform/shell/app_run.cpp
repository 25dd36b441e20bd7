// The application's run over the build's engine (make_engine, one per backend folder); kept apart
// from the core so that tests can link the core with an engine of their own.
#include <atomic>

#include "shell/engine.hpp"

namespace dovra::platform::shell {

ShellResult<void> app_builder_run(AppBuilder&& b, AppContext&& context) {
    static std::atomic<bool> running{false};
    if (running.exchange(true)) return fail(ShellError{"the application is already running"});
    auto started = shell_core_start(std::move(b), std::move(context), make_engine());
    if (!started) return fail(std::move(started).error());
    std::shared_ptr<ShellCore> core = std::move(started).value();
    core->engine().run_loop();
    core->engine().exit_process(0);
}

}  // namespace dovra::platform::shell
