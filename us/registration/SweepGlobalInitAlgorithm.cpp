/*
 * Places a tracked ultrasound sweep on a CT or MR volume and then serves as the penalty source of
 * a registration that refines the placement. compute() first refuses an unsuitable anatomy map,
 * prepares the landmark and skin data, and then runs the placing steps that are switched on, the
 * main one registering the compounded sweep to the volume. What these steps leave behind feeds
 * evaluateError(), which measures the enabled penalties, and penalize(), which turns them into a
 * factor on the registration's cost. The same object is the error function of its own placing
 * step, and m_registrationRunning tells the two roles apart. Registrations and
 * point-correspondence algorithms are linked by plain pointers, so they must be detached through
 * the setters before either side goes away.
 */
#include "us/registration/SweepGlobalInitAlgorithm.h"

#include "sdk/core/Log.h"
#include "sdk/core/Properties.h"
#include "sdk/lib/DataList.h"
#include "sdk/lib/Deformation.h"
#include "sdk/lib/DistanceTransform.h"
#include "sdk/lib/FactoryRegistry.h"
#include "sdk/lib/LabelDataComponent.h"
#include "sdk/lib/LinkPose.h"
#include "sdk/lib/Morpho.h"
#include "sdk/lib/PointsOnImage.h"
#include "sdk/lib/PointsStorageComponent.h"
#include "sdk/lib/SharedImageSet.h"
#include "sdk/lib/TypedImage.h"
#include "sdk/reg/PointDistanceReg.h"
#include "sdk/reg/RegistrationFromPredictionMapAlgorithm.h"
#include "us/registration/AbdominalFusion.h"
#include "us/registration/ProbeDeformationAlgorithm.h"
#include "us/registration/SliceToVolumeRegistrationAlgorithm.h"
#include "us/registration/SweepPointCorrAlgorithm.h"
#include "us/registration/UltrasoundRegistrationAlgorithm.h"
#include "us/sweep/UltrasoundSweep.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <stdexcept>

