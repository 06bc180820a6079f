// The run of the registration: up to three passes on the prepared data and
// the result table.
#include "sdk/core/Log.h"
#include "sdk/core/Pose.h"
#include "sdk/core/Progress.h"
#include "sdk/core/Properties.h"
#include "sdk/gl/ParametricDeformation.h"
#include "sdk/lib/GatingMetadata.h"
#include "sdk/lib/LinkPose.h"
#include "sdk/lib/MemImage.h"
#include "sdk/lib/OptimizerNL.h"
#include "sdk/lib/SharedImageSet.h"
#include "sdk/lib/Table.h"
#include "sdk/reg/ImageRegistration.h"
#include "us/registration/SliceToVolumeRegistrationAlgorithm.h"
#include "us/registration/UltrasoundRegistrationAlgorithm.h"
#include "us/sweep/UltrasoundSweep.h"

#include <fmt/format.h>

#include <chrono>
#include <cmath>
#include <ctime>

namespace Talvoren::US {

namespace {

constexpr const char* kPassesCategory = "US.UltrasoundRegistrationAlgorithm";

/// The rigid distance of two poses as the table writes it.
void passesDistance(const Eigen::Matrix4d& a, const Eigen::Matrix4d& b, double& translation, double& rotation)
{
	translation = rotation = 0.0;
	Pose::distance(a, b, translation, rotation);
}

bool passesHasGating(const SharedImageSet* set) { return set && set->components().get<GatingMetadata>() != nullptr; }

/// Where both sides lie; their reduced copies and the sweep follow through
/// the registration's pose links.
struct PassesPoses
{
	Eigen::Matrix4d volume = Eigen::Matrix4d::Identity();
	Eigen::Matrix4d ultrasound = Eigen::Matrix4d::Identity();

