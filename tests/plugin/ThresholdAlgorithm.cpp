/*
 * Turns each frame of the one input set into a mask and collects the masks in a new set. The input
 * is held by reference, so it must outlive the algorithm. compute publishes its result in m_output
 * only after the last frame, and takeOutput moves it out once.
 */
#include "tests/plugin/ThresholdAlgorithm.h"

#include "sdk/core/Log.h"
#include "sdk/lib/SharedImageSet.h"

namespace Talvoren::Test {

ThresholdAlgorithm::ThresholdAlgorithm(SharedImageSet& input) : m_input(input) {}

ThresholdAlgorithm::~ThresholdAlgorithm() = default;

bool ThresholdAlgorithm::createCompatible(const DataList& data, Algorithm** out)
{
	if (data.size() != 1)
		return false;
	auto* set = dynamic_cast<SharedImageSet*>(data[0]);
	if (!set)
		return false;
	if (out)
		*out = new ThresholdAlgorithm(*set);
	return true;
}

void ThresholdAlgorithm::compute()
{
	m_output.reset();
	if (m_input.empty())
	{
		Log::log(Log::Error, "Test.Threshold", "The input image set has no frames.");
		setStatus(IncompleteInput);
		return;
	}
	auto output = std::make_unique<SharedImageSet>();
	for (int i = 0; i < m_input.size(); ++i)
	{
		const MemImage* in = m_input.mem(i);
		if (!in)
		{
			Log::logf(Log::Error, "Test.Threshold", "Frame {} of the input has no pixels in memory.", i);
			setStatus(Error);
			// The masks made so far go with the local set, so takeOutput never sees a partial
			// result.
			return;
		}
		ImageDescriptor descriptor = in->descriptor();
		descriptor.setPixelType(UByte);
		descriptor.setChannels(1);
		// The copied descriptor brings the input's size and its shift and scale; the latter are
		// set to neutral so that they do not apply to the mask values 0 and 255.
		descriptor.setShiftScale(0.0, 1.0);
		auto mask = MemImage::create(descriptor);
		for (int z = 0; z < in->slices(); ++z)
			for (int y = 0; y < in->height(); ++y)
				for (int x = 0; x < in->width(); ++x)
					mask->setValueFromDouble(in->valueAsDouble(x, y, z) >= threshold ? 255.0 : 0.0, x, y, z);
		const int index = output->add(std::move(mask));
		output->setMatrix(m_input.matrix(i), index);
		if (m_input.hasTimestamps())
			output->setTimestamp(m_input.timestamp(i), index);
	}
	output->setName(m_input.name() + " thresholded");
	output->setModality(Data::Label);
	m_output = std::move(output);
	setStatus(Success);
}

OwningDataList ThresholdAlgorithm::takeOutput()
{
	OwningDataList list;
	if (m_output)
		list.add(std::move(m_output));
	return list;
}

}    // namespace Talvoren::Test
