/*
 * Builds an image set from parameters alone. compute checks the size, fills one image per frame
 * and places the set in m_output only when all frames are done; takeOutput then hands it over once
 * and returns an empty list after that.
 */
#include "tests/plugin/RampAlgorithm.h"

#include "sdk/core/Log.h"
#include "sdk/lib/SharedImageSet.h"

#include <algorithm>

namespace Talvoren::Test {

RampAlgorithm::RampAlgorithm() = default;
RampAlgorithm::~RampAlgorithm() = default;

bool RampAlgorithm::createCompatible(const DataList& data, Algorithm** out)
{
	if (!data.empty())
		return false;
	if (out)
		*out = new RampAlgorithm();
	return true;
}

void RampAlgorithm::compute()
{
	m_output.reset();
	constexpr int maxSide = 4096;
	// Checked before anything is allocated; each of the three sizes may be 1 to 4096, both ends
	// included.
	if (width < 1 || height < 1 || frames < 1 || width > maxSide || height > maxSide || frames > maxSide)
	{
		Log::logf(Log::Error, "Test.Ramp", "The ramp needs a size from 1 to {} in each direction, not {} x {} x {}.", maxSide,
			width.value(), height.value(), frames.value());
		setStatus(InvalidInput);
		return;
	}
	auto output = std::make_unique<SharedImageSet>();
	for (int f = 0; f < frames; ++f)
	{
		ImageDescriptor descriptor(UByte, width, height);
		descriptor.setSpacing(Eigen::Vector3d(0.5, 0.5, 1.0), true);
		auto image = MemImage::create(descriptor);
		// With step 16, pixel (3, 2) of frame 1 gets (3 + 2 + 1) * 16 = 96; from a sum of 16 on,
		// the product (256) is capped at 255.
		for (int y = 0; y < height; ++y)
			for (int x = 0; x < width; ++x)
				image->setValueFromDouble(std::min(255, (x + y + f) * step.value()), x, y);
		const int index = output->add(std::move(image));
		Eigen::Matrix4d pose = Eigen::Matrix4d::Identity();
		pose(2, 3) = f;
		output->setMatrix(pose, index);
	}
	output->setName("Ramp");
	m_output = std::move(output);
	setStatus(Success);
}

OwningDataList RampAlgorithm::takeOutput()
{
	OwningDataList list;
	if (m_output)
		list.add(std::move(m_output));
	return list;
}

}    // namespace Talvoren::Test
