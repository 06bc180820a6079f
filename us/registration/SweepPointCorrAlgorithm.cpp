/*
 * Aligns a tracked sweep with a volume from paired landmarks, kept in two point sets of one name,
 * one stored with each data set. The constructor finds or creates both sets and joins them by
 * index; configure() can add stored landmarks. compute() first checks that the landmarks can be
 * paired and placed, then fits the selected pairs rigidly, or places the sweep at a centre in the
 * volume when no pair is selected. Once attached to a registration, the same object acts as its
 * error function: evaluateError() measures the landmark distances and penalize() scales the cost
 * by them, sharing one pending measurement.
 */
#include "us/registration/SweepPointCorrAlgorithm.h"

#include "sdk/core/Log.h"
#include "sdk/core/Pose.h"
#include "sdk/core/Properties.h"
#include "sdk/core/SettingRefusals.h"
#include "sdk/lib/DataList.h"
#include "sdk/lib/GeometryFitting.h"
#include "sdk/lib/LinkPose.h"
#include "sdk/lib/PointCorrespondences.h"
#include "sdk/lib/PointsOnImage.h"
#include "sdk/lib/PointsStorageComponent.h"
#include "sdk/lib/SharedImageSet.h"
#include "sdk/lib/TrackingSequence.h"
#include "sdk/reg/RegistrationInitAlgorithm.h"
#include "us/motion/SweepMotion.h"
#include "us/registration/AbdominalFusion.h"
#include "us/registration/SliceToVolumeRegistrationAlgorithm.h"
#include "us/registration/UltrasoundRegistrationAlgorithm.h"
#include "us/sweep/UltrasoundSweep.h"

#include <Eigen/SVD>
#include <fmt/format.h>

#include <Eigen/LU>

#include <algorithm>
#include <cmath>
#include <optional>
#include <sstream>
#include <stdexcept>

