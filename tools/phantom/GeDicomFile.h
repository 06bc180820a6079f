#pragma once

#include <filesystem>
#include <string>

namespace Talvoren::Tools {

class FreehandRecording;

/// A GE-style DICOM file of the phantom recording: the B-mode frames with a
/// GE Sequence of Ultrasound Regions and the depth scale's zero mark at the
/// region's right edge, and the private movie tree with 8-bit tissue and
/// float two-channel IQ scanlines sampled along the probe's scanlines.
class GeDicomFile
{
public:
	/// Samples per scanline and scanlines of the raw movies.
	static constexpr int samples = 128;
	static constexpr int scanlines = 64;

	/// Writes the first `frames` frames; false with `error` set when it cannot.
	static bool write(const FreehandRecording& recording, int frames, const std::filesystem::path& path, std::string* error);
};

}    // namespace Talvoren::Tools
