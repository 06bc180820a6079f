#pragma once

#include "sdk/core/Parameter.h"
#include "sdk/lib/Algorithm.h"

#include <memory>
#include <vector>

namespace Talvoren {
class DataList;
class TrackedSharedImageSet;
}

namespace Talvoren::US {

/// Joins several tracked image sets, recorded one after the other, into one:
/// the frames of all inputs in input order on one continuous time axis, each
/// later input starting `timeBetweenSweeps` after the previous one ended, and
/// the tracking joined accordingly. A sweep stays a sweep (the output is a
/// clone of the first input).
class MergeSweepsAlgorithm : public Algorithm
{
public:
	explicit MergeSweepsAlgorithm(std::vector<TrackedSharedImageSet*> inputs);
	~MergeSweepsAlgorithm() override;

	/// At least two tracked image sets making up the whole selection, each
	/// with tracking; one that samples its tracking by index must have one
	/// tracking sample per frame.
	static bool createCompatible(const DataList& data, Algorithm** algorithm = nullptr);
	/// One merged sweep; see `AlgorithmFactory::Descriptor`.
	static constexpr int resultCount() { return 1; }

	void compute() override;
	OwningDataList takeOutput() override;

	Parameter<double> timeBetweenSweeps{"timeBetweenSweeps", 1.0, this};

private:
	std::vector<TrackedSharedImageSet*> m_inputs;
	std::unique_ptr<TrackedSharedImageSet> m_output;
};

}    // namespace Talvoren::US
