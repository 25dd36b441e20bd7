#pragma once
// Where the launcher keeps everything on disk, where the game executable lies in it, and the
// installation's anonymous id.

#include <filesystem>
#include <string>
#include <string_view>

#include "error/error.hpp"
#include "json/reader.hpp"

namespace dovra::lib {

// Relative to install_root, '/'-separated.
inline constexpr std::string_view GAME_EXE_RELATIVE_PATH = "Dovra/Binaries/Win64/DovraClient-Win64-Shipping.exe";
// The last piece of GAME_EXE_RELATIVE_PATH: the process name is_game_running looks for.
inline constexpr std::string_view GAME_EXE_NAME = "DovraClient-Win64-Shipping.exe";
inline constexpr std::string_view INSTALL_FOLDER_NAME = "Dovra";
inline constexpr std::string_view INSTALL_ID_FILE_NAME = "install-id.json";
inline constexpr std::string_view ERR_NO_LOCAL_APP_DATA = "Cannot determine local app data directory";

// The user's local application-data folder joined with "Dovra", computed anew at every call; it
// need not exist.
Result<std::filesystem::path, std::string> install_root();

// The game executable below the root when anything exists at that path (a folder of that name
// counts), else "Game executable not found: {}" with the full path.
Result<std::filesystem::path, std::string> game_exe_path(const std::filesystem::path& root);

// The content of install-id.json.
struct InstallId {
    std::string id;
};

// Object form {"id": "..."} (other members skipped) or the one-element array form ["..."].
platform::json::JsonResult<InstallId> parse_install_id(std::string_view text);
// Compact: {"id":"..."}, no final line feed.
std::string serialize_install_id(const InstallId& id);

// The id kept in folder/install-id.json. A file that is missing, unreadable, not UTF-8, not an
// InstallId or holds an empty id is replaced, without a message, by a new random id written in
// place (the folder is created first). Only creating the folder or writing the file can fail.
Result<std::string, IoError> load_or_create_install_id(const std::filesystem::path& folder);

// The command: the id, or the text of what failed. Never reported to the error tracker.
Result<std::string, std::string> get_install_id();

}  // namespace dovra::lib