namespace Talvoren::US {

namespace {

/// How far, in voxels of the volume, the anatomy map's voxels may lie from
/// the volume's and still be on its grid: rounding of poses written to files.
constexpr double anatomyMapPoseTolerance = 0.01;

constexpr const char* kGlobalInitCategory = "US.SweepGlobalInitAlgorithm";
// This and the slice-orientation name are the keys handed to the factory registry; a plug-in
// registered under another name counts as not installed.
constexpr const char* kGlobalInitKeypointsName = "Keypoint-based Registration";
constexpr const char* kGlobalInitSliceOrientationName = "US.SliceOrientationEstimation";
// The length of the error vector and the bound of the index check below; it must grow together
// with the Penalty enumeration, whose values index both m_enabled and m_ranges.
constexpr int kGlobalInitPenalties = 5;

// Accepts 0 to 4. An enumeration value cast from a stored number can lie outside that, and the
// accessors index arrays with it.
bool globalInitValidPenalty(int p) { return p >= 0 && p < kGlobalInitPenalties; }

/// Points the error function of a registration at `function`, when the
/// registration is of a kind that takes one; false otherwise.
bool globalInitSetErrorFunction(Algorithm* registration, ErrorFunction* function)
{
	if (auto* volume = dynamic_cast<UltrasoundRegistrationAlgorithm*>(registration))
		volume->setErrorFunction(function);
	else if (auto* slices = dynamic_cast<SliceToVolumeRegistrationAlgorithm*>(registration))
		slices->setErrorFunction(function);
	else
		return false;
	return true;
}

// Null means either that no function is set or that the registration is of a kind that takes none.
// setRegistrationAlgorithm() only compares the result with itself, so it need not tell the two
// apart.
ErrorFunction* globalInitErrorFunction(Algorithm* registration)
{
	if (auto* volume = dynamic_cast<UltrasoundRegistrationAlgorithm*>(registration))
		return volume->errorFunction();
	if (auto* slices = dynamic_cast<SliceToVolumeRegistrationAlgorithm*>(registration))
		return slices->errorFunction();
	return nullptr;
}

}    // namespace

// Throws when the sweep holds a foreign component under the point set's name; createCompatible()
// turns that into a refusal. Sweep, volume and map are kept by reference or pointer and must
// outlive this object.
SweepGlobalInitAlgorithm::SweepGlobalInitAlgorithm(UltrasoundSweep& sweep, SharedImageSet& volume, SharedImageSet* predictionMaps)
	: m_sweep(sweep)
	, m_volume(volume)
	, m_predictionMaps(predictionMaps)
{
	usIsMoving.setDescription("The sweep moves onto the volume; off, the volume (with the anatomy map) moves instead and the sweep keeps its pose.");
	useSkinSurface.setDescription("Build a skin model of the volume (without an anatomy map) for the skin-distance and skin-angle penalties.");
	usePredMap.setDescription("Place the compounded sweep on the volume by the distance of its bright ridges to the volume's bone and "
	                          "fascia surfaces (the step that places it).");
	useKeypoints.setDescription("Run only the keypoint registration of another plug-in (fails when none is installed).");
	usePredMapTranslationOnly.setDescription("Let the usePredMap step shift the sweep only, without turning it.");
	useSliceOrientation.setDescription("Run the slice-orientation estimation of another plug-in first (fails when none is installed).");
	// Landmarks have to be switched on by the user, while the beam angle starts on just for an
	// abdominal fusion. The other penalties keep the defaults of the class.
	m_enabled[LandmarkDistance] = false;
	m_enabled[BeamAngle] = isAbdominalFusion();
	if (m_predictionMaps)
	{
		// The points live among the sweep's components, not in this object, so a set of that name
		// already there is taken up with its points. Without a map there is no set, and
		// landmarkDistance() then has no points to loop over.
		m_sweepPoints = m_sweep.components().getOrCreate<PointsStorageComponent>().getOrCreate<PointsOnImage>(&m_sweep, "SweepGlobalInit");
		if (!m_sweepPoints)
			throw std::invalid_argument("The sweep already holds a point set named \"SweepGlobalInit\" that is not of points on its frames.");
	}
}

SweepGlobalInitAlgorithm::~SweepGlobalInitAlgorithm()
{
	// Comes first, while this object is still whole: the attached registration would otherwise
	// keep an error function that no longer exists.
	setRegistrationAlgorithm(nullptr);
	// The point-correspondence algorithm may live longer, and its destroyed signal would then call
	// into this object.
	if (m_pointCorrConnection)
		m_pointCorrConnection->disconnect();
	disconnectAll();
}

std::string SweepGlobalInitAlgorithm::inputsDescription()
{
	return "a tracked sweep and a CT or MR volume, and optionally an anatomy map on the volume's grid (an 8-bit "
	       "label map, or a float map of predictions)";
}

// With a null `out` this is a pure test of the inputs. Otherwise the new algorithm is handed over
// as a raw pointer that the caller owns.
bool SweepGlobalInitAlgorithm::createCompatible(const DataList& data, Algorithm** out)
{
	if (data.size() != 2 && data.size() != 3)
		return false;
	UltrasoundSweep* sweep = nullptr;
	for (Data* d : data)
		if (auto* s = dynamic_cast<UltrasoundSweep*>(d); s && d->kind() == Data::ImageSet && d->modality() == Data::Ultrasound && !sweep)
			sweep = s;
	if (!sweep || sweep->empty())
		return false;
	SharedImageSet* volume = nullptr;
	// The order is a preference: a CT is taken before an MR, and an MR before an ultrasound
	// volume. The later modalities are asked for only while nothing was found.
	for (Data::Modality modality : {Data::CT, Data::MR, Data::Ultrasound})
		if (!volume)
			volume = data.getImage(Data::SingleVolume, modality);
	// A volume set is accepted only as the partner in a pair; with three inputs the volume must be
	// a single one.
	if (!volume && data.size() == 2)
		volume = data.getImage(Data::VolumeSet, Data::AnyModality);
	if (!volume)
		return false;
	SharedImageSet* maps = nullptr;
	// A third input has to be a usable map. Sweep, volume and something else is refused as a whole
	// instead of being run with the extra input ignored.
	if (data.size() == 3)
	{
		for (Data* d : data)
		{
			auto* set = dynamic_cast<SharedImageSet*>(d);
			// The layouts alone: a volume on the GPU is not read back to be offered.
			if (!set || set == volume || d->kind() != Data::SingleVolume || set->empty())
				continue;
			const int type = set->get(-1)->descriptor().pixelType();
			if ((d->modality() == Data::Label && type == 5121) || (d->modality() == Data::AnyModality && type == 5126))
				maps = set;
		}
		if (!maps)
			return false;
	}
	if (out)
	{
		// The constructor throws when the point set's name is taken; the caller gets false and a
		// log line instead of an exception.
		try
		{
			*out = new SweepGlobalInitAlgorithm(*sweep, *volume, maps);
		}
		catch (const std::exception& e)
		{
			Log::log(Log::Error, kGlobalInitCategory, e.what());
			return false;
		}
	}
	return true;
}

// Prepares the cost that landmarkDistance() evaluates. A float map is used as it is; a label map
// is first turned into the distance from its surface. An unsuitable map leaves m_landmarkCost as
// it was, so the landmark penalty may stay without this source.
void SweepGlobalInitAlgorithm::buildLandmarkCostFunction()
{
	const MemImage* image = m_predictionMaps->mem(-1);
	if (!image)
		return;
	const ImageDescriptor& d = image->descriptor();
	if (m_predictionMaps->modality() == Data::AnyModality && d.pixelType() == 5126)
	{
		// Built anew on each run, unlike the label map's cost below, which is kept once it exists
		// because the distance transform need not be repeated.
		m_landmarkCost = std::make_unique<PointDistanceReg>(image, Eigen::Vector3d::Zero());
		return;
	}
	if (m_predictionMaps->modality() != Data::Label || d.pixelType() != 5121 || m_landmarkCost || d.channels() != 1)
		return;
	// The label's surface: its voxels that an erosion removes.
	const Eigen::Vector3i dims = d.dimensions();
	auto surface = std::unique_ptr<MemImage>(image->clone());
	const auto* label = static_cast<const uint8_t*>(image->data());
	auto* out = static_cast<uint8_t*>(surface->data());
	Morpho<uint8_t>::erosion(label, out, dims.x(), dims.y(), dims.z(), 2, true);
	// Keeps the voxels that were labelled and no longer are: label 3 eroded to 0 gives 1, label 3
	// still 3 inside the structure gives 0, and background stays 0. All label values thus merge
	// into one surface mask.
	for (int64_t k = 0, n = int64_t(d.numberOfValues()); k < n; ++k)
		out[k] = label[k] != 0 && out[k] == 0 ? 1 : 0;
	std::unique_ptr<TypedImage<float>> distance = DistanceTransform::computeChamfer(static_cast<const TypedImage<uint8_t>&>(*surface), false, true, 0);
	if (!distance)
		return;
	auto set = std::make_unique<SharedImageSet>();
	set->add(std::shared_ptr<MemImage>(std::move(distance)));
	// The pose is the map's at this moment. It is not updated when the map moves later;
	// takeOutput() sets it again before the distance is handed out.
	set->setMatrix(m_predictionMaps->matrix(-1), 0);
	set->setName("Anatomy surface distance");
	// The cost is built on the image inside the set, so the set is kept as a member. Moving the
	// unique_ptr afterwards leaves the set itself where it is.
	m_landmarkCost = std::make_unique<PointDistanceReg>(set->mem(0), Eigen::Vector3d::Zero());
	m_surfaceDistance = std::move(set);
}

// Returns the sentence for the user when the map cannot be used, and an empty string when it can
// or when there is none. The grid is tested for both kinds of map; whether the map is merely the
// body's outline is asked of label maps alone, by the labels' names if there are any and otherwise
// by the air along the border.
std::string SweepGlobalInitAlgorithm::anatomyMapRefusal() const
{
	if (!m_predictionMaps)
		return {};
	const std::string named = m_predictionMaps->name().empty() ? std::string("The third input") : "The third input \"" + m_predictionMaps->name() + "\"";
	// The matching reads the map voxel for voxel beside the volume: a map on
	// another grid would put its structures in the wrong places.
	if (const MemImage *map = m_predictionMaps->mem(-1), *volume = m_volume.mem(-1); map && volume)
	{
		const ImageDescriptor& m = map->descriptor();
		const ImageDescriptor& v = volume->descriptor();
		// The tolerance follows the coarsest spacing but never drops below 1e-4 mm: a spacing of
		// 0.5 mm allows 0.0001 mm, one of 5 mm allows 0.0005 mm.
		const bool sameSpacing = (m.spacing() - v.spacing()).cwiseAbs().maxCoeff() <= 1e-4 * std::max(1.0, v.spacing().cwiseAbs().maxCoeff());
		if (m.dimensions() != v.dimensions() || !sameSpacing)
			return fmt::format(
				"{} (the anatomy map) is on a grid of {} x {} x {} voxels of {:g} x {:g} x {:g} mm, the volume on one of {} x {} x {} voxels of "
				"{:g} x {:g} x {:g} mm: the anatomy map must lie on the volume's grid (as talvoren-phantom's anatomy.tvf does). Nothing was moved.",
				named, m.dimensions().x(), m.dimensions().y(), m.dimensions().z(), m.spacing().x(), m.spacing().y(), m.spacing().z(),
				v.dimensions().x(), v.dimensions().y(), v.dimensions().z(), v.spacing().x(), v.spacing().y(), v.spacing().z());
		// The same grid in size and spacing, placed elsewhere, is another
		// grid all the same: its structures would be read beside the
		// volume's. Measured at the box's corners, where a turn shows most.
		const Eigen::Matrix4d mapPose = m_predictionMaps->matrixToWorld(-1), volumePose = m_volume.matrixToWorld(-1);
		// From the centre to the outermost voxel centres, hence one voxel less than the size: 101
		// voxels of 2 mm give 100 mm.
		const Eigen::Vector3d half = (v.dimensions().cast<double>() - Eigen::Vector3d::Ones()).cwiseProduct(v.spacing()) / 2.0;
		double apart = 0.0;
		for (int corner = 0; corner < 8; ++corner)
		{
			// The three bits of the counter pick the signs: corner 5, binary 101, is +x, -y, +z.
			// The trailing 1 lets the difference of the translations count along with that of the
			// rotations.
			const Eigen::Vector4d c((corner & 1 ? 1.0 : -1.0) * half.x(), (corner & 2 ? 1.0 : -1.0) * half.y(), (corner & 4 ? 1.0 : -1.0) * half.z(), 1.0);
			apart = std::max(apart, ((mapPose - volumePose) * c).head<3>().norm());
		}
		// The limit is a share of the finest spacing: with voxels of 0.5 x 0.5 x 2 mm the corners
		// may lie 0.005 mm apart.
		if (!(apart <= anatomyMapPoseTolerance * v.spacing().minCoeff()))
		{
			// The transpose stands for the inverse of the volume's rotation. The trace of a
			// rotation is 1 + 2 cos(angle), so 3 gives 0 degrees and 1 gives 90. The clamp keeps
			// rounding from pushing the argument outside acos's domain.
			const Eigen::Matrix3d turn = mapPose.topLeftCorner<3, 3>() * volumePose.topLeftCorner<3, 3>().transpose();
			const double degrees = std::acos(std::clamp((turn.trace() - 1.0) / 2.0, -1.0, 1.0)) * 180.0 / 3.14159265358979323846;
			return fmt::format(
				"{} (the anatomy map) has the volume's {} x {} x {} voxels of {:g} x {:g} x {:g} mm but lies elsewhere: its centre is {:.3g} mm from "
				"the volume's and it is turned {:.3g} degrees against it, so its voxels lie up to {:.3g} mm from the volume's: the anatomy map must "
				"lie on the volume's grid (as talvoren-phantom's anatomy.tvf does). Nothing was moved.",
				named, v.dimensions().x(), v.dimensions().y(), v.dimensions().z(), v.spacing().x(), v.spacing().y(), v.spacing().z(),
				(mapPose.topRightCorner<3, 1>() - volumePose.topRightCorner<3, 1>()).norm(), degrees, apart);
		}
	}
	// A float map of predictions has no labels to judge and is accepted on its grid alone.
	if (m_predictionMaps->modality() != Data::Label)
		return {};
	const std::string advice =
		" The anatomy map marks a structure inside the body (the bone, as talvoren-phantom's anatomy.tvf does); the skin model "
		"(useSkinSurface) is made by the plug-in that segments the skin and takes no map. Nothing was moved.";
	auto lower = [](std::string text) {
		// Through unsigned char, because tolower is undefined for negative values, which bytes
		// beyond ASCII are where char is signed.
		std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return char(std::tolower(c)); });
		return text;
	};
	auto outlineWord = [&](const std::string& text) {
		const std::string l = lower(text);
		return l.find("skin") != std::string::npos || l.find("body") != std::string::npos;
	};
	// Named labels say what they mark: a map whose every label is the skin
	// or the body is an outline.
	if (const auto* labels = m_predictionMaps->components().get<LabelDataComponent>(); labels && !labels->labels().empty())
	{
		// One structure named otherwise is enough: "skin" beside "bone" passes. Names settle the
		// question, so the air test further down is not run for a map that has them.
		const bool allOutline = std::all_of(labels->labels().begin(), labels->labels().end(),
			[&](const auto& entry) { return entry.first == 0 || outlineWord(entry.second.name); });
		if (allOutline)
			return named + " labels the skin or the body, not the anatomy." + advice;
		return {};
	}
	// Unnamed: a label whose border runs along the CT's air is the body's
	// outline, which the skin's echo, not an anatomy, matches.
	const MemImage* map = m_predictionMaps->mem(-1);
	const MemImage* ct = m_volume.mem(-1);
	// The test needs CT values at the same voxel indices. A volume of unknown modality is tested
	// like a CT, while MR and ultrasound are left out because their values do not mark air on the
	// CT scale.
	if (!map || !ct || m_volume.modality() == Data::MR || m_volume.modality() == Data::Ultrasound || map->descriptor().pixelType() != 5121 ||
	    map->descriptor().dimensions() != ct->descriptor().dimensions() || map->descriptor().channels() != 1)
		return {};
	const Eigen::Vector3i dims = map->descriptor().dimensions();
	const auto* label = static_cast<const uint8_t*>(map->data());
	const ImageDescriptor& ctDescriptor = ct->descriptor();
	// Index with x running fastest: in a grid 10 wide and 20 high, voxel (1, 2, 3) is 1 + 10 * (2
	// + 20 * 3) = 621. The casts come before the products so that large volumes do not overflow
	// int.
	auto at = [&](int x, int y, int z) { return size_t(x) + size_t(dims.x()) * (size_t(y) + size_t(dims.y()) * size_t(z)); };
	int64_t border = 0, againstAir = 0;
	const int steps[6][3] = {{1, 0, 0}, {-1, 0, 0}, {0, 1, 0}, {0, -1, 0}, {0, 0, 1}, {0, 0, -1}};
	// Leaves out the outermost layer, so the six neighbours read below exist. A map thinner than
	// three voxels along an axis yields no border at all and passes.
	for (int z = 1; z + 1 < dims.z(); ++z)
		for (int y = 1; y + 1 < dims.y(); ++y)
			for (int x = 1; x + 1 < dims.x(); ++x)
			{
				if (label[at(x, y, z)] == 0)
					continue;
				bool onBorder = false, air = false;
				for (const auto& d : steps)
				{
					const int nx = x + d[0], ny = y + d[1], nz = z + d[2];
					if (label[at(nx, ny, nz)] != 0)
						continue;
					onBorder = true;
					// Stored values are converted back to the original scale first. In Hounsfield
					// units air lies near -1000 and water at 0, so -500 separates air from tissue.
					if (ctDescriptor.storageToOriginal(ct->valueAsDouble(nx, ny, nz)) < -500.0)
						air = true;
				}
				// Counted per label voxel, not per face: a voxel with three neighbours in air adds
				// one to each count, which keeps the share at or below 100 %.
				border += onBorder ? 1 : 0;
				againstAir += air ? 1 : 0;
			}
	// With 1000 border voxels, 300 against air are 30 % and refuse the map, while exactly 250
	// still pass. The first condition keeps an empty map from dividing by zero.
	if (border > 0 && double(againstAir) > 0.25 * double(border))
		return named + fmt::format(" is the outline of the body: {:.0f} % of its border lies against the CT's air, where an anatomy "
		                           "inside the body borders on tissue.",
		                           100.0 * double(againstAir) / double(border)) +
		       advice;
	return {};
}

