#pragma once

#include "tools/phantom/ScanlineVolumes3D.h"

#include <filesystem>
#include <string>

namespace Talvoren::Tools {

/// Vendor-style DICOM files of a 3D probe over the phantom: the phantom
/// sampled along the probe's scanlines (8-bit) and stored the way Philips and
/// GE Vivid 3D recordings keep their scanline volumes (docs/formats.md).
class ScanlineDicomFiles
{
public:
	/// Scanline grid of the volumes and their count.
	static constexpr int samples = 128;
	static constexpr int lateral = 64;
	static constexpr int elevational = 48;
	static constexpr int volumes = 2;

	/// The volumes a file holds: the Philips file a pyramid probe, the GE
	/// Vivid file a convex one.
	static ScanlineVolumes3D philipsProbe();
	static ScanlineVolumes3D vividProbe();

	/// FOLDER/philips.dcm: compressed volumes with short headers, an ECG with
	/// long headers, the probe geometry and a small screen capture.
	static bool writePhilips(const std::filesystem::path& path, std::string* error);
	/// FOLDER/vivid.dcm: one 3D SimplexMovie in the GE private movie tree.
	static bool writeVivid(const std::filesystem::path& path, std::string* error);
};

}    // namespace Talvoren::Tools
