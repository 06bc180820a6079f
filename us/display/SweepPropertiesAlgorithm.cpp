/*
 * Edits the properties of several ultrasound sweeps as one unit. `configure` first has `refusal`
 * check the settings without touching a sweep, then writes size, orientation, geometry and
 * calibration corrections straight into the sweeps. A fan mode is only stored there; `compute`
 * runs it through `applyFan` and goes on to the base's computation if that succeeded. Three
 * members link the steps: `m_refusal` blocks `compute` after a refused configuration, `m_fanMode`
 * carries the pending operation, and `m_fanFailed` reports a crop that did not work. The helpers
 * at the top do the work on a single sweep.
 */
#include "us/display/SweepPropertiesAlgorithm.h"

#include "us/display/FrameGeometryPropertiesAlgorithm.h"

#include "sdk/core/SettingRefusals.h"
#include "sdk/core/Log.h"
#include "sdk/core/Properties.h"
#include "sdk/lib/ApplyMaskAlgorithm.h"
#include "sdk/lib/DataList.h"
#include "sdk/lib/Image.h"
#include "sdk/lib/MemImage.h"
#include "sdk/lib/TrackingSequence.h"
#include "us/processing/SweepCroppingAlgorithm.h"
#include "us/sweep/FanMask.h"
#include "us/sweep/FrameGeometry.h"
#include "us/sweep/FrameGeometryMetadata.h"
#include "us/sweep/FrameGeometryUtils.h"
#include "us/sweep/UltrasoundSweep.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <sstream>
#include <typeinfo>

