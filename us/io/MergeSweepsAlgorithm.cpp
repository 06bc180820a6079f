#include "us/io/MergeSweepsAlgorithm.h"

#include "sdk/core/Log.h"
#include "sdk/lib/DataList.h"
#include "sdk/lib/Selection.h"
#include "sdk/lib/SharedImage.h"
#include "sdk/lib/TrackedSharedImageSet.h"

#include <algorithm>

namespace Talvoren::US {

namespace {

/// Whether every sequence of both sets is relative to the sequence of the same
/// index in its own set (or to none): then their stored samples can be joined.
bool sameReferences(const TrackedSharedImageSet& a, const TrackedSharedImageSet& b)
{
	for (int t = 0; t < a.numTracking(); ++t)
	{
		// A reference held as a private copy cannot grow with the samples.
		const int r = a.relativeTrackingIndex(t);
		if (r != b.relativeTrackingIndex(t) || (r < 0 && (a.tracking(t)->relativeTracking() || b.tracking(t)->relativeTracking())))
			return false;
	}
	return true;
}

}    // namespace

MergeSweepsAlgorithm::MergeSweepsAlgorithm(std::vector<TrackedSharedImageSet*> inputs)
	: m_inputs(std::move(inputs))
{
	// A gap of negative time puts the frames out of order.
	// A million of the inputs' time units (eleven days in seconds) is beyond
	// any pause between recordings; larger gaps drown the frames' own steps
	// in rounding, and several of them overflow the merged sweep's times.
	timeBetweenSweeps.setRange(0.0, 1e6);
	timeBetweenSweeps.setDescription("gap between one input's last frame and the next one's first, in the inputs' time unit, 0 to 1e6 (timestamped inputs only)");
}

MergeSweepsAlgorithm::~MergeSweepsAlgorithm() = default;

bool MergeSweepsAlgorithm::createCompatible(const DataList& data, Algorithm** algorithm)
{
	const auto images = data.getImages();
	if (images.size() < 2 || static_cast<int>(images.size()) != data.size())
		return false;
	std::vector<TrackedSharedImageSet*> inputs;
	for (SharedImageSet* image : images)
	{
		auto* tracked = dynamic_cast<TrackedSharedImageSet*>(image);
		if (!tracked || tracked->numTracking() == 0)
			return false;
		if (!tracked->useTimestamps() && tracked->size() != tracked->tracking()->size())
			return false;
		inputs.push_back(tracked);
	}
	if (algorithm)
		*algorithm = new MergeSweepsAlgorithm(std::move(inputs));
	return true;
}

void MergeSweepsAlgorithm::compute()
{
	// A failed run must not hand out the result of an earlier one.
	m_output.reset();
	if (m_inputs.empty())
	{
		setStatus(IncompleteInput, "there are no sweeps to merge; select at least two tracked sweeps of one frame size");
		return;
	}
	const TrackedSharedImageSet& first = *m_inputs.front();
	for (const TrackedSharedImageSet* input : m_inputs)
		if (input->empty() || first.empty() || !input->img()->descriptor().isPixelBufferCompatible(first.img()->descriptor()))
		{
			Log::log(Log::Error, "MergeSweepsAlgorithm", "Input images have different image sizes, cannot merge them!");
			setStatus(InvalidInput);
			return;
		}

	const bool allTimestamped = std::all_of(m_inputs.begin(), m_inputs.end(), [](const TrackedSharedImageSet* s) { return s->hasTimestamps(); });
	auto clone = first.clone(SharedImageSet::CloneFlags(0));
	auto* output = dynamic_cast<TrackedSharedImageSet*>(clone.get());
	if (!output)
	{
		setStatus(Error, "the first sweep could not be copied to hold the merged frames");
		return;
	}
	clone.release();
	m_output.reset(output);

	std::vector<double> offsets(m_inputs.size(), 0.0);
	for (std::size_t k = 1; k < m_inputs.size(); ++k)
	{
		const TrackedSharedImageSet& input = *m_inputs[k];
		if (allTimestamped)
			offsets[k] = timeBetweenSweeps - input.timestamp(0) + output->timestamp(output->size() - 1);
		for (int j = 0; j < input.size(); ++j)
		{
			const int index = allTimestamped ? output->add(std::shared_ptr<SharedImage>(input.get(j)->clone()), input.timestamp(j) + offsets[k])
											 : output->add(std::shared_ptr<SharedImage>(input.get(j)->clone()));
			output->components(index).copyFrom(input.components(j));
		}
	}

	const bool joinSequences = std::all_of(m_inputs.begin(), m_inputs.end(), [&](const TrackedSharedImageSet* s) {
		return s->hasTimestamps() && s->useTimestamps() && s->numTracking() == first.numTracking() && sameReferences(*s, first);
	});
	if (joinSequences)
	{
		// The stored samples: a sequence relative to another one of the set
		// follows it live, so both grow together and keep their pairs.
		for (std::size_t k = 1; k < m_inputs.size(); ++k)
			for (int t = 0; t < m_inputs[k]->numTracking(); ++t)
			{
				const TrackingSequence& s = *m_inputs[k]->tracking(t);
				TrackingSequence& target = *output->tracking(t);
				for (int e = 0; e < s.size(); ++e)
					target.add(s.storedRawMatrix(e), s.timestamp(e) + offsets[k], s.quality(e));
			}
	}
	else
	{
		// One pose per frame: the frames map one to one onto the new samples.
		auto joined = std::make_unique<TrackingSequence>();
		for (std::size_t k = 0; k < m_inputs.size(); ++k)
		{
			const TrackedSharedImageSet& input = *m_inputs[k];
			const TrackingSequence* used = input.tracking();
			for (int e = 0; e < input.size(); ++e)
			{
				if (!allTimestamped)
				{
					joined->add(input.matrix(e));
					continue;
				}
				const double quality = used ? used->quality(input.timestamp(e), false, false) : 1.0;
				joined->add(input.matrix(e), input.timestamp(e) + offsets[k], quality);
			}
		}
		while (output->numTracking() > 0)
			output->removeTracking(output->numTracking() - 1);
		output->addTracking(std::move(joined));
		output->setUseTracking(0);
		output->setUseTimestamps(false);
	}

	Selection all;
	all.setAll(output->size());
	output->setSelection(all);
	setStatus(Success);
}

OwningDataList MergeSweepsAlgorithm::takeOutput()
{
	OwningDataList out;
	if (m_output)
		out.add(std::move(m_output));
	return out;
}

}    // namespace Talvoren::US
