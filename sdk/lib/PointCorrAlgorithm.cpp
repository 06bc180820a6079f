/*
 * Registers two data objects by paired landmarks. Construction gets or creates one point set per
 * data object, fills an empty one from the installed annotation reader and joins both in a
 * pairing. compute() fits over the pairs that exist when it runs, so points added after
 * construction count too. The reader is shared by the whole process behind a mutex and is
 * consulted only during construction, so installing one later does not fill existing algorithms.
 */
#include "sdk/lib/PointCorrAlgorithm.h"

#include "sdk/core/Log.h"
#include "sdk/lib/Data.h"
#include "sdk/lib/DataList.h"
#include "sdk/lib/PointCorrespondences.h"
#include "sdk/lib/PointsOnImage.h"
#include "sdk/lib/PointsStorageComponent.h"

#include <fmt/format.h>

#include <mutex>
#include <numeric>
#include <stdexcept>

namespace Talvoren {

namespace {

constexpr const char* kPointCorrCategory = "PointCorrAlgorithm";
constexpr const char* kPointCorrSetName = "PointCorr";

std::mutex& pointCorrReaderMutex()
{
	static std::mutex m;
	return m;
}

PointCorrAlgorithm::AnnotationReader& pointCorrReader()
{
	static PointCorrAlgorithm::AnnotationReader reader;
	return reader;
}

std::shared_ptr<PointsOnImage> pointCorrPoints(Data& data)
{
	auto points = data.components().getOrCreate<PointsStorageComponent>().getOrCreate<PointsOnImage>(&data, kPointCorrSetName);
	if (!points)
		throw std::invalid_argument(fmt::format("The data \"{}\" already holds a point set named \"{}\" of another kind.", data.name(), kPointCorrSetName));
	if (points->size() == 0)
	{
		PointCorrAlgorithm::AnnotationReader reader;
		{
			// The reader is copied under the lock and called after its release, so a slow reader
			// holds up no other thread and one that calls setAnnotationReader does not deadlock.
			std::lock_guard<std::mutex> lock(pointCorrReaderMutex());
			reader = pointCorrReader();
		}
		if (reader)
		{
			// Points are added silently and announced once: listeners get one pointsChanged for
			// the whole batch and no pointsAdded.
			for (const Eigen::Vector3d& p : reader(data))
				points->addWorldPoint(p, false);
			if (points->size() > 0)
				points->notifyChanged();
		}
	}
	return points;
}

}    // namespace

PointCorrAlgorithm::PointCorrAlgorithm(Data& moving, Data& fixed)
	: m_moving(moving)
	, m_fixed(fixed)
	, m_movingPoints(pointCorrPoints(moving))
	, m_fixedPoints(pointCorrPoints(fixed))
	, m_correspondences(std::make_unique<PointCorrespondences>(m_movingPoints, m_fixedPoints))
{
}

PointCorrAlgorithm::~PointCorrAlgorithm() = default;

bool PointCorrAlgorithm::createCompatible(const DataList& data, Algorithm** out)
{
	if (data.size() != 2 || !data[0] || !data[1] || data[0] == data[1])
		return false;
	// A null `out` only asks whether the data fit; otherwise the caller owns the new object.
	if (out)
		*out = new PointCorrAlgorithm(*data[0], *data[1]);
	return true;
}

PointCorrAlgorithm::AnnotationReader PointCorrAlgorithm::setAnnotationReader(AnnotationReader reader)
{
	std::lock_guard<std::mutex> lock(pointCorrReaderMutex());
	std::swap(pointCorrReader(), reader);
	return reader;
}

void PointCorrAlgorithm::compute()
{
	const int pairs = m_correspondences->size();
	if (pairs == 0)
	{
		setStatus(IncompleteInput, "no point pairs");
		Log::log(Log::Warning, kPointCorrCategory, "No pair of points to register by: both data need points, paired in the order they were placed.");
		return;
	}
	if (m_movingPoints->size() != m_fixedPoints->size())
		Log::logf(Log::Warning, kPointCorrCategory, "The data hold {} and {} points; only the first {} are paired.", m_movingPoints->size(),
				  m_fixedPoints->size(), pairs);
	// Every index is listed because a null list would make fitRigid use the selected pairs only.
	std::vector<int> all(static_cast<size_t>(pairs));
	std::iota(all.begin(), all.end(), 0);
	double error = 0.0;
	const Eigen::Matrix4d fit = m_correspondences->fitRigid(&error, &all);
	// The fit maps world to world, so it is applied after the data's own pose, from the left.
	m_moving.setMatrixToWorld(fit * m_moving.matrixToWorld());
	m_fitError = error;
	Log::logf(Log::Info, kPointCorrCategory, "Registered by {} point pairs; mean distance left {:.3f} mm", pairs, error);
	setStatus(Success);
}

}    // namespace Talvoren