namespace Talvoren::US {

namespace {

constexpr const char* kSweepPointCorrCategory = "US.SweepPointCorrAlgorithm";

std::shared_ptr<PointsOnImage> sweepPointCorrLandmarkSet(Data& data, const std::string& name, const char* what)
{
	// A null result means the name is taken by a set of another kind. Throwing here makes the
	// constructor fail, so the other methods can use both sets without a null check.
	auto set = data.components().getOrCreate<PointsStorageComponent>().getOrCreate<PointsOnImage>(&data, name);
	if (!set)
		throw std::invalid_argument(fmt::format("The {} already holds a point set named \"{}\" that is not of landmarks on its images, "
		                                        "so no landmarks can be kept under that name.",
		                                        what, name));
	return set;
}

std::string sweepPointCorrPointText(const Eigen::Vector3d& p, int frame)
{
	return fmt::format("{} {} {} on {}", p.x(), p.y(), p.z(), frame);
}

// Gives the second half of a sentence, for a landmark already found bad. The position is tested
// first, so it is what gets reported when the frame is wrong too. Frame 12 of a 10-frame sweep
// gives "names frame 12 of a sweep of 10 frames".
std::string sweepPointCorrOffFramesReason(const Eigen::Vector3d& p, int frame, int frames, const char* image, const char* data)
{
	if (!p.allFinite())
		return "has a position that is no finite number";
	return fmt::format("names {} {} of a {} of {} {}{}", image, frame, data, frames, image, frames == 1 ? "" : "s");
}

// Why a stored point-set block cannot be taken: lists that do not pair up,
// or (with `index` set) a landmark on a frame outside [0, frames) or at a
// position that is no finite number; empty when it can be taken.
struct BlockProblem
{
	// What was found, such as "3 positions, 2 frames"; configure() passes it on as the refused
	// value, next to the reason.
	std::string value;
	std::string reason;
};

// A missing block is no problem, since configure() then leaves that set alone. Lists absent from
// the block stay empty, so an empty block passes as well.
std::optional<BlockProblem> sweepPointCorrBlockProblem(const Properties* block, int frames, const char* image, const char* data)
{
	if (!block)
		return std::nullopt;
	std::vector<Eigen::Vector3d> positions;
	std::vector<int> frameList;
	std::vector<int> selected;
	block->param("positions", positions);
	block->param("frames", frameList);
	// The selection list is optional, but once present it needs one flag per position, even if it
	// is empty.
	const bool hasSelection = block->param("selected", selected);
	if (positions.size() != frameList.size() || (hasSelection && selected.size() != positions.size()))
	{
		std::string value = fmt::format("{} positions, {} {}s", positions.size(), frameList.size(), image);
		if (hasSelection)
			value += fmt::format(", {} selection flags", selected.size());
		return BlockProblem{value, "its lists must hold one entry per landmark; no landmark was taken"};
	}
	for (std::size_t i = 0; i < positions.size(); ++i)
		if (frameList[i] < 0 || frameList[i] >= frames || !positions[i].allFinite())
			return BlockProblem{sweepPointCorrPointText(positions[i], frameList[i]),
			                    fmt::format("landmark {} {}; no landmark was taken", i + 1,
			                                sweepPointCorrOffFramesReason(positions[i], frameList[i], frames, image, data))};
	return std::nullopt;
}

Eigen::Matrix4d sweepPointCorrTranslation(const Eigen::Vector3d& t)
{
	return Pose::eulerToMat(t, Eigen::Vector3d::Zero());
}

}    // namespace

// Throws std::invalid_argument when either data set already uses the name for another kind of
// point set. An empty name takes up a "SweepInit3D" set if the sweep already has one, so those
// landmarks are used again, and falls back to "SweepPointCorr" otherwise.
SweepPointCorrAlgorithm::SweepPointCorrAlgorithm(UltrasoundSweep& sweep, SharedImageSet& volume, std::string name)
	: m_sweep(sweep)
	, m_volume(volume)
	, m_name(std::move(name))
{
	usIsMoving.setDescription("the sweep is moved onto the volume (off: the volume takes the inverse motion, the sweep stays)");
	if (m_name.empty())
	{
		// Looked up with get() rather than getOrCreate(), so that the question whether the set
		// exists does not create it.
		const auto* storage = m_sweep.components().get<PointsStorageComponent>();
		m_name = storage && storage->get("SweepInit3D") ? "SweepInit3D" : "SweepPointCorr";
	}
	m_sweepPoints = sweepPointCorrLandmarkSet(m_sweep, m_name, "sweep");
	m_volumePoints = sweepPointCorrLandmarkSet(m_volume, m_name, "volume");

	// Positions stored with the volume are added only while its set is empty; building the
	// algorithm again on the same data would otherwise double them. They are world positions here,
	// whereas configureOlderLists() reads a list of the same name as image coordinates.
	std::vector<Eigen::Vector3d> stored;
	if (m_volumePoints->size() == 0 && m_volume.properties().param("volumePoints", stored))
		for (const Eigen::Vector3d& p : stored)
			m_volumePoints->addWorldPoint(p, true);

	// The order matters: pointHandler(0) is taken as the sweep and pointHandler(1) as the volume
	// in rotationLeftOpen().
	m_correspondences = std::make_unique<PointCorrespondences>(m_sweepPoints, m_volumePoints);
	nameCorrespondences();
}

// Listeners are told first, while the object is still whole. Detaching from the registration then
// clears its error function if that is still this object, so it is not left calling a deleted one.
SweepPointCorrAlgorithm::~SweepPointCorrAlgorithm()
{
	destroyed.emitSignal(this);
	setRegistrationAlgorithm(nullptr);
	disconnectAll();
}

std::string SweepPointCorrAlgorithm::inputsDescription()
{
	return "exactly a tracked sweep and a volume (CT, MR or ultrasound, or a series of volumes) whose landmarks are paired";
}

// With a null `a` this only tests whether the data fit and creates nothing. Otherwise the caller
// receives a new algorithm, whose empty name lets the constructor choose the point set.
bool SweepPointCorrAlgorithm::createCompatible(const DataList& data, Algorithm** a)
{
	if (data.size() != 2)
		return false;
	UltrasoundSweep* sweep = nullptr;
	for (Data* d : data)
		if (auto* s = dynamic_cast<UltrasoundSweep*>(d); s && d->kind() == Data::ImageSet && d->modality() == Data::Ultrasound)
			sweep = s;
	SharedImageSet* volume = nullptr;
	// Tried in this order, the first match wins: a single CT, MR or ultrasound volume is preferred
	// to a volume set.
	for (auto [kind, modality] : {std::pair{Data::SingleVolume, Data::CT}, std::pair{Data::SingleVolume, Data::MR},
	                              std::pair{Data::SingleVolume, Data::Ultrasound}, std::pair{Data::VolumeSet, Data::AnyModality}})
		if (!volume)
			volume = data.getImage(kind, modality);
	if (!sweep || !volume)
		return false;
	if (a)
		*a = new SweepPointCorrAlgorithm(*sweep, *volume, {});
	return true;
}

// Fills in empty names only, so names already given survive. Numbers start at 1, as in the
// messages.
void SweepPointCorrAlgorithm::nameCorrespondences()
{
	for (int i = 0; i < m_correspondences->size(); ++i)
		if (m_correspondences->name(i).empty())
			m_correspondences->setName(i, fmt::format("Correspondence {}", i + 1));
}

// Index of the first landmark with a frame outside [0, frames) or a non-finite position; -1 when
// there is none, which includes an empty set.
int SweepPointCorrAlgorithm::pointOffFrames(const PointsOnImage& points, int frames)
{
	for (int i = 0; i < points.size(); ++i)
	{
		const auto [position, frame] = points.imagePoint(i);
		if (frame < 0 || frame >= frames || !position.allFinite())
			return i;
	}
	return -1;
}

// Empty when every landmark can be placed and has a partner. Landmarks are counted from 1 in the
// text, while frames and images keep their index from 0. The counts are compared here because
// configure() checks each set only by itself.
std::string SweepPointCorrAlgorithm::landmarkProblem() const
{
	if (const int i = pointOffFrames(*m_sweepPoints, m_sweep.size()); i >= 0)
		return fmt::format("Sweep landmark {} lies on frame {}, but the sweep has {} frames", i + 1, m_sweepPoints->imagePoint(i).second,
		                   m_sweep.size());
	if (const int i = pointOffFrames(*m_volumePoints, m_volume.size()); i >= 0)
		return fmt::format("Volume landmark {} lies on image {}, but the volume has {} images", i + 1, m_volumePoints->imagePoint(i).second,
		                   m_volume.size());
	if (m_sweepPoints->size() != m_volumePoints->size())
		return fmt::format("There are {} sweep landmarks but {} volume landmarks; every landmark needs its partner", m_sweepPoints->size(),
		                   m_volumePoints->size());
	return {};
}

void SweepPointCorrAlgorithm::compute()
{
	setStatus(Success);
	m_fitNote.clear();
	// Landmarks that cannot be paired or placed would move the data by a
	// fit of the wrong points; moving nothing is the only safe answer.
	if (m_sweep.empty())
	{
		Log::log(4, kSweepPointCorrCategory, "The sweep has no frames to place.");
		setStatus(IncompleteInput);
		return;
	}
	if (const std::string problem = landmarkProblem(); !problem.empty())
	{
		Log::log(4, kSweepPointCorrCategory, problem + "; nothing was moved.");
		setStatus(Error);
		return;
	}

	// Taken before anything moves: it is the pose frame 0 is brought back to when the volume has
	// to move instead.
	const Eigen::Matrix4d p0 = m_sweep.matrixFromWorld(0);
	const int n = m_correspondences->selectedSize();
	if (n < 1)
	{
		// The centre is in the volume's own coordinates, as placeSweepAt() maps it through the
		// volume's pose. If the volume yields no image, it stays at the origin.
		Eigen::Vector3d c = Eigen::Vector3d::Zero();
		if (isAbdominalFusion(m_sweep, m_volume))
		{
			c = Eigen::Vector3d(-65.0, 0.0, 35.0);
			Log::log(2, kSweepPointCorrCategory, "Assuming liver sweep for center definition");
		}
		else if (const SharedImage* image = m_volume.get(-1))
			c = RegistrationInitAlgorithm::centerOfMass(*image);
		placeSweepAt(c);
	}
	else
	{
		// There are three outcomes: a refusal stops before anything moves, a note without refusal
		// (one or two pairs) is logged as a warning and the fit goes on, and an empty text means
		// the pairs settle the whole pose.
		bool refused = false;
		const std::string leftOpen = rotationLeftOpen(*m_correspondences, refused);
		if (refused)
		{
			m_fitNote = leftOpen + "; nothing was moved";
			Log::log(4, kSweepPointCorrCategory, m_fitNote + ".");
			setStatus(Error);
			return;
		}
		m_fitNote = leftOpen;
		if (!leftOpen.empty())
			Log::log(3, kSweepPointCorrCategory, leftOpen + ".");
		// This has to precede the fit: with one or two pairs the fit keeps whatever turn the sweep
		// already has, so the view's turn must be in place by then.
		if (m_useViewMatrix)
			placeSweepAt(m_sweepPoints->point(0));
		double error = 0.0;
		const Eigen::Matrix4d fit = m_correspondences->fitRigid(&error);
		std::ostringstream line;
		line << n << " point correspondences, error after registration " << error << " mm";
		Log::log(2, kSweepPointCorrCategory, line.str());
		// The fit is a motion in world space, hence multiplied from the left onto the present
		// pose. A sweep with tracking carries that pose in the tracking's registration, one
		// without it in its own matrix.
		if (const TrackingSequence* tracking = m_sweep.tracking(-1))
			m_sweep.setRegistration(fit * tracking->registration());
		else
			m_sweep.setMatrixToWorld(fit * m_sweep.matrixToWorld());
	}

	if (!usIsMoving.value() && m_sweep.matrixFromWorld(0) != p0)
	{
		// The volume takes the inverse motion, so that the relative pose found stays.
		LinkPose link({&m_sweep, &m_volume});
		// Undoes the sweep's motion: back times the new pose of frame 0 gives its old pose. If the
		// sweep had moved 10 mm along x, back is -10 mm along x, and the volume linked to it goes
		// the same way. The link must exist before the sweep is moved back.
		const Eigen::Matrix4d back = p0.inverse() * m_sweep.matrix(0).inverse();
		if (const TrackingSequence* tracking = m_sweep.tracking(-1))
			m_sweep.setRegistration(back * tracking->registration());
		else
			m_sweep.setMatrixToWorld(back * m_sweep.matrixToWorld());
	}
}

// Sets the sweep's pose so that the origin of its reference frame lands on c, given in the
// volume's coordinates, with its axes along the volume's. Since the result is computed from the
// pose without the old registration, calling it again does not add up. With an identity volume
// pose and c = (0, 0, 35), the origin ends up at world (0, 0, 35).
void SweepPointCorrAlgorithm::placeSweepAt(const Eigen::Vector3d& c)
{
	const TrackingSequence* tracking = m_sweep.tracking(-1);
	const Eigen::Matrix4d reg = tracking ? tracking->registration() : Eigen::Matrix4d::Identity();
	// The frame's pose with the current registration taken out; the new registration times this
	// must equal the wanted pose, which is why its inverse appears below.
	const Eigen::Matrix4d c1 = reg.inverse() * m_sweep.matrix();
	Eigen::Matrix4d v = m_volume.matrixToWorld();
	if (m_useViewMatrix)
	{
		// Turned about the placement point itself, where the sweep will sit.
		Eigen::Matrix4d r = m_viewMatrix;
		// Only the turn of the view counts. A translation left in would shift the sweep away from
		// the placement point, which the sandwich of translations below keeps fixed: w goes to 0,
		// stays 0 under the turn, and returns to w.
		r.block<3, 1>(0, 3).setZero();
		const Eigen::Vector3d w = (v * c.homogeneous()).head<3>();
		v = sweepPointCorrTranslation(w) * r * sweepPointCorrTranslation(-w) * v;
	}
	const Eigen::Matrix4d registration = v * sweepPointCorrTranslation(c) * c1.inverse();
	if (tracking)
		m_sweep.setRegistration(registration);
	else
		m_sweep.setMatrixToWorld(registration * m_sweep.matrixToWorld());
}

// Estimates the out-of-plane length of the sweep from the two landmark pairs furthest apart in
// frame number, and returns true only if the motion took it. Pairs go by index and their selection
// is not consulted.
bool SweepPointCorrAlgorithm::computeSweepMotion(SweepMotion* motion)
{
	if (!motion)
		return false;
	const int k = std::min(m_volumePoints->size(), m_sweepPoints->size());
	if (k < 2 || motion->addMotion())
		return false;
	// Only a motion with exactly two parameters, both still zero, is initialised, so values
	// already set are not overwritten. Written as a negated equality, the test also turns down
	// values that are no number.
	std::vector<double> parameters;
	motion->parameters(parameters);
	if (parameters.size() != 2 || !(parameters[0] == 0.0) || !(parameters[1] == 0.0))
		return false;

	const auto frame = [&](int i) { return m_sweepPoints->imagePoint(i).second; };
	// On equal frames the lowest index is kept for the first landmark, and the final pair for the
	// last one unless another lies on a higher frame.
	int first = 0;
	for (int i = 1; i < k; ++i)
		if (frame(i) < frame(first))
			first = i;
	int last = k - 1;
	for (int i = 0; i < k - 1; ++i)
		if (frame(i) > frame(last))
			last = i;
	// Zero when all pairs lie on one frame; they then say nothing about the travel between frames,
	// and it would be a division by zero below.
	const int df = frame(last) - frame(first);
	if (df < 1)
		return false;

	const Eigen::Vector3d volumeStep = m_volumePoints->point(last) - m_volumePoints->point(first);
	const double dv = volumeStep.norm();
	const double dz = volumeStep.z();
	// Distance within the image plane only, from the x and y of the image coordinates.
	const double ds = (m_sweepPoints->imagePoint(last).first - m_sweepPoints->imagePoint(first).first).head<2>().norm();
	// The in-plane distance cannot exceed the spatial one for a pair that
	// shows the same places; the landmarks contradict each other then.
	if (!(dv * dv >= ds * ds))
	{
		Log::logf(3, kSweepPointCorrCategory,
		          "Cannot initialize the sweep motion from landmarks {} and {}: they lie {:.3g} mm apart in the volume but {:.3g} mm apart "
		          "within their frames.",
		          first + 1, last + 1, dv, ds);
		return false;
	}
	// By Pythagoras, what the in-plane distance does not explain is travel across the frames: 50
	// mm apart in the volume and 30 mm in the images leaves 40 mm.
	const double elevation = std::sqrt(dv * dv - ds * ds);
	const double sign = dz > 0.0 ? 1.0 : -1.0;
	// Stretches the travel between the two landmarks to the whole sweep. With 40 mm over 40 frames
	// and a sweep of 101 frames, this is 100 * 40 / 40 = 100 mm, signed by the world z direction
	// from the earlier to the later landmark; no z difference counts as negative.
	parameters[0] = (m_sweep.size() - 1) * sign * elevation / df;
	parameters[1] = 0.0;
	if (!motion->setParameters(parameters))
		return false;
	Log::log(2, kSweepPointCorrCategory, "Initialized sweep motion from landmarks");
	return true;
}

// Takes effect at the next compute(); of the matrix only the turn is used.
void SweepPointCorrAlgorithm::setViewMatrix(bool use, const Eigen::Matrix4d& m)
{
	m_useViewMatrix = use;
	m_viewMatrix = m;
}

// Null detaches. The previous registration loses its error function only if that is still this
// object, so one installed by somebody else stays. Algorithms of other types are remembered but
// get no error function.
void SweepPointCorrAlgorithm::setRegistrationAlgorithm(Algorithm* registration)
{
	// A registration must never keep calling a provider that left it.
	if (m_registrationAlgorithm && m_registrationAlgorithm != registration)
	{
		if (auto* previous = dynamic_cast<UltrasoundRegistrationAlgorithm*>(m_registrationAlgorithm); previous && previous->errorFunction() == this)
			previous->setErrorFunction(nullptr);
		else if (auto* slices = dynamic_cast<SliceToVolumeRegistrationAlgorithm*>(m_registrationAlgorithm); slices && slices->errorFunction() == this)
			slices->setErrorFunction(nullptr);
	}
	m_registrationAlgorithm = registration;
	if (auto* sweepToVolume = dynamic_cast<UltrasoundRegistrationAlgorithm*>(registration))
		sweepToVolume->setErrorFunction(this);
	else if (auto* slices = dynamic_cast<SliceToVolumeRegistrationAlgorithm*>(registration))
		slices->setErrorFunction(this);
}

// A negative index gives the root mean square over the pairs, a valid one the distance of that
// pair, and one past the end 0. The range it is held against is the landmark's own if set, else
// the general penalty range; outOfRange may be null.
double SweepPointCorrAlgorithm::landmarkError(int index, bool* outOfRange) const
{
	const int count = m_correspondences->size();
	const double range = index >= 0 && index < static_cast<int>(m_perLandmarkRanges.size()) && m_perLandmarkRanges[static_cast<size_t>(index)] != 0.0
	                         ? m_perLandmarkRanges[static_cast<size_t>(index)]
	                         : m_penaltyRange;
	double e = 0.0;
	if (index < 0)
	{
		if (m_perLandmarkRanges.empty())
			e = m_correspondences->computePairwiseDistances(PointCorrespondences::RootMeanSquare);
		else
		{
			// A landmark held to a tighter range than the default weighs more.
			std::vector<double> weights(static_cast<size_t>(count), 1.0);
			// The list of ranges can be shorter or longer than the list of pairs, so only the
			// overlap is read. A range of 5 under a general range of 10 weighs 2; a range of 0
			// means unset and keeps weight 1.
			for (int i = 0; i < std::min(count, static_cast<int>(m_perLandmarkRanges.size())); ++i)
				if (m_perLandmarkRanges[static_cast<size_t>(i)] > 0.0)
					weights[static_cast<size_t>(i)] = m_penaltyRange / m_perLandmarkRanges[static_cast<size_t>(i)];
			e = m_correspondences->computePairwiseDistances(PointCorrespondences::RootMeanSquare, &weights);
		}
	}
	else if (index < count)
		e = (m_sweepPoints->point(index) - m_volumePoints->point(index)).norm();
	if (outOfRange)
		*outOfRange = e > range;
	return e;
}

// With a registration attached, this reports the errors of its latest evaluation instead of
// measuring again. Otherwise pending figures are dropped first, so that evaluateError() measures
// the landmarks as they are now.
std::vector<double> SweepPointCorrAlgorithm::computeErrors()
{
	if (m_registrationAlgorithm && !m_lastErrors.empty())
		return m_lastErrors;
	m_pendingErrors.clear();
	std::vector<double> errors;
	evaluateError(errors);
	return errors;
}

// Hands out the figures penalize() left pending, once, or measures if there are none. The result
// has one entry, 0 when there are no landmarks; m_lastErrors changes only on a new measurement.
void SweepPointCorrAlgorithm::evaluateError(std::vector<double>& errors)
{
	if (m_pendingErrors.empty())
	{
		m_pendingErrors = {0.0};
		if (m_correspondences->size() > 0)
			m_pendingErrors[0] = landmarkError(-1, nullptr);
		m_lastErrors = m_pendingErrors;
	}
	errors = std::move(m_pendingErrors);
	m_pendingErrors.clear();
}

// Without errors it measures them itself and calls itself again, which ends there because a
// measurement has at least one entry. The figures stay pending, so the following evaluateError()
// returns the same ones without measuring twice.
double SweepPointCorrAlgorithm::penalize(double cost, const std::vector<double>& errors)
{
	if (errors.empty())
	{
		std::vector<double> measured;
		evaluateError(measured);
		m_pendingErrors = measured;
		return penalize(cost, measured);
	}
	// A factor above one would lower a negative cost, for example -2 * 1.5 = -3, and so reward a
	// larger error.
	if (cost < 0.0)
		return cost;
	return cost * ErrorFunction::errorsToMultPenalty(errors, {m_penaltyRange});
}

// 0 means that no range of its own is set, in which case landmarkError() uses the general one.
double SweepPointCorrAlgorithm::perLandmarkRange(int index) const
{
	return index >= 0 && index < static_cast<int>(m_perLandmarkRanges.size()) ? m_perLandmarkRanges[static_cast<size_t>(index)] : 0.0;
}

// Negative indices and ranges are logged and ignored. The list grows as needed and fills gaps with
// 0 (unset): index 3 on an empty list makes four entries. Setting 0 returns a landmark to the
// general range.
void SweepPointCorrAlgorithm::setPerLandmarkRange(int index, double range)
{
	if (index < 0)
	{
		Log::log(3, kSweepPointCorrCategory, "Could not set range for landmark " + std::to_string(index) + ", invalid index");
		return;
	}
	if (range < 0.0)
	{
		Log::log(3, kSweepPointCorrCategory, "Negative landmark range provided, ignoring");
		return;
	}
	if (index >= static_cast<int>(m_perLandmarkRanges.size()))
		m_perLandmarkRanges.resize(static_cast<size_t>(index) + 1, 0.0);
	m_perLandmarkRanges[static_cast<size_t>(index)] = range;
}

// Gives the error of the rigid fit, and a figure from 0 to 100 for how far the selected points of
// the first set are from lying on one line, 0 meaning on the line.
void SweepPointCorrAlgorithm::pointCorrResidual(const PointCorrespondences& pc, double& residual, int& notOnLine)
{
	residual = 0.0;
	pc.fitRigid(&residual);
	const std::vector<Eigen::Vector3d> points = pc.pointHandler(0).selectedPoints();
	Eigen::Vector3d a, b;
	double lineError = 0.0;
	Geometry::fitLine(points, a, b, &lineError);
	double sum = 0.0;
	for (std::size_t i = 0; i < points.size(); ++i)
		for (std::size_t j = i + 1; j < points.size(); ++j)
			sum += (points[i] - points[j]).norm();
	// Widened to 64 bits before multiplying, as the product could overflow an int. Fewer than two
	// points make no pairs, so the spacing is 0 and the figure 0.
	const long long pairs = static_cast<long long>(points.size()) * (static_cast<long long>(points.size()) - 1) / 2;
	const double meanSpacing = pairs > 0 ? sum / static_cast<double>(pairs) : 0.0;
	// Landmarks that coincide lie on every line; a figure that is no number
	// says nothing good of the landmarks.
	if (!(meanSpacing > 0.0))
	{
		notOnLine = 0;
		return;
	}
	// Relating the line error to the mean spacing makes the figure independent of scale. An error
	// of 5 at a spacing of 50 gives 30; from about a third of the spacing on it is capped at 100.
	const double figure = std::floor(lineError * 300.0 / meanSpacing + 0.5);
	notOnLine = std::isnan(figure) ? 100 : static_cast<int>(std::min(figure, 100.0));
}

namespace {

// Turns indices from 0 into numbers from 1 for messages: {0, 1, 2} becomes "1, 2 and 3".
std::string sweepPointCorrPairList(const std::vector<int>& pairs)
{
	std::string text;
	for (std::size_t i = 0; i < pairs.size(); ++i)
	{
		if (i > 0)
			text += i + 1 == pairs.size() ? " and " : ", ";
		text += std::to_string(pairs[i] + 1);
	}
	return text;
}

// A user's clicks on one spot scatter by a millimetre or so: places closer
// than twice that are one place, and places that all lie that close to one
// line, or within a small share of their spread of it, leave the turn about
// that line to the clicks' scatter.
constexpr double kSamePlace = 2.0;
constexpr double kOffLine = 2.0;
// This share outweighs the fixed 2 mm once the places spread over more than about 67 mm.
constexpr double kOffLineShare = 0.03;

}    // namespace

// Tells whether the selected pairs settle the sweep's turn. Empty text means they do, or that none
// is selected; text with `refused` false is a note on what one or two pairs leave open; with
// `refused` true it is the reason not to fit. Both sides are tested, since points that coincide or
// line up on either one leave the turn open.
std::string SweepPointCorrAlgorithm::rotationLeftOpen(const PointCorrespondences& pc, bool& refused)
{
	refused = false;
	const std::vector<int> pairs = pc.selectedIndices();
	const std::size_t n = pairs.size();
	if (n == 0)
		return {};
	if (n == 1)
		return fmt::format("Only landmark pair {} is selected: it fixes a translation only, the sweep keeps its turn", pairs[0] + 1);

	const char* sides[] = {"on the sweep", "in the volume"};
	for (int side = 0; side < 2; ++side)
	{
		std::vector<Eigen::Vector3d> points;
		for (int i : pairs)
			points.push_back(pc.pointHandler(side).point(i));
		// The distinct places, each with the pairs that mark it.
		std::vector<std::vector<int>> places;
		std::vector<Eigen::Vector3d> placePoints;
		for (std::size_t i = 0; i < n; ++i)
		{
			// Each point joins the first place within 2 mm of it, measured to the point that
			// started the place. Points at 0, 1.5 and 3 mm therefore give two places, and the
			// outcome can depend on their order.
			std::size_t k = 0;
			while (k < placePoints.size() && (placePoints[k] - points[i]).norm() > kSamePlace)
				++k;
			if (k == placePoints.size())
			{
				placePoints.push_back(points[i]);
				places.emplace_back();
			}
			places[k].push_back(pairs[i]);
		}
		// Never empty when the refusal below prints it: fewer places than needed means fewer
		// places than pairs, so at least two pairs share one.
		std::string shared;
		for (const std::vector<int>& place : places)
			if (place.size() > 1)
				shared += fmt::format("{}pairs {} mark one place", shared.empty() ? "" : ", ", sweepPointCorrPairList(place));
		const std::size_t needed = n == 2 ? 2 : 3;
		if (places.size() < needed)
		{
			refused = true;
			return fmt::format("Landmark pairs {} mark only {} distinct place{} {} ({}): they leave the sweep's turn undetermined, "
			                   "{} needed",
			                   sweepPointCorrPairList(pairs), places.size(), places.size() == 1 ? "" : "s", sides[side], shared,
			                   n == 2 ? "two places are" : "at least three places not on one line are");
		}
		// Two places are always on one line, so the test below would refuse each such selection;
		// what they leave open is told after the loop.
		if (n == 2)
			continue;
		// On one line: every place close to the best line through them, the
		// line along which the centred places spread most.
		double extent = 0.0;
		for (std::size_t i = 0; i < placePoints.size(); ++i)
			for (std::size_t j = i + 1; j < placePoints.size(); ++j)
				extent = std::max(extent, (placePoints[i] - placePoints[j]).norm());
		Eigen::Vector3d centre = Eigen::Vector3d::Zero();
		for (const Eigen::Vector3d& p : placePoints)
			centre += p;
		centre /= static_cast<double>(placePoints.size());
		Eigen::MatrixXd centred(static_cast<Eigen::Index>(placePoints.size()), 3);
		for (std::size_t i = 0; i < placePoints.size(); ++i)
			centred.row(static_cast<Eigen::Index>(i)) = (placePoints[i] - centre).transpose();
		// Singular values come sorted from large to small, so the first column of V is the
		// direction of greatest spread. At least three places get this far.
		const Eigen::JacobiSVD<Eigen::MatrixXd> svd(centred, Eigen::ComputeThinV);
		const Eigen::Vector3d direction = svd.matrixV().col(0);
		double offLine = 0.0;
		for (const Eigen::Vector3d& p : placePoints)
		{
			// Taking away the part along the line leaves the distance from it: (10, 3, 0) off a
			// line along x is 3 mm. The farthest place decides.
			const Eigen::Vector3d d = p - centre;
			offLine = std::max(offLine, (d - d.dot(direction) * direction).norm());
		}
		// Over an extent of 100 mm a place must be more than 3 mm off the line, over 50 mm more
		// than 2 mm. The negated comparison also refuses a distance that is no number.
		if (!(offLine > std::max(kOffLine, kOffLineShare * extent)))
		{
			refused = true;
			return fmt::format("Landmark pairs {} lie on one line {} (at most {:.3g} mm off it): they leave the sweep's turn about that line "
			                   "undetermined, at least three places not on one line are needed",
			                   sweepPointCorrPairList(pairs), sides[side], offLine);
		}
	}
	if (n == 2)
		return fmt::format("Only landmark pairs {} are selected: they fix a translation and the direction of the line through them, "
		                   "not the turn about that line, which the sweep keeps",
		                   sweepPointCorrPairList(pairs));
	return {};
}

// The base settings are applied first and stay even if the landmarks are refused. A
// "pointCorrespondences" block takes precedence, and the older lists are then not read. Either of
// its two parts may be missing, which leaves that set as it is.
void SweepPointCorrAlgorithm::configure(const Properties* p)
{
	if (!p)
		return;
	Algorithm::configure(p);
	if (const Properties* block = p->subProperties("pointCorrespondences"))
	{
		// Checked before either set takes its block: a list that names a frame
		// the data lack, or lists that do not pair up, are refused whole, so
		// that no landmark ends up paired with the wrong partner.
		const Properties* usBlock = block->subProperties("usPoints");
		const Properties* volumeBlock = block->subProperties("volumePoints");
		if (const auto problem = sweepPointCorrBlockProblem(usBlock, m_sweep.size(), "frame", "sweep"))
		{
			SettingRefusals::refuse(kSweepPointCorrCategory, "pointCorrespondences/usPoints", problem->value, problem->reason);
			return;
		}
		if (const auto problem = sweepPointCorrBlockProblem(volumeBlock, m_volume.size(), "image", "volume"))
		{
			SettingRefusals::refuse(kSweepPointCorrCategory, "pointCorrespondences/volumePoints", problem->value, problem->reason);
			return;
		}
		if (usBlock)
			m_sweepPoints->configure(usBlock);
		if (volumeBlock)
			m_volumePoints->configure(volumeBlock);
		nameCorrespondences();
		return;
	}
	configureOlderLists(*p);
}

// Reads landmarks from plain lists. Everything is checked before the first point is added, so a
// refusal leaves both sets unchanged. Points are added to those already there, and a surplus of
// coordinates or frames is dropped: 5 coordinates with 4 frames give 4 landmarks.
void SweepPointCorrAlgorithm::configureOlderLists(const Properties& p)
{
	std::vector<Eigen::Vector3d> sweepCoords, volumeCoords;
	std::vector<int> sweepFrames;
	p.param("sweepCoords", sweepCoords);
	p.param("sweepFrames", sweepFrames);
	p.param("volumePoints", volumeCoords);
	const std::size_t n = std::min(sweepCoords.size(), sweepFrames.size());
	for (const Eigen::Vector3d& v : volumeCoords)
		if (!v.allFinite())
		{
			SettingRefusals::refuse(kSweepPointCorrCategory, "volumePoints", fmt::format("{} {} {}", v.x(), v.y(), v.z()),
			                        "a landmark position is no finite number; no landmark was taken");
			return;
		}
	for (std::size_t i = 0; i < n; ++i)
		if (!sweepCoords[i].allFinite())
		{
			SettingRefusals::refuse(kSweepPointCorrCategory, "sweepCoords", fmt::format("{} {} {}", sweepCoords[i].x(), sweepCoords[i].y(), sweepCoords[i].z()),
			                        "a landmark position is no finite number; no landmark was taken");
			return;
		}
	for (std::size_t i = 0; i < n; ++i)
		if (sweepFrames[i] < 0 || sweepFrames[i] >= m_sweep.size())
		{
			SettingRefusals::refuse(kSweepPointCorrCategory, "sweepFrames", std::to_string(sweepFrames[i]),
			                        fmt::format("landmark {} {}; no landmark was taken", i + 1,
			                                    sweepPointCorrOffFramesReason(sweepCoords[i], sweepFrames[i], m_sweep.size(), "frame", "sweep")));
			return;
		}
	for (std::size_t i = 0; i < n; ++i)
		m_sweepPoints->addImagePoint(sweepCoords[i], sweepFrames[i]);
	// This list has no image numbers, so all its points go on the first image.
	for (const Eigen::Vector3d& v : volumeCoords)
		m_volumePoints->addImagePoint(v, 0);
	// Unlike nameCorrespondences(), this renames every pair, including those that already had a
	// name.
	for (int i = 0; i < m_correspondences->size(); ++i)
		m_correspondences->setName(i, fmt::format("Correspondence {}", i + 1));
}

// Writes the block that configure() looks for first; the names of the block and its two parts must
// stay the same in both. The older lists are not written.
void SweepPointCorrAlgorithm::configuration(Properties* p) const
{
	if (!p)
		return;
	Algorithm::configuration(p);
	Properties* block = p->addSubProperties("pointCorrespondences");
	m_sweepPoints->configuration(block->addSubProperties("usPoints"));
	m_volumePoints->configuration(block->addSubProperties("volumePoints"));
}

// Adds labels to the lists configuration() wrote, so it needs settings that already hold them;
// without the block nothing is changed.
void SweepPointCorrAlgorithm::addSettingsBeyondConfiguration(Properties& settings) const
{
	Properties* block = settings.subProperties("pointCorrespondences");
	if (!block)
		return;
	const std::pair<const char*, const char*> sets[] = {{"usPoints", "image coordinates (mm) on its frame"},
	                                                     {"volumePoints", "image coordinates (mm) in the volume"}};
	for (const auto& [name, where] : sets)
	{
		Properties* points = block->subProperties(name);
		if (!points)
			continue;
		if (!points->hasParam("selected"))
			points->setParam("selected", std::vector<int>());
		points->setParamAttribute("positions", "label", fmt::format("x y z of each landmark, {}", where));
		points->setParamAttribute("frames", "label", "the frame (image) of each landmark, from 0");
		points->setParamAttribute("selected", "label", "1 or 0 for each landmark; a pair is fitted when both its landmarks are 1");
	}
}

}    // namespace Talvoren::US
