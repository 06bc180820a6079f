/*
 * Resamples volumes between beam coordinates and a millimetre grid, driven by settings taken from
 * the input set and then from configure. A run picks a backend, turns the settings and the first
 * volume into one parameter record, shrinks that record's grid until it fits the memory limit, and
 * then converts the volumes one by one with it. The CPU and GPU kernels get geometry and grid
 * through this record, so it must be settled before the first frame. Angles are degrees in the
 * settings and radians in the record. The output carries the geometry it was made with, which a
 * new converter reads back to reverse the conversion.
 */
#include "us/processing/ScanConversion3D.h"

#include "sdk/core/Log.h"
#include "sdk/gl/GlImage.h"
#include "sdk/gl/GlMask.h"
#include "sdk/gl/Program.h"
#include "sdk/core/Platform.h"
#include "sdk/core/Progress.h"
#include "sdk/core/Properties.h"
#include "sdk/core/SettingRefusals.h"
#include "sdk/lib/DataList.h"
#include "sdk/lib/IntensityMask.h"
#include "sdk/lib/MemImage.h"
#include "sdk/lib/PixelType.h"
#include "sdk/lib/SharedImage.h"
#include "sdk/lib/SharedImageSet.h"
#include "us/processing/ScanConversion3DKernels.h"
#include "us/sweep/FrameGeometry3D.h"

#include <fmt/format.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string_view>

