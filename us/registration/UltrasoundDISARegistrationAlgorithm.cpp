/*
 * Registers an ultrasound sweep or image set to a volume by comparing feature maps that a pair of
 * networks computes for the two sides. compute() runs prepare(), which masks a copy of the sweep,
 * may predict a weight sweep, compounds both into volumes and builds a descriptor registration on
 * them; a local optimisation or a global search then follows. An image set is used as it is,
 * without masking or compounding. The search moves the compounded volume, and a pose link ties
 * that volume to the sweep, where the result is read back. The registration refers to the
 * compounded volumes, so it has to go before they are released, and changes of it are announced by
 * a pair of signals.
 */
#include "us/registration/UltrasoundDISARegistrationAlgorithm.h"

#include "sdk/cl/ClDeformation.h"
#include "sdk/core/Log.h"
#include "sdk/core/Progress.h"
#include "sdk/core/SettingRefusals.h"
#include "sdk/core/Timer.h"
#include "sdk/lib/DataList.h"
#include "sdk/lib/LinkPose.h"
#include "sdk/lib/OwningDataList.h"
#include "sdk/lib/PointCorrespondences.h"
#include "sdk/lib/PointsOnData.h"
#include "sdk/lib/PointsStorageComponent.h"
#include "sdk/lib/SharedImage.h"
#include "sdk/lib/SharedImageSet.h"
#include "sdk/lib/TrackingSequence.h"
#include "sdk/ml/Engine.h"
#include "sdk/ml/MachineLearningModel.h"
#include "sdk/reg/DescriptorsRegistrationAlgorithm.h"
#include "sdk/reg/FeatureMapsRegistrationAlgorithm.h"
#include "sdk/reg/RegistrationResults.h"
#include "us/compounding/GlSweepCompounding.h"
#include "us/deformation/ClProbeDeformation.h"
#include "us/deformation/GlProbeDeformation.h"
#include "us/display/FrameGeometryPropertiesAlgorithm.h"
#include "us/registration/SweepPointCorrAlgorithm.h"
#include "us/sweep/UltrasoundSweep.h"

#include <Eigen/Geometry>
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <tuple>

