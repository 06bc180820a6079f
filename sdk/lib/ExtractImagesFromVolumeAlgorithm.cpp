/*
 * Turns each slice of one or more volumes into a separate image with its own pose. The work is
 * done in two stages: all slices and poses are gathered first, and only then is the target filled,
 * which is either the input set itself or a new set. A new set stays in m_output until takeOutput
 * hands it over.
 */
#include "sdk/lib/ExtractImagesFromVolumeAlgorithm.h"

#include "sdk/core/Log.h"
#include "sdk/lib/DataList.h"
#include "sdk/lib/ImageProcessing.h"
#include "sdk/lib/SharedImageSet.h"

#include <Eigen/Geometry>

namespace Talvoren {

namespace {
constexpr const char* extractImagesFromVolumeAlgorithmCategory = "ExtractImagesFromVolume";
// More frames than any recording holds; a header claiming more is refused.
constexpr std::int64_t maximumFrames = 1'000'000;
}    // namespace

ExtractImagesFromVolumeAlgorithm::ExtractImagesFromVolumeAlgorithm(SharedImageSet* set)
	: m_set(set)
{
}

ExtractImagesFromVolumeAlgorithm::~ExtractImagesFromVolumeAlgorithm() = default;

bool ExtractImagesFromVolumeAlgorithm::createCompatible(const DataList& data, Algorithm** algorithm)
{
	if (data.size() != 1)
		return false;
	SharedImageSet* set = data.getImage();
	if (!set || set->empty())
		return false;
	for (int i = 0; i < set->size(); ++i)
		if (set->img(i)->slices() < 2)
			return false;
	// With a null algorithm pointer the call only tests the data; otherwise the caller receives a
	// newly allocated object to own.
	if (algorithm)
		*algorithm = new ExtractImagesFromVolumeAlgorithm(set);
	return true;
}

void ExtractImagesFromVolumeAlgorithm::compute()
{
	m_output.reset();
	// Set up front so that each early return below reports a failure; only the end of the method
	// replaces it.
	setStatus(InvalidInput);
	if (!m_set || m_set->empty())
	{
		Log::log(Log::Error, extractImagesFromVolumeAlgorithmCategory, "There is no volume to extract frames from.");
		return;
	}
	// Summed in 64 bits, so many large volumes cannot overflow the count before it is compared
	// with the limit.
	std::int64_t total = 0;
	for (int i = 0; i < m_set->size(); ++i)
		total += m_set->img(i)->slices();
	if (total > maximumFrames)
	{
		Log::logf(Log::Error, extractImagesFromVolumeAlgorithmCategory, "The volumes hold {} slices, more than can become frames.", total);
		return;
	}
	// Slices and poses must be complete before the target is filled, because working in place
	// clears the volumes they come from.
	std::vector<std::shared_ptr<MemImage>> frames;
	std::vector<Eigen::Matrix4d> poses;
	for (int i = 0; i < m_set->size(); ++i)
	{
		const MemImage* volume = m_set->mem(i);
		const Eigen::Vector3i dims = volume->dimensions();
		const Eigen::Matrix4d pose = m_set->matrix(i);
		for (int z = 0; z < dims[2]; ++z)
		{
			// Both corners are inclusive, so equal z values select exactly one slice.
			frames.push_back(ImageProcessing::createCropped(*volume, {0, 0, z}, {dims[0] - 1, dims[1] - 1, z}));
			// Image coordinates put the volume's centre at the origin, so slice z lies (z - (D - 1) / 2) slices along its axis.
			const double offset = (z - (dims[2] - 1) / 2.0) * volume->spacing()[2];
			// The shift is applied before the pose, so it runs along the volume's own axis. With 5
			// slices 2 mm apart, slice 0 lies at -4 mm, slice 2 at 0 and slice 4 at +4 mm.
			poses.push_back(pose * Eigen::Affine3d(Eigen::Translation3d(0, 0, offset)).matrix());
		}
	}
	SharedImageSet* target = m_set;
	if (inPlace)
	{
		m_set->clear();
		m_set->clearTimestamps();
	}
	else
	{
		m_output = std::make_unique<SharedImageSet>();
		m_output->setModality(m_set->modality());
		target = m_output.get();
	}
	for (std::size_t k = 0; k < frames.size(); ++k)
	{
		const int index = target->add(frames[k]);
		target->setMatrix(poses[k], index);
	}
	setStatus(Success);
}

OwningDataList ExtractImagesFromVolumeAlgorithm::takeOutput()
{
	// The list stays empty after an in-place run, and also on a second call, since the move leaves
	// m_output null.
	OwningDataList out;
	if (m_output)
		out.add(std::move(m_output));
	return out;
}

}    // namespace Talvoren
