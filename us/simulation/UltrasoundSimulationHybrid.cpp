/*
 * Keeps the settings of a ray-traced ultrasound simulation, checks them and decides when data
 * computed from older values must go. The constructor publishes a description and a range per
 * setting and converts the label map to tissues; without a given sweep it also creates the
 * algorithm that defines a synthetic one. Values then arrive through `configure`, which refuses
 * bad ones and keeps the old, or through the setters, which take them unchecked. Both call
 * `removeData` when a change makes the ray tracer, ray model or buffers unusable. `compute`
 * therefore checks the settings and the memory again before it hands over to `runSweep`.
 */
#include "us/simulation/AcousticTissueParameters.h"
#include "us/simulation/UltrasoundSimulationHybrid.h"

#include "sdk/core/Log.h"
#include "sdk/core/Platform.h"
#include "sdk/core/Properties.h"
#include "sdk/core/SettingRefusals.h"
#include "sdk/gl/GlGradient.h"
#include "sdk/gl/GlImage.h"
#include "sdk/gl/GlNoiseFilter.h"
#include "sdk/gl/GlSmoothingFilter.h"
#include "sdk/lib/DataList.h"
#include "sdk/lib/ImageProcessing.h"
#include "sdk/lib/MemImage.h"
#include "sdk/lib/SharedImage.h"
#include "sdk/lib/SharedImageSet.h"
#include "sdk/cl/ClImage.h"
#include "us/simulation/ClRayModel.h"
#include "us/simulation/ClRayTracing.h"
#include "us/simulation/RayTreeBuffer.h"
#include "us/simulation/SyntheticUltrasoundSweepAlgorithm.h"
#include "us/sweep/FrameGeometryConvex.h"
#include "us/sweep/FrameGeometryLinear.h"
#include "us/sweep/FrameGeometryMetadata.h"
#include "us/sweep/FrameGeometryUtils.h"
#include "us/sweep/UltrasoundSweep.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>
#include <stdexcept>
#include <string_view>

