#include "tools/models/FeaturesModel.h"

#include "sdk/core/RandomGenerator.h"
#include "sdk/core/Resource.h"
#include "sdk/gl/ContextManager.h"
#include "sdk/lib/MemImage.h"
#include "sdk/lib/OwningDataList.h"
#include "sdk/lib/SharedImage.h"
#include "sdk/lib/SharedImageSet.h"
#include "sdk/lib/TypedImage.h"
#include "sdk/reg/LC2.h"
#include "tools/phantom/FreehandRecording.h"
#include "tools/phantom/Phantom.h"
#include "us/compounding/GlSweepCompounding.h"
#include "us/deformation/GlProbeDeformation.h"
#include "us/display/FrameGeometryPropertiesAlgorithm.h"
#include "us/plugin/Repository_TalvorenUS.h"
#include "us/sweep/UltrasoundSweep.h"

#include <Eigen/Geometry>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>

// The feature networks' training cubes. Like BoneExamples.cpp, this file
// renders with the platform's headers and leaves libtorch to FeaturesModel.cpp.

namespace Talvoren::Tools::Models {

namespace {

double featuresKnob(const char* name, double fallback)
{
	const char* v = std::getenv(name);
	return v && *v ? std::atof(v) : fallback;
}

/// A trial setting's allowed values: from `low` to `high` (either end open
/// where marked), whole numbers only where `whole`.
struct FeaturesSetting
{
	const char* name;
	double low, high;
	bool lowOpen, highOpen, whole;
	const char* what;
};

constexpr FeaturesSetting featuresSettings[] = {
    {"FV_PRESS", 0, 1, false, false, false, "a share from 0 to 1"},
    {"FV_PRESS_MEMBER", 0, 1, false, false, false, "a share from 0 to 1"},
    {"FV_OLD", 0, 1, false, false, false, "a share from 0 to 1"},
    {"FV_FAR_SHARE", 0, 1, false, false, false, "a share from 0 to 1"},
    {"FV_GROUPS", 1, 1000, false, false, true, "a whole number of groups from 1 to 1000"},
    {"FV_RATE", 0, 1, true, false, false, "a learning rate above 0 and at most 1"},
    {"FV_CONTRAST", 0, 1e6, false, false, false, "a weight from 0 to 1000000"},
    {"FV_FAR_WEIGHT", 0, 1e6, false, false, false, "a weight from 0 to 1000000"},
    {"FV_SEED", 0, 1e9, false, false, true, "a whole number from 0 to 1000000000"},
    {"FV_FAR", 0, 1000, true, false, false, "millimetres above 0 and at most 1000"},
    {"FV_EMA", 0, 1, false, true, false, "a decay from 0 to below 1"},
    {"FV_SELECT", 0, 1e9, false, false, true, "a whole number of steps from 0 to 1000000000"},
    {"FV_SELECT_BARS", 0, 2, false, false, true, "0, 1 or 2"},
    {"FV_JUDGE_GLOBAL", 0, 2, false, false, true, "0, 1 or 2"},
    {"FV_JUDGE_AIR", 0, 1, false, false, true, "0 or 1"},
    {"FV_JUDGE_CT", 0, 1, false, false, true, "0 or 1"},
};

/// `text` as a whole as a finite number (no sign of trailing words or
/// units), or nothing.
std::optional<double> featuresNumber(const std::string& text)
{
	if (text.empty() || std::isspace(static_cast<unsigned char>(text.front())))
		return std::nullopt;
	char* end = nullptr;
	errno = 0;
	const double v = std::strtod(text.c_str(), &end);
	if (end != text.c_str() + text.size() || errno == ERANGE || !std::isfinite(v))
		return std::nullopt;
	return v;
}

/// A compounded sweep averages several frames' speckle per voxel: what is
/// left is a grain of about a voxel, multiplicative on the tissue's grey.
std::vector<float> featuresSpeckle(Random::Generator& random, int side, double strength)
{
	const std::size_t n = static_cast<std::size_t>(side) * side * side;
	std::vector<float> raw(n), smooth(n);
	for (float& v : raw)
		v = static_cast<float>(random.getNormal(0.0, 1.0));
	const auto at = [&](int x, int y, int z) {
		x = std::clamp(x, 0, side - 1);
		y = std::clamp(y, 0, side - 1);
		z = std::clamp(z, 0, side - 1);
		return raw[(static_cast<std::size_t>(z) * side + y) * side + x];
	};
	for (int z = 0; z < side; ++z)
		for (int y = 0; y < side; ++y)
			for (int x = 0; x < side; ++x)
			{
				const float sum = 2.0f * at(x, y, z) + at(x - 1, y, z) + at(x + 1, y, z) + at(x, y - 1, z) + at(x, y + 1, z) + at(x, y, z - 1) +
				                  at(x, y, z + 1);
				smooth[(static_cast<std::size_t>(z) * side + y) * side + x] = static_cast<float>(std::exp(strength * sum / std::sqrt(10.0)));
			}
	return smooth;
}

/// Each voxel's patch LC2 between the cube's ultrasound and its CT.
/// The CT the feature networks learn from at `point` of `phantom`. The
/// shipped networks learned it with the coupling gel read as water; trained
/// on air above the skin (as the phantom's CT shows it) they lost their hold
/// along the probe's face (4-12 mm off from 5 mm), so the examples keep
/// water there until a training holds on air.
double featuresHounsfield(const Tools::Phantom& phantom, const Eigen::Vector3d& point)
{
	const Tools::Phantom::Tissue tissue = phantom.tissue(point);
	return tissue == Tools::Phantom::Tissue::Gel ? 0.0 : Tools::Phantom::hounsfieldOf(tissue);
}

bool featuresTarget(FeaturesExample& e, const std::vector<float>& hounsfield)
{
	const int side = e.side;
	const double spacing[3] = {featuresSpacing, featuresSpacing, featuresSpacing};
	const std::vector<float> gradient = LC2::gradientMagnitude(side, side, side, spacing, hounsfield.data());
	LC2::Volume volume;
	volume.width = volume.height = volume.slices = side;
	volume.intensity = hounsfield.data();
	volume.ultrasound = e.ultrasound.data();
	volume.gradient = gradient.data();
	LC2::computeVolume(featuresPatchRadius, volume, &e.lc2);
	return e.lc2.size() == e.ultrasound.size();
}

// The draws below go into named variables one statement at a time: the order
// of a constructor's or an operator's operands is the compiler's choice, and
// the examples of a seed (the shipped networks' training among them) must not
// change with it. The order is the one the shipped networks were trained with:
// a vector's components from the last to the first (featuresDirection,
// featuresPointIn), the length of a move before its direction.

/// A random turn of up to `angle` radians about a random axis.
Eigen::Matrix3d featuresTurn(Random::Generator& random, double angle)
{
	const Eigen::Vector3d axis = featuresDirection(random);
	const double turn = random.getUniformReal(-angle, angle);
	return Eigen::AngleAxisd(turn, axis).toRotationMatrix();
}

/// The examples of one ultrasound cube (`featuresGroupSize` of them), the CT
/// moved in the phantom's frame (x along the probe's face, y depth, z along
/// the sweep) each time: at the truth; 1 to 6 mm along the face or across
/// the sweep, or turned 1 to 6° about the cube's centre (the shipped pair's
/// moves; for trials, FV_OLD below 1 gives the rest of the groups finer
/// moves: half the time 0.3 to 6 mm along the face or across the sweep,
/// else turned 1 to 6°, half of those about the beam (y) through a point up
/// to 20 mm along the face, the others about the cube's centre); 0.3 to 2 mm in
/// depth; and 3 mm to `maximumOffset` away in any direction. A registration's last
/// millimetres are won or lost between the truth and the first two: a
/// shift that keeps every layer at its depth changes LC2 only where an
/// interface slopes or a structure ends, and far offsets alone let the
/// networks pass with a depth profile that cannot tell such shifts apart.
/// A turn about the beam is the flattest of a sweep's six directions (for
/// LC2 too); with shifts of 1 mm and more and turns about any axis alone,
/// the similarity peaked 1.4° to 1.8° off about the beam on every
/// recording, where LC2 peaks within 0.5°.
/// `hounsfieldAt` gives the CT at voxel (x, y, z) with the phantom moved by
/// the given displacement; `centre` is the cube's centre in the phantom.
/// `otherPress`, given for a recording pressed by the probe, gives the CT
/// seen through another amplitude of the pressure: a share FV_PRESS_MEMBER
/// (0.5) of such groups takes it in place of the move in depth.
/// No example when a target cannot be made.
void featuresGroup(Random::Generator& random, const std::vector<float>& ultrasound, int side, double maximumOffset, const Eigen::Vector3d& centre,
                   const std::function<double(const Eigen::Isometry3d&, int, int, int)>& hounsfieldAt, std::vector<FeaturesExample>& out,
                   const std::function<double(int, int, int)>& otherPress = {})
{
	// FV_OLD: the share of groups moved as the shipped pair's were (1, the
	// default, draws nothing more and gives the shipped pair's examples).
	const double oldShare = featuresKnob("FV_OLD", 1.0);
	const bool oldMove = oldShare >= 1.0 || (oldShare > 0.0 && random.getBernoulli(oldShare));
	const double pressMember = featuresKnob("FV_PRESS_MEMBER", 0.5);
	const bool pressed = otherPress && random.getBernoulli(pressMember);
	auto shift = [](const Eigen::Vector3d& d) {
		Eigen::Isometry3d t = Eigen::Isometry3d::Identity();
		t.translation() = d;
		return t;
	};
	Eigen::Isometry3d moves[featuresGroupSize];
	moves[0] = Eigen::Isometry3d::Identity();
	if (oldMove)
	{
		if (random.getBernoulli(2.0 / 3.0))
		{
			const double angle = random.getUniformReal(0.0, 2.0 * M_PI);
			const double distance = random.getUniformReal(1.0, 6.0);
			moves[1] = shift(Eigen::Vector3d(std::cos(angle), 0.0, std::sin(angle)) * distance);
		}
		else
		{
			const double size = random.getUniformReal(1.0, 6.0);
			const double degrees = random.getBernoulli(0.5) ? size : -size;
			const Eigen::Vector3d axis = featuresDirection(random);
			moves[1] = Eigen::Translation3d(centre) * Eigen::AngleAxisd(degrees * M_PI / 180.0, axis) * Eigen::Translation3d(-centre);
		}
	}
	else if (random.getBernoulli(0.5))
	{
		const double angle = random.getUniformReal(0.0, 2.0 * M_PI);
		const double distance = random.getUniformReal(0.3, 6.0);
		moves[1] = shift(Eigen::Vector3d(std::cos(angle), 0.0, std::sin(angle)) * distance);
	}
	else
	{
		const double size = random.getUniformReal(1.0, 6.0);
		const double degrees = random.getBernoulli(0.5) ? size : -size;
		if (random.getBernoulli(0.5))
		{
			// About the beam, through a point up to 20 mm along the probe's
			// face: what a sweep turned about the beam at its centre shows
			// a cube beside the centre.
			const Eigen::Vector3d pivot = centre + Eigen::Vector3d(random.getUniformReal(-20.0, 20.0), 0.0, 0.0);
			moves[1] = Eigen::Translation3d(pivot) * Eigen::AngleAxisd(degrees * M_PI / 180.0, Eigen::Vector3d::UnitY()) * Eigen::Translation3d(-pivot);
		}
		else
		{
			const Eigen::Vector3d axis = featuresDirection(random);
			moves[1] = Eigen::Translation3d(centre) * Eigen::AngleAxisd(degrees * M_PI / 180.0, axis) * Eigen::Translation3d(-centre);
		}
	}
	const double depth = random.getUniformReal(0.3, 2.0);
	moves[2] = shift(Eigen::Vector3d(0.0, random.getBernoulli(0.5) ? depth : -depth, 0.0));
	// FV_FAR_SHARE: the share of groups whose last cube may move as far as
	// `maximumOffset` (1); the others stay within 20 mm, as the examples once did.
	const double farShare = featuresKnob("FV_FAR_SHARE", 1.0);
	const double farthest = farShare >= 1.0 || maximumOffset <= 20.0 || random.getBernoulli(std::max(0.0, farShare)) ? maximumOffset : 20.0;
	const double distance = random.getUniformReal(3.0, std::max(3.0, farthest));
	moves[3] = shift(featuresDirection(random) * distance);
	const std::size_t n = ultrasound.size();
	FeaturesExample group[featuresGroupSize];
	for (int k = 0; k < featuresGroupSize; ++k)
	{
		FeaturesExample& e = group[k];
		e.side = side;
		const Eigen::Vector3d offset = moves[k] * centre - centre;
		e.offset = {offset.x(), offset.y(), offset.z()};
		e.ultrasound = ultrasound;
		e.ct.resize(n);
		std::vector<float> hounsfield(n);
		for (int z = 0; z < side; ++z)
			for (int y = 0; y < side; ++y)
				for (int x = 0; x < side; ++x)
				{
					const std::size_t i = (static_cast<std::size_t>(z) * side + y) * side + x;
					hounsfield[i] = static_cast<float>(pressed && k == 2 ? otherPress(x, y, z) : hounsfieldAt(moves[k], x, y, z));
					e.ct[i] = static_cast<float>(std::clamp((hounsfield[i] - featuresCtLow) / (featuresCtHigh - featuresCtLow), 0.0, 1.0));
				}
		if (!featuresTarget(e, hounsfield))
			return;
	}
	for (FeaturesExample& e : group)
		out.push_back(std::move(e));
}

/// Serves the plug-in's GPU programs to the compounding while it lives.
struct FeaturesShaders
{
	FeaturesShaders() { Resource::addRepository(&repository); }
	~FeaturesShaders() { Resource::removeRepository(&repository); }
	Repository_TalvorenUS repository;
};

/// A recording of a randomised phantom with its frames rendered, masked
/// outside the fan and compounded at the features' spacing, as the
/// registration compounds a sweep.
std::unique_ptr<SharedImageSet> featuresCompoundedRecording(const Tools::FreehandRecording& recording)
{
	std::unique_ptr<US::UltrasoundSweep> sweep = recording.renderedSweep();
	US::FrameGeometryPropertiesAlgorithm masking({sweep.get()});
	masking.applyFan(US::FrameGeometryPropertiesAlgorithm::BlankOutsideFan);
	US::GlSweepCompounding compounding(*sweep);
	compounding.setSpacing(featuresSpacing);
	compounding.setBoundingBoxMode(US::GlSweepCompounding::WORLD_COORDINATES);
	compounding.compute();
	OwningDataList output = compounding.takeOutput();
	return output.extractFirstImage();
}

}    // namespace

Eigen::Vector3d featuresDirection(Random::Generator& random)
{
	const double z = random.getNormal();
	const double y = random.getNormal();
	const double x = random.getNormal();
	return Eigen::Vector3d(x, y, z).normalized();
}

Eigen::Vector3d featuresPointIn(Random::Generator& random, const Eigen::Vector3d& low, const Eigen::Vector3d& high)
{
	const double z = random.getUniformReal(low.z(), high.z());
	const double y = random.getUniformReal(low.y(), high.y());
	const double x = random.getUniformReal(low.x(), high.x());
	return {x, y, z};
}

std::vector<FeaturesExample> renderCompoundedFeaturesExamples(std::uint64_t seed, int count, int side, int cubesPerRecording, double maximumOffset)
{
	if (!GL::ContextManager::get().makeCurrent())
		throw std::runtime_error("compounding the training sweeps needs an OpenGL context: " + GL::ContextManager::get().lastError());
	const FeaturesShaders shaders;
	Random::Generator random(seed);
	std::vector<FeaturesExample> examples;
	examples.reserve(static_cast<std::size_t>(std::max(count, 0)));
	const std::size_t n = static_cast<std::size_t>(side) * side * side;
	const double half = 0.5 * (side - 1) * featuresSpacing;
	while (static_cast<int>(examples.size()) < count)
	{
		Tools::FreehandRecording::Settings settings;
		settings.seed = random.next();
		// A share FV_PRESS of the recordings pressed by the probe (0.02 to
		// 0.08), the CT sampled through the pressure: half of them, as the
		// shipped pair was trained (without any, the compression's peak
		// fell about a third short).
		const double pressShare = featuresKnob("FV_PRESS", 0.5);
		if (pressShare > 0.0 && random.getBernoulli(pressShare))
			settings.press = random.getUniformReal(0.02, 0.08);
		settings.frames = 40;
		settings.speckleContrast = random.getUniformReal(2.0, 3.2);
		settings.motion.path = random.getBernoulli(0.7) ? Tools::HandheldTrajectory::Path::Along : Tools::HandheldTrajectory::Path::Across;
		settings.motion.tilt = random.getUniformReal(0.0, 5.0);
		settings.phantom.boneDepth = random.getUniformReal(30.0, 55.0);
		settings.phantom.boneSlopeAcross = random.getUniformReal(-0.2, 0.2);
		settings.phantom.boneSlopeAlong = random.getUniformReal(-0.15, 0.15);
		settings.phantom.fatDepth = random.getUniformReal(4.0, 14.0);
		const Tools::FreehandRecording recording(settings);
		const std::unique_ptr<SharedImageSet> volume = featuresCompoundedRecording(recording);
		if (!volume || volume->empty())
			throw std::runtime_error("a training sweep could not be compounded");
		const MemImage& image = *volume->mem(0);
		const Eigen::Vector3i size = image.dimensions();
		const Eigen::Matrix4d pixelToWorld = volume->matrix(0) * image.descriptor().pixelToImageMatrix();
		const Eigen::Matrix4d worldToPixel = pixelToWorld.inverse();
		const Eigen::Matrix4d worldToPhantom = Tools::FreehandRecording::phantomToReference().inverse();
		const Tools::Phantom& phantom = recording.phantom();
		// Where the tissue seen at a world point lies in the phantom: through
		// the probe's pressure when the recording is pressed.
		const std::shared_ptr<const US::GlProbeDeformation> pressure = recording.pressure();
		std::unique_ptr<US::GlProbeDeformation> other;
		if (pressure)
		{
			other = std::make_unique<US::GlProbeDeformation>(*pressure);
			const double factor = random.getBernoulli(0.5) ? random.getUniformReal(0.0, 0.7) : random.getUniformReal(1.3, 1.8);
			other->setDeformationParameters(pressure->deformationAmplitude * factor, pressure->deformationNonLinearity);
		}
		auto tissue = [&](const Eigen::Vector3d& world, const US::GlProbeDeformation* through) -> Eigen::Vector3d {
			return (worldToPhantom * (through ? through->displacePoint(world) : world).homogeneous()).head<3>();
		};
		auto grey = [&](const Eigen::Vector3d& world) {
			const Eigen::Vector3d p = (worldToPixel * world.homogeneous()).head<3>();
			for (int a = 0; a < 3; ++a)
				if (!(p[a] >= 0.0 && p[a] <= size[a] - 1))
					return 0.0;
			return image.interpolatedValue(p);
		};
		// Cubes wholly inside the swept region (a voxel or two of dark
		// speckle may be 0): the registration leaves the region's border out.
		int made = 0;
		for (int attempt = 0; attempt < 40 * cubesPerRecording && made < cubesPerRecording && static_cast<int>(examples.size()) < count; ++attempt)
		{
			const Eigen::Vector3d voxel = featuresPointIn(random, Eigen::Vector3d::Zero(), (size.cast<double>().array() - 1.0).matrix());
			const Eigen::Vector3d centre = (pixelToWorld * voxel.homogeneous()).head<3>();
			const Eigen::Matrix3d turn = featuresTurn(random, 0.6);
			auto at = [&](int x, int y, int z) -> Eigen::Vector3d { return centre + turn * (Eigen::Vector3d(x, y, z) * featuresSpacing - Eigen::Vector3d::Constant(half)); };
			std::vector<float> ultrasound(n);
			std::size_t empty = 0;
			for (int z = 0; z < side && empty <= n / 50; ++z)
				for (int y = 0; y < side; ++y)
					for (int x = 0; x < side; ++x)
					{
						const double value = grey(at(x, y, z));
						empty += value <= 0.0 ? 1 : 0;
						ultrasound[(static_cast<std::size_t>(z) * side + y) * side + x] = static_cast<float>(value / 255.0);
					}
			if (empty > n / 50)
				continue;
			std::function<double(int, int, int)> otherPress;
			if (other)
				otherPress = [&](int x, int y, int z) { return featuresHounsfield(phantom, tissue(at(x, y, z), other.get())); };
			featuresGroup(random, ultrasound, side, maximumOffset, tissue(centre, pressure.get()),
			              [&](const Eigen::Isometry3d& move, int x, int y, int z) {
				              return featuresHounsfield(phantom, move * tissue(at(x, y, z), pressure.get()));
			              },
			              examples, otherPress);
			made += featuresGroupSize;
		}
	}
	return examples;
}

namespace {

/// The compounded recording of `settings` and its CT on the volume's grid
/// at each position, the world point `seenAt(position, world)` telling
/// where in the world (before the pressure) the CT is taken.
FeaturesLine featuresLine(const Tools::FreehandRecording::Settings& settings, const std::vector<double>& positions, double truth,
                          const std::function<Eigen::Vector3d(const Tools::FreehandRecording&, const Eigen::Matrix4d&, double, const Eigen::Vector3d&)>& seenAt)
{
	if (!GL::ContextManager::get().makeCurrent())
		throw std::runtime_error("compounding the judging sweeps needs an OpenGL context: " + GL::ContextManager::get().lastError());
	const FeaturesShaders shaders;
	const Tools::FreehandRecording recording(settings);
	const std::unique_ptr<SharedImageSet> volume = featuresCompoundedRecording(recording);
	if (!volume || volume->empty())
		throw std::runtime_error("a judging sweep could not be compounded");
	const MemImage& image = *volume->mem(0);
	const Eigen::Vector3i size = image.dimensions();
	const Eigen::Matrix4d pixelToWorld = volume->matrix(0) * image.descriptor().pixelToImageMatrix();
	const Eigen::Matrix4d worldToPhantom = Tools::FreehandRecording::phantomToReference().inverse();
	const Eigen::Matrix4d middle = recording.imageToWorld(recording.frames() / 2);
	FeaturesLine line;
	line.width = size.x(), line.height = size.y(), line.depth = size.z();
	line.positions = positions;
	line.truth = truth;
	const std::size_t n = static_cast<std::size_t>(size.x()) * size.y() * size.z();
	line.ultrasound.resize(n);
	line.covered.resize(n);
	for (int z = 0, i = 0; z < size.z(); ++z)
		for (int y = 0; y < size.y(); ++y)
			for (int x = 0; x < size.x(); ++x, ++i)
			{
				const double value = image.valueAsDouble(x, y, z);
				line.ultrasound[static_cast<std::size_t>(i)] = static_cast<float>(value / 255.0);
				line.covered[static_cast<std::size_t>(i)] = value > 0.0 ? 1 : 0;
			}
	// FV_JUDGE_AIR=1: the CT with air above the skin, as the phantom's CT
	// shows it, in place of the training's water.
	const bool airAboveTheSkin = featuresKnob("FV_JUDGE_AIR", 0.0) > 0.0;
	// FV_JUDGE_CT=1: the CT the registration is given (each voxel the mean of
	// its volume, on its own grid) read between its voxels at each point, in
	// place of the phantom's tissue at the point.
	std::unique_ptr<SharedImageSet> rasterised;
	Eigen::Matrix4d worldToCt = Eigen::Matrix4d::Identity();
	if (featuresKnob("FV_JUDGE_CT", 0.0) > 0.0)
	{
		rasterised = recording.phantom().rasteriseHounsfield(1.0, Tools::FreehandRecording::phantomToReference(), Tools::Phantom::ctGridShift());
		worldToCt = (rasterised->matrix(0) * rasterised->mem(0)->descriptor().pixelToImageMatrix()).inverse();
	}
	auto rasterisedAt = [&](const Eigen::Vector3d& world) {
		const MemImage& ctImage = *rasterised->mem(0);
		const Eigen::Vector3d p = (worldToCt * world.homogeneous()).head<3>();
		for (int a = 0; a < 3; ++a)
			if (!(p[a] >= 0.0 && p[a] <= ctImage.dimensions()[a] - 1))
				return -1000.0;
		return ctImage.interpolatedValue(p);
	};
	for (double position : positions)
	{
		std::vector<float> ct(n);
		for (int z = 0, i = 0; z < size.z(); ++z)
			for (int y = 0; y < size.y(); ++y)
				for (int x = 0; x < size.x(); ++x, ++i)
				{
					const Eigen::Vector3d world = (pixelToWorld * Eigen::Vector4d(x, y, z, 1.0)).head<3>();
					const Eigen::Vector3d seen = seenAt(recording, middle, position, world);
					const Eigen::Vector3d tissue = (worldToPhantom * seen.homogeneous()).head<3>();
					const double hounsfield = rasterised        ? rasterisedAt(seen)
					                          : airAboveTheSkin ? Tools::Phantom::hounsfieldOf(recording.phantom().tissue(tissue))
					                                            : featuresHounsfield(recording.phantom(), tissue);
					ct[static_cast<std::size_t>(i)] = static_cast<float>(std::clamp((hounsfield - featuresCtLow) / (featuresCtHigh - featuresCtLow), 0.0, 1.0));
				}
		line.cts.push_back(std::move(ct));
	}
	return line;
}

}    // namespace

FeaturesLine renderFeaturesTurnAboutTheBeam(std::uint64_t seed, const std::vector<double>& degrees)
{
	Tools::FreehandRecording::Settings settings;
	settings.frames = 40;
	settings.seed = seed;
	std::optional<Eigen::Vector3d> centre;
	return featuresLine(settings, degrees, 0.0,
	                    [&](const Tools::FreehandRecording& recording, const Eigen::Matrix4d& middle, double angle, const Eigen::Vector3d& world) {
		                    // The turn's pivot: the middle frame's centre of the fan.
		                    if (!centre)
			                    centre = (middle * recording.probe().imagePoint(0.5 * recording.probe().width(), 0.5 * recording.probe().height()).homogeneous()).head<3>();
		                    const Eigen::Vector3d beam = middle.block<3, 1>(0, 1).normalized();
		                    return Eigen::Vector3d(Eigen::AngleAxisd(angle * M_PI / 180.0, beam) * (world - *centre) + *centre);
	                    });
}

FeaturesLine renderFeaturesAlongThePressure(std::uint64_t seed, double press, const std::vector<double>& amplitudes)
{
	Tools::FreehandRecording::Settings settings;
	settings.frames = 40;
	settings.seed = seed;
	settings.press = press;
	std::map<double, std::unique_ptr<US::GlProbeDeformation>> through;
	return featuresLine(settings, amplitudes, press,
	                    [&](const Tools::FreehandRecording& recording, const Eigen::Matrix4d&, double amplitude, const Eigen::Vector3d& world) {
		                    std::unique_ptr<US::GlProbeDeformation>& d = through[amplitude];
		                    if (!d)
		                    {
			                    d = std::make_unique<US::GlProbeDeformation>(*recording.pressure());
			                    d->setDeformationParameters(amplitude, recording.pressure()->deformationNonLinearity);
		                    }
		                    return Eigen::Vector3d(d->displacePoint(world));
	                    });
}

std::vector<FeaturesExample> renderFeaturesExamples(std::uint64_t seed, int count, int side, double maximumOffset)
{
	Random::Generator random(seed);
	std::vector<FeaturesExample> examples;
	examples.reserve(static_cast<std::size_t>(std::max(count, 0)));
	const std::size_t n = static_cast<std::size_t>(side) * side * side;
	while (static_cast<int>(examples.size()) < count)
	{
		Phantom::Shape shape;
		shape.boneDepth = random.getUniformReal(20.0, 50.0);
		shape.boneSlopeAcross = random.getUniformReal(-0.2, 0.2);
		shape.boneSlopeAlong = random.getUniformReal(-0.15, 0.15);
		shape.fatDepth = random.getUniformReal(4.0, 14.0);
		const Phantom phantom(shape);

		// A cube anywhere below the skin, turned as a sweep may lie.
		const Eigen::Vector3d centre = featuresPointIn(random, Eigen::Vector3d(-30.0, 4.0, -22.0), Eigen::Vector3d(30.0, 52.0, 22.0));
		const Eigen::Matrix3d turn = featuresTurn(random, 0.6);
		const double gain = random.getUniformReal(0.7, 1.3);
		const std::vector<float> speckle = featuresSpeckle(random, side, random.getUniformReal(0.15, 0.5));
		const double half = 0.5 * (side - 1) * featuresSpacing;
		auto at = [&](int x, int y, int z) -> Eigen::Vector3d { return centre + turn * (Eigen::Vector3d(x, y, z) * featuresSpacing - Eigen::Vector3d::Constant(half)); };
		std::vector<float> ultrasound(n);
		for (int z = 0; z < side; ++z)
			for (int y = 0; y < side; ++y)
				for (int x = 0; x < side; ++x)
				{
					const std::size_t i = (static_cast<std::size_t>(z) * side + y) * side + x;
					ultrasound[i] = static_cast<float>(std::clamp(phantom.echogenicity(at(x, y, z), featuresSpacing) * gain * speckle[i], 0.0, 255.0) / 255.0);
				}
		featuresGroup(random, ultrasound, side, maximumOffset, centre,
		              [&](const Eigen::Isometry3d& move, int x, int y, int z) { return featuresHounsfield(phantom, move * at(x, y, z)); },
		              examples);
	}
	return examples;
}

bool checkFeaturesSettings(const std::function<const char*(const char*)>& lookup, std::string& error)
{
	for (const FeaturesSetting& setting : featuresSettings)
	{
		const char* v = lookup(setting.name);
		if (!v || !*v)
			continue;
		const std::optional<double> x = featuresNumber(v);
		const bool holds = x && (setting.lowOpen ? *x > setting.low : *x >= setting.low) &&
		                   (setting.highOpen ? *x < setting.high : *x <= setting.high) && (!setting.whole || *x == std::floor(*x));
		if (!holds)
		{
			error = std::string(setting.name) + " takes " + setting.what + ", not \"" + v + "\".";
			return false;
		}
	}
	// Recordings' seeds: whole numbers separated by commas, the pressed
	// recording's one alone.
	for (const char* name : {"FV_JUDGE_SEEDS", "FV_JUDGE_PRESSED_SEED"})
	{
		const bool one = std::string(name) == "FV_JUDGE_PRESSED_SEED";
		const char* v = lookup(name);
		if (!v || !*v)
			continue;
		const std::string text = v;
		bool holds = true;
		std::size_t begin = 0;
		while (holds)
		{
			const std::size_t comma = text.find(',', begin);
			const std::string item = text.substr(begin, comma == std::string::npos ? std::string::npos : comma - begin);
			holds = !item.empty() && item.size() <= 18 && item.find_first_not_of("0123456789") == std::string::npos;
			if (comma == std::string::npos)
				break;
			holds = holds && !one;
			begin = comma + 1;
		}
		if (!holds)
		{
			error = std::string(name) + (one ? " takes one seed as a whole number (\"31\")" : " takes seeds as whole numbers separated by commas (\"31,57\")") +
			        ", not \"" + text + "\".";
			return false;
		}
	}
	return true;
}

}    // namespace Talvoren::Tools::Models
