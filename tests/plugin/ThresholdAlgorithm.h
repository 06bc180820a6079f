#pragma once

#include "sdk/core/Parameter.h"
#include "sdk/lib/Algorithm.h"

#include <memory>

namespace Talvoren {
class SharedImageSet;
}

namespace Talvoren::Test {

/// The test plug-in's honest algorithm: marks every pixel of an image set at
/// or above a threshold with 255 and every other with 0, in a new 8-bit set
/// of the same layout, spacing and poses (first channel only).
class ThresholdAlgorithm : public Algorithm
{
public:
	Parameter<double> threshold{"threshold", 128.0, this};

	explicit ThresholdAlgorithm(SharedImageSet& input);
	~ThresholdAlgorithm() override;

	/// Exactly one image set.
	static bool createCompatible(const DataList& data, Algorithm** out);

	void compute() override;
	OwningDataList takeOutput() override;

private:
	SharedImageSet& m_input;
	std::unique_ptr<SharedImageSet> m_output;
};

}    // namespace Talvoren::Test
