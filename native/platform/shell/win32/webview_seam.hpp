#pragma once
// Test builds only: the engine's web view made by a test's own stand-in of the loader's entry
// point instead of WebView2Loader.dll, so that a test can watch what the engine asks of it.
#include <windows.h>

struct ICoreWebView2EnvironmentOptions;
struct ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler;

namespace dovra::platform::shell {

// CreateCoreWebView2EnvironmentWithOptions.
using CreateWebViewEnvironment = HRESULT(STDAPICALLTYPE*)(PCWSTR browser_folder, PCWSTR user_data_folder,
                                                          ICoreWebView2EnvironmentOptions* options,
                                                          ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* done);

// Null again: the loader beside the program.
void set_webview_environment_for_tests(CreateWebViewEnvironment create);

}  // namespace dovra::platform::shell
