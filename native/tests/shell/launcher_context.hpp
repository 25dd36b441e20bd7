#pragma once
// The launcher's application context as the shell tests start it: its identity, one window, the
// page's policy and files, and its permissions.
#include "shell/assets.hpp"
#include "shell/policy.hpp"
#include "shell/shell.hpp"

namespace dovra::tests::shell {

inline platform::shell::AppContext launcher_context() {
    namespace sh = platform::shell;
    sh::AppContext ctx;
    ctx.product_name = "Dovra";
    ctx.version = "1.0.1";
    ctx.identifier = "com.dovra.launcher";
    ctx.windows.push_back(sh::WindowOptions{});
    ctx.content_security_policy = sh::content_security_policy("http://ipc.localhost", "");
    ctx.assets = sh::EmbeddedAssets(sh::asset_table());
    ctx.permissions = sh::launcher_page_permissions();
    return ctx;
}

}  // namespace dovra::tests::shell
