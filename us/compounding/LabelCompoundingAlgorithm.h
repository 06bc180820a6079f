#pragma once

#include "sdk/lib/Algorithm.h"

#include <memory>

namespace Talvoren {
class DataList;
class SharedImageSet;
}    // namespace Talvoren

namespace Talvoren::US {

class UltrasoundSweep;

/// Compounds a label map recorded frame by frame (one 2D label image per
/// sweep frame) into a 3D label volume. The frames are compounded with
/// nearest-neighbour sampling, so every voxel holds a label of one frame and
/// no value between two labels ever appears.
///
/// The frame poses come from the sweep when one is given, else from the label
/// images themselves. With a reference volume the label volume takes the
/// reference's grid (size, spacing, pose); its pixel type stays the labels'.
/// Needs the host's OpenGL context current for `compute`.
class LabelCompoundingAlgorithm : public Algorithm
{
public:
	LabelCompoundingAlgorithm(SharedImageSet& labels, UltrasoundSweep* sweep, const SharedImageSet* reference);
	~LabelCompoundingAlgorithm() override;

	/// A label set (required), an ultrasound sweep with as many frames
	/// (optional) and a single ultrasound volume as reference (optional), and
	/// nothing else. Without a sweep the label images must carry poses of
	/// their own: more than one image, not all at one pose.
	static bool createCompatible(const DataList& data, Algorithm** out = nullptr);

	void compute() override;
	/// The label volume (modality label map); empty after a failed computation.
	OwningDataList takeOutput() override;

private:
	int run();

	SharedImageSet& m_labels;
	UltrasoundSweep* m_sweep = nullptr;
	const SharedImageSet* m_reference = nullptr;
	std::unique_ptr<SharedImageSet> m_output;
};

}    // namespace Talvoren::US