// Makes the outcome of a nested algorithm the outcome of this run, together with its explanation
// when it did not succeed.
void SweepGlobalInitAlgorithm::takeStatusOf(const Algorithm& other)
{
	if (other.status() == Success)
		setStatus(Success);
	else
		setStatus(other.status(), other.statusMeaning());
}

// Judges a finished placement by its mean distance in millimetres and leaves a warning in
// m_resultNote, which stays empty for a good fit. The modality is asked first, because on another
// kind of volume even a small distance says little.
void SweepGlobalInitAlgorithm::noteTheFit(double cost)
{
	m_resultNote.clear();
	// A volume of unknown modality (a file that does not say) may well be a
	// CT; only one known to be something else is called so.
	if (m_volume.modality() != Data::CT && m_volume.modality() != Data::MR && m_volume.modality() != Data::AnyModality)
		m_resultNote = "The volume is not a CT or MR: the anatomy matching looks for the bone's and the fascia's surfaces where a CT's or "
		               "MR's values change steeply, which another ultrasound volume does not show so. The sweep was moved, but the placement "
		               "is not to be trusted; check it before a fine registration.";
	else if (!std::isfinite(cost) || cost > poorFitMillimetres)
		m_resultNote = fmt::format("The anatomy matching ended with the sweep's echoes {:.1f} mm from the volume's surfaces on average (a good "
		                           "placement ends below {:.1f} mm): the placement is poor; check it before a fine registration (a "
		                           "recording pressed by the probe, too short a recording to hold the sweep along the anatomy's layers, or anatomy the "
		                           "volume does not show fit so).",
		                           cost, poorFitMillimetres);
	if (!m_resultNote.empty())
		Log::log(Log::Warning, kGlobalInitCategory, m_resultNote);
	else
		Log::logf(Log::Info, kGlobalInitCategory, "The anatomy matching ended with the sweep's echoes {:.2f} mm from the volume's surfaces on average.",
		          cost);
}

