#pragma once

#include <functional>
#include <string>

class DcmDataset;

namespace Talvoren {
class SharedImageSet;
}

namespace Talvoren::US {

/// Whether a data set is multi-frame ultrasound of 8-bit unsigned frames
/// whose per-frame functional groups place the frames differently: such
/// data loads into an `UltrasoundSweep`. Never fails: what is missing or
/// unreadable answers false.
bool isUltrasoundDicomDataset(DcmDataset* dataset);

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
