/*
 * Applies one set of edits to several tracked image sets at once. Text settings enter through
 * configure, which checks each value and either passes it to a setter or records a refusal; the
 * setters themselves check nothing. Tracking edits go to the sequences collected by trackings(),
 * size edits to the sets directly. Reading back takes the values of the one set chosen by
 * m_current. The work is done when a setter runs, so compute only reports whether there is a set.
 */
#include "sdk/lib/TrackedSharedImageSetPropertiesAlgorithm.h"

#include "sdk/core/Properties.h"
#include "sdk/core/SettingRefusals.h"
#include "sdk/lib/DataList.h"
#include "sdk/lib/TrackedSharedImageSet.h"
#include "sdk/lib/TrackingSequence.h"
#include "sdk/lib/TrackingSequenceIO.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <string_view>

namespace Talvoren {

TrackedSharedImageSetPropertiesAlgorithm::TrackedSharedImageSetPropertiesAlgorithm(std::vector<TrackedSharedImageSet*> images)
	: m_images(std::move(images))
{
	// The other methods use the entries without testing them, so nulls have to go here.
	std::erase(m_images, nullptr);
	setSettingDescription("calibration", "image to sensor transform of every set's tracking in use (4 x 4, row by row)");
	setSettingDescription("registration", "transform applied to every tracked pose of every set's tracking in use (4 x 4, row by row)");
	setSettingDescription("temporalOffset", "time offset of every set's tracking in use, on the tracking's clock");
	setSettingDescription("sizeX", "frame width in millimetres, greater than 0 (only with sizeY)");
	setSettingDescription("sizeY", "frame height in millimetres, greater than 0 (only with sizeX)");
	for (const char* key : {"sizeX", "sizeY"})
		setSettingRange(key, "greater than 0");
}

TrackedSharedImageSetPropertiesAlgorithm::~TrackedSharedImageSetPropertiesAlgorithm() = default;

// One item of another type rejects the whole list. With a null algorithm pointer it only answers
// the question; otherwise the caller receives a new object, written only on success.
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
	// The index is in range whenever the list is not empty: it starts at 0, setCurrentImage takes
	// only valid ones, and the list does not change after construction.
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

// Collected afresh on each call, since a set may switch or lose its sequence in between. The
// search skips repeats, so a set listed twice is edited and checked once.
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
	// Each setter signals the change itself, and the owning set passes it on to its listeners.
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
	// Walks the sets rather than trackings(), so sets without tracking are resized too.
	for (TrackedSharedImageSet* set : m_images)
		set->setSize(sizeX, sizeY, true);
}

std::string TrackedSharedImageSetPropertiesAlgorithm::temporalOffsetProblem(double offset) const
{
	// Has to come before the range test, because NaN compares false with everything and would pass
	// it.
	if (!std::isfinite(offset))
		return "it must be a finite number";
	// Shifted by it, each recording's times must stay times of the recording,
	// by the rule its reader holds them to; beyond any clock (microseconds
	// since 1970 stay below 1e16) it is no offset whatever the data.
	if (std::abs(offset) > maximumTemporalOffset)
		return fmt::format("it is out of range: it must lie between {:g} and {:g}", -maximumTemporalOffset, maximumTemporalOffset);
	for (const TrackingSequence* t : trackings())
	{
		// Starts from the stored times, without the present offset, because the new offset
		// replaces the old one. Large offsets cost precision: near 1e15 doubles lie 0.125 apart,
		// so samples 0.01 apart would fall on the same value.
		std::vector<double> shifted = t->timestamps();
		for (double& time : shifted)
			time += offset;
		// Times that were no clock before are not the offset's doing.
		if (const std::string problem = TrackingSequenceIO::timestampProblem(shifted, "sample");
		    !problem.empty() && TrackingSequenceIO::timestampProblem(t->timestamps(), "sample").empty())
			return "it would move the tracking's times out of range: " + problem;
	}
	return {};
}

