#pragma once

#include "sdk/lib/Algorithm.h"

#include <memory>
#include <vector>

namespace Talvoren {

class MemImage;
class SharedImageSet;

/// Blacks out the pixels of every frame of a set where a one-channel mask is
/// 0: each such pixel gets 0 in every channel (or only in the first, without
/// `applyToAllChannels`); the other pixels keep their values. The mask must
/// have the frames' width and height; frames of another size are left alone
/// and counted as skipped.
class ApplyMaskAlgorithm : public Algorithm
{
public:
	/// Neither the set nor the mask is owned; both must outlive the algorithm.
	ApplyMaskAlgorithm(SharedImageSet& images, const MemImage& mask);
	~ApplyMaskAlgorithm() override;

	/// Status 0 when every frame was masked, 2 when a frame did not match
	/// the mask (the others are masked all the same), 3 for a mask with more
	/// than one channel.
	void compute() override;
	/// With `createNewImages`, the masked copies.
	OwningDataList takeOutput() override;

	/// Whether the masked frames are copies handed out by `takeOutput`
	/// (otherwise the frames change in place).
	bool createNewImages = false;
	/// Whether the pixels where the mask is not 0 are blacked out instead.
	bool invertMask = false;
	/// Whether every channel of a masked pixel becomes 0, not only the first.
	bool applyToAllChannels = true;
	/// Whether every channel of the pixels that are kept is raised to at
	/// least 1, so that a zero afterwards means "masked out" and nothing else.
	bool keptPixelsAtLeastOne = false;

private:
	SharedImageSet& m_images;
	const MemImage& m_mask;
	std::unique_ptr<SharedImageSet> m_output;
};

}    // namespace Talvoren