namespace Talvoren::US {

namespace {

constexpr const char* kScanConversion3DCategory = "ScanConversion3D";
constexpr double kPi = 3.141592653589793;
// Scanline spacing of an inverse conversion that is given neither counts nor spacing.
constexpr double kDefaultSampleSpacing = 0.2;
// Held in radians because it divides beam spans that are already in radians.
constexpr double kDefaultBeamSpacing = 0.02617993877991494;    // 1.5 degrees
// The deepest a beam reaches, mm.
constexpr double kMaxDepth = 1000.0;

double radians(double degrees)
{
	return degrees * kPi / 180.0;
}

// A voxel count formed in double: 0 when it is not a usable int, so that a
// tiny spacing never overflows and the grid check refuses it.
int checkedCount(double count)
{
	// The finite test is needed for NaN, which would pass both comparisons and make the cast below
	// undefined.
	if (!std::isfinite(count) || count < 1.0 || count > std::numeric_limits<int>::max())
		return 0;
	// The cast truncates, so callers round up first: 321.2 must arrive here as 322.
	return static_cast<int>(count);
}

}    // namespace

// Fills the settings in order of precedence: ranges first, then the sampling that suits the
// modality, then the geometry component, or the metadata keys when there is no such component. The
// set is held by plain pointer and read again in compute, so it must outlive this object.
ScanConversion3D::ScanConversion3D(SharedImageSet* input)
    : m_input(input)
{
	// Checked before the first use of the set further down; the other methods rely on m_input
	// being non-null.
	if (!input)
		throw std::invalid_argument("ScanConversion3D needs an input image set, not null.");
	outputDimensions.removeDefaultValue();
	outputSpacing.removeDefaultValue();
	// The backend is chosen when computing: the host makes its GL context
	// current only then, so asking here would always find none.
	forceCPU.setLabel("Force CPU execution");
	outputDimensions.setLabel("Force Output Dimensions");
	outputSpacing.setLabel("Force Output Spacing");
	memoryLimitMB.setLabel("Memory size (MB)");
	maxMemory.setLabel("Limit to memory system");
	interpolationMode.setAttribute("values", "Nearest,Linear");
	interpolationMode.setParamType(8);
	memoryLimitMB.setAttribute("min", "1");
	memoryLimitMB.setAttribute("max", std::to_string(ByteSize::fromGB(64).numMB()));
	memoryLimitMB.setRange(1, static_cast<int>(ByteSize::fromGB(64).numMB()));
	interpolationMode.setRange(Nearest, Linear);
	// No probe reaches a metre deep: a depth beyond it makes a grid of no
	// use (or none at all), found only once the volume was read.
	beamStartDepth.setRange(0.0, kMaxDepth);
	// Zero is excluded because the start depth may be 0 and the end has to lie beyond it.
	beamEndDepth.setMinimum(0.0, Parameter<double>::Bound::Exclusive).setMaximum(kMaxDepth);
	zAxialMin.setRange(-kMaxDepth, kMaxDepth);
	// A probe steers its beams to either side of its axis, never behind
	// it: the grid's bounds take the sines of the first and last beam's
	// angles as their extremes, which holds only within a quarter turn.
	for (Parameter<double>* angle : {&steeringLateralMin, &steeringElevationalMin})
		angle->setRange(-90.0, 90.0);
	// These ranges hold one value at a time. That minimum and span together stay within 90 degrees
	// is a rule across two settings, which configure checks.
	for (Parameter<double>* span : {&steeringLateralSpan, &steeringElevationalSpan})
		span->setMinimum(0.0, Parameter<double>::Bound::Exclusive).setMaximum(180.0);
	beamStartDepth.setDescription("depth of the first sample of every beam (mm, 0 to 1000, below beamEndDepth)");
	beamEndDepth.setDescription("depth of the last sample of every beam (mm, up to 1000, beyond beamStartDepth)");
	steeringLateralMin.setDescription("lateral steering angle of the first lateral beam (degrees, -90 to 90; the last beam too lies within 90)");
	steeringLateralSpan.setDescription("lateral angle from the first to the last lateral beam (degrees, above 0 and up to 180)");
	steeringElevationalMin.setDescription("elevational angle of the first elevational beam (degrees, -90 to 90; the last beam too lies within 90)");
	steeringElevationalSpan.setDescription("elevational angle from the first to the last elevational beam (degrees, above 0 and up to 180)");
	zAxialMin.setDescription("axial position of the first sample of the outermost lateral beam below the elevational axis (mm, -1000 to 1000, convex mode)");
	outputDimensions.setDescription(
		"forward: voxels of the Cartesian grid; inverse: samples, lateral and elevational beams (each 1 or more; unset: from the data)");
	outputSpacing.setDescription("forward: voxel spacing (mm); inverse: mm along the beam, radians between beams (each above 0; unset: from the data)");
	pyramidMode.setDescription("1: lateral and elevational beams share one apex; 0: convex geometry");
	ensureInsideAboveZero.setDescription("converted values inside the scan are at least 1, so that 0 marks outside (a label volume's default: 0)");
	forceCPU.setDescription("convert on the CPU even where the GPU programs can run");
	inverse.setDescription("convert Cartesian volumes back to scanlines");
	interpolationMode.setDescription("sampling of the input (a label volume's default: 0)");
	maxMemory.setDescription("limit the output to the available memory");
	memoryLimitMB.setDescription("megabytes one output volume may take; a larger grid is coarsened");
	useGlApproximation.setDescription("start with the OpenGL 3 fragment program instead of the compute program");

	// Label values are names, not amounts: linear sampling between labels 2 and 4 would invent a
	// 3, and raising inside values to at least 1 would turn background 0 into label 1.
	if (input->modality() == Data::Label)
	{
		interpolationMode = Nearest;
		ensureInsideAboveZero = false;
	}
	// The exact type is compared, so a class derived from FrameGeometry3D is passed over, and the
	// static_cast below is valid. The first match wins.
	const FrameGeometry3D* geometry = nullptr;
	for (const DataComponentBase* c : input->components().all())
		if (c && typeid(*c) == typeid(FrameGeometry3D))
		{
			geometry = static_cast<const FrameGeometry3D*>(c);
			break;
		}
	if (geometry)
	{
		beamStartDepth = geometry->beamStartDepth.value();
		beamEndDepth = geometry->beamEndDepth.value();
		// A forward conversion stores its input's counts here through attachComponents. Taking
		// them as the output size lets the inverse conversion return to the same samples and beams
		// instead of the default spacing.
		if (const auto& lines = geometry->scanlineDimensions.value())
			outputDimensions = Eigen::Vector3i(lines->numSamples.value(), lines->numBeamsLateral.value(), lines->numBeamsElevational.value());
		// Without a convex part the steering settings keep their defaults; only the depths, and
		// the counts if present, come from the component.
		if (const auto& convex = geometry->convex.value())
		{
			steeringLateralMin = convex->steeringLateralMin.value();
			steeringLateralSpan = convex->steeringLateralSpan.value();
			steeringElevationalMin = convex->steeringElevationalMin.value();
			steeringElevationalSpan = convex->steeringElevationalSpan.value();
			zAxialMin = convex->zAxialMin.value();
			pyramidMode = convex->pyramidMode.value();
		}
		// Leaves before the metadata is looked at, so the two sources are not mixed.
		return;
	}
	if (const Properties* metadata = input->properties().subProperties("MetaData"))
		applyVendorKeys(*metadata);
}

// Defined here because the header only forward-declares the types behind the unique_ptr members,
// and deleting them needs the complete types.
ScanConversion3D::~ScanConversion3D() = default;

// The names are asked from the parameters themselves, so the list follows when a key is renamed.
std::vector<std::string> ScanConversion3D::settingsOfTheData() const
{
	return {beamStartDepth.name(),         beamEndDepth.name(), steeringLateralMin.name(), steeringLateralSpan.name(),
	        steeringElevationalMin.name(), steeringElevationalSpan.name(), zAxialMin.name(), pyramidMode.name(),
	        interpolationMode.name(),      ensureInsideAboveZero.name()};
}

// Reads the vendor keys into the settings; a key that is absent or refused leaves its setting
// alone. The constructor calls it on the metadata block and configure on the top level of its
// properties. The keys starting with "zLateral" hold the elevational angles, those with
// "beamLateral" the lateral ones.
void ScanConversion3D::applyVendorKeys(const Properties& p)
{
	// One variable serves all the keys, so it may be used only right after read has returned true
	// for the key in question.
	double value = 0.0;
	// A number that is not finite is no geometry: refused, the value in force stays.
	auto read = [&](const char* key) {
		if (!p.param(key, value))
			return false;
		if (!std::isfinite(value))
		{
			SettingRefusals::refuse(kScanConversion3DCategory, key, *p.paramText(key), "it is not a finite number");
			return false;
		}
		// The axial keys are depths, held to what a probe reaches as the
		// settings they stand for are.
		if (std::string_view(key).find("Axial") != std::string_view::npos && std::abs(value) > kMaxDepth)
		{
			SettingRefusals::refuse(kScanConversion3DCategory, key, *p.paramText(key),
				fmt::format("it is a depth of at most {:g} mm either way", kMaxDepth), SettingRefusals::AnyData);
			return false;
		}
		return true;
	};
	if (read("beamLateralSpan"))
		steeringLateralSpan = value;
	if (read("beamLateralMin"))
		steeringLateralMin = value;
	if (read("zLateralSpan"))
		steeringElevationalSpan = value;
	if (read("zLateralMin"))
		steeringElevationalMin = value;
	// Must come before the span is read, since the end depth is formed from it: a start of 50 and
	// a span of 90 give an end depth of 140.
	if (read("beamAxialMin"))
		beamStartDepth = value;
	// The span counts from the start depth in force now.
	if (read("beamAxialSpan"))
		beamEndDepth = value + beamStartDepth.value();
	if (read("zAxialMin"))
		zAxialMin = value;
	bool pyramid = false;
	if (p.param("pyramidMode", pyramid))
		pyramidMode = pyramid;
}

// Applies the given values first and checks them afterwards, because the rules join several
// settings that may arrive under either naming. A group that breaks its rule is reported and put
// back as a whole to what it was before the call; the other groups keep their new values.
void ScanConversion3D::configure(const Properties* p)
{
	if (!p)
		return;
	// Taken before anything is applied. Restoring only the offending half of a pair could leave a
	// new minimum with an old span that do not fit together.
	const std::optional<Eigen::Vector3i> dimensionsBefore = outputDimensions.value();
	const std::optional<Eigen::Vector3d> spacingBefore = outputSpacing.value();
	const double startBefore = beamStartDepth.value(), endBefore = beamEndDepth.value();
	const std::pair<double, double> lateralBefore(steeringLateralMin.value(), steeringLateralSpan.value());
	const std::pair<double, double> elevationalBefore(steeringElevationalMin.value(), steeringElevationalSpan.value());
	Algorithm::configure(p);
	// Runs after the registered keys, so a vendor key wins when both spellings of a setting are
	// given.
	applyVendorKeys(*p);
	if (p->hasParam("outputDimension"))
	{
		// Read last, so the older spelling overrides "outputDimensions" when both are present.
		std::optional<Eigen::Vector3i> older;
		if (p->param("outputDimension", older))
			outputDimensions = older;
	}

	// The first of the keys given that a rule is about: a rule is checked
	// only when one was given, since values that came with the data are
	// the data's to answer for.
	const auto given = [&](std::initializer_list<const char*> keys) -> const char* {
		// Keys are tried in the order listed, which also decides which one a refusal names when
		// several were given.
		for (const char* key : keys)
			if (p->hasParam(key))
				return key;
		return nullptr;
	};
	// Call it only after given has found one of the same keys; otherwise key would be null. An
	// empty second list means the rule reads nothing but the value itself, so the refusal holds
	// for any data. With beamEndDepth alone given, the start depth came from elsewhere, so the
	// refusal holds for this data only.
	const auto refuse = [&](std::initializer_list<const char*> keys, std::initializer_list<const char*> all, const std::string& reason) {
		const char* key = given(keys);
		// Known without the data when every value the rule reads was given.
		bool everyOne = true;
		for (const char* k : all)
			everyOne = everyOne && p->hasParam(k);
		SettingRefusals::refuse(kScanConversion3DCategory, key, p->paramText(key).value_or(""), reason,
			everyOne ? SettingRefusals::AnyData : SettingRefusals::ThisData);
	};
	if (const auto& dims = outputDimensions.value(); given({"outputDimensions", "outputDimension"}) && dims && (dims->array() < 1).any())
	{
		refuse({"outputDimensions", "outputDimension"}, {}, "each count must be 1 or more");
		outputDimensions = dimensionsBefore;
	}
	// Written as "not all above 0" rather than "any at or below 0", so that a NaN component is
	// refused too.
	if (const auto& spacing = outputSpacing.value(); given({"outputSpacing"}) && spacing && !(spacing->array() > 0.0).all())
	{
		refuse({"outputSpacing"}, {}, "each spacing must be above 0");
		outputSpacing = spacingBefore;
	}
	// The negated comparison also catches equal depths, which would leave the beams no length.
	if (given({"beamStartDepth", "beamEndDepth", "beamAxialMin", "beamAxialSpan"}) && !(beamStartDepth.value() < beamEndDepth.value()))
	{
		refuse({"beamStartDepth", "beamEndDepth", "beamAxialMin", "beamAxialSpan"}, {"beamStartDepth", "beamEndDepth"},
			"the beams start at beamStartDepth and end deeper, at beamEndDepth");
		beamStartDepth = startBefore;
		beamEndDepth = endBefore;
	}
	// The two ends of the fan are tested, in degrees: -35 with a span of 70 ends at 35 and passes,
	// while 30 with a span of 70 ends at 100 and is refused.
	const auto steerable = [](double min, double span) { return min >= -90.0 && min <= 90.0 && span > 0.0 && min + span <= 90.0; };
	if (given({"steeringLateralMin", "steeringLateralSpan", "beamLateralMin", "beamLateralSpan"}) &&
		!steerable(steeringLateralMin.value(), steeringLateralSpan.value()))
	{
		refuse({"steeringLateralMin", "steeringLateralSpan", "beamLateralMin", "beamLateralSpan"}, {"steeringLateralMin", "steeringLateralSpan"},
			"the last lateral beam, at steeringLateralMin + steeringLateralSpan, must lie within 90 degrees too");
		steeringLateralMin = lateralBefore.first;
		steeringLateralSpan = lateralBefore.second;
	}
	if (given({"steeringElevationalMin", "steeringElevationalSpan", "zLateralMin", "zLateralSpan"}) &&
		!steerable(steeringElevationalMin.value(), steeringElevationalSpan.value()))
	{
		refuse({"steeringElevationalMin", "steeringElevationalSpan", "zLateralMin", "zLateralSpan"}, {"steeringElevationalMin", "steeringElevationalSpan"},
			"the last elevational beam, at steeringElevationalMin + steeringElevationalSpan, must lie within 90 degrees too");
		steeringElevationalMin = elevationalBefore.first;
		steeringElevationalSpan = elevationalBefore.second;
	}
}

// Answers whether the data suits and, when out is given, also creates the converter, which the
// caller then owns. Only one image's pixel type is looked at here; run compares the volumes with
// each other before converting.
bool ScanConversion3D::createCompatible(const DataList& data, Algorithm** out)
{
	if (data.size() != 1)
		return false;
	SharedImageSet* set = nullptr;
	// The first kind found is kept: ultrasound before labels, and within each a single volume
	// before a set.
	for (auto [kind, modality] : {std::pair{Data::SingleVolume, Data::Ultrasound}, std::pair{Data::VolumeSet, Data::Ultrasound},
	                              std::pair{Data::SingleVolume, Data::Label}, std::pair{Data::VolumeSet, Data::Label}})
		if (!set)
			set = data.getImage(kind, modality);
	if (!set || set->empty() || !set->get(-1) || set->get(-1)->descriptor().pixelType() != UByte)
		return false;
	if (out)
		*out = new ScanConversion3D(set);
	return true;
}

// Moves the result out, so a second call without a new compute gives an empty list, as does a call
// after a failed run.
OwningDataList ScanConversion3D::takeOutput()
{
	OwningDataList list;
	if (m_output)
		list.add(std::move(m_output));
	return list;
}

// Builds the record for one image from the settings. Forward, the scanline counts are the image's
// and the Cartesian grid is derived; inverse, the grid is the image's and the scanline counts are
// derived. It refuses nothing itself: an unusable count becomes 0 and is left for gridProblem.
ConversionParameters ScanConversion3D::conversionParameters(const SharedImage& image) const
{
	ConversionParameters params;
	params.pyramidMode = pyramidMode;
	params.ensureInsideAboveZero = ensureInsideAboveZero;
	params.interpolationMode = interpolationMode.value();
	params.beamStartDepth = beamStartDepth;
	params.beamEndDepth = beamEndDepth;
	params.steeringLateralMin = radians(steeringLateralMin);
	params.steeringLateralSpan = radians(steeringLateralSpan);
	params.steeringElevationalMin = radians(steeringElevationalMin);
	params.steeringElevationalSpan = radians(steeringElevationalSpan);
	// How far the elevational axis lies below the lateral apex. The outermost beam's first sample
	// is cos(min) * start below the apex and zAxialMin below the axis; with the defaults that is
	// 0.819 * 50 - 10, about 30.96 mm.
	params.zdiff = std::cos(params.steeringLateralMin) * params.beamStartDepth - zAxialMin;
	const double S = params.beamStartDepth;
	const double E = params.beamEndDepth;
	// Depth of the deepest sample seen from the elevational axis. In pyramid mode both fans share
	// one apex, so nothing is taken off; otherwise the defaults give 140 - 30.96 = 109.04 mm.
	const double R = params.pyramidMode ? E : E - params.zdiff;

	if (inverse)
	{
		params.dimensions = image.descriptor().dimensions();
		params.spacing = image.descriptor().spacing();
		// The sign matches run, which stores the negated box centre as the translation of a
		// forward result. Only the translation is read; a rotation in the matrix has no influence
		// here.
		const Eigen::Vector3d centre = -image.matrix().block<3, 1>(0, 3);
		const Eigen::Vector3d half = 0.5 * params.dimensions.cast<double>().cwiseProduct(params.spacing);
		params.volumeBox = Geometry::AlignedBox(centre - half, centre + half);
		if (outputDimensions.value())
		{
			// Explicit counts take precedence over outputSpacing, as they do in the forward
			// direction.
			params.scanlineDimensions = *outputDimensions.value();
			return params;
		}
		const Eigen::Vector3d lineSpacing =
		    outputSpacing.value().value_or(Eigen::Vector3d(kDefaultSampleSpacing, kDefaultBeamSpacing, kDefaultBeamSpacing));
		// The first component is in millimetres and the other two in radians, matching the units
		// of lineSpacing axis by axis.
		const Eigen::Vector3d extent(E - S, params.steeringLateralSpan, params.steeringElevationalSpan);
		// The extra 1 is there because n intervals need n + 1 samples. With the defaults, 90 mm at
		// 0.2 mm gives 451 samples, and 70 degrees at 1.5 degrees gives 46.7, rounded up to 47, so
		// 48 beams.
		for (int a = 0; a < 3; ++a)
			params.scanlineDimensions[a] = checkedCount(std::ceil(extent[a] / lineSpacing[a]) + 1.0);
		return params;
	}

	params.scanlineDimensions = image.descriptor().dimensions();
	const double Lmin = params.steeringLateralMin;
	const double Lmax = Lmin + params.steeringLateralSpan;
	const double Emin = params.steeringElevationalMin;
	const double Emax = Emin + params.steeringElevationalSpan;
	// Top of the box, with z falling as depth grows. Among the beams' first samples the highest
	// are those of the two outermost lateral beams, as the cosine is smallest at an end of the
	// fan. The defaults give -40.96, and -10 once shifted to the elevational axis.
	double T = std::max(-std::cos(Lmax) * S, -std::cos(Lmin) * S);
	if (!params.pyramidMode)
		T += params.zdiff;
	// Tilting a point below the axis sideways raises it, so the outermost elevational beams set
	// the top: -10 * cos(35 degrees) is about -8.19. A top at or above the axis would be lowered
	// by the tilt and is kept.
	if (T < 0.0)
		T = std::max(std::cos(Emax) * T, std::cos(Emin) * T);
	// Laterally the fan reaches to the full end depth, elevationally only to R, as the two sweep
	// about different axes in convex mode. With the defaults the box spans about 160.6 x 125.1 x
	// 100.9 mm.
	const Eigen::Vector3d lower(std::sin(Lmin) * E, std::sin(Emin) * R, -R);
	const Eigen::Vector3d upper(std::sin(Lmax) * E, std::sin(Emax) * R, T);
	const Eigen::Vector3d extent = upper - lower;

	// With fixed counts the spacing follows from the box and may differ per axis: 256 voxels over
	// 160.6 mm are 0.63 mm each.
	if (outputDimensions.value())
	{
		params.dimensions = *outputDimensions.value();
		params.spacing = extent.cwiseQuotient(params.dimensions.cast<double>());
	}
	else
	{
		// Unless given, the spacing is the sample distance along the beam, but at least 0.25 mm:
		// 181 samples over 90 mm give 0.5 mm, 512 samples would give 0.18 and are held at 0.25. A
		// single sample divides by zero; the infinite spacing is then refused by gridProblem.
		if (outputSpacing.value())
			params.spacing = *outputSpacing.value();
		else
			params.spacing.setConstant(std::max(0.25, (E - S) / (params.scanlineDimensions.x() - 1)));
		for (int a = 0; a < 3; ++a)
			params.dimensions[a] = checkedCount(std::ceil(extent[a] / params.spacing[a]));
	}
	// Rounding the counts up makes the grid slightly larger than the fan. The surplus is split
	// evenly so the fan stays centred: 322 voxels of 0.5 mm cover 161 mm for 160.6, which adds 0.2
	// mm on either side.
	const Eigen::Vector3d margin = params.dimensions.cast<double>().cwiseProduct(params.spacing) - extent;
	params.volumeBox = Geometry::AlignedBox(lower - 0.5 * margin, upper + 0.5 * margin);
	return params;
}

ByteSize ScanConversion3D::estimateNeededMemory(const ConversionParameters& params) const
{
	// The output side of the record is what counts: scanlines for an inverse conversion, the
	// Cartesian grid otherwise.
	const Eigen::Vector3i& dims = inverse ? params.scanlineDimensions : params.dimensions;
	uint64_t voxels = 1;
	// Formed in 64 bits, since the product of three ordinary counts can exceed an int. A negative
	// count is taken as 0.
	for (int a = 0; a < 3; ++a)
		voxels *= static_cast<uint64_t>(std::max(dims[a], 0));
	// The output is reckoned with the input's voxel size; without a first image, one byte per
	// voxel is assumed.
	uint64_t typeSize = 1;
	if (!m_input->empty() && m_input->get(0))
		typeSize = m_input->get(0)->descriptor().typeSize();
	return ByteSize(typeSize * voxels);
}

ByteSize ScanConversion3D::getAvailableMemory(bool gpu) const
{
	const ByteSize system = Platform::memoryInfo().available;
	const ByteSize graphics(gpuSupport().memory);
	const ByteSize reported = gpu ? graphics : system;
	// The tenth left over is headroom. The result is in whole megabytes, so 1000 reported give
	// 900, and a report of 1 comes out as 0, which run treats as unknown.
	return ByteSize::fromMB(static_cast<uint64_t>(static_cast<double>(reported.numMB()) * 0.9));
}

// Decides whether one output volume may be made and coarsens params when it is too big. On false
// the caller must not use params, which may hold the last attempt.
bool ScanConversion3D::limitMemoryConversionParameters(const ByteSize& needed, ByteSize available, ConversionParameters& params) const
{
	// A grid the user fixed by counts or spacing is not altered, and memoryLimitMB is not applied
	// to it; it either fits the available memory or fails.
	if (outputDimensions.value() || outputSpacing.value() || (!maxMemory && !memoryLimitMB.value()))
		return needed <= available;
	ByteSize limit = available;
	if (memoryLimitMB.value())
	{
		if (*memoryLimitMB.value() < 1)
			return false;
		// With maxMemory the smaller of the two figures rules. Without it the user's figure rules
		// alone, and must itself be available.
		const ByteSize L = ByteSize::fromMB(static_cast<uint64_t>(*memoryLimitMB.value()));
		if (maxMemory)
			limit = available < L ? available : L;
		else if (L > available)
			return false;
		else
			limit = L;
	}
	if (needed <= limit)
		return true;
	// The counts are rounded up, which can take the grid past the limit
	// by a few per cent: the factor grows until the rounded grid fits.
	const ConversionParameters original = params;
	const Eigen::Vector3d extent = params.volumeBox.extent();
	// Memory grows with the cube of the resolution, so the cube root of the excess is the factor
	// per axis: a grid of 8 times the limit gets f = 2, half the voxels along each axis.
	double f = std::pow(static_cast<double>(needed.numBytes()) / static_cast<double>(limit.numBytes()), 0.3333333333333333);
	for (int attempt = 0; attempt < 64; ++attempt)
	{
		// Each attempt starts from the original again, because f is the whole factor and not a
		// step; scaling the previous attempt would also pile up its rounding.
		params = original;
		if (inverse)
			for (int a = 0; a < 3; ++a)
				params.scanlineDimensions[a] = checkedCount(std::ceil(original.scanlineDimensions[a] / f));
		else
		{
			params.spacing = original.spacing * f;
			for (int a = 0; a < 3; ++a)
				params.dimensions[a] = checkedCount(std::ceil(extent[a] / params.spacing[a]));
		}
		const ByteSize taken = estimateNeededMemory(params);
		if (taken <= limit)
			return true;
		// An odd count shows the need: 101 halved rounds up to 51, a little too many. The floor of
		// 1.001 keeps f growing when the excess is so small that its cube root is almost 1.
		f *= std::max(std::pow(static_cast<double>(taken.numBytes()) / static_cast<double>(limit.numBytes()), 0.3333333333333333), 1.001);
	}
	return false;
}

// Steps down from compute to fragment to CPU. The tests follow one another rather than exclude
// each other, so a backend reached by falling back is tested as well.
ScanConversion3D::Backend ScanConversion3D::chooseBackend() const
{
	if (forceCPU)
		return Backend::Cpu;
	Backend backend = useGlApproximation ? Backend::Fragment : Backend::Compute;
	if (backend == Backend::Compute && !computeShaderSupported())
	{
		Log::log(Log::Warning, kScanConversion3DCategory, "GPU Compute shader not supported (OpenGL >= 4.3 required), falling back to GPU Fragment shader.");
		backend = Backend::Fragment;
	}
	if (backend == Backend::Fragment && !fragmentShaderSupported())
	{
		Log::log(Log::Warning, kScanConversion3DCategory, "GPU Fragment shader not supported, falling back to CPU.");
		backend = Backend::Cpu;
	}
	return backend;
}

// Returns the reason as text, ready for the log. The spacing tested is always that of the
// Cartesian side, so for an inverse conversion it is the input volume's.
std::string ScanConversion3D::gridProblem(const ConversionParameters& params, Backend backend) const
{
	const Eigen::Vector3i& dims = inverse ? params.scanlineDimensions : params.dimensions;
	if (!params.spacing.allFinite() || (params.spacing.array() <= 0.0).any())
		return fmt::format("Cannot convert onto a grid with spacing {} x {} x {} mm.", params.spacing.x(), params.spacing.y(), params.spacing.z());
	// Catches the zeros that checkedCount leaves for counts that are too small, too large or not
	// finite.
	if (dims.minCoeff() < 1)
		return "Cannot convert: the output grid is empty or too large to be addressed (check the output dimensions and spacing).";
	if (backend != Backend::Cpu)
	{
		// A limit of 0 or less means that no figure is known, and the size is then not tested.
		const int limit = largest3DTextureSize();
		if (limit > 0 && dims.maxCoeff() > limit)
			return fmt::format("The output grid of {} x {} x {} voxels exceeds the largest GPU volume ({} per axis).", dims.x(), dims.y(), dims.z(), limit);
	}
	return {};
}

void ScanConversion3D::compute()
{
	// Set up front so that run can simply return on failure; it sets another status only for
	// success, empty input and lack of memory.
	setStatus(Error);
	try
	{
		run();
	}
	catch (const std::exception& e)
	{
		Log::log(Log::Error, "", std::string("Error in ScanConversion3D::compute: ") + e.what());
		// A half-converted set would pass for a result.
		m_output.reset();
		setStatus(Error);
	}
}

// Does the work in a fixed order: backend and program, input checks, grid, memory, then the
// frames. Any failure drops the output as a whole, including one left from an earlier run.
void ScanConversion3D::run()
{
	const Backend backend = chooseBackend();
	const bool gpu = backend != Backend::Cpu;
	if (backend == Backend::Compute)
		m_program = createComputeProgram(inverse);
	else if (backend == Backend::Fragment)
		m_program = createFragmentProgram(inverse);

	if (m_input->empty())
	{
		Log::log(Log::Error, kScanConversion3DCategory, "Input was empty");
		m_output.reset();
		setStatus(IncompleteInput);
		return;
	}
	const int n = m_input->size();
	std::unique_ptr<Progress::Task> task;
	if (progress())
		task = progress()->addTask(n, "Scan Conversion");

	// One record converts every volume: a volume of another layout would be
	// read with the sizes of the first (past its end, when it is smaller).
	const ImageDescriptor& first = m_input->get(0)->descriptor();
	// Starts at 1, as the first volume is the measure for the others.
	for (int i = 1; i < n; ++i)
	{
		const SharedImage* image = m_input->get(i);
		const ImageDescriptor* d = image ? &image->descriptor() : nullptr;
		// Forward, only the counts of a volume enter the record. Inverse, its spacing and position
		// do as well, because the box is built from the first volume, so there these must match
		// exactly.
		const bool sameGrid = d && d->dimensions() == first.dimensions() && d->pixelType() == first.pixelType() && d->channels() == first.channels() &&
		                      (!inverse || (d->spacing() == first.spacing() && image->matrix() == m_input->get(0)->matrix()));
		if (!sameGrid)
		{
			if (!d)
				Log::logf(Log::Error, kScanConversion3DCategory, "Volume {} has no image; nothing was converted.", i);
			else
				Log::logf(Log::Error, kScanConversion3DCategory,
				          "Volume {} is {} x {} x {} voxels (type {}, {} channel(s)){}, the first {} x {} x {} (type {}, {}): one conversion takes "
				          "volumes of one layout only; nothing was converted.",
				          i, d->width(), d->height(), d->slices(), d->pixelType(), d->channels(), inverse ? " or lies elsewhere" : "", first.width(),
				          first.height(), first.slices(), first.pixelType(), first.channels());
			m_output.reset();
			return;
		}
	}
	// The record is not const because the memory step below may coarsen it.
	ConversionParameters params = conversionParameters(*m_input->get(0));
	// Asked as for the CPU, which leaves out the texture size: the memory step may still bring the
	// grid below that limit. The other tests cannot wait, since a count of 0 would be estimated as
	// 0 bytes and seem to fit.
	if (std::string problem = gridProblem(params, Backend::Cpu); !problem.empty())
	{
		Log::log(Log::Error, kScanConversion3DCategory, problem);
		m_output.reset();
		return;
	}
	const ByteSize available = getAvailableMemory(gpu);
	// Without a figure the whole memory step is skipped, so the grid is not coarsened to
	// memoryLimitMB either.
	if (available == ByteSize())
	{
		Log::logf(Log::Warning, kScanConversion3DCategory, "Could not read available {} memory.", gpu ? "GPU" : "CPU");
	}
	else
	{
		// Coarsening looks at one volume, the check after it at the whole set. Ten volumes of 200
		// MB each pass a limit of 256 MB per volume, yet are refused when less than 2000 MB are
		// available.
		const ByteSize needed = estimateNeededMemory(params);
		bool fits = limitMemoryConversionParameters(needed, available, params);
		// The whole output set has to fit too, not only one frame of it.
		if (fits)
			fits = static_cast<double>(estimateNeededMemory(params).numBytes()) * n <= static_cast<double>(available.numBytes());
		if (!fits)
		{
			Log::logf(Log::Error, kScanConversion3DCategory, "Insufficient {} memory", gpu ? "GPU" : "system");
			m_output.reset();
			setStatus(gpu ? OutOfMemoryGPU : OutOfMemoryHost);
			return;
		}
	}
	// The second look is at the final grid and the real backend, so here the texture size counts.
	if (std::string problem = gridProblem(params, backend); !problem.empty())
	{
		Log::log(Log::Error, kScanConversion3DCategory, problem);
		m_output.reset();
		return;
	}

	// The matrix puts the box centre where the geometry has it, as a negated translation that
	// conversionParameters undoes for an inverse run. Scanline output has no place in millimetres
	// and keeps the identity.
	Eigen::Matrix4d frameMatrix = Eigen::Matrix4d::Identity();
	if (!inverse)
		frameMatrix.block<3, 1>(0, 3) = -params.volumeBox.center();
	m_output = std::make_unique<SharedImageSet>();
	for (int i = 0; i < n; ++i)
	{
		std::shared_ptr<SharedImage> image = m_input->getShared(i);
		std::shared_ptr<Mask> mask = m_input->mask(i);
		// A missing image is handled like a failed conversion, so one bad frame ends the run
		// without output.
		std::shared_ptr<SharedImage> result = image ? convertFrame(backend, *image, mask.get(), params) : nullptr;
		if (!result)
		{
			Log::logf(Log::Error, kScanConversion3DCategory, "Error converting frame {} / {}", i, n);
			m_output.reset();
			return;
		}
		// Inside values are at least 1 with this setting, so an intensity mask at 0 can tell the
		// outside from dark tissue.
		if (ensureInsideAboveZero)
			result->setMask(std::make_shared<IntensityMask>(result->descriptor().pixelType(), 0.0));
		result->setMatrix(frameMatrix);
		m_output->add(result);
		if (task)
			task->incrementStep();
	}
	m_output->setModality(m_input->modality());
	// Copied first; attachComponents then adds the geometry in force for this run, which configure
	// may have changed since the input was read.
	m_output->components().copyFrom(m_input->components());
	if (!inverse)
	{
		m_output->properties().setParam("topDown", true);
		// The scanline counts are lost in a Cartesian volume, so they are recorded for the way
		// back. The layout check above makes the volumes agree, so it does not matter which one is
		// asked.
		attachComponents(*m_output, m_input->get(-1)->descriptor().dimensions());
	}
	else
	{
		// No counts are recorded here, as a scanline volume shows them in its own dimensions.
		attachComponents(*m_output, std::nullopt);
	}
	// Timestamps are addressed by index and so are set once all the images have been added.
	if (m_input->hasTimestamps())
		for (int i = 0; i < n; ++i)
			m_output->setTimestamp(m_input->timestamp(i), i);
	setStatus(Success);
}

// Converts one volume with the chosen backend and returns null on failure, which run reports with
// the frame number. On the GPU paths m_program must already match both the backend and the
// direction, as run arranges.
std::shared_ptr<SharedImage> ScanConversion3D::convertFrame(Backend backend, SharedImage& image, Mask* mask, ConversionParameters& params)
{
	if (backend == Backend::Cpu)
	{
		const MemImage* mem = image.mem();
		if (!mem)
			return nullptr;
		std::unique_ptr<MemImage> out = inverse ? convertFrameCPUInverse(*mem, mask, params) : convertFrameCPUForward(*mem, mask, params);
		if (!out)
			return nullptr;
		return std::make_shared<SharedImage>(std::shared_ptr<MemImage>(std::move(out)));
	}
	// Stays null when there is no mask, and also when the mask has no GLSL form: that case is
	// logged and the conversion goes on unmasked.
	GlMask* glMask = nullptr;
	if (mask)
	{
		glMask = volumeGlMask(*mask);
		if (!glMask)
			Log::log(Log::Error, kScanConversion3DCategory, "Current mask does not implement GLSL interface!");
	}
	std::shared_ptr<GlImage> input = volumeTexture(image);
	if (!input)
		return nullptr;
	std::unique_ptr<GlImage> out;
	if (backend == Backend::Compute)
		out = inverse ? convertFrameComputeInverse(m_program.get(), *input, glMask, params)
		              : convertFrameComputeForward(m_program.get(), *input, glMask, params);
	else
		out = inverse ? convertFrameFragmentInverse(m_program.get(), *input, glMask, params)
		              : convertFrameFragmentForward(m_program.get(), *input, glMask, params);
	if (!out)
		return nullptr;
	auto result = std::make_shared<SharedImage>(std::shared_ptr<GlImage>(std::move(out)));
	result->setDirtyGl();
	return result;
}

// The settings reach the kernel through params alone, so a caller using this step by itself has to
// fill the record with conversionParameters first.
std::unique_ptr<MemImage> ScanConversion3D::convertFrameCPUForward(const MemImage& image, const Mask* mask, ConversionParameters& params)
{
	return convertFrameForwardCPU(image, mask, params);
}

std::unique_ptr<MemImage> ScanConversion3D::convertFrameCPUInverse(const MemImage& image, const Mask* mask, ConversionParameters& params)
{
	return convertFrameInverseCPU(image, mask, params);
}

// Writes the settings, not the record, so the angles stay in degrees, as the constructor expects
// when it reads the component back.
void ScanConversion3D::attachComponents(SharedImageSet& set, std::optional<Eigen::Vector3i> scanlineDimensions) const
{
	auto geometry = std::make_unique<FrameGeometry3D>();
	geometry->beamStartDepth = beamStartDepth.value();
	geometry->beamEndDepth = beamEndDepth.value();
	if (scanlineDimensions)
	{
		// Same axis order as the volume: x samples, y lateral beams, z elevational beams. The
		// constructor rebuilds outputDimensions in this order.
		ScanlineConfiguration3D lines;
		lines.numSamples = scanlineDimensions->x();
		lines.numBeamsLateral = scanlineDimensions->y();
		lines.numBeamsElevational = scanlineDimensions->z();
		geometry->scanlineDimensions = lines;
	}
	// Written in pyramid mode too, since the steering angles and the mode flag itself are stored
	// in this part.
	FrameGeometryConvex3D convex;
	convex.steeringLateralMin = steeringLateralMin.value();
	convex.steeringLateralSpan = steeringLateralSpan.value();
	convex.steeringElevationalMin = steeringElevationalMin.value();
	convex.steeringElevationalSpan = steeringElevationalSpan.value();
	convex.zAxialMin = zAxialMin.value();
	convex.pyramidMode = pyramidMode.value();
	geometry->convex = convex;
	set.components().add(std::move(geometry));
}

}    // namespace Talvoren::US