// Runs the steps in a fixed order: refusal, keypoints on their own, landmark data, skin model,
// slice orientation, placement by the anatomy. A step that fails ends the run with its status, and
// an exception from one of them ends as Error instead of leaving this method.
void SweepGlobalInitAlgorithm::compute()
{
	// Set at the start because the preparing steps only touch the status when something goes
	// wrong.
	setStatus(Success);
	try
	{
		if (m_sweep.empty())
		{
			Log::log(Log::Error, kGlobalInitCategory, "The sweep has no frames to place.");
			setStatus(Error);
			return;
		}
		const Eigen::Matrix4d recorded = m_sweep.matrixFromWorld(0);
		// Tested before the first step that could move anything, which is what lets the refusals
		// say that nothing was moved.
		if (const std::string refusal = anatomyMapRefusal(); !refusal.empty())
		{
			Log::log(Log::Error, kGlobalInitCategory, refusal);
			setStatus(Error);
			return;
		}
		// Excludes all other steps: no landmark cost, skin model or compounding is made, and
		// runOther() sets the status.
		if (useKeypoints)
		{
			computeKeypointsRegistration();
			return;
		}
		// Run with nothing that moves the sweep, it succeeds and changes
		// nothing: a user who forgot a switch must hear that.
		if (!usePredMap && !useSliceOrientation)
			Log::log(Log::Warning, kGlobalInitCategory,
				useSkinSurface || m_predictionMaps
					? "No step that places the sweep is switched on (usePredMap, useSliceOrientation or useKeypoints): only the penalties' "
					  "data were prepared; the sweep was not moved."
					: "No step is switched on (usePredMap, useSkinSurface, useSliceOrientation or useKeypoints): the sweep was not moved.");
		// Has to precede the placement, whose registration already calls back for the enabled
		// penalties, the landmark distance among them.
		if (m_predictionMaps)
			buildLandmarkCostFunction();
		if (!usIsMoving && m_sweep.matrixFromWorld(0) != recorded)
		{
			LinkPose link({&m_sweep, &m_volume, m_predictionMaps});
			m_sweep.setMatrixToWorld(recorded.inverse() * m_sweep.matrixFromWorld(0) * m_sweep.matrixToWorld());
		}
		// Built once and only without an anatomy map; a later run finds m_probeDeformation set and
		// goes on using it. That pointer is what the penalties read, while m_ownProbeDeformation
		// holds the ownership.
		if (useSkinSurface && !m_predictionMaps && !m_probeDeformation && m_volume.modality() != Data::Ultrasound)
		{
			m_ownProbeDeformation = std::make_unique<ProbeDeformationAlgorithm>(m_volume, &m_sweep, nullptr);
			m_probeDeformation = m_ownProbeDeformation.get();
			m_ownProbeDeformation->setFactoryInfo({"US.ProbeDeformation", "Probe Deformation", DataList{&m_sweep, &m_volume}});
			m_ownProbeDeformation->setProgress(progress());
			m_ownProbeDeformation->setMissingLabelMapAdvice(m_skinLabelMapAdvice);
			m_ownProbeDeformation->compute();
			// Its words for a failure are the run's.
			takeStatusOf(*m_ownProbeDeformation);
			if (status() != Success)
				return;
		}
		// runOther() has already set the error status and logged the reason, so the run just
		// stops. It precedes the anatomy matching, which then starts from the orientation found
		// here.
		if (useSliceOrientation && !computeSliceOrientationEstimation())
			return;
		// The matching is done once: while its registration is kept, another run of this method
		// does not repeat it.
		if (!usePredMap || m_predictionMapRegistration)
			return;
		SharedImageSet* compounded = m_compoundedInUse ? m_compoundedInUse : m_ownCompounded.get();
		if (!compounded)
		{
			// Serves only to compound the sweep and is gone after this block; the compounded
			// volume is moved into the member and stays.
			UltrasoundRegistrationAlgorithm compounding(m_sweep, m_volume, nullptr);
			m_ownCompounded = compounding.compoundSweep();
			compounded = m_ownCompounded.get();
			if (compounded)
				m_sweepLink = std::make_unique<LinkPose>(std::vector<Data*>{&m_sweep, compounded});
		}
		// False also stands for a registration that ran and failed; its own status and message are
		// then kept. Only a missing compounded volume is reported here.
		if (!computePredictionMapsAlgorithm(compounded) && !compounded)
		{
			// Nothing was registered: a run that moved nothing is no success.
			Log::log(Log::Error, kGlobalInitCategory, "The sweep could not be compounded, so it was not placed on the anatomy.");
			setStatus(Error);
		}
	}
	catch (const std::exception& e)
	{
		Log::log(Log::Error, kGlobalInitCategory, std::string("The global initialization failed: ") + e.what());
		setStatus(Error);
	}
}

