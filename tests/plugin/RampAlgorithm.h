#pragma once

#include "sdk/core/Parameter.h"
#include "sdk/lib/Algorithm.h"

#include <memory>

namespace Talvoren {
class SharedImageSet;
}

namespace Talvoren::Test {

/// Makes data from nothing, so that the host can be tested before any file
/// is read: an 8-bit image set of `frames` frames of `width` x `height`
/// pixels whose pixel (x, y) of frame f holds (x + y + f) * `step` (capped at
/// 255), with spacing 0.5 mm and frame f moved f mm along z.
class RampAlgorithm : public Algorithm
{
public:
	Parameter<int> width{"width", 8, this};
	Parameter<int> height{"height", 6, this};
	Parameter<int> frames{"frames", 3, this};
	Parameter<int> step{"step", 16, this};

	RampAlgorithm();
	~RampAlgorithm() override;

	/// No input.
	static bool createCompatible(const DataList& data, Algorithm** out);

	void compute() override;
	OwningDataList takeOutput() override;

private:
	std::unique_ptr<SharedImageSet> m_output;
};

}    // namespace Talvoren::Test