namespace Talvoren::US {

namespace {

const char* const logCategory = "UltrasoundSimulationHybrid";
// `rayTreeFits` sizes the tree with one level more than this count, so 16 levels at most. The
// limit is also spelled out as text in `ints` and `intRange`, which must change along with it.
constexpr int maxMultReflection = 15;

// The settings in the order the configuration holds them; the tree is read
// and written through this one table so the two cannot drift apart.
struct DoubleKey
{
	const char* key;
	// A pointer to member, so one loop can read or write the field of whichever instance it works
	// on, as in `this->*k.member`.
	double UltrasoundSimulationHybrid::* member;
	const char* meaning;
};
struct IntKey
{
	const char* key;
	int UltrasoundSimulationHybrid::* member;
	const char* meaning;
};
using H = UltrasoundSimulationHybrid;
// `beamSmoothness` is not in this table: it is written after the integers and has its own upper
// bound, so constructor, `configuration` and `configure` each treat it separately. A new entry
// here is read, written and described without further code, but gets a range only if
// `isNeverNegative` or `isPositive` lists it.
const DoubleKey doublesBeforeInts[] = {
    {"attenuationCoefficient", &H::attenuationCoefficient, "factor on every tissue's attenuation along the rays, at least 0"},
    {"gain", &H::gain, "kept in settings files, not used by the simulation"},
    {"depth", &H::depth, "imaging depth of the rays, mm"},
    {"elementsHeight", &H::elementsHeight, "height of the transducer's elements, mm: the elevation rays of a scan line spread across it"},
    {"soundSpeed", &H::soundSpeed, "speed of sound that turns echo times into depths, m/s"},
    {"signalFreq", &H::signalFreq, "frequency of the pulse, MHz"},
    {"noiseSizeScale", &H::noiseSizeScale, "scatterers per millimetre of the speckle texture (grain size 1/x mm)"},
    {"noiseIntensityScale", &H::noiseIntensityScale, "factor on the speckle's intensity"},
    {"waveWidth", &H::waveWidth, "width of the pulse in the speckle convolution"},
    {"SxFactor", &H::SxFactor, "lateral beam factor: the higher, the narrower the beam's focus"},
    {"SyFactor", &H::SyFactor, "elevational beam factor: the higher, the narrower the beam's focus"},
    {"wavePerPulse", &H::wavePerPulse, "oscillations per pulse in the speckle convolution"},
    {"intensityThreshold", &H::intensityThreshold, "rays weaker than this are no longer followed"},
    {"RFNoise", &H::RFNoise, "amplitude of the noise added to the raw signal before the time-gain compensation"},
    {"TGCScaleFactor", &H::TGCScaleFactor, "factor on the exponent of the time-gain compensation (0 switches it off)"},
    {"TGCAlpha", &H::TGCAlpha, "attenuation the time-gain compensation makes up for, dB/(MHz cm)"},
    {"rejectThreshold", &H::rejectThreshold, "signal amplitudes at or below this become 0 after the envelope detection"},
    {"scaleExponent1", &H::scaleExponent1, "exponent applied to the signal before the envelope detection"},
    {"scaleExponent2", &H::scaleExponent2, "exponent of the final compression of the brightness (1 linear, lower brightens weak echoes)"},
    {"focusDepth", &H::focusDepth, "depth of the beam's focus, mm"},
    {"reflectFactor", &H::reflectFactor, "factor on the intensity of reflected rays"},
};
// An entry added here also needs a case in `intRange`, and in `inIntRange` unless its rule is "at
// least 1"; otherwise `configure` takes every integer for it.
const IntKey ints[] = {
    {"hilbertLength", &H::hilbertLength, "length of the envelope detection's filter, even; the first and last half of it in samples stay 0"},
    {"elevationRayCount", &H::elevationRayCount, "rays per scan line, spread across the elements' height"},
    {"linesCount", &H::linesCount, "scan lines per frame"},
    {"axialSamplePoints", &H::axialSamplePoints, "samples per scan line"},
    {"rayCount", &H::rayCount, "set from linesCount x elevationRayCount before each frame; a value given here is not used"},
    {"multReflection", &H::multReflection, "multiple reflections followed per ray, 0 to 15"},
};
// Index i names `flips[i]`, so this order must stay the one in which `setFlip` fills the array;
// swapping two names would exchange the mirrorings in stored configurations.
const char* const flipKeys[] = {"sliceFlipX", "sliceFlipY", "dataFlipX", "dataFlipY"};

/// Settings that cannot be negative: attenuation only takes energy away,
/// the focus lies below the probe, a height, a noise's amplitude and the
/// time-gain compensation's attenuation are sizes, the factors scale an
/// intensity (a negative one turns echoes into their opposite), and a
/// threshold on intensities or amplitudes below 0 is one every value passes.
bool isNeverNegative(double UltrasoundSimulationHybrid::* member)
{
	using H = UltrasoundSimulationHybrid;
	// Pointers to member compare equal only for the same field, so this is a plain membership
	// test. Of the table's doubles, `gain`, `scaleExponent1` and `scaleExponent2` are in neither
	// this list nor that of `isPositive` and may be negative.
	for (double H::* m : {&H::attenuationCoefficient, &H::focusDepth, &H::elementsHeight, &H::noiseIntensityScale, &H::intensityThreshold,
	                      &H::RFNoise, &H::TGCScaleFactor, &H::TGCAlpha, &H::rejectThreshold, &H::reflectFactor})
		if (member == m)
			return true;
	return false;
}

/// Quantities a simulation divides by or images over: zero or less gives no
/// frame. The beam factors divide the beam's width, and the pulse's
/// oscillations size its convolution (below 0 no kernel can be built).
bool isPositive(double UltrasoundSimulationHybrid::* member)
{
	using H = UltrasoundSimulationHybrid;
	// This list and the one above share no member. The constructor and `configure` ask
	// `isNeverNegative` first, so a field put in both would be announced as "at least 0".
	for (double H::* m : {&H::depth, &H::soundSpeed, &H::signalFreq, &H::noiseSizeScale, &H::waveWidth, &H::SxFactor, &H::SyFactor, &H::wavePerPulse})
		if (member == m)
			return true;
	return false;
}

/// The most oscillations per pulse: the convolution's buffer grows with
/// them, and a pulse of a hundred is already no echo but a long tone.
constexpr double kMaxWavePerPulse = 100.0;
/// Beyond this the beam is straight to single precision: the curvature term
/// vanishes, and the kernel's factor of 100 on it overflows.
constexpr double kMaxBeamSmoothness = 1e6;

/// The largest value a setting takes, or 0 when single precision is its only bound.
double upperBound(double UltrasoundSimulationHybrid::* member)
{
	// 0 can stand for "no bound" because the one bounded setting must be positive; callers test
	// the result with `> 0.0` before they use it.
	return member == &UltrasoundSimulationHybrid::wavePerPulse ? kMaxWavePerPulse : 0.0;
}

/// The counts the ray tracer and the envelope detection size their buffers
/// by: outside these, no frame can be formed, whatever the label map.
const char* intRange(int UltrasoundSimulationHybrid::* member)
{
	// The texts are phrased to serve twice: as the published range, and after "it must be " in the
	// refusal that `configure` writes.
	if (member == &UltrasoundSimulationHybrid::linesCount || member == &UltrasoundSimulationHybrid::elevationRayCount ||
	    member == &UltrasoundSimulationHybrid::axialSamplePoints)
		return "at least 1";
	if (member == &UltrasoundSimulationHybrid::multReflection)
		return "between 0 and 15";
	if (member == &UltrasoundSimulationHybrid::hilbertLength)
		return "an even number of at least 2";
	// Reached for `rayCount`: the constructor then publishes no range, and `configure` skips the
	// check.
	return nullptr;
}

// Must accept exactly what `intRange` promises in words. For `hilbertLength`, 2 and 64 pass while
// 0 and 65 do not.
bool inIntRange(int UltrasoundSimulationHybrid::* member, int value)
{
	if (member == &UltrasoundSimulationHybrid::multReflection)
		return value >= 0 && value <= maxMultReflection;
	if (member == &UltrasoundSimulationHybrid::hilbertLength)
		return value >= 2 && value % 2 == 0;
	// The rule of the three counts. `rayCount` would land here too, but `configure` asks
	// `intRange` first and gets null for it.
	return value >= 1;
}

bool sameTissues(const std::map<Medium, SimulationMedium>& a, const std::map<Medium, SimulationMedium>& b)
{
	// The form of `std::equal` with four iterators returns false when the sizes differ, so an
	// added or removed tissue counts as a change. Maps iterate in key order, so equal maps line up
	// pair by pair.
	return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const auto& x, const auto& y) {
		return x.first == y.first && x.second.acoustic == y.second.acoustic && x.second.simulation == y.second.simulation;
	});
}

