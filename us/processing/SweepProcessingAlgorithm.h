#pragma once

#include "sdk/core/Parameter.h"
#include "sdk/lib/Algorithm.h"

#include <Eigen/Core>

#include <memory>
#include <string>
#include <vector>

namespace Talvoren {
class DataList;
}

namespace Talvoren::US {

class UltrasoundSweep;

/// Prepares a recorded sweep in one run: keeps the selected frames, removes
/// repeated frames, resamples to square pixels, drops frames closer together
/// than the pixel spacing, and sets or clears a fan mask. In place or on a
/// copy (`createNew`). `analyze` summarises the sweep for its panel.
class SweepProcessingAlgorithm : public Algorithm
{
public:
	enum Frames : int
	{
		AllFrames = 0,
		SelectedFrames = 1
	};

	explicit SweepProcessingAlgorithm(UltrasoundSweep& sweep);
	~SweepProcessingAlgorithm() override;

	/// Exactly one ultrasound sweep.
	static bool createCompatible(const DataList& data, Algorithm** algorithm = nullptr);

	/// Status 0; 2 for a `resampleSpacing` that is not positive, or for a
	/// selection that holds none of the frames (`frameMode` 1; no selection
	/// keeps every frame). A sweep without frames is left alone.
	void compute() override;
	OwningDataList takeOutput() override;
	/// Without `createNew`, the sweep itself is processed.
	bool changesInputsInPlace() const override { return !createNew; }

	/// The covered volume and the elevational spacing; may switch `resample`
	/// on at the larger pixel spacing of an anisotropic sweep.
	std::string analyze();
	/// Mean distance between consecutive frames at the top, centre and bottom.
	Eigen::Vector3d averageOutOfPlaneSpacing() const;
	/// Whether resampling to the spacing changes the frame size.
	bool isDifferentSpacing(double spacing) const;
	/// Mode 0: width and height for the spacing; 1: spacing and height for the
	/// width; 2: spacing and width for the height; other: as 0 for `resampleSpacing`.
	void resamplingParameters(double& spacing, int& width, int& height, int mode) const;
	/// Removes frames closer than the spacing to the last frame kept.
	void skipOversampledFrames(UltrasoundSweep* sweep) const;
	void setSweepSelection(const std::vector<int>& indices);
	void resetSweepSelection();

	Parameter<Frames> frameMode{"frameMode", AllFrames, this};
	Parameter<bool> setMask{"setMask", false, this};
	Parameter<double> maskTopMargin{"maskTopMargin", 0.0, this};
	Parameter<bool> resample{"resample", false, this};
	Parameter<double> resampleSpacing{"resampleSpacing", 0.5, this};
	Parameter<bool> removeDuplicates{"removeDuplicates", false, this};
	Parameter<bool> skipFrames{"skipFrames", false, this};
	Parameter<bool> createNew{"createNew", false, this};

private:
	UltrasoundSweep& m_sweep;
	std::unique_ptr<UltrasoundSweep> m_output;
};

}    // namespace Talvoren::US
