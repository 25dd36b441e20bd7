/*
 * In test builds, a mutex-guarded map counts the armings left for each point name. Arming adds
 * one, and each pass through an armed point uses one up, erasing the entry at zero, and then
 * throws.
 */
#include "error/fault_point.hpp"

#ifdef DOVRA_FAULT_POINTS

#include <map>
#include <mutex>
#include <stdexcept>

namespace dovra {
namespace {

std::mutex g_mutex;
std::map<std::string, int, std::less<>> g_armed;

}  // namespace

void fault_point(std::string_view name) {
    {
        std::lock_guard lock(g_mutex);
        auto it = g_armed.find(name);
        if (it == g_armed.end()) return;
        if (--it->second == 0) g_armed.erase(it);
    }
    throw std::logic_error("fault point " + std::string(name));
}

void arm_fault_point(std::string name) {
    std::lock_guard lock(g_mutex);
    ++g_armed[std::move(name)];
}

void arm_fault_points(std::string_view names) {
    while (!names.empty()) {
        const auto comma = names.find(',');
        const auto name = names.substr(0, comma);
        // Empty names are skipped, so "a,,b," arms a and b once each; a name that repeats is armed
        // once for each time it appears.
        if (!name.empty()) arm_fault_point(std::string(name));
        names = comma == std::string_view::npos ? std::string_view() : names.substr(comma + 1);
    }
}

void disarm_fault_points() {
    std::lock_guard lock(g_mutex);
    g_armed.clear();
}

}  // namespace dovra

#endif