// For the setters a NaN on either side counts as a change.
bool differs(double a, double b)
{
	return !(a == b);
}

// For `configure`, which sees the whole tree: a NaN kept as it was is no change.
bool changed(double before, double after)
{
	// From NaN to NaN gives false and from 1540 to NaN gives true. Without the second half, a NaN
	// left in place would discard the computed data on every `configure`.
	return differs(before, after) && !(std::isnan(before) && std::isnan(after));
}

}    // namespace

// Throws `std::runtime_error` when the label map is null or cannot be converted to tissues, so no
// half-initialized object comes out. The linear geometry serves until `configure` finds another
// one in the settings.
UltrasoundSimulationHybrid::UltrasoundSimulationHybrid(SharedImageSet* labelMap, UltrasoundSweep* sweep)
    : m_labelMap(labelMap), m_sweep(sweep), m_frameGeometry(std::make_unique<FrameGeometryLinear>(CoordinateSystem::Image))
{
	// Whether this object exists is the switch between the two modes: `configuration`, `configure`
	// and the setting lookups all test it instead of `m_sweep`.
	if (!m_sweep)
		m_syntheticSweepAlgorithm = std::make_unique<SyntheticUltrasoundSweepAlgorithm>(labelMap);
	for (const DoubleKey& k : doublesBeforeInts)
	{
		setSettingDescription(k.key, k.meaning);
		// The order of the branches matters: the bounded case must come before the plain positive
		// one. `wavePerPulse` gets "greater than 0 and at most 100", `depth` gets "greater than
		// 0", and `gain` gets no range.
		if (isNeverNegative(k.member))
			setSettingRange(k.key, "at least 0");
		else if (isPositive(k.member) && upperBound(k.member) > 0.0)
			setSettingRange(k.key, fmt::format("greater than 0 and at most {:g}", upperBound(k.member)));
		else if (isPositive(k.member))
			setSettingRange(k.key, "greater than 0");
	}
	for (const IntKey& k : ints)
	{
		setSettingDescription(k.key, k.meaning);
		if (const char* range = intRange(k.member))
			setSettingRange(k.key, range);
	}
	setSettingRange("beamSmoothness", fmt::format("greater than 0 and at most {:g}", kMaxBeamSmoothness));
	// `settingDescription` asks the sweep algorithm first for keys with this prefix; the texts
	// here are used when it has none for the key.
	setSettingDescription("SyntheticUltrasoundSweepAlgorithm/transducerSpline/points",
	                      "points (x y z, mm, three numbers each, world coordinates) of the spline the probe's face moves along");
	setSettingDescription("SyntheticUltrasoundSweepAlgorithm/directionSpline/points",
	                      "points (x y z, mm, three numbers each, world coordinates) of the spline the beam points towards");
	setSettingDescription("beamSmoothness", "the higher, the less the beam's shape is curved");
	setSettingDescription("convolutionParallelRuns", "0: no speckle convolution; k above 0: the convolution runs in k parts");
	setSettingRange("convolutionParallelRuns", "at least 0");
	setSettingDescription("sliceFlipX", "mirror the simulated slice left to right");
	setSettingDescription("sliceFlipY", "mirror the simulated slice top to bottom");
	setSettingDescription("dataFlipX", "mirror the finished frames left to right");
	setSettingDescription("dataFlipY", "mirror the finished frames top to bottom");
	// One block per tissue, named by its number and name (11_Liver).
	setSettingDescription("AcousticParameters/*/SoundSpeed_m_s", "the tissue's speed of sound, m/s");
	setSettingDescription("AcousticParameters/*/AcousticImpedance_g_cm2s", "the tissue's acoustic impedance, g/(cm2 s): its steps reflect the sound");
	setSettingDescription("AcousticParameters/*/AttenuationCoeff_dB_MHzcm", "the tissue's attenuation, dB/(MHz cm)");
	setSettingDescription("AcousticParameters/*/Speckle_m0", "the tissue's speckle: mean amplitude of a scatterer");
	setSettingDescription("AcousticParameters/*/Speckle_m1", "the tissue's speckle: share of texels that are scatterers, 0 to 1 (0 no speckle)");
	setSettingDescription("AcousticParameters/*/Speckle_s0", "the tissue's speckle: spread of the scatterers' amplitudes");
	// The specific reason goes to the log, and the caller sees one general message whichever step
	// failed. Only `std::runtime_error` is translated this way; other exceptions pass through
	// unchanged.
	try
	{
		reinitTissues();
		if (!m_labelMap || !changeLabelMapToTissues())
			throw std::runtime_error("Input labelmap unsuited for UltrasoundSimulationHybrid");
	}
	catch (const std::runtime_error& e)
	{
		Log::log(Log::Error, "", e.what());
		throw std::runtime_error("Initializing the UltrasoundSimulationHybrid failed!");
	}
}

// Defined here, where the headers of the classes the object owns are included: a `unique_ptr`
// needs the complete type to delete what it holds.
UltrasoundSimulationHybrid::~UltrasoundSimulationHybrid() = default;

