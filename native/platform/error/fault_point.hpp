#pragma once
// Test builds only: named points at which a test makes the running code throw, standing in for a
// fault that escapes where it happens (a broken library call, a bad variant access). Other builds
// have no such points: fault_point() compiles to nothing and nothing can arm one.

#include <string>
#include <string_view>

namespace dovra {

#ifdef DOVRA_FAULT_POINTS

// Throws std::logic_error("fault point NAME") when the point is armed, using up one arming.
void fault_point(std::string_view name);
// Makes the next pass through the point throw; arming it n times makes n passes throw.
void arm_fault_point(std::string name);
// Arms each name of a comma-separated list ("check_for_updates,download_task").
void arm_fault_points(std::string_view names);
void disarm_fault_points();

#else

inline void fault_point(std::string_view) {}

#endif

}  // namespace dovra
