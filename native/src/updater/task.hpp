#pragma once
// The background task of an install or update: settles the install root, reads the installed
// version, takes the cached manifest or fetches one, plans, installs, and ends with exactly one of
// "download:complete" and "download:error" after its progress events.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "manifest/records.hpp"
#include "runtime/runtime.hpp"
#include "updater/events.hpp"

namespace dovra::updater {

// Whatever the task holds until it ends (the download gate's guard): released with the task.
class TaskGuard {
public:
    virtual ~TaskGuard() = default;
};

// Reports an error text by its category and gives the same text back.
using ReportErr = std::function<std::string(std::string)>;

// Where the manifest and the files come from: the build's update server unless a tool says.
struct ServerUrls {
    std::string cdn_base;
    std::string manifest_url;
};
ServerUrls build_server_urls();
ServerUrls server_urls_for(std::string_view cdn_base);

platform::runtime::Task<void> run_download_task(std::shared_ptr<EventSink> app, std::filesystem::path root,
                                                std::optional<manifest::Manifest> manifest,
                                                std::unique_ptr<TaskGuard> guard, ReportErr report_err,
                                                ServerUrls urls = build_server_urls());

}  // namespace dovra::updater
