#pragma once

#include "sdk/core/Parameter.h"
#include "sdk/lib/Algorithm.h"
#include "sdk/lib/FilesBesideResults.h"

#include <Eigen/Core>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace Talvoren {
class SharedImageSet;
}

namespace Talvoren::US {

class RawDataComponent;

/// Works on the raw (pre-scan-converted) image sets a B-mode set carries in
/// its `RawDataComponent`: keeps every frame geometry on the B-mode
/// descriptor, fits the offset between the raw and the B-mode layout,
/// derives "IQ Log Magnitude" and "IQ Phase" from the IQ set, extracts raw
/// sets and converts image sets and points between the two layouts.
///
/// Roles, fixed at construction from the component's sets in order: the first
/// set whose focused image is 32-bit float with 2 channels is the IQ set; all
/// others are pre-converted sets, and the first of those fixes the raw layout
/// of every conversion. Sets without frames take no role.
///
/// Not offered in the algorithm menu: the raw-data panel creates one through
/// `createCompatible` on every selection and runs `compute` at once.
class RawDataAlgorithm : public Algorithm, public FilesBesideResults
{
public:
	/// The B-mode set must carry a `RawDataComponent` (`createCompatible`
	/// checks it); both sets are the caller's and must outlive the algorithm.
	RawDataAlgorithm(SharedImageSet& bmode, SharedImageSet* labelMap = nullptr);
	~RawDataAlgorithm() override;

	/// One ultrasound image set (kind 1 or 3) with raw data, and optionally a
	/// label map of as many frames on the same grid.
	static bool createCompatible(const DataList& data, Algorithm** out = nullptr);

	/// Status 1 on entry, 0 at the end. The fit stops `compute` (status 1)
	/// when the raw data cannot be rendered or its table cannot be written.
	void compute() override;
	/// The result table, when `resultFilename` names one.
	std::vector<File> filesBesideResults() const override;
	OwningDataList takeOutput() override;

	/// The set converted into the raw layout (`toRaw`) or into the B-mode
	/// layout; null when the conversion is not possible.
	std::unique_ptr<SharedImageSet> convert(const SharedImageSet* set, bool toRaw) const;
	/// A point in B-mode image coordinates in the raw layout's coordinates
	/// (`toRaw`); unchanged otherwise and where there is no raw layout.
	Eigen::Vector3d convert(const Eigen::Vector3d& point, bool toRaw) const;
	/// The B-mode set's reference pixel in image coordinates.
	Eigen::Vector3d referencePixel() const;

	SharedImageSet* iqImage() { return m_iq; }
	SharedImageSet* labelImage() { return m_labelMap; }
	SharedImageSet* renderedImage() { return &m_bmode; }
	std::vector<SharedImageSet*> preConvImages() const { return m_preConverted; }
	const RawDataComponent& rawDataComponent() const;

	Parameter<bool> fitGeometry{"fitGeometry", false, this};
	Parameter<std::string> resultFilename{"resultFilename", "", this};
	Parameter<bool> convertIQ{"convertIQ", true, this};
	Parameter<bool> convertSegmentation{"convertSegmentation", false, this};
	Parameter<int> extractRaw{"extractRaw", -1, this};

private:
	void updateFrameGeometryDescriptor(SharedImageSet& set) const;
	bool hasIqResults() const;
	/// Step 1; false when `compute` must stop.
	bool fit();
	void convertIq();

	SharedImageSet& m_bmode;
	SharedImageSet* m_labelMap = nullptr;
	SharedImageSet* m_iq = nullptr;
	std::vector<SharedImageSet*> m_preConverted;
	OwningDataList m_output;
	RawDataComponent* m_raw = nullptr;
};

}    // namespace Talvoren::US