// Keys of the nested block are passed on without their prefix:
// "SyntheticUltrasoundSweepAlgorithm/frameCount" asks the sweep algorithm for "frameCount". An
// empty answer falls through to the descriptions registered on this object under the full key.
std::string UltrasoundSimulationHybrid::settingDescription(const std::string& key) const
{
	constexpr std::string_view block = "SyntheticUltrasoundSweepAlgorithm/";
	if (key.starts_with(block))
	{
		// Without a label map there is no sweep algorithm yet; its keys mean the same.
		const SyntheticUltrasoundSweepAlgorithm unused;
		// With a given sweep the default-constructed object answers instead, so the descriptions
		// do not depend on the mode. The reference binds to one of the two and copies neither.
		const SyntheticUltrasoundSweepAlgorithm& sweep = m_syntheticSweepAlgorithm ? *m_syntheticSweepAlgorithm : unused;
		if (std::string meaning = sweep.settingDescription(key.substr(block.size())); !meaning.empty())
			return meaning;
	}
	return Algorithm::settingDescription(key);
}

// Follows the same route as `settingDescription`: the nested algorithm under the shortened key
// first, then the ranges registered here under the full key.
std::string UltrasoundSimulationHybrid::settingRange(const std::string& key) const
{
	constexpr std::string_view block = "SyntheticUltrasoundSweepAlgorithm/";
	if (key.starts_with(block))
	{
		const SyntheticUltrasoundSweepAlgorithm unused;
		const SyntheticUltrasoundSweepAlgorithm& sweep = m_syntheticSweepAlgorithm ? *m_syntheticSweepAlgorithm : unused;
		if (std::string range = sweep.settingRange(key.substr(block.size())); !range.empty())
			return range;
	}
	return Algorithm::settingRange(key);
}

// With a null `alg` this only answers whether the data suits the algorithm and constructs nothing.
// Otherwise `*alg` receives an object from `new` that the caller has to delete.
bool UltrasoundSimulationHybrid::createCompatible(const DataList& data, Algorithm** alg)
{
	if (data.size() < 1 || data.size() > 2)
		return false;
	const std::vector<SharedImageSet*> volumes = data.getImages(Data::SingleVolume, Data::AnyModality);
	if (volumes.empty())
		return false;
	SharedImageSet* labelMap = volumes.front();
	// Ultrasound data of another class makes the cast yield null and so counts as no sweep.
	auto* sweep = dynamic_cast<UltrasoundSweep*>(data.getImage(Data::AnyKind, Data::Ultrasound));
	// A second item must be the sweep. A label map alone is accepted and leads to the synthetic
	// sweep, but a label map beside some unrelated data set is not.
	if (!sweep && data.size() == 2)
		return false;
	// The layout alone: a volume on the GPU (a compounding's result in the
	// window) is not read back to be offered; the algorithm reads it when run.
	if (labelMap->empty() || labelMap->get(-1)->descriptor().pixelType() != UByte)
		return false;
	if (!alg)
		return true;
	try
	{
		*alg = new UltrasoundSimulationHybrid(labelMap, sweep);
	}
	catch (const std::runtime_error& e)
	{
		// The constructor throws before the assignment takes place, so `*alg` keeps the value it
		// had.
		Log::log(Log::Error, "", e.what());
		return false;
	}
	return true;
}

// Prepares the gradient once and keeps it: later calls return at the first test, and `removeData`
// leaves the volume in place. False means there is no usable label map or the GPU work failed.
bool UltrasoundSimulationHybrid::computeGradient()
{
	if (m_gradientVolume)
		return true;
	const MemImage* image = m_labelMap ? m_labelMap->mem(-1) : nullptr;
	if (!image || image->descriptor().pixelType() != UByte)
		return false;
	try
	{
		// The tissue numbers themselves, smoothed so that boundaries get normals
		// that vary smoothly along them.
		SharedImage indices(std::shared_ptr<MemImage>(ImageProcessing::createFloat(*image, 0)));
		GlImage* smoothed = indices.gl();
		// Thrown only to reach the handler below, so a missing GPU image ends in false like a
		// failing filter does.
		if (!smoothed)
			throw std::runtime_error("The gradient of the tissue volume needs the GPU.");
		GlSmoothingFilter smoothing;
		smoothing.setKernelSize(9, -1.0);
		// Source and target are the same image, so the unsmoothed values are gone afterwards; the
		// gradient is meant to see only the smoothed ones.
		smoothing.compute(*smoothed, *smoothed);
		auto gradient = std::make_shared<GlImage>(smoothed->dimensions(), 4, Float);
		// The new image is made from the dimensions alone, so the voxel spacing has to be carried
		// over from the label map.
		gradient->setSpacing(image->spacing(), image->isMetric());
		GlGradient gradientFilter;
		gradientFilter.compute(*smoothed, *gradient);
		// Assigned only after both filters ran. A failure before this leaves the member null, and
		// the next call tries again instead of finding a half-made volume.
		m_gradientVolume = std::make_unique<SharedImage>(std::move(gradient));
	}
	catch (const std::runtime_error&)
	{
		// The exception's text is dropped here; the caller learns only that there is no gradient.
		return false;
	}
	Log::log(Log::Info, "", "Ultrasound Simulation: Gradient volume is prepared.");
	return true;
}

