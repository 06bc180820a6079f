#pragma once

#include "sdk/core/Parameter.h"
#include "sdk/lib/Algorithm.h"
#include "sdk/lib/FilesBesideResults.h"

#include <Eigen/Core>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace Talvoren {
class DataList;
class MemImage;
class ParametricDeformation;
class SharedImageSet;
class Table;
}    // namespace Talvoren

namespace Talvoren::US {

class UltrasoundSweep;

/// Prepares a CT or MR volume for the probe-compression deformation and
/// measures how a tracked sweep lies against the patient's skin.
///
/// A skin label map of the volume (the caller's, or made by the other
/// plug-in's "Seg.SkinSegmentation") becomes a signed distance volume: the
/// depth below the skin in millimetres, negative outside the body, on the
/// label map's grid and pose. `setEnabled` attaches to the volume a
/// `GlProbeDeformation` driven by it. `compute` measures the body (mean axial
/// area, height, mean intensity), optionally the liver of an abdominal
/// fusion, and, with a result file, the sweep: probe-to-skin distances
/// ("Skin D.", positive outside the body) and the frames' angles against the
/// skin's outward normal; one row, ";"-separated (docs/formats.md).
///
/// Status 0 after a complete run; 1 when there is no label map (nothing
/// measured, nothing written) or the result file cannot be written, with a
/// level-4 message. The label statistics run on the GPU: `compute` and
/// `setEnabled` need the host's OpenGL context.
class ProbeDeformationAlgorithm : public Algorithm, public FilesBesideResults
{
public:
	ProbeDeformationAlgorithm(SharedImageSet& volume, UltrasoundSweep* sweep, SharedImageSet* labelMap = nullptr);
	~ProbeDeformationAlgorithm() override;

	/// A CT (or else MR) volume and a sweep, and optionally a label map of
	/// unsigned bytes on the volume's grid: two or three items.
	static bool createCompatible(const DataList& data, Algorithm** algorithm = nullptr);
	/// The data `createCompatible` takes, in words, for help texts and refusals.
	static std::string inputsDescription();

	void compute() override;
	/// The result table, when `resultFilename` names one.
	std::vector<File> filesBesideResults() const override;
	/// The own skin segmentation, once (the caller's label map is never handed out).
	OwningDataList takeOutput() override;

	/// {skin-distance figure, mean Y angle}; {100, 0} for a sweep without
	/// frames; empty without distance volume or sweep, or when the frames'
	/// geometry cannot be expressed in millimetres (a level-4 message says
	/// so). Callers test the length. With a table, adds the sweep's columns.
	virtual std::vector<double> computeStatistics(Table* table, bool meanAbsolute) const;

	/// Attaches (or, not enabled, removes) the volume's probe-compression
	/// deformation in the given `GlProbeDeformation` mode; runs `compute`
	/// first when there is no distance volume yet.
	void setEnabled(bool enabled, int mode);
	/// The volume's deformation when it is a parametric one (not owned).
	ParametricDeformation* deformation() const;

	SharedImageSet& volume() const { return m_volume; }
	UltrasoundSweep* sweep() const { return m_sweep; }
	void setSweep(UltrasoundSweep* sweep) { m_sweep = sweep; }
	SharedImageSet* labelMap() const { return m_labelMap; }
	const std::shared_ptr<SharedImageSet>& distanceVolume() const { return m_distanceVolume; }

	/// The signed skin distance at `q` (millimetres, in the distance image's
	/// image coordinates), trilinear on the grid. A point beyond the grid is
	/// moved onto it (`q` changes) and its distance grows by the way it was
	/// moved, away from the skin on the side the border lies. With `gradient`
	/// also the forward difference of the distance per millimetre along the
	/// image's axes, step `h`.
	static double lookupSkinDistance(const MemImage& distances, double h, Eigen::Vector3d& q, Eigen::Vector3d* gradient = nullptr);

	/// What the user can do when no skin label map is known and none can be
	/// made: the text after "No skin label map: ". By default it asks for the
	/// map as the third input, as this algorithm takes one when run on its
	/// own; an algorithm that builds this one for its own use, where no such
	/// input exists, says what works there instead.
	void setMissingLabelMapAdvice(std::string advice) { m_missingLabelMapAdvice = std::move(advice); }
	const std::string& missingLabelMapAdvice() const { return m_missingLabelMapAdvice; }

	Parameter<std::string> resultFilename{"resultFilename", "", this};
	Parameter<bool> useLiverSeg{"useLiverSeg", false, this};

private:
	void makeLabelMap();
	void makeDistanceVolume();
	void addBodyStatistics(Table& table) const;
	void addLiverStatistics(Table& table) const;

	SharedImageSet& m_volume;
	UltrasoundSweep* m_sweep = nullptr;
	SharedImageSet* m_labelMap = nullptr;
	std::unique_ptr<SharedImageSet> m_ownLabelMap;
	std::shared_ptr<SharedImageSet> m_distanceVolume;
	std::string m_missingLabelMapAdvice =
		"give the volume's skin label map (8-bit, 1 the body, on the volume's grid) as the third input, "
		"or install the plug-in that segments the skin (\"Seg.SkinSegmentation\").";
};

}    // namespace Talvoren::US