// Asks the factory for a fresh algorithm on the sweep and the volume, owned by the caller. An
// exception while creating it becomes a warning and null, so callers test the pointer alone.
std::unique_ptr<Algorithm> SweepGlobalInitAlgorithm::createOther(const char* name) const
{
	try
	{
		return FactoryRegistry::get().instantiateAlgorithm(name, DataList{&m_sweep, &m_volume});
	}
	catch (const std::exception& e)
	{
		Log::log(Log::Warning, kGlobalInitCategory, std::string(name) + " could not be created: " + e.what());
		return nullptr;
	}
}

// Without a kept instance one is created for the question and destroyed at once, so asking costs a
// creation each time.
bool SweepGlobalInitAlgorithm::hasKeypointsRegistration() const { return m_keypoints || createOther(kGlobalInitKeypointsName); }

bool SweepGlobalInitAlgorithm::hasSliceOrientationEstimation() const
{
	return m_sliceOrientation || createOther(kGlobalInitSliceOrientationName);
}

// Shared run of the two plug-in algorithms. The instance is created on first use and stays in the
// caller's member, so settings restored by configure() apply and configuration() can save them.
// Returns true only if the algorithm itself reported success.
bool SweepGlobalInitAlgorithm::runOther(std::unique_ptr<Algorithm>& algorithm, const char* name, const char* missing, bool configureRun)
{
	if (!algorithm)
		algorithm = createOther(name);
	if (!algorithm)
	{
		Log::log(Log::Warning, kGlobalInitCategory, missing);
		setStatus(Error);
		return false;
	}
	if (configureRun)
	{
		Properties settings;
		settings.setParam("runComplete", true);
		algorithm->configure(&settings);
	}
	algorithm->setProgress(progress());
	algorithm->compute();
	// Sent before the status is looked at, so listeners also hear of a sweep that a failed
	// algorithm had already moved.
	m_sweep.matrixChanged.emitSignal(&m_sweep);
	takeStatusOf(*algorithm);
	return status() == Success;
}