// Writes what `configure` reads back. The convolution is stored only as `convolutionParallelRuns`;
// the key `notUseConvolution` is understood on reading but not written.
void UltrasoundSimulationHybrid::configuration(Properties* p) const
{
	if (!p)
		return;
	for (const DoubleKey& k : doublesBeforeInts)
		p->setParam(k.key, this->*k.member);
	for (const IntKey& k : ints)
		p->setParam(k.key, this->*k.member);
	p->setParam("beamSmoothness", beamSmoothness);
	p->setParam("convolutionParallelRuns", convolutionParallelRuns);
	for (size_t i = 0; i < flips.size(); ++i)
		p->setParam(flipKeys[i], flips[i]);
	// With a given sweep this block is left out; `addSettingsBeyondConfiguration` can add one with
	// default values.
	if (m_syntheticSweepAlgorithm)
		m_syntheticSweepAlgorithm->configuration(p->subProperties("SyntheticUltrasoundSweepAlgorithm", true));
	configurationTissues(p->subProperties("AcousticParameters", true));
}

void UltrasoundSimulationHybrid::addSettingsBeyondConfiguration(Properties& p) const
{
	// Nothing to add if `configuration` writes the block itself, or if the tree holds one already,
	// whose values must not be overwritten by defaults.
	if (m_syntheticSweepAlgorithm || p.subProperties("SyntheticUltrasoundSweepAlgorithm"))
		return;
	const SyntheticUltrasoundSweepAlgorithm unused;
	Properties* block = p.subProperties("SyntheticUltrasoundSweepAlgorithm", true);
	unused.configuration(block);
	// A sweep made without a label map has no splines yet; their points are
	// still settings a printed configuration carries.
	for (const char* name : {"transducerSpline", "directionSpline"})
		if (!block->subProperties(name))
		{
			Properties* spline = block->addSubProperties(name);
			spline->setAttribute("hidden", "true");
			spline->setParam("points", std::vector<Eigen::Vector3d>{});
			spline->setParamType("points", PropertiesDetail::Vector);
		}
}

