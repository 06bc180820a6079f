#include "sdk/lib/TrackedSharedImageSetPropertiesAlgorithm.h"

#include "sdk/core/Properties.h"
#include "sdk/lib/DataList.h"
#include "sdk/lib/TrackedSharedImageSet.h"
#include "sdk/lib/TrackingSequence.h"

#include <algorithm>
#include <cmath>

namespace Talvoren {

TrackedSharedImageSetPropertiesAlgorithm::TrackedSharedImageSetPropertiesAlgorithm(std::vector<TrackedSharedImageSet*> images)
	: m_images(std::move(images))
{
	std::erase(m_images, nullptr);
}

TrackedSharedImageSetPropertiesAlgorithm::~TrackedSharedImageSetPropertiesAlgorithm() = default;

bool TrackedSharedImageSetPropertiesAlgorithm::createCompatible(const DataList& data, Algorithm** algorithm)
{
	if (data.empty())
		return false;
	std::vector<TrackedSharedImageSet*> sets;
	for (Data* item : data)
	{
		auto* set = dynamic_cast<TrackedSharedImageSet*>(item);
		if (!set)
			return false;
		sets.push_back(set);
	}
	if (algorithm)
		*algorithm = new TrackedSharedImageSetPropertiesAlgorithm(std::move(sets));
	return true;
}

TrackedSharedImageSet* TrackedSharedImageSetPropertiesAlgorithm::image() const
{
	return m_images.empty() ? nullptr : m_images[static_cast<size_t>(m_current)];
}

void TrackedSharedImageSetPropertiesAlgorithm::setCurrentImage(int index)
{
	if (index >= 0 && index < static_cast<int>(m_images.size()))
		m_current = index;
}

TrackingSequence* TrackedSharedImageSetPropertiesAlgorithm::tracking() const
{
	TrackedSharedImageSet* set = image();
	return set ? set->tracking(-1) : nullptr;
}

std::vector<TrackingSequence*> TrackedSharedImageSetPropertiesAlgorithm::trackings() const
{
	std::vector<TrackingSequence*> result;
	for (TrackedSharedImageSet* set : m_images)
		if (TrackingSequence* t = set->tracking(-1); t && std::find(result.begin(), result.end(), t) == result.end())
			result.push_back(t);
	return result;
}

void TrackedSharedImageSetPropertiesAlgorithm::setCalibration(const Eigen::Matrix4d& calibration)
{
	for (TrackingSequence* t : trackings())
		t->setCalibration(calibration);
}

void TrackedSharedImageSetPropertiesAlgorithm::setRegistration(const Eigen::Matrix4d& registration)
{
	for (TrackingSequence* t : trackings())
		t->setRegistration(registration);
}

void TrackedSharedImageSetPropertiesAlgorithm::setTemporalOffset(double offset)
{
	for (TrackingSequence* t : trackings())
		t->setTemporalOffset(offset);
}

void TrackedSharedImageSetPropertiesAlgorithm::setSize(double sizeX, double sizeY)
{
	for (TrackedSharedImageSet* set : m_images)
		set->setSize(sizeX, sizeY, true);
}

void TrackedSharedImageSetPropertiesAlgorithm::configure(const Properties* p)
{
	if (!p)
		return;
	// Matrices that are not finite would spread into every frame pose.
	if (Eigen::Matrix4d m; p->param("calibration", m) && m.allFinite())
		setCalibration(m);
	if (Eigen::Matrix4d m; p->param("registration", m) && m.allFinite())
		setRegistration(m);
	if (double offset = 0.0; p->param("temporalOffset", offset) && std::isfinite(offset))
		setTemporalOffset(offset);
	double sizeX = 0.0, sizeY = 0.0;
	if (p->param("sizeX", sizeX) && p->param("sizeY", sizeY) && sizeX > 0.0 && sizeY > 0.0 && std::isfinite(sizeX) && std::isfinite(sizeY))
		setSize(sizeX, sizeY);
}

void TrackedSharedImageSetPropertiesAlgorithm::configuration(Properties* p) const
{
	if (!p)
		return;
	if (const TrackingSequence* t = tracking())
	{
		p->setParam("calibration", t->calibration());
		p->setParam("registration", t->registration());
		p->setParam("temporalOffset", t->temporalOffset());
	}
	if (const TrackedSharedImageSet* set = image())
	{
		p->setParam("sizeX", set->sizeX());
		p->setParam("sizeY", set->sizeY());
	}
}

void TrackedSharedImageSetPropertiesAlgorithm::compute()
{
	setStatus(m_images.empty() ? InvalidInput : Success);
}

}    // namespace Talvoren