bool SweepGlobalInitAlgorithm::computeKeypointsRegistration()
{
	return runOther(m_keypoints, kGlobalInitKeypointsName,
	                "The necessary plugin for keypoint registration is unavailable. No global registration was deployed.", true);
}

bool SweepGlobalInitAlgorithm::computeSliceOrientationEstimation()
{
	return runOther(m_sliceOrientation, kGlobalInitSliceOrientationName,
	                "The necessary plugin for slice orientation estimation is unavailable. No global registration was deployed.", false);
}

// Registers the compounded sweep to the volume by its bright ridges, then derives the penalty's
// range and the note on the fit from the final cost. False means no compounded volume or a
// registration without success; in the first case the status is left to the caller.
bool SweepGlobalInitAlgorithm::computePredictionMapsAlgorithm(SharedImageSet* compounded)
{
	// The registration is bound to the compounded volume it was made with, so another volume, or
	// null, discards it. The comparison has to come before the member is overwritten.
	if (compounded != m_compoundedInUse)
		m_predictionMapRegistration.reset();
	m_compoundedInUse = compounded;
	if (!compounded)
		return false;
	if (!m_predictionMapRegistration)
		m_predictionMapRegistration = std::make_unique<RegistrationFromPredictionMapAlgorithm>(*compounded, m_volume, nullptr, nullptr);
	RegistrationFromPredictionMapAlgorithm& registration = *m_predictionMapRegistration;
	// The pose before the registration, to which the compounded volume returns when the volume is
	// to move instead.
	const Eigen::Matrix4d recorded = compounded->matrix(-1);
	registration.setProgress(progress());
	if (usePredMapTranslationOnly)
		registration.setTranslationOnly(true);
	{
		// The sweep follows the compounded volume through the link; its own
		// announcements wait until the registration has settled.
		SignalBlocker blocker(m_sweep.matrixChanged);
		// Undoes both settings when the block is left, by an exception as well. Otherwise the
		// registration would keep this object as its error function, and evaluateError() would go
		// on leaving out the prediction-map term.
		struct Running
		{
			SweepGlobalInitAlgorithm& self;
			RegistrationFromPredictionMapAlgorithm& registration;
			~Running()
			{
				registration.setErrorFunction(nullptr);
				self.m_registrationRunning = false;
			}
		} running{*this, registration};
		// While this is set, evaluateError() does not add the registration's own cost as a penalty
		// on itself, and penalize() raises the cost for errors instead of lowering it.
		m_registrationRunning = true;
		registration.setErrorFunction(this);
		registration.compute();
	}
	m_sweep.matrixChanged.emitSignal(&m_sweep);
	// Evaluated after the guard has taken the error function away, so the figure is the matching's
	// plain cost without penalties.
	const double c = registration.costFunction().evaluate(0, nullptr, nullptr);
	// Leaves room above the cost reached, at least 1 and at most 10: 0.4 gives a range of 1.4, 3
	// gives 6 and 25 gives 35. A cost that is not finite leaves the old range in place.
	if (std::isfinite(c))
		m_ranges[PredictionMap] = c + std::min(std::max(c, 1.0), 10.0);
	if (registration.status() == Success)
		noteTheFit(c);
	// Turns the motion round. The compounded volume goes back to its recorded pose and carries the
	// linked volume along, so the relative placement stays: a sweep that had moved 10 mm forward
	// ends where it was, with the volume 10 mm back.
	if (!usIsMoving)
	{
		// The anatomy map lies on the volume's grid: it moves with it, or
		// the landmark term would read it where the volume no longer is.
		LinkPose link({compounded, &m_volume, m_predictionMaps});
		compounded->setMatrixToWorld(recorded);
	}
	takeStatusOf(registration);
	return status() == Success;
}

bool SweepGlobalInitAlgorithm::isAbdominalFusion() const { return US::isAbdominalFusion(m_sweep, m_volume); }

// Ownership passes to the caller; the result is null when no skin model was built here.
// m_probeDeformation still points at the object, so it has to stay alive for as long as the skin
// penalties are measured.
Algorithm* SweepGlobalInitAlgorithm::transferProbeDeformationAlgorithm() { return m_ownProbeDeformation.release(); }

OwningDataList SweepGlobalInitAlgorithm::takeOutput()
{
	// The cost was built on the distance image that leaves below, so it goes first. Afterwards the
	// landmark penalty falls back on the point correspondences until another run prepares the map
	// again.
	m_landmarkCost.reset();
	OwningDataList out;
	if (m_surfaceDistance)
	{
		// The distance lies on the map's grid: when the volume moved with its
		// map since the distance was made, it goes out where the map is now.
		if (m_predictionMaps)
			m_surfaceDistance->setMatrix(m_predictionMaps->matrix(-1), 0);
		out.add(std::move(m_surfaceDistance));
	}
	auto append = [&out](OwningDataList list) {
		for (std::unique_ptr<Data>& item : list.extractAll())
			out.add(std::move(item));
	};
	if (m_probeDeformation)
		append(m_probeDeformation->takeOutput());
	if (m_predictionMapRegistration)
		append(m_predictionMapRegistration->takeOutput());
	return out;
}

void SweepGlobalInitAlgorithm::configuration(Properties* p) const
{
	if (!p)
		return;
	Algorithm::configuration(p);
	// Written only for an algorithm that exists. The block's name must match the one in
	// configure(), where its mere presence creates the algorithm again.
	if (m_keypoints)
		m_keypoints->configuration(p->addSubProperties("Keypoints Algorithm"));
	if (m_sliceOrientation)
		m_sliceOrientation->configuration(p->addSubProperties("Slice Orientation Algorithm"));
}