// Applies a tree that may be partial: a missing key keeps the current value, and a refused value
// is reported and keeps it too, while the remaining keys are still read. The decision to discard
// computed data comes last, once all values stand. No change signal is sent from here; that is up
// to `parametersChanged`.
void UltrasoundSimulationHybrid::configure(const Properties* p)
{
	if (!p)
		return;
	// Taken before anything is read, because the end of the method compares against these values
	// to decide on `removeData`.
	const int oldCounts[4] = {linesCount, elevationRayCount, axialSamplePoints, multReflection};
	const double oldSpeed = soundSpeed, oldDepth = depth;
	const int oldRuns = convolutionParallelRuns;

	for (const DoubleKey& k : doublesBeforeInts)
	{
		// Read into a local first, so that a refused value never reaches the field. A `depth` of
		// 1e39 fails the single-precision test, a `depth` of -5 the positive one, and a
		// `wavePerPulse` of 150 the upper bound.
		double value = this->*k.member;
		if (!p->param(k.key, value))
			continue;
		// The ray tracer and the frame formation compute in single precision,
		// and attenuation can only take energy away.
		if (std::abs(value) > std::numeric_limits<float>::max())
			SettingRefusals::refuse(logCategory, k.key, p->paramText(k.key).value_or(""),
				"it must lie within the single-precision range the simulation computes in", SettingRefusals::AnyData);
		else if (value < 0.0 && isNeverNegative(k.member))
			SettingRefusals::refuse(logCategory, k.key, p->paramText(k.key).value_or(""),
				k.member == &UltrasoundSimulationHybrid::focusDepth ? "the focus lies below the probe, at 0 mm or deeper" : "it must not be negative",
				SettingRefusals::AnyData);
		else if (value <= 0.0 && isPositive(k.member))
			SettingRefusals::refuse(logCategory, k.key, p->paramText(k.key).value_or(""),
				upperBound(k.member) > 0.0 ? fmt::format("it must be greater than 0 and at most {:g}", upperBound(k.member)) : "it must be greater than 0",
				SettingRefusals::AnyData);
		else if (upperBound(k.member) > 0.0 && value > upperBound(k.member))
			SettingRefusals::refuse(logCategory, k.key, p->paramText(k.key).value_or(""),
				fmt::format("it must be greater than 0 and at most {:g}", upperBound(k.member)), SettingRefusals::AnyData);
		else
			this->*k.member = value;
	}
	for (const IntKey& k : ints)
	{
		int value = this->*k.member;
		if (!p->param(k.key, value))
			continue;
		// A `hilbertLength` of 65 is refused with "it must be an even number of at least 2" and
		// the old length stays.
		if (const char* range = intRange(k.member); range && !inIntRange(k.member, value))
			SettingRefusals::refuse(logCategory, k.key, p->paramText(k.key).value_or(""), std::string("it must be ") + range, SettingRefusals::AnyData);
		else
			this->*k.member = value;
	}
	if (double smoothness = beamSmoothness; p->param("beamSmoothness", smoothness))
	{
		// Written as a negation so that NaN, for which every comparison is false, is refused as
		// well. The bound itself, 1e6, is still accepted.
		if (!(smoothness > 0.0) || smoothness > kMaxBeamSmoothness)
			SettingRefusals::refuse(logCategory, "beamSmoothness", p->paramText("beamSmoothness").value_or(""),
				fmt::format("it must be greater than 0 and at most {:g}", kMaxBeamSmoothness), SettingRefusals::AnyData);
		else
			beamSmoothness = smoothness;
	}
	bool notUseConvolution = false;
	// `notUseConvolution` takes precedence: true gives 0 runs and false gives 2, and a
	// `convolutionParallelRuns` in the same tree is then not read.
	if (p->param("notUseConvolution", notUseConvolution))
		convolutionParallelRuns = notUseConvolution ? 0 : 2;
	else if (int runs = convolutionParallelRuns; p->param("convolutionParallelRuns", runs))
	{
		if (runs < 0)
			SettingRefusals::refuse(logCategory, "convolutionParallelRuns", p->paramText("convolutionParallelRuns").value_or(""),
				"it must be at least 0 (0: no speckle convolution)", SettingRefusals::AnyData);
		else
			convolutionParallelRuns = runs;
	}
	for (size_t i = 0; i < flips.size(); ++i)
	{
		bool value = flips[i];
		if (p->param(flipKeys[i], value))
			flips[i] = value;
	}

	// Also consulted further down, where its type and opening angle set the synthetic sweep if
	// that has no block of its own.
	const Properties* frameBlock = p->subProperties("FrameGeometry");
	if (frameBlock)
	{
		std::string type;
		frameBlock->param("type", type);
		std::unique_ptr<FrameGeometry> geometry;
		if (type == "Convex")
			geometry = std::make_unique<FrameGeometryConvex>(CoordinateSystem::Image);
		else if (type == "Linear")
			geometry = std::make_unique<FrameGeometryLinear>(CoordinateSystem::Image);
		// A type other than "Convex" or "Linear" leaves the pointer null, and the current geometry
		// stays in use.
		if (geometry)
		{
			FrameGeometryMetadata::configureGeometry(*geometry, *frameBlock);
			m_frameGeometry = std::move(geometry);
		}
	}
	else if (const Properties* legacy = p->subProperties("Geometry"))
	{
		// The old entry is converted with the help of an image descriptor, which only a sweep with
		// at least one readable image can supply. Without one the error is logged and the current
		// geometry stays.
		if (!m_sweep || m_sweep->size() == 0 || !m_sweep->mem(-1))
			Log::log(Log::Error, logCategory,
			         "Configuration with old 'Geometry' entry for the outdated UltrasoundGeometry. This requires a valid UltrasoundSweep as input.");
		else if (auto geometry = FrameGeometryUtils::fromUltrasoundGeometryProperties(*legacy, m_sweep->mem(-1)->descriptor()))
			m_frameGeometry = std::move(geometry);
	}

	// A full copy, because `configureTissues` changes `m_tissues` in place and the comparison at
	// the end needs the state before.
	std::map<Medium, SimulationMedium> oldTissues = m_tissues;
	if (const Properties* tissueBlock = p->subProperties("AcousticParameters"))
		configureTissues(tissueBlock);

	if (m_syntheticSweepAlgorithm)
	{
		SyntheticUltrasoundSweepAlgorithm& sweep = *m_syntheticSweepAlgorithm;
		// The nested block wins as a whole: if it is present, the flat keys in the other branch
		// are not applied to the sweep, not even those the block lacks.
		if (const Properties* block = p->subProperties("SyntheticUltrasoundSweepAlgorithm"))
			sweep.configure(block);
		else
		{
			int i = 0;
			bool b = false;
			double v = 0.0;
			if (p->param("frameCount", i))
			{
				// Refused here, so the sweep keeps its earlier frame count.
				if (i < 2)
					SettingRefusals::refuse(logCategory, "frameCount", p->paramText("frameCount").value_or(""), "it must be at least 2",
						SettingRefusals::AnyData);
				else
					sweep.frameCount = i;
			}
			if (p->param("slicesPerp", b))
				sweep.slicesPerpendicular = b;
			if (frameBlock)
			{
				std::string type;
				frameBlock->param("type", type);
				// Any type but "Convex" selects a linear probe for the synthetic sweep.
				sweep.frameGeometry = type == "Convex" ? SyntheticUltrasoundSweepAlgorithm::Convex : SyntheticUltrasoundSweepAlgorithm::Linear;
				if (frameBlock->param("openingAngle", v))
					sweep.angle = v;
			}
			if (p->param("depth", v))
				sweep.depth = v;
			if (p->param("probeWidth", v))
				sweep.probeWidth = v;
			if (p->param("duration", v))
				sweep.sweepDuration = v;
			// Scan lines become the columns of the sweep's images and axial samples their rows:
			// 256 lines of 1024 samples give images of 256 x 1024 pixels.
			if (p->param("linesCount", i))
				sweep.pixelsX = i;
			if (p->param("axialSamplePoints", i))
				sweep.pixelsY = i;
		}
	}
	else if (!p->subProperties("SyntheticUltrasoundSweepAlgorithm"))
	{
		// The older keys of the simulated sweep change nothing once a sweep
		// is given: said, not passed over (depth and the counts are the
		// simulation's own as well).
		const auto refuseForSweep = [&](const Properties& block, const char* key, const std::string& path) {
			// Reports only keys that actually hold a value, so a tree without them causes no
			// messages.
			if (block.hasParamValue(key))
				SettingRefusals::refuse(logCategory, path, block.paramText(key).value_or(""),
					"it sets the simulated sweep, which the sweep given in its place replaces");
		};
		for (const char* key : {"frameCount", "slicesPerp", "probeWidth", "duration"})
			refuseForSweep(*p, key, key);
		// The block's type is not reported, since it did take effect above on `m_frameGeometry`;
		// only the opening angle is lost to the given sweep.
		if (frameBlock)
			refuseForSweep(*frameBlock, "openingAngle", "FrameGeometry/openingAngle");
	}

	// A ray model sized by the old counts must never meet the new ones.
	const int newCounts[4] = {linesCount, elevationRayCount, axialSamplePoints, multReflection};
	const bool countsChanged = !std::equal(std::begin(oldCounts), std::end(oldCounts), std::begin(newCounts));
	// Only switching the convolution on or off matters: going from 2 runs to 4 keeps the data,
	// going from 0 to 2 discards it.
	const bool convolutionSwitched = (oldRuns > 0) != (convolutionParallelRuns > 0);
	// Settings not named in this condition, such as `gain` or `focusDepth`, can change without
	// costing the cached data.
	if (countsChanged || convolutionSwitched || changed(oldSpeed, soundSpeed) || changed(oldDepth, depth) || !sameTissues(oldTissues, m_tissues))
		removeData();
}