	static PassesPoses of(const SharedImageSet& volume, const SharedImageSet* ultrasound)
	{
		return {volume.matrix(-1), ultrasound ? ultrasound->matrix(-1) : Eigen::Matrix4d::Identity()};
	}
	void restore(SharedImageSet& volume, SharedImageSet* ultrasound) const
	{
		if (volume.matrix(-1) != this->volume)
			volume.setMatrix(this->volume, -1);
		if (ultrasound && ultrasound->matrix(-1) != this->ultrasound)
			ultrasound->setMatrix(this->ultrasound, -1);
	}
};

/// A search that moved less than this left the rigid pass in the basin it
/// started in: a second run from before the search would end where the first did.
constexpr double kSecondStartMillimetres = 2.0;

/// A local pass that ends on its basin's optimum leaves nothing for a
/// translation search about its end: on the phantom's starts that ended
/// within a millimetre the search gained at most 0.02 % of LC2, where every
/// end 9.7 mm or more off that it looked at gave 8 % or more
/// (bench_registration_world_offsets). A gain above this share of the
/// pass's own similarity says the pass settled on a lesser optimum.
constexpr double kFitCheckRelativeGain = 0.01;
/// Local passes brought the phantom back from turns of up to 15°; one that
/// turned the moving side further than this went past the answer rather
/// than to it (the translation search about such an end finds nothing,
/// the turn being what is wrong).
constexpr double kFitCheckDegrees = 20.0;
/// How far the translation search looks each way along each axis.
constexpr double kSearchMillimetres = 20.0;
/// After the translation search and the rigid pass, the rigid pass runs
/// again from a better place a search about its end finds at most this
/// often: a turn about a far origin carries the data further than the
/// search reaches, but the rigid pass's end has the turn nearly right, and
/// a search about it then reaches the answer.
constexpr int kSearchAboutTheEndRounds = 2;

}    // namespace

std::vector<std::string> UltrasoundRegistrationAlgorithm::registrationParameterNames(int pass) const
{
	std::vector<std::string> names = {"Translation X", "Translation Y", "Translation Z", "Rotation X", "Rotation Y", "Rotation Z"};
	if (pass == 2)
		for (const char* n : {"Scale X", "Scale Y", "Scale Z", "Shear XY", "Shear XZ", "Shear YZ"})
			names.emplace_back(n);
	if (probeCompression())
	{
		const ParametricDeformation* d = deformation();
		const int n = d ? d->numberOfParameters() : 2;
		for (int k = 1; k <= n; ++k)
			names.push_back("Deformation " + std::to_string(k));
	}
	if (optimizeGatingOffset())
		names.emplace_back("Gating Offset");
	return names;
}

std::shared_ptr<OptimizerNL> UltrasoundRegistrationAlgorithm::buildRegistrationOptimizer(int pass, int dimension) const
{
	const std::vector<std::string> names = registrationParameterNames(pass);
	const int N = int(names.size());
	const int base = pass == 2 ? 12 : 6;
	int n = 0;
	if (probeCompression())
		n = std::max(0, deformation() ? deformation()->numberOfParameters() : 2);
	const int D = dimension != 0 ? dimension : N;
	auto optimizer = std::make_shared<OptimizerNL>(D, pass == 0 ? OptimizerNL::Direct : OptimizerNL::Bobyqa);
	if (N == D)
		optimizer->setParameterNames(names);
	if (pass == 0)
	{
		optimizer->setRelativeCostTolerance(0.07);
		optimizer->setAbsoluteTolerance(0.1);
		optimizer->setMaxEvaluations(1000);
		std::vector<bool> selection(size_t(D), false);
		for (int i = 0; i < std::min(3, D); ++i)
			selection[size_t(i)] = true;
		optimizer->setSelection(selection);
		optimizer->setBounds(std::vector<double>(size_t(D), -kSearchMillimetres), std::vector<double>(size_t(D), kSearchMillimetres));
	}
	else
	{
		optimizer->setAbsoluteTolerance(0.01);
		if (D > N)
		{
			std::vector<bool> selection(size_t(D), false);
			for (int i = 0; i < D; ++i)
				selection[size_t(i)] = i < base || i >= D - n;
			optimizer->setSelection(selection);
		}
		if (pass == 1)
		{
			optimizer->setSteps(std::vector<double>(size_t(D), 2.0));
			if (m_extendedSearchRange > 0.0 && m_extendedSearchCount >= 2)
			{
				optimizer->setMode(1, m_extendedSearchRange, m_extendedSearchCount, false);
				optimizer->setStudySeed(unsigned(std::time(nullptr)));
			}
			else
			{
				// LC2 holds a turn loosely (about the beam above all), and a
				// run that starts a few degrees off may stop on a lesser
				// optimum beside the best one: the run is confirmed from its
				// end and from a step's turn either way about each axis.
				std::vector<bool> turns(size_t(D), false);
				for (int i = 3; i < 6 && i < D; ++i)
					turns[size_t(i)] = true;
				optimizer->setConfirmation(2.0, turns, 2);
			}
		}
	}
	optimizer->setProgress(progress());
	optimizer->setProgressBetter(true);
	const int later = (1 << (pass + 1)) | (1 << (pass + 2));
	optimizer->setLogging((m_mode.value() & later) == 0 ? 1 : 0, 1);
	return optimizer;
}

Algorithm* UltrasoundRegistrationAlgorithm::prepareRegAlgorithm(int pass)
{
	SharedImageSet* reference = m_reducedVolume ? m_reducedVolume.get() : &m_volume;
	if (sliceBased())
		return prepareSliceBasedPass(pass, *reference);
	SharedImageSet* ultrasound = m_reducedUltrasound ? m_reducedUltrasound.get() : m_ultrasound;
	if (!ultrasound || !reference)
	{
		Log::log(Log::Error, kPassesCategory, "The registration has no ultrasound volume to register.");
		return nullptr;
	}
	auto* registration = dynamic_cast<ImageRegistration*>(m_registration.get());
	if (!registration)
	{
		const bool deformed = reference->deformation(-1) != nullptr;
		int model = ImageRegistration::Linear;
		if (deformed)
			model = ImageRegistration::LinearWithDeformation;
		else if (optimizeGatingOffset() && inputSupportsGatingOffsetOptimization())
			model = ImageRegistration::LinearWithGatingOffset;
		const bool moveVolume = !(ultrasoundIsMoving() && !probeCompression());
		auto created = std::make_unique<ImageRegistration>(*ultrasound, *reference, model, moveVolume);
		// The block's optimiser settings go onto the pass's own optimiser:
		// a block that names a few of them changes those, and the optimiser
		// keeps the pass's parameters (a partial block made a six-parameter
		// optimiser that no affine or deformed pass could run).
		if (blockOptimizerIsUsed())
			created->setOptimizer(buildRegistrationOptimizer(pass, 0));
		if (m_registrationProperties)
			created->configure(m_registrationProperties.get());
		registration = created.get();
		m_registration = std::move(created);
	}
	registration->setPreprocessingOptions(16);
	ParametricVolumeRegistration* parametric = registration->parametric();
	if (reference->deformation(-1))
		parametric->setUseLinear(true);
	// Turn about the centre of the ultrasound (our poses map data into the
	// world, so the centre is the pose's own translation).
	Eigen::Matrix4d centre = Eigen::Matrix4d::Identity();
	centre.block<3, 1>(0, 3) = registration->image1().matrix(-1).block<3, 1>(0, 3);
	parametric->setReferenceCoordinateSystem(centre);
	parametric->setAffine(pass == 2);
	parametric->setPenaltyProvider(m_errorFunction);
	parametric->setWeights(m_usWeightVolume ? m_usWeightVolume->get(-1) : nullptr, nullptr);
	parametric->similarityParameters().setParam("patchSize", int(p_advanced->lc2PatchRadius));
	parametric->similarityParameters().setParam("useImg2Mask", bool(p_advanced->considerVolumeMask));

	if (!blockOptimizerIsUsed() || !registration->optimizer())
		registration->setOptimizer(buildRegistrationOptimizer(pass, 0));
	registration->setProgress(progress());
	return registration;
}

Algorithm* UltrasoundRegistrationAlgorithm::prepareSliceBasedPass(int pass, SharedImageSet& reference)
{
	if (!m_sweep)
	{
		Log::log(Log::Error, kPassesCategory, "The slice-based registration needs a sweep.");
		return nullptr;
	}
	auto* slices = dynamic_cast<SliceToVolumeRegistrationAlgorithm*>(m_registration.get());
	if (!slices)
	{
		auto created = std::make_unique<SliceToVolumeRegistrationAlgorithm>(&reference, m_sweep, nullptr);
		slices = created.get();
		m_registration = std::move(created);
		slices->setMoveVolume(!ultrasoundIsMoving());
		slices->setSingleFrame(false);
		slices->setDownsampling(2);
		slices->setLC2PatchSize(9);
		slices->setErrorFunction(m_errorFunction);
		slices->setMaxFrames(50);
	}
	slices->setProgress(progress());
	// The object is kept from pass to pass, its optimiser is not: each pass
	// searches its own parameters (translations, rigid, affine).
	const std::shared_ptr<Optimizer> defaults = slices->createDefaultOptimizer();
	const int dimension = defaults ? defaults->dimension() : 0;
	std::shared_ptr<OptimizerNL> optimizer = buildRegistrationOptimizer(pass, dimension);
	// The slice-to-volume vector ends with deformation, compression and the
	// gating offset: the last two entries are not the probe's two, so the
	// entries of the local passes are chosen by their place in that layout.
	if (pass > 0 && dimension >= 24 && (probeCompression() || optimizeGatingOffset()))
	{
		std::vector<bool> selection(size_t(dimension), false);
		for (int i = 0; i < (pass == 2 ? 12 : 6); ++i)
			selection[size_t(i)] = true;
		if (probeCompression())
			selection[size_t(dimension - 3)] = selection[size_t(dimension - 2)] = true;
		if (optimizeGatingOffset())
			selection[size_t(dimension - 1)] = true;
		optimizer->setSelection(selection);
	}
	slices->setOptimizer(optimizer);
	return slices;
}

bool UltrasoundRegistrationAlgorithm::rigidFromBeforeTheSearch(const Eigen::Matrix4d& volumeBefore, const Eigen::Matrix4d& ultrasoundBefore,
                                                               double& best)
{
	const PassesPoses unsearched{volumeBefore, ultrasoundBefore};
	SharedImageSet* ultrasound = m_ultrasound;
	const PassesPoses searched = PassesPoses::of(m_volume, ultrasound);
	// How far the search and the rigid pass took the moving side from the
	// start; a short way means the same basin.
	double t = 0.0, r = 0.0;
	passesDistance(ultrasoundIsMoving() ? unsearched.ultrasound : unsearched.volume, movingPose(), t, r);
	if (t < kSecondStartMillimetres)
		return true;
	const Optimizer* o = optimizer();
	if (!o)
		return true;
	const bool minimize = o->minimize();
	unsearched.restore(m_volume, ultrasound);
	Algorithm* registration = prepareRegAlgorithm(1);
	if (!registration)
	{
		setStatus(Error);
		return false;
	}
	Log::log(Log::Info, kPassesCategory, "Computing pass 2 again from the pose before the translation search");
	registration->compute();
	const double other = registration->status() == Success && optimizer() ? optimizer()->bestCost() : best;
	const bool otherIsBetter = registration->status() == Success && (minimize ? other < best : other > best);
	if (otherIsBetter)
	{
		Log::logf(Log::Info, kPassesCategory,
			"The rigid pass from the pose before the translation search ends at a better similarity ({:.4f} against {:.4f} after the "
			"search): its pose is kept.",
			other, best);
		best = other;
	}
	else
	{
		Log::logf(Log::Info, kPassesCategory,
			"The rigid pass after the translation search ends at the better similarity ({:.4f} against {:.4f} from the pose before the "
			"search): its pose is kept.",
			best, other);
		searched.restore(m_volume, ultrasound);
	}
	setStatus(Success);
	return true;
}

bool UltrasoundRegistrationAlgorithm::rigidAfterASearchAboutTheEnd(double& best)
{
	ConvergenceCheck& check = m_convergenceCheck;
	check.checked = true;
	const Optimizer* o = optimizer();
	if (!o)
		return true;
	const bool minimize = o->minimize();
	SharedImageSet* ultrasound = m_ultrasound;
	for (int round = 0;; ++round)
	{
		check.passSimilarity = best;
		const PassesPoses end = PassesPoses::of(m_volume, ultrasound);
		check.searched = searchAboutTheEnd(check.endSimilarity, check.searchSimilarity, true);
		if (!check.searched)
			break;
		const double gain = minimize ? check.endSimilarity - check.searchSimilarity : check.searchSimilarity - check.endSimilarity;
		if (!(gain > kFitCheckRelativeGain * std::abs(check.endSimilarity)))
		{
			end.restore(m_volume, ultrasound);
			check.doubt.clear();
			break;
		}
		check.doubt = fmt::format("a translation search about the rigid pass's end reaches a similarity of {:.4f} against {:.4f} at the end{}",
		                          check.searchSimilarity, check.endSimilarity, m_usWeightVolume ? " (both unweighted)" : "");
		if (round == kSearchAboutTheEndRounds)
		{
			end.restore(m_volume, ultrasound);
			break;
		}
		Log::logf(Log::Info, kPassesCategory,
		          "A translation search about the rigid pass's end reaches a similarity of {:.4f} against {:.4f}: computing pass 2 again from there",
		          check.searchSimilarity, check.endSimilarity);
		Algorithm* registration = prepareRegAlgorithm(1);
		if (!registration)
		{
			setStatus(Error);
			return false;
		}
		registration->compute();
		const double other = registration->status() == Success && optimizer() ? optimizer()->bestCost() : best;
		if (registration->status() == Success && (minimize ? other < best : other > best))
		{
			Log::logf(Log::Info, kPassesCategory,
			          "The rigid pass from the search about its end ends at a better similarity ({:.4f} against {:.4f}): its pose is kept.", other,
			          best);
			best = other;
			setStatus(Success);
			continue;
		}
		Log::logf(Log::Info, kPassesCategory,
		          "The rigid pass from the search about its end ends at a similarity of {:.4f}, no better than {:.4f}: the earlier pose is kept.",
		          other, best);
		end.restore(m_volume, ultrasound);
		setStatus(Success);
		break;
	}
	if (!check.doubt.empty())
		Log::logf(Log::Warning, kPassesCategory,
		          "The registration may not have converged: {}. The translation search reaches about {:.0f} mm; bring the data closer first "
		          "(an initialisation, or a manual move) and run it again.",
		          check.doubt, kSearchMillimetres);
	return true;
}

double UltrasoundRegistrationAlgorithm::coarsestSpacingFor(int mode)
{
	if (mode & LocalAffine)
		return kAffineSpacing;
	if (mode & LocalRigid)
		return kRigidSpacing;
	return 0.0;
}

std::string UltrasoundRegistrationAlgorithm::coarserThanTheModeNeeds(int mode, double spacing, bool sliceBased)
{
	const double needed = sliceBased ? 0.0 : coarsestSpacingFor(mode);
	if (!(needed > 0.0) || !(spacing > needed * (1.0 + 1e-9)))
		return {};
	return fmt::format("targetVolumeSpacing={:g} is coarser than the {:g} mm that {} needs to end within about a millimetre (on the phantom, "
	                   "mode 3 at 3 mm ended 4 to 5 mm off, the affine modes at 2 mm 2 to 4 mm off with 5 to 10 % of scale); "
	                   "run it again at targetVolumeSpacing={:g} or finer",
	                   spacing, needed, mode & LocalAffine ? "a registration with the affine pass" : "a rigid registration", needed);
}

bool UltrasoundRegistrationAlgorithm::searchAboutTheEnd(double& atEnd, double& found, bool stay)
{
	auto* registration = dynamic_cast<ImageRegistration*>(m_registration.get());
	if (!registration)
		return false;
	// Callers read the pass's optimiser after the run (its best similarity,
	// its evaluations): it goes back once the search has looked.
	const std::shared_ptr<Optimizer> passOptimizer = registration->sharedOptimizer();
	const PassesPoses end = PassesPoses::of(m_volume, m_ultrasound);
	bool ran = false;
	if (prepareRegAlgorithm(0) == registration)
	{
		// The search judges without the weighting: a weighting that draws
		// the pass to the wrong place also makes that place its optimum,
		// and a check by the same measure would find nothing there.
		ParametricVolumeRegistration* parametric = registration->parametric();
		parametric->setWeights(nullptr, nullptr);
		// The translation search's own optimiser (also where a settings
		// block gave the local pass one), at its own budget: on the
		// phantom, a search of 300 evaluations about the end missed the
		// better basin of two ends 10 and 26 mm off that 1000 found.
		std::shared_ptr<OptimizerNL> search = buildRegistrationOptimizer(0, 0);
		registration->setOptimizer(search);
		Log::log(Log::Info, kPassesCategory, "Checking the end of the local pass by a translation search about it");
		registration->compute();
		ran = registration->status() == Success && search->numberOfEvaluations() > 0 && std::isfinite(search->bestCost()) &&
		      std::isfinite(search->initialCost());
		if (ran)
		{
			atEnd = search->initialCost();
			found = search->bestCost();
		}
		parametric->setWeights(m_usWeightVolume ? m_usWeightVolume->get(-1) : nullptr, nullptr);
	}
	if (!ran || !stay)
		end.restore(m_volume, m_ultrasound);
	registration->setOptimizer(passOptimizer);
	return ran;
}

Optimizer* UltrasoundRegistrationAlgorithm::optimizer() const
{
	if (auto* registration = dynamic_cast<ImageRegistration*>(m_registration.get()))
		return registration->optimizer();
	if (auto* slices = dynamic_cast<SliceToVolumeRegistrationAlgorithm*>(m_registration.get()))
		return slices->optimizer();
	return nullptr;
}

Eigen::Matrix4d UltrasoundRegistrationAlgorithm::movingPose() const
{
	if (ultrasoundIsMoving())
	{
		if (m_ultrasound)
			return m_ultrasound->matrix(-1);
		if (m_sweep)
			return m_sweep->matrix(-1);
	}
	return m_volume.matrix(-1);
}

std::vector<FilesBesideResults::File> UltrasoundRegistrationAlgorithm::filesBesideResults() const
{
	if (m_resultFilename.empty())
		return {};
	return {{"resultFilename", m_resultFilename}};
}

void UltrasoundRegistrationAlgorithm::compute()
{
	m_lastTranslation = 0.0;
	m_lastRotation = 0.0;
	m_convergenceCheck = {};
	try
	{
		if (m_volume.empty() || (!m_sweep && !m_ultrasound))
		{
			setStatus(IncompleteInput);
			return;
		}
		// Run once from the command line, a registration without pass or
		// initialisation would hand its inputs back unmoved as its result.
		if (singleUseInputs() && m_mode.value() == 0 && p_initializationMode == NoInitialization)
		{
			setStatus(InvalidInput, "no registration pass is chosen (transformationMode is 0) and no initialisation (initializationMode is 0): it "
			                        "would move nothing. Set transformationMode to the sum of 1 translation search, 2 local rigid, 4 local affine");
			return;
		}
		if (!prepareData())
		{
			setStatus(Error);
			return;
		}
		// A fresh registration has no pass; run so, it moves nothing, which
		// a user who forgot the setting must hear rather than take for a
		// result.
		if (m_mode.value() == 0 && p_initializationMode == NoInitialization)
			Log::log(Log::Warning, kPassesCategory,
				"No registration pass is chosen (transformationMode is 0) and no initialisation (initializationMode is 0): nothing was "
				"moved. Set transformationMode to the sum of 1 translation search, 2 local rigid, 4 local affine.");
		runRegistration();
	}
	catch (const std::exception& e)
	{
		Log::log(Log::Error, kPassesCategory, std::string("The registration failed: ") + e.what());
		setStatus(Error);
	}
}

void UltrasoundRegistrationAlgorithm::runRegistration()
{
	setStatus(Error);
	setFailureBesideResults({});
	const auto started = std::chrono::steady_clock::now();
	const bool writing = !m_resultFilename.empty();
	Table table(false, true);
	std::vector<std::pair<std::string, Table::Cell>> cells;
	auto add = [&](std::string name, Table::Cell value) { cells.emplace_back(std::move(name), std::move(value)); };
	add("Case", m_caseName);
	const Eigen::Vector3d spacing = m_volume.img(-1) ? m_volume.img(-1)->descriptor().spacing() : Eigen::Vector3d::Zero();
	add("Vol-SX", spacing.x());
	add("Vol-SY", spacing.y());
	add("Vol-SZ", spacing.z());
	const Eigen::Matrix4d P0 = movingPose();

	if (m_ultrasound)
	{
		const Eigen::Matrix4d U0 = m_ultrasound->matrix(-1);
		if (!runInitialization())
		{
			// Whatever the failed start moved goes back: a failed run leaves
			// the data where it was.
			if (m_ultrasound->matrix(-1) != U0)
				m_ultrasound->setMatrix(U0, -1);
			setStatus(Error);
			return;
		}
		// The initialisation moves the ultrasound; when the volume is the
		// moving side it takes that change over instead.
		if (p_initializationMode != NoInitialization && !ultrasoundIsMoving() && m_ultrasound->matrix(-1) != U0)
		{
			LinkPose link({m_ultrasound, &m_volume});
			m_ultrasound->setMatrix(U0, -1);
		}
		if (writing && m_ultrasound->mem(-1) && m_ultrasound->mem(-1)->descriptor().pixelType() == 5121)
		{
			const MemImage& image = *m_ultrasound->mem(-1);
			const Eigen::Vector3d s = image.descriptor().spacing();
			const auto* p = static_cast<const unsigned char*>(image.data());
			size_t nonZero = 0;
			for (size_t i = 0, n = size_t(image.descriptor().numberOfValues()); i < n; ++i)
				nonZero += p[i] != 0 ? 1 : 0;
			add("US Volume", double(nonZero) * s.x() * s.y() * s.z() / 1000.0);
		}
	}
	if (p_initializationMode != NoInitialization)
	{
		double t = 0.0, r = 0.0;
		passesDistance(P0, movingPose(), t, r);
		add("Inter-RelTrans", t);
		add("Inter-RelRot", r);
	}

	setStatus(Success);
	const Eigen::Matrix4d beforePasses = movingPose();
	bool first = true;
	// The translation search keeps the turn it started with; where that turn
	// is large (a CT turned about a far origin, as scanner coordinates turn
	// it) the best shift for it can lie away from the basin the rigid pass
	// would have found from the start itself. The rigid pass then also runs
	// from before the search and the better end by the measure is kept, so
	// the search never makes the result worse than the rigid pass alone.
	// (Not with a fitted compression or gating offset, whose state the
	// second run would have to carry over as well.)
	const bool secondStart = (m_mode.value() & TranslationSearch) && (m_mode.value() & LocalRigid) && !sliceBased() && !probeCompression() &&
	                         !optimizeGatingOffset();
	PassesPoses unsearched;
	double best = 0.0;
	for (int pass = 0; pass < 3; ++pass)
	{
		if (!(m_mode.value() & (1 << pass)))
			continue;
		Algorithm* registration = prepareRegAlgorithm(pass);
		if (!registration)
		{
			setStatus(Error);
			return;
		}
		Log::log(Log::Info, kPassesCategory, "Computing pass " + std::to_string(pass + 1));
		const Eigen::Matrix4d Vp = m_volume.matrix(-1);
		if (pass == 0)
			unsearched = PassesPoses::of(m_volume, m_ultrasound);
		registration->compute();
		setStatus(registration->status());
		if (status() != Success)
			return;
		if (const Optimizer* o = dynamic_cast<ImageRegistration*>(m_registration.get()) ? optimizer() : nullptr)
		{
			if (first)
				add("SM-Init", o->initialCost());
			best = o->bestCost();
		}
		if (pass == 1 && secondStart && !(rigidFromBeforeTheSearch(unsearched.volume, unsearched.ultrasound, best) && rigidAfterASearchAboutTheEnd(best)))
			return;
		if (optimizeGatingOffset())
		{
			auto copyGating = [](SharedImageSet* from, SharedImageSet* to) {
				if (!passesHasGating(from) || !passesHasGating(to) || from == to)
					return;
				*to->components().get<GatingMetadata>() = *from->components().get<GatingMetadata>();
			};
			copyGating(m_reducedUltrasound.get(), m_ultrasound);
			copyGating(m_reducedVolume.get(), &m_volume);
		}
		if (!sliceBased() && ultrasoundIsMoving() && probeCompression() && m_ultrasound && m_volume.matrix(-1) != Vp)
		{
			LinkPose link({&m_volume, m_ultrasound});
			m_volume.setMatrix(Vp, -1);
		}
		// Slice-based passes have no similarity of their own to report here.
		if (const Optimizer* o = dynamic_cast<ImageRegistration*>(m_registration.get()) ? optimizer() : nullptr)
		{
			add("SM-Opt" + std::to_string(pass + 1), best);
			if (m_errorFunction)
				add("Error", o->error(0));
		}
		first = false;
	}
	double t = 0.0, r = 0.0;
	passesDistance(P0, movingPose(), t, r);
	// Local passes refine a start near the answer; from a far one they
	// settle on whatever optimum lies nearest and end there as any run
	// does. Without the translation search nothing else would look, so a
	// run of local passes alone is checked, and one that may have stopped
	// short says so (its poses stay: the check is not sure enough to undo
	// a run, and a user may still want them).
	const bool localOnly = (m_mode.value() & (LocalRigid | LocalAffine)) && !(m_mode.value() & TranslationSearch) && !sliceBased() &&
	                       !probeCompression() && !optimizeGatingOffset();
	if (const Optimizer* o = localOnly ? optimizer() : nullptr)
	{
		ConvergenceCheck& check = m_convergenceCheck;
		check.checked = true;
		check.passSimilarity = check.searchSimilarity = best;
		const bool minimize = o->minimize();
		double passT = 0.0;
		passesDistance(beforePasses, movingPose(), passT, check.turn);
		if (check.turn > kFitCheckDegrees)
			check.doubt = fmt::format("the local pass turned the {} by {:.1f} degrees, further than a local pass brings a start back",
			                          ultrasoundIsMoving() ? "ultrasound" : "volume", check.turn);
		else if ((check.searched = searchAboutTheEnd(check.endSimilarity, check.searchSimilarity)) &&
		         (minimize ? check.endSimilarity - check.searchSimilarity : check.searchSimilarity - check.endSimilarity) >
		             kFitCheckRelativeGain * std::abs(check.endSimilarity))
			check.doubt = fmt::format("a translation search about its end reaches a similarity of {:.4f} against {:.4f} at the end{}",
			                          check.searchSimilarity, check.endSimilarity, m_usWeightVolume ? " (both unweighted)" : "");
		if (!check.doubt.empty())
			Log::logf(Log::Warning, kPassesCategory,
			          "The registration may not have converged: {}. A local pass only refines a start near the answer; from a far start "
			          "run the translation search first (transformationMode=3), or bring the data closer first.{}",
			          check.doubt,
			          m_usWeightVolume ? " The weighting can draw the pass away from the fit: compare with a run without it (weightingMode=0)." : "");
	}
	// A grid coarser than a mode's passes need leaves their end millimetres
	// from the measure's optimum, where no search about the end sees it (the
	// turn is what is off). Said as any other doubt is.
	if (const std::string coarse = coarserThanTheModeNeeds(m_mode.value(), targetVolumeSpacing(), sliceBased()); !coarse.empty())
	{
		Log::logf(Log::Warning, kPassesCategory, "The registration may not have converged: {}.", coarse);
		if (m_convergenceCheck.doubt.empty())
			m_convergenceCheck.doubt = coarse;
	}
	add("RelTrans", t);
	add("RelRot", r);
	add("Time", double(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count()) / 1000.0);
	m_lastTranslation = t;
	m_lastRotation = r;
	Log::logf(m_convergenceCheck.doubt.empty() ? Log::Info : Log::Warning, kPassesCategory, "Registration moved by {:.3f} mm and {:.3f} degrees{}", t, r,
	          m_convergenceCheck.doubt.empty() ? "" : " (it may not have converged)");
	if (!writing)
		return;
	// A cancelled run's row would read as a finished run's: the table
	// gets rows of finished runs only.
	if (progress() && progress()->wasCanceled())
	{
		Log::logf(Log::Warning, kPassesCategory, "The registration was cancelled; no row was written to {}.", m_resultFilename);
		return;
	}
	const int row = table.addRow();
	for (auto& [name, value] : cells)
	{
		table.addColumn(name);
		table.set(row, table.columnCount() - 1, value);
	}
	std::string error;
	if (!table.write(m_resultFilename, true, ';', &error))
	{
		// The poses are complete: a caller may keep them, and must say that
		// the table is missing.
		const std::string why = "The result table could not be written to " + m_resultFilename + ": " + error;
		Log::log(Log::Error, kPassesCategory, why);
		setFailureBesideResults(why);
		setStatus(Error);
	}
}

}    // namespace Talvoren::US
