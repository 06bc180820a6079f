#pragma once

#include "sdk/core/Parameter.h"
#include "sdk/lib/Algorithm.h"
#include "sdk/lib/SequentialImageProcessor.h"

#include <Eigen/Core>

#include <memory>
#include <vector>

namespace Talvoren {
class DataList;
class SharedImageSet;
template <typename T>
class TypedImage;
}    // namespace Talvoren

namespace Talvoren::US {

/// Finds and removes frames of an 8-bit 2D image set that repeat their
/// predecessor, as a frame grabber running faster than the scanner delivers
/// them. In repair mode it also recognises frames grabbed while the screen was
/// being redrawn (one band of rows new, the rest old) and merges them with the
/// frame that completes them, or drops them. Optionally the remaining frames'
/// timestamps are spread evenly.
///
/// As an algorithm it changes its set in place; as a sequential processor it
/// judges each frame against the one it saw last and passes it on or drops it.
class RemoveDuplicateFrames
    : public Algorithm
    , public SequentialImageProcessor
{
public:
	enum FrameStatus : int
	{
		NewFrame = 0,
		Duplicate = 1,
		PartialFrame = 2,
		SplitFrame = 3
	};

	using Frame = TypedImage<unsigned char>;

	explicit RemoveDuplicateFrames(SharedImageSet* images);
	~RemoveDuplicateFrames() override;

	/// One ultrasound image set of 2D frames whose first frame is 8-bit.
	static bool createCompatible(const DataList& data, Algorithm** algorithm = nullptr);

	/// Status 0 when done (also with nothing to do), 3 without a set or with
	/// a frame that is not 8-bit.
	void compute() override;
	/// Unless `printOnly`, the set itself loses its repeated frames.
	bool changesInputsInPlace() const override { return !printOnly; }

	/// Forgets the frame seen last, so that the next one is judged as the
	/// first of a new run (settings are kept).
	void forgetPreviousFrame() const;
	/// The verdict on one frame against the previous one, which it then becomes.
	FrameStatus processImage(std::shared_ptr<const Frame> frame) const;
	Result processImage(const SharedImage& image, const DataComponentList& components) const override;

	/// Whole-frame comparison: the box (first/last column, first/last row) of
	/// differing pixels, the largest and mean difference and the share of
	/// identical mid-grey pixels; true when no byte differs. False with the
	/// outputs untouched when the layouts differ.
	static bool compareImages(const Frame& a, const Frame& b, Eigen::Vector4i& box, int& maxDiff, double& meanDiff, double& identicalProp);
	/// Band comparison: the runs of changed rows (first row, end row).
	static std::vector<Eigen::Vector2i> compareFrameRegions(const Frame& a, const Frame& b, int tolerance, int gap);
	/// Whether two (xmin, xmax, ymin, ymax) boxes overlap or touch.
	static bool overlap(const Eigen::Vector4i& a, const Eigen::Vector4i& b);
	/// Copies the rows of frame `index` that complete frame `index` - 1 into it.
	void mergeFrames(int index, int mergeRow);

	Parameter<bool> printOnly{"printOnly", false, this};
	Parameter<bool> repairHorizontalTearing{"repairHorizontalTearing", false, this};
	Parameter<bool> equalizeTs{"equalizeTs", false, this};
	Parameter<int> diffMax{"diffMax", 0, this};
	Parameter<double> diffMean{"diffMean", 0.0, this};
	Parameter<double> maxIdenticalProp{"maxIdenticalProp", 1.0, this};
	Parameter<int> borderSize{"borderSize", 0, this};
	Parameter<bool> strictMode{"strictMode", false, this};

private:
	struct State;

	SharedImageSet* m_images;
	std::unique_ptr<State> m_state;
};

}    // namespace Talvoren::US