// Takes the values as they are. A sound speed or frequency of zero is noticed only by
// `invalidSetting` when `compute` runs.
void UltrasoundSimulationHybrid::setSimulationParams(double newElementsHeight, double newSignalFreq, int newGain, double newSoundSpeed,
                                                     double newFocusDepth)
{
	// Must come before the assignments, as it compares the new speed with the one still stored.
	// The other four values leave the cached data alone.
	if (differs(newSoundSpeed, soundSpeed))
		removeData();
	elementsHeight = newElementsHeight;
	signalFreq = newSignalFreq;
	gain = newGain;
	soundSpeed = newSoundSpeed;
	focusDepth = newFocusDepth;
}

void UltrasoundSimulationHybrid::setRayTracingParams(int newLinesCount, int newElevationRayCount, int newAxialSamplePoints,
                                                     int newMultReflection, float newIntensityThreshold, float newReflectFactor)
{
	// The same four counts that `configure` watches, compared while the old ones are still stored.
	// The threshold and the reflection factor do not trigger a discard.
	if (newLinesCount != linesCount || newElevationRayCount != elevationRayCount || newAxialSamplePoints != axialSamplePoints ||
	    newMultReflection != multReflection)
		removeData();
	linesCount = newLinesCount;
	elevationRayCount = newElevationRayCount;
	axialSamplePoints = newAxialSamplePoints;
	multReflection = newMultReflection;
	intensityThreshold = newIntensityThreshold;
	reflectFactor = newReflectFactor;
}

void UltrasoundSimulationHybrid::setConvolutionParams(double newWaveWidth, double newWavePerPulse, double newNoiseSizeScale,
                                                      double newNoiseIntensityScale, double newSxFactor, double newSyFactor,
                                                      double newAttenuationCoefficient, double newBeamSmoothness, int newRuns)
{
	// Tests for the same switch as `configure`: from 0 to 2 or back discards, from 2 to 3 does
	// not.
	if ((convolutionParallelRuns == 0 && newRuns > 0) || (convolutionParallelRuns > 0 && newRuns == 0))
		removeData();
	waveWidth = newWaveWidth;
	wavePerPulse = newWavePerPulse;
	noiseSizeScale = newNoiseSizeScale;
	noiseIntensityScale = newNoiseIntensityScale;
	SxFactor = newSxFactor;
	SyFactor = newSyFactor;
	attenuationCoefficient = newAttenuationCoefficient;
	beamSmoothness = newBeamSmoothness;
	convolutionParallelRuns = newRuns;
}

// Discards nothing: these six act on the signal that the ray tracing has already produced.
void UltrasoundSimulationHybrid::setPostProcessingParams(double newRFNoise, double newTGCScaleFactor, double newTGCAlpha,
                                                         double newRejectThreshold, double newScaleExponent1, double newScaleExponent2)
{
	RFNoise = newRFNoise;
	TGCScaleFactor = newTGCScaleFactor;
	TGCAlpha = newTGCAlpha;
	rejectThreshold = newRejectThreshold;
	scaleExponent1 = newScaleExponent1;
	scaleExponent2 = newScaleExponent2;
}

void UltrasoundSimulationHybrid::setFlip(bool sliceFlipX, bool sliceFlipY, bool dataFlipX, bool dataFlipY)
{
	flips = {sliceFlipX, sliceFlipY, dataFlipX, dataFlipY};
}

// Takes ownership of the new set and destroys the one held before.
void UltrasoundSimulationHybrid::setScatterTextures(std::unique_ptr<SharedImageSet> textures)
{
	m_scatterTextures = std::move(textures);
	// Cached OpenCL copies of the old textures must not be traced.
	removeData();
}