void SweepGlobalInitAlgorithm::configure(const Properties* p)
{
	if (!p)
		return;
	Algorithm::configure(p);
	if (const Properties* block = p->subProperties("Keypoints Algorithm"))
	{
		// Replaces an instance already held. When the plug-in is not installed the member becomes
		// null and the saved block has no effect.
		m_keypoints = createOther(kGlobalInitKeypointsName);
		if (m_keypoints)
			m_keypoints->configure(block);
	}
	if (const Properties* block = p->subProperties("Slice Orientation Algorithm"))
	{
		m_sliceOrientation = createOther(kGlobalInitSliceOrientationName);
		if (m_sliceOrientation)
			m_sliceOrientation->configure(block);
	}
}

// Penalties

double SweepGlobalInitAlgorithm::landmarkDistance()
{
	// The anatomy map takes precedence; the point correspondences are asked only without it. With
	// neither source the distance is 0, which stands for no error.
	if (m_landmarkCost)
	{
		// The points are placed anew at each evaluation, because the sweep's frames or the
		// volume's deformation may have changed since the last one.
		m_landmarkCost->clearPoints();
		const int frames = m_sweep.size();
		const std::shared_ptr<Deformation> deformation = m_volume.deformation(-1);
		for (int i = 0; m_sweepPoints && i < m_sweepPoints->size(); ++i)
		{
			const auto [position, frame] = m_sweepPoints->imagePoint(i);
			// Points on a frame the sweep does not have, or with a position that is not finite,
			// are left out and do not spoil the whole sum.
			if (frame < 0 || frame >= frames || !position.allFinite())
				continue;
			Eigen::Vector3d world = (m_sweep.matrix(frame) * position.homogeneous()).head<3>();
			if (deformation)
				world += deformation->displacement(world);
			m_landmarkCost->addPoint(world);
		}
		// The points are in world coordinates; the inverse pose of the volume takes them onto its
		// grid, which the map shares.
		m_landmarkCost->setInitialMatrix(m_volume.matrixFromWorld(-1));
		return m_landmarkCost->evaluate(0, nullptr, nullptr);
	}
	if (m_pointCorrAlgorithm)
		return m_pointCorrAlgorithm->landmarkError(-1);
	return 0.0;
}

void SweepGlobalInitAlgorithm::evaluateError(std::vector<double>& errors)
{
	// Errors that penalize() has just measured are handed out once and then dropped, so an
	// evaluation that asks for the penalty and afterwards for the errors does not measure twice.
	if (!m_pendingErrors.empty())
	{
		errors = std::move(m_pendingErrors);
		m_pendingErrors.clear();
		return;
	}
	// Indexed by Penalty and always of full length: a penalty that is off or has no source keeps
	// its 0.
	std::vector<double> e(kGlobalInitPenalties, 0.0);
	// A term whose source fails reads 0: an optimiser in the middle of its
	// run is better served by one term less than by an exception.
	auto measured = [](const char* what, const auto& measure) {
		try
		{
			const double v = measure();
			return std::isfinite(v) ? v : 0.0;
		}
		catch (const std::exception& ex)
		{
			Log::log(Log::Warning, kGlobalInitCategory, std::string("The ") + what + " penalty could not be measured: " + ex.what());
			return 0.0;
		}
	};
	if (m_enabled[LandmarkDistance])
		e[LandmarkDistance] = measured("landmark distance", [this] { return landmarkDistance(); });
	if (m_enabled[BeamAngle])
		e[BeamAngle] = measured("beam angle", [this] {
			// The angle in degrees between the frame's y axis, the second column of its pose, and
			// the world's y axis: a unit axis with a y component of 0.5 gives 60. Normalising
			// takes out any scale in the pose, and a zero column is not divided.
			if (m_sweep.empty())
				return 0.0;
			Eigen::Vector3d y = m_sweep.matrix(-1).block<3, 1>(0, 1);
			if (y.squaredNorm() > 0.0)
				y.normalize();
			return std::abs(std::acos(std::clamp(y.y(), -1.0, 1.0))) * 180.0 / M_PI;
		});
	// Both skin terms come from one call of the statistics, which is skipped when neither is
	// switched on.
	if (m_probeDeformation && (m_enabled[SkinDistance] || m_enabled[SkinAngle]))
	{
		std::vector<double> statistics;
		try
		{
			// The mean absolute distance of the probe from the skin: the
			// summary figure without the flag measures the deviation from a
			// typical depth (20 mm for a convex fan, whose tip here touches
			// the skin), so a probe resting on the skin would read 20 mm off.
			statistics = m_probeDeformation->computeStatistics(nullptr, true);
		}
		catch (const std::exception& ex)
		{
			Log::log(Log::Warning, kGlobalInitCategory, std::string("The skin statistics could not be measured: ") + ex.what());
		}
		// A failed call leaves the list empty, so the size is checked for each entry; a missing or
		// non-finite figure leaves its term at 0.
		if (m_enabled[SkinDistance] && statistics.size() >= 1 && std::isfinite(statistics[0]))
			e[SkinDistance] = statistics[0];
		if (m_enabled[SkinAngle] && statistics.size() >= 2 && std::isfinite(statistics[1]))
			e[SkinAngle] = statistics[1];
	}
	if (m_predictionMapRegistration && !m_registrationRunning && m_enabled[PredictionMap])
		e[PredictionMap] =
		    measured("prediction map", [this] { return m_predictionMapRegistration->costFunction().evaluate(0, nullptr, nullptr); });
	// Kept for computeErrors(), and copied before the vector is moved out to the caller.
	m_lastErrors = e;
	errors = std::move(e);
}

