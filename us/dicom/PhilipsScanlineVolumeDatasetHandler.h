#pragma once

#include "us/dicom/PhilipsVolumeTables.h"
#include "us/dicom/ScanlineVolumeDatasetHandler.h"

#include <Eigen/Core>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class DcmItem;

namespace Talvoren {
class MemImage;
class VitalsDataComponent;
}    // namespace Talvoren

namespace Talvoren::US {

/// Philips 3D recordings: zlib-compressed scanline volumes with an ECG in
/// the private group 200D (format in docs/formats.md), loaded as a set of
/// 8-bit scanline volumes with frame times, the ECG, the probe geometry
/// ("MetaData" and `FrameGeometry3D`) and, on request, the Cartesian volumes
/// of 3D scan conversion. Log category "US.DicomPhilips".
class PhilipsScanlineVolumeDatasetHandler : public ScanlineVolumeDatasetHandler
{
public:
	using FrameTableEntry = PhilipsVolumeTables::FrameTableEntry;
	using VolumeTableEntry = PhilipsVolumeTables::VolumeTableEntry;

	PhilipsScanlineVolumeDatasetHandler();
	~PhilipsScanlineVolumeDatasetHandler() override;

	/// Takes the data sets holding (200D,3CF5); they also stay for the image
	/// path with `loadScreencapture`, or when no output is asked for.
	Split split(const Datasets& datasets) override;
	/// The scanline set, then the Cartesian set, as asked for; empty when the
	/// data cannot be read (the log says why).
	std::unique_ptr<OwningDataList> load(const std::shared_ptr<DcmDataset>& dataset, Progress* progress) override;
	std::string name() const override { return "Ultrasound Philips"; }

	/// The data item of the first (200D,3CF5) item of this data type whose
	/// (200D,3CF1) holds exactly one item; null when there is none.
	static DcmItem* findDataItem(DcmDataset& dataset, const std::string& dataType);
	/// Nothing when the tables are malformed; an empty table when an element is missing.
	static std::optional<std::vector<FrameTableEntry>> readFrameTable(DcmItem& dataItem, int32_t& entrySize);
	static std::optional<std::vector<VolumeTableEntry>> readVolumeTable(DcmItem& dataItem, int32_t entrySize);
	/// A DS value of group 200D; throws std::runtime_error when it is missing
	/// or not a number.
	static double readPrivateDouble(DcmDataset& dataset, uint16_t element);

	/// The scanline set of the data set, or null (the log says why).
	static std::unique_ptr<SharedImageSet> loadScanlineVolumes(DcmDataset& dataset, Progress* progress);
	/// The ECG of the data set, or null.
	static std::unique_ptr<VitalsDataComponent> loadEcgSignal(DcmDataset& dataset);
	/// Narrows the bounds of zero planes (lower, upper; per axis) to those of
	/// the image; an image without any non-zero sample leaves them. lower.x
	/// ends as 0: scanlines are never cut at their start.
	static void updateZeroBounds(const MemImage& image, Eigen::Vector3i& lower, Eigen::Vector3i& upper);

	/// Why `count` volumes of `volumeBytes` each are not read with
	/// `available` bytes of memory free (0 when unknown: nothing is refused),
	/// or nothing when they fit. The volumes and the dimension estimate's
	/// working memory beside them must fit in half of the memory available:
	/// that figure is a moment's reading on a machine shared with other
	/// programs, and the estimate of a large volume holds its memory for
	/// minutes.
	static std::string memoryRefusal(uint64_t volumeBytes, std::size_t count, uint64_t available);

	/// Data type texts of the blocks.
	static constexpr const char* volumeDataType = "UDM_USD_DATATYPE_DIN_3D_ECHO";
	static constexpr const char* physioDataType = "UDM_USD_DATATYPE_DIN_PHYSIO";
	/// The most bytes a volume may hold, stated or decompressed: each frame
	/// decompresses straight into its volume, and a recording whose volumes
	/// (with the dimension estimate's working memory) exceed this or half of
	/// the memory available is refused before any is decompressed.
	static constexpr std::size_t largestVolumeBytes = std::size_t(1) << 30;
};

}    // namespace Talvoren::US
