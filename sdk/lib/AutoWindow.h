#pragma once

#include <Eigen/Core>

#include <optional>

namespace Talvoren {

class SharedImageSet;

namespace Utils {

/// Chooses a display window from the set's values and stores it on the set
/// as the property "window" (lower, upper), in original values (after the
/// value mapping). `lowerFraction` of the values lie below the window and
/// `upperFraction` above it. `allFrames` takes every frame's values, else
/// the focus frame's only; `ignoreZero` leaves values of 0 out, so that the
/// empty surround of a volume does not pull the window down. Only channel 0
/// is read, and at most about a million values, evenly spread. A set without
/// finite values gets no window (false).
bool autoWindow(SharedImageSet& set, bool allFrames, bool ignoreZero, double lowerFraction, double upperFraction);

/// The window stored by `autoWindow`, if any.
std::optional<Eigen::Vector2d> window(const SharedImageSet& set);

}    // namespace Utils
}    // namespace Talvoren