double SweepGlobalInitAlgorithm::penalize(double cost, const std::vector<double>& errors)
{
	// Without errors from the caller they are measured here and also put aside for the next
	// evaluateError(). The second call gets the full-length vector, so it does not come back to
	// this branch.
	if (errors.empty())
	{
		std::vector<double> measured;
		evaluateError(measured);
		m_pendingErrors = measured;
		return penalize(cost, measured);
	}
	// A negative cost is passed through unscaled, since multiplying it by a smaller factor would
	// move it up instead of down.
	if (cost < 0.0)
		return cost;
	const double m = ErrorFunction::errorsToMultPenalty(errors, m_ranges);
	// The matching run here minimises a distance, so errors must raise its cost: a factor of 0.9
	// makes it (0.1 * 1000 + 1) = 101 times as large. An attached registration gets its value
	// multiplied by 0.9 instead. A factor of 1 changes neither.
	if (m_registrationRunning)
		return ((1.0 - m) * 1000.0 + 1.0) * cost;
	return m * cost;
}

std::vector<double> SweepGlobalInitAlgorithm::computeErrors()
{
	// With a registration attached, the terms of the latest evaluation are returned without
	// measuring again. Otherwise errors put aside are dropped first, so that the values are
	// measured now.
	if (m_registrationAlgorithm && !m_lastErrors.empty())
		return m_lastErrors;
	m_pendingErrors.clear();
	std::vector<double> errors;
	evaluateError(errors);
	return errors;
}

// Tells whether a penalty has a source to measure, regardless of whether it is switched on. The
// beam angle needs nothing but the sweep.
bool SweepGlobalInitAlgorithm::penaltyAvailable(Penalty p) const
{
	switch (p)
	{
	case LandmarkDistance: return m_landmarkCost != nullptr || m_pointCorrAlgorithm != nullptr;
	case BeamAngle: return true;
	case SkinDistance:
	case SkinAngle: return m_probeDeformation != nullptr;
	case PredictionMap: return m_predictionMapRegistration != nullptr;
	}
	return false;
}

bool SweepGlobalInitAlgorithm::penaltyEnabled(Penalty p) const { return globalInitValidPenalty(p) && m_enabled[size_t(p)]; }

double SweepGlobalInitAlgorithm::penaltyRange(Penalty p) const { return globalInitValidPenalty(p) ? m_ranges[size_t(p)] : 0.0; }

// A penalty without a source can be switched on too; it reads 0 until the source exists.
void SweepGlobalInitAlgorithm::setPenaltyEnabled(Penalty p, bool on)
{
	if (!globalInitValidPenalty(p))
	{
		Log::log(Log::Warning, kGlobalInitCategory, "Could not toggle penalty " + std::to_string(int(p)) + ", invalid index");
		return;
	}
	m_enabled[size_t(p)] = on;
}

void SweepGlobalInitAlgorithm::setPenaltyRange(Penalty p, double range)
{
	if (!globalInitValidPenalty(p))
	{
		Log::log(Log::Warning, kGlobalInitCategory, "Could not set range for penalty " + std::to_string(int(p)) + ", invalid index");
		return;
	}
	// Zero and infinity pass, NaN is turned away with the negative values. A range set for the
	// prediction map lasts until the next matching that ends with a finite cost.
	if (range < 0.0 || std::isnan(range))
	{
		Log::log(Log::Warning, kGlobalInitCategory, "Negative penalty range provided, ignoring");
		return;
	}
	m_ranges[size_t(p)] = range;
}

void SweepGlobalInitAlgorithm::setRegistrationAlgorithm(Algorithm* registration)
{
	// A registration must never keep calling a provider that left it.
	if (m_registrationAlgorithm && m_registrationAlgorithm != registration &&
	    globalInitErrorFunction(m_registrationAlgorithm) == static_cast<ErrorFunction*>(this))
		globalInitSetErrorFunction(m_registrationAlgorithm, nullptr);
	// Only a pointer, not ownership: null must be passed before the registration is destroyed,
	// which detachPenaltyProvider() does for a given provider.
	m_registrationAlgorithm = registration;
	if (registration)
		globalInitSetErrorFunction(registration, this);
}

void SweepGlobalInitAlgorithm::setPointCorrAlgorithm(SweepPointCorrAlgorithm* algorithm)
{
	// The connection to the previous algorithm ends first, so its destruction can no longer reach
	// this object.
	if (m_pointCorrConnection)
		m_pointCorrConnection->disconnect();
	m_pointCorrConnection.reset();
	m_pointCorrAlgorithm = algorithm;
	if (!algorithm)
		return;
	// Clears the plain pointer when the algorithm goes away, so landmarkDistance() does not call a
	// destroyed one.
	m_pointCorrConnection = algorithm->destroyed.connect(this, &SweepGlobalInitAlgorithm::pointCorrDestroyed);
	// With both providers on one registration this one speaks for both.
	if (Algorithm* registration = algorithm->registrationAlgorithm())
	{
		// The other provider lets go before this one attaches, so its detaching cannot disturb the
		// new link. A registration already attached here stays.
		algorithm->setRegistrationAlgorithm(nullptr);
		if (!m_registrationAlgorithm)
			setRegistrationAlgorithm(registration);
	}
}

void SweepGlobalInitAlgorithm::pointCorrDestroyed(SweepPointCorrAlgorithm* algorithm)
{
	// A signal from an algorithm that has since been replaced must not clear the pointer to its
	// successor.
	if (algorithm == m_pointCorrAlgorithm)
	{
		m_pointCorrAlgorithm = nullptr;
		m_pointCorrConnection.reset();
	}
}

void detachPenaltyProvider(const Algorithm& registration, ErrorFunction* provider)
{
	// The provider is compared by the address of its registration, so one that meanwhile serves
	// another registration is left alone. A null provider matches neither cast and nothing
	// happens.
	if (auto* global = dynamic_cast<SweepGlobalInitAlgorithm*>(provider); global && global->registrationAlgorithm() == &registration)
		global->setRegistrationAlgorithm(nullptr);
	else if (auto* landmarks = dynamic_cast<SweepPointCorrAlgorithm*>(provider); landmarks && landmarks->registrationAlgorithm() == &registration)
		landmarks->setRegistrationAlgorithm(nullptr);
}

}    // namespace Talvoren::US
