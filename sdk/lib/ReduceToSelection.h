#pragma once

#include "sdk/lib/Algorithm.h"

namespace Talvoren {

class SharedImageSet;

/// Removes the frames of a set that its selection does not hold, in place.
/// Frames go in runs from the last to the first through
/// `SharedImageSet::remove(index, count)`, so a tracked set whose poses are
/// taken by index loses the same tracking samples and every remaining frame
/// keeps its pose, timestamp and components. An empty selection holds every
/// frame. Afterwards every remaining frame is selected.
class ReduceToSelection : public Algorithm
{
public:
	explicit ReduceToSelection(SharedImageSet& images);
	~ReduceToSelection() override;

	/// Status 0; the number of removed frames is `removedFrames`.
	void compute() override;
	int removedFrames() const { return m_removed; }

private:
	SharedImageSet& m_images;
	int m_removed = 0;
};

}    // namespace Talvoren
