#pragma once

#include <functional>
#include <string>

class DcmDataset;

namespace Talvoren {
class SharedImageSet;
}

namespace Talvoren::US {

/// The SOP classes the sweep writer stores 1-byte and wider frames under.
inline constexpr const char* kSweepByteClass = "1.2.840.10008.5.1.4.1.1.7.2";
inline constexpr const char* kSweepWordClass = "1.2.840.10008.5.1.4.1.1.7.3";

/// Whether a data set is multi-frame ultrasound of 8-bit unsigned frames
/// (or 16-bit ones under the sweep writer's word class) whose per-frame
/// functional groups place every frame, and not all at one place: such data
/// loads into an `UltrasoundSweep`. Never fails: what is missing or
/// unreadable answers false.
bool isUltrasoundDicomDataset(DcmDataset* dataset);

/// Why per-frame items that place some frames leave a frame without a pose
/// (no or an unreadable position, a degenerate orientation, a spacing that
/// is not positive, fewer or more items than frames), naming the frame;
/// empty when every frame is placed or no item places any.
std::string sweepPoseProblem(DcmDataset* dataset);

/// The SOP class the sweep writer stores a set with: empty for a set that
/// is not a sweep, the multi-frame byte class for 1-byte pixels, the word
/// class for every other size (frames it cannot hold are refused when
/// written, naming their pixel type).
std::string sweepWriterSopClass(const SharedImageSet& set);

/// Registers a writer of enhanced multi-frame images under `name`: its IOD
/// is made with the SOP class `sopClass` answers for the set. A name that
/// is taken, or no SOP-class function, is refused with a level-4 line;
/// false then.
bool registerEnhancedMultiFrameWriter(const std::string& name, bool flag, std::function<std::string(const SharedImageSet&)> sopClass);

/// The plug-in's hooks into the DICOM library, in their order: the sweep
/// container, the region extension, the vendor volume loader tests and the
/// sweep writer "Enhanced Multi-Frame UltrasoundSweep".
void registerUltrasoundDicom();

}    // namespace Talvoren::US