namespace Talvoren::US {

namespace {

constexpr const char* sweepPropertiesAlgorithmCategory = "SweepPropertiesAlgorithm";

// Builds a new vector because a vector of derived pointers does not convert to one of base
// pointers. Null entries are kept, so the base constructor gets the list unfiltered.
std::vector<TrackedSharedImageSet*> asTrackedSets(const std::vector<UltrasoundSweep*>& sweeps)
{
	return {sweeps.begin(), sweeps.end()};
}

/// Frames narrower or higher than this, or larger, are no ultrasound frames
/// but a typing error (millimetres).
constexpr double minFrameSize = 1.0e-3;
// Also the limit for the height offset in `refusal`, so a change here moves both bounds.
constexpr double maxFrameSize = 1.0e4;

// Both bounds are inclusive: 0.001 and 10000 pass, while NaN and infinities fail at the first
// test.
bool isFrameSize(double value) { return std::isfinite(value) && value >= minFrameSize && value <= maxFrameSize; }

// Default stream formatting keeps six significant digits, so 1234.5678 appears as 1234.57 in
// messages.
std::string streamed(double value)
{
	std::ostringstream text;
	text << value;
	return text.str();
}

/// False, with a message, when the sweep could not be cropped to its fan.
bool cropToFan(UltrasoundSweep& sweep, const FrameGeometry& geometry)
{
	// The margins come from this one image but the crop runs on the whole sweep. A sweep without
	// it has nothing to crop and counts as success.
	const SharedImage* focus = sweep.get(-1);
	if (!focus)
		return true;
	std::string why;
	const std::optional<SweepCroppingAlgorithm::FanCrop> margins =
	    SweepCroppingAlgorithm::fanCrop(geometry, focus->descriptor().dimensions().head<2>(), &why);
	// No margins at all is a failure explained by `why`; empty margins, handled below, are a
	// success. The two must stay apart, because `false` makes `compute` end with InvalidInput.
	if (!margins)
	{
		Log::log(Log::Error, sweepPropertiesAlgorithmCategory, "Sweep \"" + sweep.name() + "\" is not cropped to its fan: " + why + ".");
		return false;
	}
	// A fan that fills the frames leaves nothing to crop (the cropping refuses a no-op).
	if (margins->isEmpty())
		return true;
	SweepCroppingAlgorithm crop(sweep);
	crop.setBinning(Eigen::Vector2i(1, 1));
	crop.setCreateNew(false);
	crop.setCropLower(margins->lower);
	crop.setCropUpper(margins->upper);
	crop.compute();
	if (crop.status() == Algorithm::Success)
		return true;
	Log::log(Log::Warning, sweepPropertiesAlgorithmCategory, "Cropping sweep \"" + sweep.name() + "\" to its fan failed: " + crop.statusMeaning() + ".");
	return false;
}

// Builds one explicit mask from the image in focus and applies it to the whole sweep. Without an
// image or a mask it returns silently, so `compute` does not see this as a failure.
void zeroOutsideFan(UltrasoundSweep& sweep, const FrameGeometry& geometry)
{
	const SharedImage* focus = sweep.get(-1);
	if (!focus)
		return;
	FanMask fan(geometry);
	std::unique_ptr<TypedImage<uint8_t>> mask = fan.createExplicitMask(*focus, Mask::Binary255);
	if (!mask)
		return;
	ApplyMaskAlgorithm apply(sweep, *mask);
	apply.createNewImages = false;
	apply.invertMask = false;
	// Keeps 0 as the mark of the outside: a pixel inside the fan that was 0 becomes 1, so the two
	// can still be told apart afterwards.
	apply.keptPixelsAtLeastOne = true;
	apply.compute();
}

// Gives the geometry stored with the sweep, or null when there is none. The pointer still belongs
// to the sweep's component and must not be kept beyond it.
const FrameGeometry* geometryOf(const UltrasoundSweep& sweep)
{
	const auto* component = sweep.components().get<FrameGeometryMetadata>();
	return component ? component->frameGeometry() : nullptr;
}

}    // namespace

SweepPropertiesAlgorithm::SweepPropertiesAlgorithm(const std::vector<UltrasoundSweep*>& sweeps)
	: TrackedSharedImageSetPropertiesAlgorithm(asTrackedSets(sweeps)), m_sweeps(sweeps)
{
	// The two-sweep constructor may pass a null pointer. Removing it here lets the loops over
	// `m_sweeps` dereference without a check.
	std::erase(m_sweeps, nullptr);
	for (UltrasoundSweep* sweep : m_sweeps)
		if (!sweep->tracking(-1))
			sweep->addTracking(std::make_unique<TrackingSequence>(""));
	setSettingDescription("calibrationHeightOffset",
		"mm, -10000 to 10000: moves every calibration by minus half of it along the frames' vertical axis, once (0 nothing)");
	setSettingDescription("verticalStretch",
		"factor greater than 0: makes the frames that many times as high, their top staying in place, once (1 nothing)");
	setSettingDescription("applyFan", "0 nothing, 1 toggle the fan mask, 2 crop the frames to the fan, 3 set the outside of the fan to 0");
	setSettingDescription("calibration", "image to probe sensor transform of the tracking in use (4 x 4, row by row)");
	setSettingDescription("registration", "transform applied to every tracked pose of the tracking in use (4 x 4, row by row)");
	setSettingDescription("temporalOffset", "time offset of the tracking in use, on the tracking's clock");
	setSettingDescription("sizeX", "frame width in millimetres, 0.001 to 10000 (with sizeY)");
	setSettingDescription("sizeY", "frame height in millimetres, 0.001 to 10000 (with sizeX)");
	setSettingDescription("topDown", "the frames show the probe at their top (off: at their bottom)");
	// The bounds `refusal` checks.
	for (const char* key : {"sizeX", "sizeY"})
		setSettingRange(key, fmt::format("between {:g} and {:g}", minFrameSize, maxFrameSize));
	setSettingRange("verticalStretch", "greater than 0");
	setSettingRange("applyFan", fmt::format("between {} and {}", int(FanNone), int(FanZeroOutside)));
	setSettingRange("calibrationHeightOffset", fmt::format("between {:g} and {:g}", -maxFrameSize, maxFrameSize));
}

SweepPropertiesAlgorithm::SweepPropertiesAlgorithm(UltrasoundSweep* a, UltrasoundSweep* b)
	: SweepPropertiesAlgorithm(std::vector<UltrasoundSweep*>{a, b})
{
}

SweepPropertiesAlgorithm::~SweepPropertiesAlgorithm() = default;

// The downcast needs no check because the constructors accept only ultrasound sweeps; a null image
// stays null, which `configuration` tests for.
UltrasoundSweep* SweepPropertiesAlgorithm::sweep() const
{
	return static_cast<UltrasoundSweep*>(image());
}

bool SweepPropertiesAlgorithm::createCompatible(const DataList& data, Algorithm** algorithm)
{
	if (data.empty())
		return false;
	const std::vector<SharedImageSet*> images = data.getImages(Data::AnyKind, Data::Ultrasound);
	// An item that is not an ultrasound image makes the counts differ, so a mixed selection is
	// refused rather than partly used.
	if (static_cast<int>(images.size()) != data.size())
		return false;
	std::vector<UltrasoundSweep*> sweeps;
	for (SharedImageSet* set : images)
	{
		auto* sweep = dynamic_cast<UltrasoundSweep*>(set);
		if (!sweep)
			return false;
		sweeps.push_back(sweep);
	}
	const UltrasoundSweep& first = *sweeps.front();
	const auto trackingHasTimestamps = [](const UltrasoundSweep& s) {
		const TrackingSequence* t = s.tracking(-1);
		return t && t->hasTimestamps();
	};
	// The sweeps are compared with the first one only. A single sweep skips the loop and is
	// therefore accepted even without frames, whereas several sweeps each need a first frame.
	for (size_t i = 1; i < sweeps.size(); ++i)
	{
		const UltrasoundSweep& other = *sweeps[i];
		if (other.numTracking() != first.numTracking() || other.hasTimestamps() != first.hasTimestamps() ||
			(other.tracking(-1) != nullptr) != (first.tracking(-1) != nullptr) || trackingHasTimestamps(other) != trackingHasTimestamps(first))
			return false;
		const Image* a = first.img(0);
		const Image* b = other.img(0);
		if (!a || !b || !Image::compatible(*b, *a, false, false, false))
			return false;
		// Exact comparison on purpose: sweeps edited together must share one grid.
		const Eigen::Vector3d& sa = a->descriptor().spacing();
		const Eigen::Vector3d& sb = b->descriptor().spacing();
		if (!(sa.x() == sb.x() && sa.y() == sb.y() && sa.z() == sb.z()))
			return false;
		// Reached only once both first frames are known to exist, since asking a sweep without
		// frames for its geometry throws. `typeid` on the references compares the actual geometry
		// classes, not the declared base.
		const FrameGeometry& ga = first.frameGeometry();
		const FrameGeometry& gb = other.frameGeometry();
		if (typeid(ga) != typeid(gb))
			return false;
	}
	// A null `algorithm` asks only whether the data fit. Otherwise the new object is handed out as
	// a raw pointer and the caller has to take ownership.
	if (algorithm)
		*algorithm = new SweepPropertiesAlgorithm(sweeps);
	return true;
}

void SweepPropertiesAlgorithm::compute()
{
	if (!m_refusal.empty())
	{
		Log::log(Log::Error, sweepPropertiesAlgorithmCategory, "Sweep properties are not applied: " + m_refusal + ".");
		setStatus(InvalidInput);
		return;
	}
	try
	{
		// With a stored mode of 0 this changes nothing. With 1, every call toggles: the first
		// `compute` adds the masks, the second removes them. An exception or a failed crop does
		// not undo what earlier sweeps in the list already received.
		applyFan(m_fanMode);
	}
	catch (const std::exception& e)
	{
		Log::log(Log::Error, sweepPropertiesAlgorithmCategory, e.what());
		setStatus(Error);
		return;
	}
	if (m_fanFailed)
	{
		setStatus(InvalidInput);
		return;
	}
	TrackedSharedImageSetPropertiesAlgorithm::compute();
}

// Returns the first reason found, so the order of the checks decides which message the user sees.
// It must stay free of side effects, because `configure` relies on the sweeps being untouched
// after a refusal.
std::string SweepPropertiesAlgorithm::refusal(const Properties& p) const
{
	// An absent key is no error: the text is empty and `value` stays unset, which the later checks
	// read as "not given".
	const auto number = [&p](const std::string& key, std::optional<double>& value) -> std::string {
		if (!p.hasParamValue(key))
			return {};
		value = p.paramValue<double>(key);
		if (!value)
			return fmt::format("{} \"{}\" is no number", key, p.paramText(key).value_or(""));
		if (!std::isfinite(*value))
			return fmt::format("{} {} is not finite", key, streamed(*value));
		return {};
	};
	std::optional<double> sizeX, sizeY, stretch, offset;
	for (const auto& [key, value] : {std::pair<const char*, std::optional<double>*>{"sizeX", &sizeX}, {"sizeY", &sizeY},
	                                 {"verticalStretch", &stretch}, {"calibrationHeightOffset", &offset}})
		if (std::string why = number(key, *value); !why.empty())
			return why;
	if (sizeX.has_value() != sizeY.has_value())
		return fmt::format("{} is given without {}; the frame size is set with both", sizeX ? "sizeX" : "sizeY", sizeX ? "sizeY" : "sizeX");
	if (sizeX && !(isFrameSize(*sizeX) && isFrameSize(*sizeY)))
		return fmt::format("the frame size {} x {} mm lies outside {:g} to {:g} mm", streamed(*sizeX), streamed(*sizeY), minFrameSize, maxFrameSize);
	if (stretch && !(*stretch > 0.0))
		return fmt::format("verticalStretch {} is not positive", streamed(*stretch));
	if (offset && std::abs(*offset) > maxFrameSize)
		return fmt::format("calibrationHeightOffset {} mm lies outside -{:g} to {:g} mm", streamed(*offset), maxFrameSize, maxFrameSize);
	// The "Geometry" block wins over "frameGeometry" when both are present. `configure` chooses in
	// the same order, so the block checked is the block applied.
	const Properties* legacy = p.subProperties("Geometry");
	const Properties* block = legacy ? nullptr : p.subProperties("frameGeometry");
	const bool amend = block && block->holdsValues();
	for (const UltrasoundSweep* sweep : m_sweeps)
	{
		// What the sweep would be after these settings, checked before any of them is applied.
		const double height = sizeY.value_or(sweep->sizeY()) * stretch.value_or(1.0);
		// The height combines both settings, as `configure` will: sizeY 4000 passes alone, but
		// with a stretch of 3 it gives 12000 mm and is refused. Without a stretch the sweep's
		// present height is not questioned.
		if (stretch && !isFrameSize(height))
			return fmt::format("verticalStretch {} makes the frames of \"{}\" {} mm high, outside {:g} to {:g} mm", streamed(*stretch),
			                   sweep->name(), streamed(height), minFrameSize, maxFrameSize);
		const Image* focus = sweep->img(-1);
		if (!focus || (!legacy && !amend))
			continue;
		std::unique_ptr<FrameGeometry> geometry;
		if (legacy)
			geometry = FrameGeometryUtils::fromUltrasoundGeometryProperties(*legacy, focus->descriptor());
		else if ((geometry = FrameGeometryMetadata::amendedGeometry(geometryOf(*sweep), *block)))
			geometry->setImgDesc(focus->descriptor());
		// A null geometry is no refusal; `configure` likewise leaves the sweep's fan alone when
		// amending yields none.
		if (std::string why; geometry && !SweepCroppingAlgorithm::isFanWithinReach(*geometry, &why))
			return fmt::format("the frame geometry does not fit the frames of \"{}\": {}", sweep->name(), why);
	}
	return {};
}

void SweepPropertiesAlgorithm::configure(const Properties* p)
{
	if (!p)
		return;
	// Settings are applied together or not at all: a refused value leaves the
	// sweeps as they were, and `compute` fails until a configuration is accepted.
	m_refusal = refusal(*p);
	// The reason stays stored after this return and is cleared only when a later configuration
	// passes.
	if (!m_refusal.empty())
	{
		// The one-shot corrections say what they need in their own words too.
		const auto unusable = [p](const char* key, bool positive) {
			const std::optional<double> value = p->paramValue<double>(key);
			return p->hasParamValue(key) && !(value && std::isfinite(*value) && (!positive || *value > 0.0));
		};
		if (unusable("calibrationHeightOffset", false))
			Log::log(Log::Error, sweepPropertiesAlgorithmCategory, "Calibration-height offset must be a finite value.");
		if (unusable("verticalStretch", true))
			Log::log(Log::Error, sweepPropertiesAlgorithmCategory, "Stretch factor must be a positive value.");
		Log::log(Log::Error, sweepPropertiesAlgorithmCategory, "Sweep properties are not changed: " + m_refusal + ".");
		return;
	}
	// The base goes first, so the corrections further down multiply onto whatever calibration it
	// leaves behind.
	TrackedSharedImageSetPropertiesAlgorithm::configure(p);
	for (UltrasoundSweep* sweep : m_sweeps)
	{
		// The size must be set before the stretch, which reads it back: sizeY 40 with a stretch of
		// 1.5 ends at 60 mm.
		if (double sizeX = 0.0, sizeY = 0.0; p->param("sizeX", sizeX) && p->param("sizeY", sizeY))
			sweep->setSize(sizeX, sizeY, true);
		if (bool topDown = true; p->param("topDown", topDown))
		{
			sweep->properties().setParam("topDown", topDown);
			// The flag is kept in two places; this copy is updated only where the block already
			// exists, so that no new one is created.
			if (Properties* meta = sweep->properties().subProperties("MetaData", false))
				meta->setParam("topDown", topDown);
		}
		if (const Properties* legacy = p->subProperties("Geometry"))
		{
			if (const Image* focus = sweep->img(-1))
				sweep->setFrameGeometry(FrameGeometryUtils::fromUltrasoundGeometryProperties(*legacy, focus->descriptor()));
		}
		else if (const Properties* block = p->subProperties("frameGeometry"); block && block->holdsValues())
		{
			// The keys given change the sweep's fan; those not given keep its values.
			if (std::unique_ptr<FrameGeometry> geometry = FrameGeometryMetadata::amendedGeometry(geometryOf(*sweep), *block))
				sweep->setFrameGeometry(*geometry);
		}
	}
	if (double offset = 0.0; p->param("calibrationHeightOffset", offset))
		applyCalibrationHeightShift(offset);
	// Only stores the mode, and 0 clears an earlier one. A number outside 0 to 3 is reported here
	// and leaves the stored mode as it was.
	if (int mode = 0; p->param("applyFan", mode))
	{
		if (mode >= FanNone && mode <= FanZeroOutside)
			m_fanMode = static_cast<FanMode>(mode);
		else
			SettingRefusals::refuse("SweepProperties", "applyFan", std::to_string(mode),
				"it must be 0 (nothing), 1 (toggle the fan mask), 2 (crop to the fan) or 3 (set the outside to 0)", SettingRefusals::AnyData);
	}
	// A stretch of 1, what a printed configuration holds, changes nothing,
	// not even the form the fan is written in.
	if (double factor = 0.0; p->param("verticalStretch", factor) && factor != 1.0)
		applyVerticalStretch(factor);
}

// Describes the one sweep returned by `sweep()`, even when several are edited.
void SweepPropertiesAlgorithm::configuration(Properties* p) const
{
	if (!p)
		return;
	TrackedSharedImageSetPropertiesAlgorithm::configuration(p);
	const UltrasoundSweep* current = sweep();
	if (!current)
		return;
	p->setParam("sizeX", current->sizeX());
	p->setParam("sizeY", current->sizeY());
	if (bool topDown = true; current->properties().param("topDown", topDown))
		p->setParam("topDown", topDown);
	// A sweep without frames has no geometry to write; asking for one would throw.
	if (current->size() > 0)
	{
		FrameGeometryMetadata written;
		written.setFrameGeometry(current->frameGeometry());
		written.configuration(p->subProperties("frameGeometry", true));
	}
	if (m_fanMode != FanNone)
		p->setParam("applyFan", static_cast<int>(m_fanMode));
}

void SweepPropertiesAlgorithm::addSettingsBeyondConfiguration(Properties& p) const
{
	TrackedSharedImageSetPropertiesAlgorithm::addSettingsBeyondConfiguration(p);
	// The defaults of the two corrections are their neutral values, 0 and 1, so handing the listed
	// settings back to `configure` moves and stretches nothing.
	if (!p.hasParam("calibrationHeightOffset"))
		p.setParam("calibrationHeightOffset", 0.0);
	if (!p.hasParam("verticalStretch"))
		p.setParam("verticalStretch", 1.0);
	if (!p.hasParam("topDown"))
	{
		// Written as empty text because a boolean would claim an orientation that the sweep does
		// not state; the type is then set by hand so that it still shows as a checkbox.
		p.setParamText("topDown", std::string());
		p.setParamType("topDown", PropertiesDetail::Checkbox);
	}
	if (!p.hasParam("applyFan"))
		p.setParam("applyFan", static_cast<int>(m_fanMode));
	if (Properties* block = p.subProperties("frameGeometry"))
		FrameGeometryPropertiesAlgorithm::describeFrameGeometryBlock(*block);
}

std::vector<std::string> SweepPropertiesAlgorithm::settingsOfTheData() const
{
	std::vector<std::string> paths = TrackedSharedImageSetPropertiesAlgorithm::settingsOfTheData();
	paths.insert(paths.end(), {"topDown", "frameGeometry"});
	return paths;
}

void SweepPropertiesAlgorithm::moveCalibrationAlongY(UltrasoundSweep& sweep, double d)
{
	TrackingSequence* tracking = sweep.tracking(-1);
	if (!tracking)
		return;
	Eigen::Matrix4d shift = Eigen::Matrix4d::Identity();
	shift(1, 3) = d;
	// Multiplying from the right shifts in image coordinates before the calibration applies. The
	// rotation stays the same and the translation changes by the rotated shift: if the calibration
	// turns y into z, d = -5 moves it by -5 along z.
	tracking->setCalibration(tracking->calibration() * shift);
}

// An offset of 8 shifts by -4. Calls add up, so a second one with 8 brings the total to -8.
void SweepPropertiesAlgorithm::applyCalibrationHeightShift(double offset)
{
	if (!std::isfinite(offset))
	{
		Log::log(Log::Error, sweepPropertiesAlgorithmCategory, "Calibration-height offset must be a finite value.");
		return;
	}
	for (UltrasoundSweep* sweep : m_sweeps)
		moveCalibrationAlongY(*sweep, -offset / 2.0);
	Log::log(Log::Info, sweepPropertiesAlgorithmCategory, "Calibration-height-shift is applied on US sweeps. Offset was " + streamed(offset) + "mm");
}

void SweepPropertiesAlgorithm::applyVerticalStretch(double factor)
{
	if (!(factor > 0.0) || !std::isfinite(factor))
	{
		Log::log(Log::Error, sweepPropertiesAlgorithmCategory, "Stretch factor must be a positive value.");
		return;
	}
	for (UltrasoundSweep* sweep : m_sweeps)
	{
		// The old height must be read before `setSize` replaces it. For 40 mm and a factor of 1.5,
		// h is 60 and the shift -10: with the origin at the image centre, the edge at +30 lands on
		// +20, where it was before, and the opposite one moves from -20 to -40.
		const double sx = sweep->sizeX();
		const double sy = sweep->sizeY();
		const double h = factor * sy;
		sweep->setSize(sx, h, true);
		moveCalibrationAlongY(*sweep, -(h - sy) / 2.0);
	}
	Log::log(Log::Info, sweepPropertiesAlgorithmCategory, "Vertical stretch is applied on US sweeps. Value: " + streamed(factor));
}

void SweepPropertiesAlgorithm::applyFan(FanMode mode)
{
	// Cleared on each run, so an earlier failed crop does not make a later `compute` fail.
	m_fanFailed = false;
	for (UltrasoundSweep* sweep : m_sweeps)
	{
		// Leaves before the geometry is requested, so mode 0 also works for sweeps without frames.
		if (mode < FanToggleMask || mode > FanZeroOutside)
			break;
		const FrameGeometry& geometry = sweep->frameGeometry();
		switch (mode)
		{
			case FanToggleMask:
				// The first frame's mask decides for the whole sweep, and whatever masks it has
				// are removed, not just fan masks. Each sweep is decided separately, so one with
				// masks and one without swap states.
				if (sweep->mask(0))
				{
					for (int i = 0; i < sweep->size(); ++i)
						sweep->setMask(nullptr, i);
					break;
				}
				sweep->setMask(std::make_shared<FanMask>(geometry), 0);
				for (int i = 1; i < sweep->size(); ++i)
					sweep->setMask(sweep->mask(0), i);
				break;
			// `cropToFan` has to stand left of `||`: the other way round, one failure would
			// short-circuit the expression and leave the remaining sweeps uncropped.
			case FanCrop: m_fanFailed = !cropToFan(*sweep, geometry) || m_fanFailed; break;
			case FanZeroOutside: zeroOutsideFan(*sweep, geometry); break;
			default: break;
		}
	}
	// Set after the loop, so an exception keeps the previous mode, while a failed crop still
	// stores the new one and the next `compute` tries again.
	m_fanMode = mode;
}

}    // namespace Talvoren::US
