#pragma once

#include "us/sweep/UltrasoundSweep.h"

#include <string>

namespace Talvoren {
class MetaImageHeader;
}

namespace Talvoren::US {

/// A sweep that fills itself from a tracked sequence metafile (".mha", or
/// ".mhd" with a separate data file) whose header carries, per frame, the
/// poses of one or more trackers with their status and a timestamp.
///
/// Frame numbers are taken from the keys ("Seq_Frame12_..." and
/// "Seq_Frame0012_..." name the same frame; numbers from 10000 on work), so
/// a header with a gap in its numbering still lines up with the images: a
/// tracker without a pose in some frame gets the nearest earlier pose there
/// with quality 0, and a frame without a timestamp gets one interpolated
/// from its neighbours. Every tracking sequence therefore has exactly one
/// sample per frame.
class UltrasoundDataPlus : public UltrasoundSweep
{
public:
	explicit UltrasoundDataPlus(std::string location);
	~UltrasoundDataPlus() override;

	const std::string& location() const { return m_location; }

	/// Reads the frames and the header's tracking. Returns false (and names
	/// the fault in `error`) when the file yields no frames; the sweep then
	/// holds no frames. With `skip`, only frames 0, skip + 1, 2 (skip + 1) ...
	/// are read; the others stay in the sweep, to be removed by the caller,
	/// but their pixels are read only if ever asked for.
	bool load(std::string* error = nullptr, int skip = 0);

private:
	/// Why the header's tracking cannot be taken (a pose a world away), or empty.
	std::string readHeaderTracking(const MetaImageHeader& header);

	std::string m_location;
};

}    // namespace Talvoren::US
