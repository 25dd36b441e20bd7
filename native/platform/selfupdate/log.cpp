// The updater's log beside the installation: the updater has no window, and the launcher's
// start-up work leaves its lines there too.
#include <chrono>
#include <cstdio>
#include <fstream>

#include "os/paths.hpp"
#include "selfupdate/selfupdate.hpp"
#include "selfupdate/system.hpp"

namespace dovra::platform::selfupdate {

void append_log(const fs::path& root, std::string_view line) {
    std::ofstream out(os::path_join(root, UPDATER_LOG_FILE), std::ios::app);
    if (!out) return;
    using namespace std::chrono;
    const auto now = floor<seconds>(system_clock::now());
    const auto day = floor<days>(now);
    const year_month_day ymd{day};
    const hh_mm_ss hms{now - day};
    char stamp[32] = {};
    std::snprintf(stamp, sizeof stamp, "%04d-%02u-%02uT%02d:%02d:%02dZ", static_cast<int>(ymd.year()),
                  static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), static_cast<int>(hms.hours().count()),
                  static_cast<int>(hms.minutes().count()), static_cast<int>(hms.seconds().count()));
    out << stamp << " [" << sys::current_pid() << "] " << line << '\n';
}

}  // namespace dovra::platform::selfupdate