// Makes two single-channel float volumes of the given size and returns them to the caller. It does
// not install them; that takes a call of `setScatterTextures`.
std::unique_ptr<SharedImageSet> UltrasoundSimulationHybrid::generateRandomTextures(int x, int y, int z) const
{
	if (x < 1 || y < 1 || z < 1)
		throw std::invalid_argument(fmt::format("Scatter textures of {} x {} x {} voxels cannot be made.", x, y, z));
	auto textures = std::make_unique<SharedImageSet>();
	GlNoiseFilter noise;
	for (std::uint32_t seed = 0; seed < 2; ++seed)
	{
		// Each factor is widened before multiplying, because a plain int would overflow: 2048 x
		// 2048 x 2048 is 8589934592.
		const std::vector<float> zeros(static_cast<size_t>(x) * static_cast<size_t>(y) * static_cast<size_t>(z), 0.0f);
		auto image = std::make_shared<GlImage>(Eigen::Vector3i(x, y, z), 1, Float, zeros.data());
		// Seeds 0 and 1, so that the two volumes do not hold the same noise.
		noise.setSeed(seed);
		noise.compute(*image, *image);
		auto shared = std::make_shared<SharedImage>(std::move(image));
		shared->setDirtyGl();
		shared->sync();
		textures->add(std::move(shared));
	}
	return textures;
}

// Drops what was built for particular counts, tissues or textures, so that it has to be built
// again. The gradient volume, the scatter textures and the settings themselves stay.
void UltrasoundSimulationHybrid::removeData()
{
	m_rayTracer.reset();
	m_rayModel.reset();
	m_scanlineFrame.reset();
	for (auto& buffer : m_envelopeBuffers)
		buffer.clear();
	m_clImageCache.clear();
	// Counts every call, including those that found nothing to drop.
	++m_discards;
}

// Neither the setters nor `configure` send this signal, so a caller can change several settings
// and then announce them once.
void UltrasoundSimulationHybrid::parametersChanged()
{
	parameterChanged.emitSignal(nullptr);
}

// Returns the key of the first unusable setting, or an empty string if all those tested are
// usable. It repeats checks of `configure` because the fields are public and the setters do not
// check.
std::string UltrasoundSimulationHybrid::invalidSetting() const
{
	const std::pair<const char*, int> counts[] = {{"linesCount", linesCount},
	                                              {"elevationRayCount", elevationRayCount},
	                                              {"axialSamplePoints", axialSamplePoints},
	                                              {"rayCount", rayCount}};
	for (const auto& [key, value] : counts)
		if (value < 1)
			return key;
	if (multReflection < 0 || multReflection > maxMultReflection)
		return "multReflection";
	if (hilbertLength < 2 || hilbertLength % 2 != 0)
		return "hilbertLength";
	const std::pair<const char*, double> positives[] = {
	    {"depth", depth}, {"soundSpeed", soundSpeed}, {"signalFreq", signalFreq}, {"beamSmoothness", beamSmoothness}};
	// The negated comparison catches NaN, and `isfinite` catches infinity, which is greater than 0
	// and would otherwise pass.
	for (const auto& [key, value] : positives)
		if (!(value > 0.0) || !std::isfinite(value))
			return key;
	return {};
}

// Expects counts that `invalidSetting` has passed: a negative one would turn into a huge number in
// the unsigned casts.
bool UltrasoundSimulationHybrid::rayTreeFits() const
{
	// Multiplied in 64 bits so that the test below can see an excess: 100000 lines of 50000 rays
	// are 5000000000, more than the 4294967295 that the 32-bit ray count can hold.
	const std::uint64_t rays = static_cast<std::uint64_t>(linesCount) * static_cast<std::uint64_t>(elevationRayCount);
	if (rays > UINT32_MAX)
		return false;
	// One level more than the reflections, so a setting of 0 still has a level for the primary
	// rays. A capacity of 0 is taken to mean that no such tree can be built.
	const std::uint64_t nodes = RayTreeBuffer::capacityFor(static_cast<unsigned>(rays), static_cast<unsigned>(multReflection + 1));
	if (nodes == 0)
		return false;
	// One float per sample: 256 lines of 1024 samples take 1048576 bytes.
	const std::uint64_t frame = static_cast<std::uint64_t>(linesCount) * static_cast<std::uint64_t>(axialSamplePoints) * sizeof(float);
	const std::uint64_t total = Platform::memoryInfo().total.numBytes();
	// A total of 0 is treated as unknown and lets the simulation go ahead. The comparison is with
	// the machine's total memory, not with what is free at the moment.
	return total == 0 || nodes * RayTreeBuffer::bytesPerNode + frame <= total;
}

// Both checks end the run with a status and a log entry before `runSweep` starts.
void UltrasoundSimulationHybrid::compute()
{
	const std::string invalid = invalidSetting();
	if (!invalid.empty())
	{
		Log::log(Log::Error, logCategory, "Cannot simulate with this value of " + invalid);
		setStatus(InvalidInput);
		return;
	}
	// Must follow the check above, since the size calculation relies on positive counts.
	if (!rayTreeFits())
	{
		Log::logf(Log::Error, logCategory, "The ray tree of {} x {} rays and {} levels does not fit in memory", linesCount, elevationRayCount,
		          multReflection + 1);
		setStatus(OutOfMemoryHost);
		return;
	}
	runSweep();
}

}    // namespace Talvoren::US
