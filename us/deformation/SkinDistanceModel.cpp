/*
 * Turns an 8-bit label map into one float image that places each voxel relative to the regions of
 * its two lowest label values, and binds such an image for a shader to read. `compute` finds the
 * two values with a histogram, runs one signed distance transform or two, and rewrites the first
 * result in place; `takeOutput` then hands the image over. Before each stage the status is set to
 * that stage's failure, so an early return needs no status of its own.
 */
#include "us/deformation/SkinDistanceModel.h"

#include "sdk/core/Log.h"
#include "sdk/gl/Program.h"
#include "sdk/lib/DataList.h"
#include "sdk/lib/DistanceTransform.h"
#include "sdk/lib/OwningDataList.h"
#include "sdk/lib/SharedImageSet.h"
#include "sdk/lib/TypedImage.h"

#include <array>
#include <cmath>
#include <limits>

namespace Talvoren::US {

namespace {

constexpr const char* kSkinDistanceModelCategory = "SkinDistanceModel";

}    // namespace

SkinDistanceModel::SkinDistanceModel(SharedImageSet* labelMap)
    : GL::AbstractInclude("TalvorenUS/SkinDistanceModel.glh", "SKIN_DIST")
    , m_labelMap(labelMap)
{
	configureDefaults();
}

SkinDistanceModel::~SkinDistanceModel() = default;

bool SkinDistanceModel::createCompatible(const DataList& data, Algorithm** algorithm)
{
	if (data.size() != 1)
		return false;
	SharedImageSet* set = data.getImage(Data::SingleVolume, Data::Label);
	if (!set || set->empty())
		return false;
	const ImageDescriptor& desc = set->get(-1)->descriptor();
	if (desc.pixelType() != 5121 || desc.channels() != 1)
		return false;
	// With a null `algorithm` the call is a test only; otherwise the caller receives a newly
	// allocated object.
	if (algorithm)
		*algorithm = new SkinDistanceModel(set);
	return true;
}

void SkinDistanceModel::compute()
{
	setStatus(InvalidInput);
	const auto* image = m_labelMap && !m_labelMap->empty() ? dynamic_cast<const TypedImage<unsigned char>*>(m_labelMap->mem(-1)) : nullptr;
	if (!image || image->descriptor().channels() != 1)
		return;

	// Every voxel counts: a label present only at some voxel parity is still a label.
	std::array<std::size_t, 256> histogram{};
	const unsigned char* voxels = image->pointer();
	const std::size_t count = static_cast<std::size_t>(image->descriptor().numberOfPixels());
	for (std::size_t i = 0; i < count; ++i)
		++histogram[voxels[i]];
	// The scan runs upwards, so a < b, while `labels` counts every value present: values 0, 3 and
	// 7 give a = 0, b = 3 and labels = 3.
	int labels = 0;
	int a = -1, b = -1;
	for (int v = 0; v < 256; ++v)
		if (histogram[static_cast<std::size_t>(v)] != 0)
		{
			++labels;
			if (a < 0)
				a = v;
			else if (b < 0)
				b = v;
		}
	if (labels < 2)
	{
		Log::log(Log::Error, "", "Label map is constant");
		return;
	}

	setStatus(OutOfMemoryHost, "no distance could be computed");
	auto distances = DistanceTransform::computeChamferSigned(*image, true, static_cast<std::uint8_t>(a), 1.0);
	if (!distances)
		return;
	float* d = distances->pointer();
	const bool metric = keepMetricValues && labels == 2;
	if (labels == 2 && !keepMetricValues)
	{
		float m = std::numeric_limits<float>::max();
		for (std::size_t i = 0; i < count; ++i)
			m = std::min(m, d[i]);
		// With m = -8, s is 6: the deepest voxel becomes -8 / 6 + 1 = -1/3, a distance of 0
		// becomes 1 and a distance of 3 becomes 1.5. A minimum of 0 or above would divide by zero
		// or flip the order, hence the test below.
		const float s = m * -0.75f;
		if (!(s > 0.0f) || !std::isfinite(s))
		{
			TALVOREN_LOG(Log::Error, kSkinDistanceModelCategory) << "The label map's distances cannot be normalised: their minimum is " << m << ".";
			return;
		}
		for (std::size_t i = 0; i < count; ++i)
			d[i] = d[i] / s + 1.0f;
	}
	else if (labels > 2)
	{
		const auto second = DistanceTransform::computeChamferSigned(*image, true, static_cast<std::uint8_t>(b), 1.0);
		if (!second)
			return;
		const float* db = second->pointer();
		for (std::size_t i = 0; i < count; ++i)
		{
			// Examples for (da, dbi): (2, 6) gives 2 / 4 + 1 = 1.5, (-3, 5) gives 5 / 8 = 0.625
			// and (4, -2) gives -2 / -6 = 1/3. Equal distances are handled first because they
			// would make the divisor zero.
			const float da = d[i];
			const float dbi = db[i];
			// No voxel lies on both boundaries at once; where the two distances
			// are equal anyway the voxel is taken to lie on the first (1).
			if (da == dbi)
				d[i] = 1.0f;
			else if (dbi > 0.0f && da > 0.0f)
				d[i] = da / (dbi - da) + 1.0f;
			else
				d[i] = dbi / (dbi - da);
		}
	}

	auto output = std::make_unique<SharedImageSet>();
	output->add(std::shared_ptr<MemImage>(std::move(distances)));
	output->setMatrix(m_labelMap->matrix());
	if (metric)
		output->properties().setParam("metricValues", true);
	m_output = std::move(output);
	setStatus(Success);
}

OwningDataList SkinDistanceModel::takeOutput()
{
	OwningDataList list;
	if (m_output)
		list.add(std::move(m_output));
	return list;
}

int SkinDistanceModel::setIncludeArguments(GL::Program& program, const SharedImage* image) const
{
	// Reading the texture uploads it on first use, which the const image allows.
	program.setArgument("texDist", image ? const_cast<SharedImage*>(image)->gl() : nullptr);
	return 1;
}

}    // namespace Talvoren::US