// Each property is handled by itself, so a refused one does not hold back the others.
void TrackedSharedImageSetPropertiesAlgorithm::configure(const Properties* p)
{
	if (!p)
		return;
	constexpr const char* category = "TrackedSharedImageSetProperties";
	// The text as it was given, so that a refusal can quote it.
	const auto given = [p](const char* key) { return p->paramText(key).value_or(""); };
	// Matrices that are not finite, or that move the frames beyond any
	// room, would spread into every frame pose.
	for (const char* key : {"calibration", "registration"})
		if (Eigen::Matrix4d m; p->param(key, m))
		{
			// The key is compared through a string_view because comparing two char pointers would
			// compare addresses, not text.
			if (std::string why = TrackingSequence::transformationProblem(m); !why.empty())
				SettingRefusals::refuse(category, key, given(key), std::move(why), SettingRefusals::AnyData);
			else if (key == std::string_view("calibration"))
				setCalibration(m);
			else
				setRegistration(m);
		}
	if (double offset = 0.0; p->param("temporalOffset", offset))
	{
		if (std::string why = temporalOffsetProblem(offset); why.empty())
			setTemporalOffset(offset);
		else
		{
			// Beyond every clock it is refused whatever the data; else it is
			// the recording's times that rule it out.
			const bool anyData = !std::isfinite(offset) || std::abs(offset) > maximumTemporalOffset;
			// An offset of 2e16 is refused for any data; one of 1e15 is refused only when it
			// spoils the times of these recordings, and may suit others.
			SettingRefusals::refuse(category, "temporalOffset", given("temporalOffset"), std::move(why),
				anyData ? SettingRefusals::AnyData : SettingRefusals::ThisData);
		}
	}
	double sizeX = 0.0, sizeY = 0.0;
	// Both keys are read before any decision, so that a lone one is noticed.
	const bool hasX = p->param("sizeX", sizeX), hasY = p->param("sizeY", sizeY);
	const auto usable = [](double v) { return std::isfinite(v) && v > 0.0; };
	// From the second branch on, hasX equals hasY, so the last branch runs only with two usable
	// values, and with neither key nothing happens. Only the first problem is reported: with -1
	// for both, sizeX is refused and sizeY is not mentioned.
	if (hasX != hasY)
		SettingRefusals::refuse(category, hasX ? "sizeX" : "sizeY", given(hasX ? "sizeX" : "sizeY"),
			hasX ? "the frame size is set with sizeY beside it" : "the frame size is set with sizeX beside it", SettingRefusals::AnyData);
	else if (hasX && !usable(sizeX))
		SettingRefusals::refuse(category, "sizeX", given("sizeX"), "it must be a finite number of millimetres greater than 0", SettingRefusals::AnyData);
	else if (hasY && !usable(sizeY))
		SettingRefusals::refuse(category, "sizeY", given("sizeY"), "it must be a finite number of millimetres greater than 0", SettingRefusals::AnyData);
	else if (hasX)
		setSize(sizeX, sizeY);
}

void TrackedSharedImageSetPropertiesAlgorithm::configuration(Properties* p) const
{
	if (!p)
		return;
	// The shown set speaks for all, even where the others hold different values; configuring with
	// the result gives every set these values.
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

void TrackedSharedImageSetPropertiesAlgorithm::addSettingsBeyondConfiguration(Properties& p) const
{
	// Without a set or tracking there is no value to show: left empty, each
	// leaves that property as it is when read back.
	const std::pair<const char*, int> keys[] = {{"calibration", PropertiesDetail::Matrix}, {"registration", PropertiesDetail::Matrix},
	                                            {"temporalOffset", PropertiesDetail::Real}, {"sizeX", PropertiesDetail::Real},
	                                            {"sizeY", PropertiesDetail::Real}};
	// Keys that already have a value are skipped, so this belongs after configuration has written
	// what it can.
	for (const auto& [key, kind] : keys)
		if (!p.hasParam(key))
		{
			// An empty text does not show what kind of value belongs there, so the kind is
			// recorded beside it.
			p.setParamText(key, std::string());
			p.setParamType(key, kind);
		}
}

std::vector<std::string> TrackedSharedImageSetPropertiesAlgorithm::settingsOfTheData() const
{
	// The same five keys appear in the constructor, configure, configuration and the table above;
	// a new key has to be added to each.
	return {"calibration", "registration", "temporalOffset", "sizeX", "sizeY"};
}

void TrackedSharedImageSetPropertiesAlgorithm::compute()
{
	// A list of nothing but nulls also ends here as invalid, since the constructor emptied it.
	setStatus(m_images.empty() ? InvalidInput : Success);
}

}    // namespace Talvoren