namespace Talvoren::US {

namespace {

constexpr const char* kDisaCategory = "UltrasoundDISARegistrationAlgorithm";

void disaLog(int level, const std::string& message)
{
	Log::log(level, kDisaCategory, message);
}

/// Gives `to` the frame poses of `from` (same frames, tracking cloned from it).
void copyDisaPoses(const UltrasoundSweep& from, UltrasoundSweep& to)
{
	const TrackingSequence* source = from.tracking(-1);
	TrackingSequence* target = to.tracking(-1);
	if (source && target)
	{
		// The clone already has the same tracking samples, so the registration matrix is all that
		// can differ between the two.
		to.setRegistration(source->registration());
		return;
	}
	// Without tracking on both sides the poses are held per frame. The smaller size bounds the
	// loop, so 100 and 98 frames copy the first 98.
	for (int i = 0; i < std::min(from.size(), to.size()); ++i)
		to.setMatrix(from.matrix(i), i);
}

// Compounds a sweep on a grid laid out in world coordinates and hands the first resulting image to
// the caller. The callers treat an exception and a null result alike, as a failed compounding.
std::unique_ptr<SharedImageSet> compoundForDisa(UltrasoundSweep& sweep, double spacing)
{
	GlSweepCompounding compounding(sweep);
	compounding.setSpacing(spacing);
	compounding.setBoundingBoxMode(GlSweepCompounding::WORLD_COORDINATES);
	compounding.compute();
	OwningDataList output = compounding.takeOutput();
	return output.extractFirstImage();
}

}    // namespace

UltrasoundDISARegistrationAlgorithm::UltrasoundDISARegistrationAlgorithm(SharedImageSet& images, SharedImageSet& volume,
                                                                         SharedImageSet* customWeight)
    : UltrasoundDISARegistrationAlgorithm(&images, nullptr, volume, customWeight)
{
}

UltrasoundDISARegistrationAlgorithm::UltrasoundDISARegistrationAlgorithm(UltrasoundSweep& sweep, SharedImageSet& volume, SharedImageSet* customWeight)
    : UltrasoundDISARegistrationAlgorithm(nullptr, &sweep, volume, customWeight)
{
}

// One of images and sweep is null, and a null m_sweep is how the methods below recognise an image
// set. With a sweep, m_moving stays null until compoundSweeps() has produced a volume. The
// caller's weight is kept twice because m_customWeight is exchanged for the compounded prediction
// and has to find its way back.
UltrasoundDISARegistrationAlgorithm::UltrasoundDISARegistrationAlgorithm(SharedImageSet* images, UltrasoundSweep* sweep, SharedImageSet& volume,
                                                                         SharedImageSet* customWeight)
    : m_volume(volume)
    , m_sweep(sweep)
    , m_moving(images)
    , m_customWeight(customWeight)
    , m_callerWeight(customWeight)
{
	initializeParameters();
}

UltrasoundDISARegistrationAlgorithm::~UltrasoundDISARegistrationAlgorithm()
{
	// The order follows who refers to whom. The registration goes before the compounded volumes it
	// reads, and replacing it with null still emits the two change signals. The landmark algorithm
	// goes before its point sets are looked at for removal. The sweep and the volume must still
	// exist here, since removing the sets reaches into both.
	disconnectAll();
	m_stashedDeformation.reset();
	m_poseLink.reset();
	replaceRegistration(nullptr);
	m_landmarks.reset();
	removeAddedLandmarkSets();
	m_compoundedWeight.reset();
	m_weightSweep.reset();
	m_compoundedSweep.reset();
	m_maskedSweep.reset();
}

void UltrasoundDISARegistrationAlgorithm::initializeParameters()
{
	p_spacing.setAttribute("suffix", "mm");
	p_spacing.setAttribute("step", "0.1");
	// Coarser than this no volume of a body keeps more than a handful of
	// voxels, and a huge value overflows the compounding grid's size.
	p_spacing.setMinimum(0.0, Parameter<double>::Bound::Exclusive);
	p_spacing.setMaximum(100.0);
	p_spacing.setDescription("Voxel spacing of the compounded sweep and of the feature volumes, in millimetres.");
	p_mode.setAttribute("values", "Local Registration, Global Registration");
	p_mode.setParamType(8);
	p_mode.setRange(LocalRegistration, GlobalRegistration);
	p_mode.setDescription("0: optimise from the current pose; 1: search over poses first.");
	p_weighting.setAttribute("values", "Generic, Abdominal, Brain");
	p_weighting.setParamType(8);
	p_weighting.setRange(Generic, Brain);
	// "Generic" names no model: the sweep then counts wherever it holds data.
	p_weighting.setDescription(
		"Which weighting model is run on a sweep: Generic runs none (every voxel the sweep covers counts alike); Abdominal and Brain run "
		"the shipped network that weights echogenic interfaces. Not used when weightModel is set. The shipped feature networks were "
		"trained without weighting: on the phantom a weighted run ends farther off than Generic (6.3 mm against 1.1 mm from a CT 10 mm "
		"off), so keep Generic unless a weighting of your own was trained with the features.");
	p_probeDeformation.setLabel("Probe deformation");
	p_probeDeformation.setDescription("Fit the probe's compression of the tissue together with the pose.");
	p_considerPointCorrespondences.setDescription("Add a penalty for the distance of landmark pairs (sweeps only).");
	// Landmarks are placed on sweep frames: on an image set the switch could
	// only make the registration fail, so its panel does not offer it.
	if (!m_sweep)
		p_considerPointCorrespondences.setAttribute("hidden", "true");
	for (Parameter<std::string>* path : {&p_ultrasoundModelPath, &p_volumeModelPath, &p_weightModel})
	{
		path->setAttribute("hidden", "true");
		path->setParamType(10);
	}
	p_ultrasoundModelPath.setDescription(
		"An ultrasound feature model used instead of the shipped one; only together with volumeModelPath, as the two are trained as a pair.");
	p_volumeModelPath.setDescription(
		"A volume feature model used instead of the shipped one; only together with ultrasoundModelPath, as the two are trained as a pair.");
	p_weightModel.setDescription(
		"A weighting model run on a sweep instead of the one weighting names. One that cannot be loaded or run stops the registration "
		"(status 1), which then moves nothing.");

	// A volume that already carries a probe deformation starts with the switch on. This is set
	// before the handlers below are connected, so it does not run onProbeDeformationChanged().
	if (dynamic_cast<GlProbeDeformation*>(m_volume.deformation(-1).get()))
		p_probeDeformation.setValue(true);

	// A new spacing reaches the current registration at once, while the compounded volume keeps
	// its voxel size until compoundSweeps() runs again.
	p_spacing.changed.connect(this, [this] {
		if (m_registration)
			m_registration->p_spacing.setValue(p_spacing.value());
	});
	p_weighting.changed.connect(this, [this] { onWeightingChanged(); });
	p_probeDeformation.changed.connect(this, [this] { onProbeDeformationChanged(); });
}

void UltrasoundDISARegistrationAlgorithm::configure(const Properties* properties)
{
	// Remembered so that a refused path can be put back after the base class has applied the new
	// settings.
	const std::string ultrasoundBefore = p_ultrasoundModelPath, volumeBefore = p_volumeModelPath;
	Algorithm::configure(properties);
	// Said now, so that a run from the command line stops before anything is
	// compounded or written.
	const std::string problem = featureModelsProblem();
	if (problem.empty())
		return;
	// A problem is reported when exactly one path is set, so the one that is not empty is the one
	// to refuse.
	Parameter<std::string>& given = p_volumeModelPath.value().empty() ? p_ultrasoundModelPath : p_volumeModelPath;
	const std::string value = given;
	// Puts back the refused path alone. With both empty before and just volumeModelPath given,
	// volumeModelPath becomes empty again and the shipped pair stays in use.
	given.setValue(&given == &p_ultrasoundModelPath ? ultrasoundBefore : volumeBefore);
	// The problem text begins with the parameter's name. Cutting that off and putting "it" in
	// front turns "volumeModelPath is used only together with ..." into "it is used only together
	// with ...".
	SettingRefusals::refuse(kDisaCategory, given.key(), value, "it" + problem.substr(given.key().size()));
}

// Returns an empty text when the two paths can be used. configure() asks in order to refuse a
// setting early; prepareImpl() asks again because the parameters can also be set without
// configure().
std::string UltrasoundDISARegistrationAlgorithm::featureModelsProblem() const
{
	const bool ultrasound = !p_ultrasoundModelPath.value().empty(), volume = !p_volumeModelPath.value().empty();
	// Equal flags mean that both paths are given or both are empty, the two combinations that
	// raise no objection.
	if (ultrasound == volume)
		return {};
	// Each network's features mean something only beside its partner's: one
	// of them with a shipped partner would register on noise.
	return fmt::format("{} is used only together with {}, as the two feature models are trained as a pair: give both, or neither for "
	                   "the shipped ones",
	                   ultrasound ? "ultrasoundModelPath" : "volumeModelPath", ultrasound ? "volumeModelPath" : "ultrasoundModelPath");
}

// Drops the predicted weight sweep so that the next prepare() predicts again, which it does just
// while none is held. The compounded weight and the registration built with it stay in place until
// then.
void UltrasoundDISARegistrationAlgorithm::onWeightingChanged()
{
	// The link would otherwise hold the weight sweep until it notices the deletion.
	if (m_poseLink && m_weightSweep)
		m_poseLink->remove(m_weightSweep.get());
	m_weightSweep.reset();
}

// Switching off takes the probe deformation from the volume and keeps it; switching on again
// returns the same object, with its parameters. A deformation of another type is left on the
// volume.
void UltrasoundDISARegistrationAlgorithm::onProbeDeformationChanged()
{
	if (!p_probeDeformation)
	{
		std::shared_ptr<Deformation> current = m_volume.deformation(-1);
		if (dynamic_cast<GlProbeDeformation*>(current.get()))
		{
			m_stashedDeformation = std::move(current);
			m_volume.setDeformation(nullptr, -1);
		}
		return;
	}
	// With nothing stashed the volume stays as it is, and prepareImpl() starts the fit from
	// whatever probe model the volume carries, or from a null one.
	if (m_stashedDeformation)
		m_volume.setDeformation(m_stashedDeformation, -1);
}

std::string UltrasoundDISARegistrationAlgorithm::inputsDescription()
{
	return "exactly two inputs: a tracked sweep and a volume, or an ultrasound volume and another volume";
}

// With a null out this just answers whether the data fits; otherwise it also creates the
// algorithm, which the caller then owns. A sweep needs exactly one volume beside it, and without a
// sweep there must be two volumes, at least one of them ultrasound.
bool UltrasoundDISARegistrationAlgorithm::createCompatible(const DataList& data, Algorithm** out)
{
	if (data.size() != 2)
		return false;
	auto* sweep = dynamic_cast<UltrasoundSweep*>(data.getImage(Data::ImageSet, Data::Ultrasound));
	const std::vector<SharedImageSet*> volumes = data.getImages(Data::SingleVolume, Data::AnyModality);
	if (sweep)
	{
		if (volumes.size() != 1)
			return false;
		if (out)
			*out = new UltrasoundDISARegistrationAlgorithm(*sweep, *volumes.front(), nullptr);
		return true;
	}
	if (volumes.size() != 2)
		return false;
	// With two ultrasound volumes the first in the list becomes the moving one. The index 1 - i
	// picks the other: 1 for i = 0 and 0 for i = 1.
	for (int i = 0; i < 2; ++i)
		if (volumes[i]->modality() == Data::Ultrasound)
		{
			if (out)
				*out = new UltrasoundDISARegistrationAlgorithm(*volumes[i], *volumes[1 - i], nullptr);
			return true;
		}
	return false;
}

// Torch is asked for first, so it wins when both engines are registered. The empty result means
// that no shipped model can run, and both callers test for it.
std::string UltrasoundDISARegistrationAlgorithm::modelExtension()
{
	if (ML::Engine::isRegistered("torch", true, 0))
		return "-Torch.yaml";
	if (ML::Engine::isRegistered("onnx", true, 0))
		return "-ONNX.yaml";
	return {};
}

// An explicit weightModel takes precedence over the weighting choice, even over Generic. An empty
// result makes prepareImpl() skip the prediction.
std::string UltrasoundDISARegistrationAlgorithm::weightModelPath() const
{
	if (!p_weightModel.value().empty())
		return p_weightModel;
	if (p_weighting == Generic)
		return {};
	const std::string extension = modelExtension();
	if (extension.empty())
	{
		disaLog(Log::Error, "Weighting model cannot be used since neither ONNX or Torch engine is available");
		return {};
	}
	// Abdominal with the Torch engine gives "Models/DISA/Weighting/Abdomen-Torch.yaml".
	return std::string("Models/DISA/Weighting/") + (p_weighting == Abdominal ? "Abdomen" : "Brain") + extension;
}

// Changes of m_registration go through here so that the two signals enclose them. During the first
// signal the old registration is still current, which lets a listener let go of it in time.
// Setting the same pointer again, null included, emits nothing.
void UltrasoundDISARegistrationAlgorithm::replaceRegistration(std::shared_ptr<DescriptorsRegistrationAlgorithm> registration)
{
	if (registration == m_registration)
		return;
	registrationAboutToChange.emitSignal();
	m_registration = std::move(registration);
	registrationChanged.emitSignal();
}

// Reached from compoundSweeps() with a sweep at hand, so clearing m_moving does not lose an image
// set given by the caller. The link goes first because it refers to the volumes released after it.
void UltrasoundDISARegistrationAlgorithm::releaseCompounding()
{
	m_poseLink.reset();
	// m_customWeight does not own what it points at. It returns to the caller's weight, which may
	// be null, before the compounded one is destroyed.
	if (m_customWeight && m_customWeight == m_compoundedWeight.get())
		m_customWeight = m_callerWeight;
	m_compoundedWeight.reset();
	m_compoundedSweep.reset();
	m_moving = nullptr;
}

// Rebuilds the compounded volume, and the weight volume if there is a weight sweep, from the
// current poses. It reports failure by leaving m_moving null, which callers must check. For an
// image set it returns at once and m_moving remains the caller's data.
void UltrasoundDISARegistrationAlgorithm::compoundSweeps()
{
	if (!m_sweep)
		return;
	releaseCompounding();
	UltrasoundSweep& source = m_maskedSweep ? *m_maskedSweep : *m_sweep;
	// The masked copy is kept from run to run while the sweep may have been moved, so its poses
	// are refreshed before they are used.
	if (m_maskedSweep)
		copyDisaPoses(*m_sweep, *m_maskedSweep);
	std::unique_ptr<SharedImageSet> volume;
	try
	{
		volume = compoundForDisa(source, p_spacing);
	}
	catch (const std::exception& e)
	{
		disaLog(Log::Diagnostic, e.what());
	}
	if (!volume)
	{
		disaLog(Log::Error, "Sweep compounding failed");
		return;
	}
	volume->setName(m_sweep->name());
	volume->setModality(Data::Ultrasound);
	m_compoundedSweep = std::move(volume);
	m_moving = m_compoundedSweep.get();
	if (m_weightSweep)
	{
		// A weight that cannot be compounded does not stop the run: m_customWeight becomes null,
		// and the registration goes on unweighted after the warning.
		std::unique_ptr<SharedImageSet> weight;
		try
		{
			copyDisaPoses(*m_sweep, *m_weightSweep);
			weight = compoundForDisa(*m_weightSweep, p_spacing);
		}
		catch (const std::exception& e)
		{
			disaLog(Log::Diagnostic, e.what());
		}
		if (!weight)
			disaLog(Log::Warning, "Error in compounding weight sweep. Ignoring weight");
		m_compoundedWeight = std::move(weight);
		m_customWeight = m_compoundedWeight.get();
	}
	// Linked last, when the volumes have been made at the sweep's current pose. computeImpl()
	// depends on this link: the search moves the compounded volume, yet movingPose() reads the
	// sweep. The weight entries are null when no weight is in use.
	m_poseLink = std::make_unique<LinkPose>(std::vector<Data*>{m_sweep, m_compoundedSweep.get(), m_weightSweep.get(), m_compoundedWeight.get()});
}

// Turns exceptions into a log entry and false, so compute() and initializePose() have one result
// to check. After false, m_registration may be null, an earlier one, or one that did not succeed.
bool UltrasoundDISARegistrationAlgorithm::prepare()
{
	try
	{
		return prepareImpl();
	}
	catch (const std::exception& e)
	{
		disaLog(Log::Error, fmt::format("Preparing the registration failed: {}", e.what()));
	}
	catch (...)
	{
		disaLog(Log::Error, "Preparing the registration failed.");
	}
	return false;
}

bool UltrasoundDISARegistrationAlgorithm::prepareImpl()
{
	if (const std::string problem = featureModelsProblem(); !problem.empty())
	{
		disaLog(Log::Error, fmt::format("The feature models cannot be used: {}.", problem));
		return false;
	}
	Timer timer;
	// Masking is done once per algorithm and kept for later runs, which just refresh the copy's
	// poses.
	if (m_sweep && !m_masked)
	{
		// The models and the compounding read a masked copy: the recording
		// itself stays as it was.
		auto copy = m_sweep->clone();
		FrameGeometryPropertiesAlgorithm masking({copy.get()});
		masking.applyFan(FrameGeometryPropertiesAlgorithm::BlankOutsideFan);
		m_maskedSweep = std::move(copy);
		m_masked = true;
	}
	disaLog(Log::Diagnostic, "Masking time: " + timer.formatPassedAndReset());

	const std::string weightPath = weightModelPath();
	const bool callerGaveNoWeight = m_customWeight == nullptr;
	const bool predictWeight = m_sweep && !m_weightSweep && !weightPath.empty();
	const int steps = (m_callerWeight == nullptr && predictWeight) ? 4 : 3;
	// Without a progress object a task with no parent stands in, so the steps below need no null
	// checks.
	std::unique_ptr<Progress::Task> task =
		progress() ? progress()->addTask(steps, "DISA Registration") : std::make_unique<Progress::Task>(nullptr, steps, "DISA Registration");

	if (predictWeight)
	{
		std::unique_ptr<ML::MachineLearningModel> model = ML::MachineLearningModel::create(weightPath, -1);
		if (model)
		{
			model->setProgress(progress());
			// The prediction is given the sweep at its present pose, not at the one it had when
			// the copy was made.
			copyDisaPoses(*m_sweep, *m_maskedSweep);
			std::unique_ptr<SharedImageSet> prediction = model->predict(*m_maskedSweep);
			if (auto* weight = dynamic_cast<UltrasoundSweep*>(prediction.get()))
			{
				// Ownership is given up after the cast has succeeded and is taken over on the next
				// line. A prediction that is not a sweep stays with its owner, is destroyed with
				// it, and leads to the error below.
				prediction.release();
				m_weightSweep.reset(weight);
				m_weightSweep->setName(m_sweep->name() + " weight");
			}
		}
		// Run without it, the registration would answer another question
		// than the one asked, and its result pass for the weighted one.
		if (!m_weightSweep)
		{
			disaLog(Log::Error, fmt::format("The weighting model {} could not be {}, so nothing was registered; give a model description "
			                                "(.yaml) that loads, or set weighting to 0 and leave weightModel empty to register without weights.",
			                                weightPath, model ? "run on the sweep" : "loaded"));
			// Returns before the current registration and the compounded volumes are touched, so
			// those of an earlier preparation remain.
			return false;
		}
		task->incrementStep(1);
	}
	disaLog(Log::Diagnostic, "Weight inference time: " + timer.formatPassedAndReset());

	// The descriptor registration is built on the data compounding releases:
	// it goes first, so that nothing shows it over released data.
	if (m_sweep)
		replaceRegistration(nullptr);
	compoundSweeps();
	if (!m_moving)
	{
		disaLog(Log::Error, "Error in compounding sweep");
		return false;
	}
	disaLog(Log::Diagnostic, "Compounding time: " + timer.formatPassedAndReset());
	task->incrementStep(1);

	auto registration = std::make_shared<DescriptorsRegistrationAlgorithm>(m_volume, *m_moving, m_customWeight);
	registration->p_weighMovingByCoverage.setValue(callerGaveNoWeight);
	registration->setProgress(progress());
	registration->p_spacing.setValue(p_spacing.value());
	if (!p_volumeModelPath.value().empty())    // with its partner: checked above
		registration->setModelPaths(p_volumeModelPath, p_ultrasoundModelPath);
	else if (const std::string extension = modelExtension(); !extension.empty())
		registration->setModelPaths("Models/DISA/Features/volume" + extension, "Models/DISA/Features/us" + extension);
	else
		disaLog(Log::Warning, "Neither ONNX or Torch engine is available!");
	registration->compute();
	// Made current only now, complete: whoever takes it on the change signal finds its features.
	replaceRegistration(registration);
	// A registration that failed has still been made current above; the false result is what keeps
	// the callers from using it.
	if (registration->status() != Success)
		return false;
	task->incrementStep(1);

	// Without an optimiser there is nothing more to set up and the preparation counts as done.
	// computeImpl() makes the same test and then skips the search, which leaves the pose as it
	// was.
	std::shared_ptr<FeatureMapsRegistrationAlgorithm> features = registration->registrationAlgorithm();
	if (!features)
		return true;
	if (m_customWeight)
		features->p_weightThreshold.setValue(0.05);
	if (p_probeDeformation)
	{
		// The deformation works in the pixel coordinates of the moving feature map, hence its
		// matrix. probe is null when the volume carries no probe deformation.
		const Eigen::Matrix4d worldToPixel = registration->featuresMoving()->get(-1)->worldToPixelMatrix();
		const auto* probe = dynamic_cast<const GlProbeDeformation*>(m_volume.deformation(-1).get());
		std::unique_ptr<ClDeformation> deformation = m_sweep ? std::make_unique<ClProbeDeformation>(*m_sweep, worldToPixel, probe)
		                                                     : std::make_unique<ClProbeDeformation>(*m_moving, worldToPixel, probe);
		features->setDeformation(std::move(deformation));
	}
	if (p_considerPointCorrespondences)
	{
		if (!m_sweep)
		{
			disaLog(Log::Error, "Point correspondences only supported for sweeps, not for volumes");
			return false;
		}
		// Made once and reused by later preparations, so landmarks already placed are kept.
		if (!m_landmarks)
			makeLandmarkAlgorithm();
		// Read at the start of every search, so pairs placed or moved since
		// the preparation count; every pair, as the landmark error the
		// penalty panel shows takes them. A descriptor registration kept
		// beyond this algorithm finds no pairs once the landmarks are gone.
		features->setPointCorrespondencesPenalty(
			[weak = std::weak_ptr<SweepPointCorrAlgorithm>(m_landmarks)] {
				FeatureMapsRegistrationAlgorithm::PointPairs pairs;
				// The locked pointer keeps the landmarks alive while the pairs are copied out.
				const std::shared_ptr<SweepPointCorrAlgorithm> landmarks = weak.lock();
				if (!landmarks)
					return pairs;
				const PointCorrespondences& c = landmarks->correspondences();
				for (int i = 0; i < c.size(); ++i)
					pairs.emplace_back(c.first(i), c.second(i));
				return pairs;
			},
			10.0, 1.0);
	}
	return true;
}

// Creating the landmark algorithm can add named point sets, and the storage that holds them, to
// the sweep and the volume. The names before and after are compared to note what is new, so that
// removeAddedLandmarkSets() can take back what stays unused.
void UltrasoundDISARegistrationAlgorithm::makeLandmarkAlgorithm()
{
	Data* const holders[2] = {m_sweep, &m_volume};
	// The point storage of each holder before: none (null) or its set names.
	std::vector<std::unique_ptr<std::vector<std::string>>> before;
	for (Data* data : holders)
	{
		const auto* storage = data->components().get<PointsStorageComponent>();
		before.push_back(storage ? std::make_unique<std::vector<std::string>>(storage->names()) : nullptr);
	}
	const auto noteAdded = [&] {
		// A holder with no storage before counts all its sets as new and marks the storage itself
		// as added. One that had set A and now has A and B gets an entry for B alone.
		for (int i = 0; i < 2; ++i)
		{
			const auto* storage = holders[i]->components().get<PointsStorageComponent>();
			if (!storage)
				continue;
			for (const std::string& name : storage->names())
				if (!before[i] || std::find(before[i]->begin(), before[i]->end(), name) == before[i]->end())
					m_addedLandmarkSets.push_back({holders[i], name, storage->get(name), !before[i]});
		}
	};
	try
	{
		m_landmarks = std::make_shared<SweepPointCorrAlgorithm>(*m_sweep, m_volume);
	}
	catch (...)
	{
		// One side's set may have been made before the other was refused.
		noteAdded();
		removeAddedLandmarkSets();
		// Passed on to prepare(), which logs it and returns false.
		throw;
	}
	noteAdded();
}

// Takes back the point sets noted by makeLandmarkAlgorithm(), provided they are still empty. Sets
// in which points have been placed stay on the data.
void UltrasoundDISARegistrationAlgorithm::removeAddedLandmarkSets()
{
	for (const AddedLandmarkSet& added : m_addedLandmarkSets)
	{
		auto* storage = added.data->components().get<PointsStorageComponent>();
		if (!storage)
			continue;
		const std::shared_ptr<PointsOnData> present = storage->get(added.name);
		// The name alone is not enough: a different set may have been stored under it since. The
		// weak pointer tells whether it is still the same object.
		if (present && present == added.set.lock() && present->size() == 0)
			storage->remove(added.name);
		// Checked after each set, so a storage added with two empty sets survives the first
		// removal, with one left, and goes with the second. A storage that was there before stays
		// even when empty.
		if (added.addedStorage && storage->size() == 0)
			added.data->components().remove<PointsStorageComponent>();
	}
	m_addedLandmarkSets.clear();
}

// For a tracked sweep the pose is the tracking's registration matrix, otherwise the matrix to
// world. writePose() makes the same distinction; the two must change together, or a pose would be
// read from one place and written to another.
Eigen::Matrix4d UltrasoundDISARegistrationAlgorithm::movingPose() const
{
	if (m_sweep)
	{
		const TrackingSequence* tracking = m_sweep->tracking(-1);
		return tracking ? tracking->registration() : m_sweep->matrixToWorld();
	}
	return m_moving ? m_moving->matrixToWorld() : Eigen::Matrix4d::Identity();
}

void UltrasoundDISARegistrationAlgorithm::writePose(const Eigen::Matrix4d& pose)
{
	// Writing the pose read back would only add rounding.
	if (pose == movingPose())
		return;
	if (m_sweep)
	{
		if (m_sweep->tracking(-1))
			m_sweep->setRegistration(pose);
		else
			m_sweep->setMatrixToWorld(pose);
	}
	else if (m_moving)
		m_moving->setMatrixToWorld(pose);
}

void UltrasoundDISARegistrationAlgorithm::compute()
{
	// Set first so that an early return in computeImpl() leaves the status at Error; Success is
	// set there as the last step.
	setStatus(Error);
	try
	{
		computeImpl();
	}
	catch (const std::exception& e)
	{
		setStatus(Error);
		disaLog(Log::Error, fmt::format("The registration failed: {}", e.what()));
	}
	catch (...)
	{
		setStatus(Error);
		disaLog(Log::Error, "The registration failed.");
	}
}

void UltrasoundDISARegistrationAlgorithm::computeImpl()
{
	if (!prepare())
		return;
	// Stands as the result when there is no optimiser to search with.
	Eigen::Matrix4d pose = movingPose();
	const bool global = p_mode == GlobalRegistration;
	std::string closing;
	int closingLevel = Log::Info;
	if (std::shared_ptr<FeatureMapsRegistrationAlgorithm> features = m_registration->registrationAlgorithm())
	{
		// Taken before the search moves the volume, since closingJudgement() measures the change
		// from here.
		const Eigen::Matrix4d movingStart = m_moving ? m_moving->matrixToWorld() : Eigen::Matrix4d::Identity();
		if (global)
		{
			const std::vector<FeatureMapsRegistrationAlgorithm::Candidate> candidates = features->globalSearch();
			if (candidates.empty())
			{
				disaLog(Log::Error, "Global search failed: " + globalSearchFailure(*features));
				return;
			}
			// The first candidate is taken as the result; the others are dropped.
			features->applyRegistration(candidates.front().parameters);
		}
		else
		{
			features->compute();
			if (features->status() != Success)
			{
				disaLog(Log::Error, "Local search failed");
				return;
			}
		}
		// The search has moved the compounded volume; for a sweep the new pose arrives here
		// through the pose link.
		pose = movingPose();
		std::tie(closingLevel, closing) = closingJudgement(*features, movingStart);
		// The compression is fitted on the optimiser's own copy of the probe
		// model and goes nowhere else: the log is where a user finds it.
		if (auto* probe = dynamic_cast<ClProbeDeformation*>(features->deformation()))
		{
			const std::unique_ptr<Deformation> fitted = probe->getDeformation();
			if (const auto* model = dynamic_cast<const GlProbeDeformation*>(fitted.get()))
				disaLog(Log::Info, fmt::format("Probe compression fitted: amplitude {:.4f}, non-linearity {:.3f}", model->deformationAmplitude,
				                               model->deformationNonLinearity));
		}
	}
	const std::string name = fmt::format("DISA {}", global ? "Global" : "Local");
	const Properties settings = configurationProperties();
	// The pose was noted before the closing similarities were computed. Writing it makes that pose
	// the result, and writePose() does nothing if it still stands.
	writePose(pose);
	if (!closing.empty())
		disaLog(closingLevel, name + ": " + closing);
	// Recording is optional: without a results object the pose is written all the same.
	if (m_results)
		m_results->add(m_sweep ? DataList{m_sweep, &m_volume} : DataList{m_moving, &m_volume}, name, false, settings);
	setStatus(Success);
}

// Builds the reason logged when the global search returns no candidates, with the present distance
// between the two data sets if both hold an image.
std::string UltrasoundDISARegistrationAlgorithm::globalSearchFailure(FeatureMapsRegistrationAlgorithm& features) const
{
	std::string where;
	if (m_moving && !m_moving->empty() && !m_volume.empty())
	{
		// Compares the translation parts of the two first images' matrices: (0, 0, 0) against (30,
		// 40, 0) gives 50 mm.
		const Eigen::Vector3d moving = m_moving->matrix(0).block<3, 1>(0, 3), fixed = m_volume.matrix(0).block<3, 1>(0, 3);
		where = fmt::format(" (the ultrasound's centre lies {:.0f} mm from the volume's)", (moving - fixed).norm());
	}
	return fmt::format("no pose within {:g} mm and {:g}° of the start keeps a tenth of the ultrasound inside the volume, so none has a "
	                   "similarity{}; bring the ultrasound nearer the volume first, by landmarks (US.SweepPointCorr) or by hand",
	                   features.p_translationSearchRange.value(), features.p_rotationSearchRange.value(), where);
}

// Returns the log level and the closing text. The level is Info without doubts and Warning with at
// least one; a doubt does not turn the run into a failure.
std::pair<int, std::string> UltrasoundDISARegistrationAlgorithm::closingJudgement(FeatureMapsRegistrationAlgorithm& features,
                                                                                  const Eigen::Matrix4d& movingStart) const
{
	// Both similarities are taken the same way, on every voxel, relative to
	// the pose the search started from.
	const Eigen::Matrix4d change = m_moving ? Eigen::Matrix4d(m_moving->matrixToWorld() * movingStart.inverse()) : Eigen::Matrix4d::Identity();
	// Parameters describe a change from the start pose, so the identity stands for the start
	// itself. A start shifted 10 mm along x and an end shifted 13 mm, both unrotated, give a
	// change of 3 mm.
	const Eigen::VectorXd startParameters = features.parametersOf(Eigen::Matrix4d::Identity());
	const Eigen::VectorXd endParameters = features.parametersOf(change);
	const double start = features.score(startParameters);
	const double end = features.score(endParameters);
	const double moved = endParameters.head<3>().norm();
	const double turned = Eigen::AngleAxisd(Eigen::Matrix3d(change.topLeftCorner<3, 3>())).angle() * 180.0 / M_PI;
	const std::string figures = fmt::format("moved {:.1f} mm and turned {:.1f}°; similarity {:.4g} at the start, {:.4g} at the end", moved,
	                                        turned, start, end);
	// A start without a finite similarity cannot be compared, so it raises a doubt of its own. The
	// negated comparison in the other branch also catches an equal similarity and an end that is
	// not a number.
	std::vector<std::string> doubts;
	if (!std::isfinite(start))
		doubts.push_back("at its start less than a tenth of the ultrasound lay inside the volume (no similarity there), so the end cannot be "
		                 "judged against it");
	else if (!(end > start))
		doubts.push_back("the end's similarity is no higher than the start's, so the end is no better than where it started");
	// The local optimisation is not held against these ranges, so the edge is checked after a
	// global search alone.
	if (p_mode == GlobalRegistration)
	{
		const double translationRange = features.p_translationSearchRange.value(), rotationRange = features.p_rotationSearchRange.value();
		// Each axis is compared with the range by itself, not by the length of the shift. With a
		// range of 100 mm, (100, 0, 0) lies at the edge while (80, 80, 0), about 113 mm long, does
		// not. The small tolerance absorbs rounding.
		const bool atEdge = endParameters.head<3>().cwiseAbs().maxCoeff() >= translationRange - 1e-6 ||
			endParameters.segment<3>(3).cwiseAbs().maxCoeff() >= rotationRange - 1e-6;
		if (atEdge)
			doubts.push_back(fmt::format("the best pose lies at the edge of the search's reach ({:g} mm and {:g}° from the start), so the "
			                             "right one may lie beyond it",
			                             translationRange, rotationRange));
	}
	if (doubts.empty())
		return {Log::Info, figures + "."};
	std::string text = figures + ". The result is doubtful: ";
	for (size_t i = 0; i < doubts.size(); ++i)
		text += (i ? "; " : "") + doubts[i];
	return {Log::Warning, text + ". Bring the ultrasound nearer the volume (landmarks, US.SweepPointCorr) and run again."};
}

void UltrasoundDISARegistrationAlgorithm::initializePose()
{
	try
	{
		initializePoseImpl();
	}
	catch (const std::exception& e)
	{
		disaLog(Log::Error, fmt::format("Initialising the pose failed: {}", e.what()));
	}
	catch (...)
	{
		disaLog(Log::Error, "Initialising the pose failed.");
	}
}

// Moves the ultrasound to the volume's position as a starting point, without a search. It needs
// prepare() first, which provides the pose history and, for a sweep, the compounded volume.
void UltrasoundDISARegistrationAlgorithm::initializePoseImpl()
{
	if (!prepare())
		return;
	PoseHistory& history = m_registration->poseHistory();
	// The pose before the move is recorded if the history reports a change, and the new one at the
	// end, so the history holds both sides of the step.
	if (history.poseHasChanged())
		history.addCurrentPose();
	const Eigen::Vector3d t = m_volume.matrixToWorld().block<3, 1>(0, 3);
	if (m_sweep)
	{
		Eigen::Matrix4d box;
		Eigen::Vector3d extent;
		m_sweep->localBoundingBox(true, true, box, extent);
		const TrackingSequence* tracking = m_sweep->tracking(-1);
		if (tracking)
		{
			// The inverse of box undoes that box's pose, and t then shifts the result to the
			// volume. With box a pure shift of (50, 0, 0), an identity registration and t = (10,
			// 20, 0), the translation becomes (-40, 20, 0).
			Eigen::Matrix4d registration = box.inverse() * tracking->registration();
			registration.block<3, 1>(0, 3) += t;
			m_sweep->setRegistration(registration);
		}
		else
		{
			// The same move for a sweep without tracking. Here t is added to the change before the
			// multiplication, which gives the same pose, as the shift is applied last either way.
			Eigen::Matrix4d change = box.inverse();
			change.block<3, 1>(0, 3) += t;
			m_sweep->setMatrixToWorld(change * m_sweep->matrixToWorld());
		}
	}
	else
	{
		// An image set keeps its rotation; just its position is replaced by the volume's.
		Eigen::Matrix4d pose = m_moving->matrixToWorld();
		pose.block<3, 1>(0, 3) = t;
		m_moving->setMatrixToWorld(pose);
	}
	history.addCurrentPose();
}

// Gives the sweep a new registration, compounds it again at that pose and hands the new volumes to
// the existing registration. Without one it just compounds; creating a registration is left to
// prepare().
bool UltrasoundDISARegistrationAlgorithm::setRegistration(const Eigen::Matrix4d& registration)
{
	if (!m_sweep)
	{
		disaLog(Log::Error, "setRegistration can only be called if the algorithm was constructed on a sweep");
		return false;
	}
	try
	{
		m_sweep->setRegistration(registration);
		compoundSweeps();
		if (!m_moving)
		{
			// The old compounded volume is gone and no new one took its place, so a registration
			// built on it must not stay current.
			replaceRegistration(nullptr);
			disaLog(Log::Error, "Error in compounding sweep");
			return false;
		}
		if (m_registration)
			m_registration->setMovingVolume(*m_moving, m_compoundedWeight.get());
		return true;
	}
	catch (const std::exception& e)
	{
		// The exception may have come after the old volumes were released, so the registration is
		// dropped here too. The sweep may already carry the new pose.
		replaceRegistration(nullptr);
		disaLog(Log::Error, fmt::format("Setting the registration failed: {}", e.what()));
		return false;
	}
}

}    // namespace Talvoren::US
