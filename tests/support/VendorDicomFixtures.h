#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

class DcmDataset;

namespace Talvoren::Test {

/// Small vendor DICOM files written with DCMTK, laid out as the devices'
/// own: Eigen Artemis volumes (a multi-frame image of parallel slices with
/// the slice distance in (1129,1016)) and GE Vivid E9 volume groups (the
/// private block "GEMS_Ultrasound_VolumeGroup_001" of group 7FE1).
struct EigenArtemisFixture
{
	std::string manufacturer = "Eigen";
	std::string model = "Artemis";
	/// (1129,1016) as written; empty leaves it out.
	std::string privateSpacing = "0.2";
	/// Pixel Spacing as row\column; empty leaves it out (frames not metric).
	std::string pixelSpacing = "0.2\\0.2";
	int width = 16, height = 12, frames = 5;

	/// Pixel (x, y) of frame f holds (x + 3y + 7f) mod 256.
	static std::uint8_t value(int x, int y, int f) { return static_cast<std::uint8_t>((x + 3 * y + 7 * f) % 256); }
	void fill(DcmDataset& dataset) const;
	void save(const std::filesystem::path& path) const;
};

struct GeVividE9Fixture
{
	std::string creator = "GEMS_Ultrasound_VolumeGroup_001";
	/// (7FE1,2003) and (7FE1,2004) as written; empty leaves them out.
	std::vector<std::uint32_t> size = {64, 48, 32};
	std::vector<double> spacing = {0.0005, 0.0005, 0.0007};
	int volumes = 3;
	/// Bytes of each item's voxel element; -1 for width × height × slices.
	std::vector<std::int64_t> voxelBytes;

	/// Voxel i of volume v holds (i + 11v) mod 251.
	static std::uint8_t value(std::uint64_t i, int v) { return static_cast<std::uint8_t>((i + 11 * static_cast<std::uint64_t>(v)) % 251); }
	void fill(DcmDataset& dataset) const;
	void save(const std::filesystem::path& path) const;
};

}    // namespace Talvoren::Test
