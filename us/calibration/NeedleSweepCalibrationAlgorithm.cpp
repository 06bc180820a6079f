/*
 * Fits the rigid transform from marked image points to the sensor that tracks the image, with a
 * second tracking stream as the needle. The point set is filled by a configuration or by the
 * caller; compute() pairs each point with the needle position at its frame, checks that the pairs
 * can fix a rotation, and writes the fit into the tracking in use. The frame poses depend on that
 * same calibration, so compute() works under a temporary identity, while hasNeedle() and
 * residualError() take the poses as they stand. undo() goes back to the value taken in the
 * constructor, not to the previous fit.
 */
#include "us/calibration/NeedleSweepCalibrationAlgorithm.h"

#include "sdk/core/Log.h"
#include "sdk/core/MathUtils.h"
#include "sdk/core/PCA.h"
#include "sdk/core/Properties.h"
#include "sdk/core/SettingRefusals.h"
#include "sdk/lib/DataList.h"
#include "sdk/lib/TrackingSequence.h"
#include "us/sweep/UltrasoundSweep.h"

#include <Eigen/LU>

#include <algorithm>
#include <cctype>
#include <climits>
#include <sstream>
#include <stdexcept>
#include <vector>

namespace Talvoren::US {

namespace {

constexpr const char* needleSweepCalibrationCategory = "US.NeedleSweepCalibration";

/// How far from the image's centre a marked tip may lie, in mm: no probe
/// images ten metres, and a fit on such a point is lost to rounding.
constexpr double needleSweepCalibrationReach = 1e4;

// The finite test comes first because a NaN makes the largest coefficient meaningless. The limit
// itself is allowed: (0, -10000, 0) passes and (0, 10001, 0) does not.
bool needleSweepCalibrationPlausible(const Eigen::Vector3d& position)
{
	return position.allFinite() && position.cwiseAbs().maxCoeff() <= needleSweepCalibrationReach;
}

std::string needleSweepCalibrationText(const Eigen::MatrixXd& m)
{
	std::ostringstream out;
	out << m;
	return out.str();
}

/// The streams that can be the needle: neither the one in use (the probe's)
/// nor the reference the probe is tracked relative to (a marker on the
/// patient is no needle, whatever the order of the streams).
std::vector<int> needleSweepCalibrationCandidates(const UltrasoundSweep& sweep)
{
	std::vector<int> candidates;
	const TrackingSequence* used = sweep.tracking(-1);
	for (int i = 0; i < sweep.numTracking(); ++i)
	{
		const TrackingSequence* stream = sweep.tracking(i);
		if (i != sweep.trackingUsed() && stream && (!used || used->relativeTracking() != stream))
			candidates.push_back(i);
	}
	return candidates;
}

/// The first candidate; null when there is none.
TrackingSequence* needleSweepCalibrationStream(UltrasoundSweep& sweep)
{
	const std::vector<int> candidates = needleSweepCalibrationCandidates(sweep);
	return candidates.empty() ? nullptr : sweep.tracking(candidates.front());
}

/// The frame index of a legacy parameter name "Frame<index>": blanks and a
/// sign may lead, reading stops at the first non-digit; nothing without
/// digits or outside the range of int.
std::optional<int> needleSweepCalibrationLegacyFrame(const std::string& name)
{
	if (name.rfind("Frame", 0) != 0)
		return std::nullopt;
	// Parsing starts behind the five letters: "Frame12" gives 12 and "Frame -3x" gives -3. A
	// negative number is a valid result here; configure() is what turns it down.
	std::size_t i = 5;
	while (i < name.size() && std::isspace(static_cast<unsigned char>(name[i])))
		++i;
	bool negative = false;
	if (i < name.size() && (name[i] == '+' || name[i] == '-'))
		negative = name[i++] == '-';
	long long value = 0;
	bool digits = false;
	for (; i < name.size() && std::isdigit(static_cast<unsigned char>(name[i])); ++i)
	{
		digits = true;
		value = value * 10 + (name[i] - '0');
		// Stopping inside the loop keeps a long run of digits from overflowing value. INT_MAX + 1
		// is let through because a minus sign turns 2147483648 into INT_MIN; without the sign the
		// range check below rejects it.
		if (value > static_cast<long long>(INT_MAX) + 1)
			return std::nullopt;
	}
	if (!digits)
		return std::nullopt;
	value = negative ? -value : value;
	if (value > INT_MAX || value < INT_MIN)
		return std::nullopt;
	return static_cast<int>(value);
}

}    // namespace

NeedleSweepCalibrationAlgorithm::NeedleSweepCalibrationAlgorithm(UltrasoundSweep& sweep)
	: m_sweep(sweep)
	, m_points(&sweep)
{
	setSettingDescription("PointsOnImage/positions", "the needle tip marked on frames: x y z of each point in image coordinates (mm, origin at the centre)");
	setSettingDescription("PointsOnImage/frames", "the frame of each marked point, from 0; at least four points on frames where the needle is tracked");
	m_needle = needleSweepCalibrationStream(sweep);
	if (!m_needle)
		throw std::runtime_error("TrackingSequence is nullptr");
	const TrackingSequence* used = sweep.tracking(-1);
	if (!used)
		throw std::runtime_error("TrackingSequence is nullptr");
	// Taken once, before any fit, so that repeated calls of compute() do not move what undo()
	// restores.
	m_undoCalibration = used->calibration();
}

NeedleSweepCalibrationAlgorithm::~NeedleSweepCalibrationAlgorithm() = default;

bool NeedleSweepCalibrationAlgorithm::createCompatible(const DataList& data, Algorithm** algorithm)
{
	if (data.size() != 1)
		return false;
	auto* sweep = dynamic_cast<UltrasoundSweep*>(data[0]);
	// These tests cover both cases in which the constructor throws, so the object below is made
	// only with a needle stream and a tracking in use. A null algorithm makes the call a mere
	// query.
	if (!sweep || sweep->numTracking() < 2 || !needleSweepCalibrationStream(*sweep) || !sweep->tracking(-1))
		return false;
	if (algorithm)
		*algorithm = new NeedleSweepCalibrationAlgorithm(*sweep);
	return true;
}

std::optional<Eigen::Matrix4d> NeedleSweepCalibrationAlgorithm::hasNeedleMatrixForFrame(int frame) const
{
	// A frame outside the sweep has neither a time nor a pose; -1 would be the focus frame.
	if (frame < 0 || frame >= m_sweep.size() || !m_needle || m_needle->size() == 0)
		return std::nullopt;
	// Times are matched only if both sides have them; otherwise the frame number doubles as the
	// sample index.
	if (m_sweep.useTimestamps() && m_needle->hasTimestamps())
	{
		// The stream's end pose is no pose for a moment it did not see.
		const double time = m_sweep.timestamp(frame);
		// Negated so that a NaN quality is turned down as well.
		if (!(m_needle->quality(time, true, false) > 0.0))
			return std::nullopt;
		return m_needle->matrix(time);
	}
	if (frame < m_needle->size() && m_needle->quality(frame) > 0.0)
		return m_needle->matrix(frame);
	return std::nullopt;
}

std::optional<Eigen::Matrix4d> NeedleSweepCalibrationAlgorithm::hasNeedle() const
{
	const int frame = m_sweep.focus();
	const auto needle = hasNeedleMatrixForFrame(frame);
	if (!needle)
		return std::nullopt;
	return Eigen::Matrix4d(m_sweep.matrix(frame).inverse() * *needle);
}

void NeedleSweepCalibrationAlgorithm::compute()
{
	TrackingSequence* used = m_sweep.tracking(-1);
	if (!used)
	{
		setStatus(Error, "the sweep has no tracking to calibrate");
		return;
	}
	// Each way out below has to set a calibration again, this one or the fit; otherwise the sweep
	// would be left on the identity.
	const Eigen::Matrix4d saved = used->calibration();
	// With the identity the frames' poses are the sensor's own.
	used->setCalibration(Eigen::Matrix4d::Identity());

	std::vector<Eigen::Vector3d> imagePoints, targetPoints;
	for (int i = 0; i < m_points.size(); ++i)
	{
		const auto [position, frame] = m_points.imagePoint(i);
		const auto needle = hasNeedleMatrixForFrame(frame);
		if (!needle)
		{
			Log::log(3, needleSweepCalibrationCategory,
			         "Ignoring fiducial for frame " + std::to_string(frame) + ", since there is no needle matrix available for that frame.");
			continue;
		}
		// The last column of a pose is its origin, so this is the needle tip as seen from the
		// sensor. With both unrotated, a sensor at x = 10 and a tip at x = 25 give x = 15.
		const Eigen::Vector3d target = (m_sweep.matrix(frame).inverse() * *needle).block<3, 1>(0, 3);
		imagePoints.push_back(position);
		targetPoints.push_back(target);
		if (Log::isAccepted(1, needleSweepCalibrationCategory))
			Log::log(1, needleSweepCalibrationCategory, "Added " + needleSweepCalibrationText(position) + " - " + needleSweepCalibrationText(target));
	}

	const auto refuse = [&](const std::string& message) {
		Log::log(4, needleSweepCalibrationCategory, message);
		used->setCalibration(saved);
		setStatus(IncompleteInput, "too few needle points, or all on one line");
	};
	if (imagePoints.size() < 4)
		return refuse("Cannot calibrate with less than 4 points!");
	// Points on one line fix no turn about it: any such fit would be a guess.
	const PCA::Result spread = PCA::compute(imagePoints, false);
	// The largest distance from the best line decides, not the mean. Points at (0,0,0), (10,0,0),
	// (20,0,0) and (30,0.2,0) all lie within 0.2 mm of theirs and are refused.
	double across = 0.0;
	for (const Eigen::Vector3d& p : imagePoints)
	{
		const Eigen::Vector3d d = p - spread.mean;
		across = std::max(across, (d - d.dot(spread.axes.col(0)) * spread.axes.col(0)).norm());
	}
	if (!spread.valid || across < minimumSpread)
		return refuse("Cannot calibrate with needle points on one line: they must spread at least 0.5 mm across it!");

	// The order of the arguments sets the direction: image points first, sensor points second, so
	// the result maps image to sensor.
	const Eigen::Matrix4d calibration = Math::fitRigidTransform(imagePoints, targetPoints, nullptr, false);
	// Tracking far out of range, or points the fit cannot hold, give no
	// calibration: the one in use stays rather than one that spoils every pose.
	if (!calibration.allFinite())
	{
		Log::log(Log::Error, needleSweepCalibrationCategory, "The fit of the needle points gave no finite calibration; the calibration in use is kept.");
		used->setCalibration(saved);
		setStatus(Error, "the needle points and the tracking give no finite calibration");
		return;
	}
	Log::log(2, needleSweepCalibrationCategory, "Compute calibration: \n" + needleSweepCalibrationText(calibration));
	used->setCalibration(calibration);
	setStatus(Success);
}

// Uses the calibration now in force, which puts the tip in image coordinates where it can be
// compared with the mark directly. Marks without a needle pose enter neither the sum nor the
// divisor: distances of 1 and 3 mm plus one such mark give 2.
double NeedleSweepCalibrationAlgorithm::residualError() const
{
	double sum = 0.0;
	int counted = 0;
	for (int i = 0; i < m_points.size(); ++i)
	{
		const auto [position, frame] = m_points.imagePoint(i);
		const auto needle = hasNeedleMatrixForFrame(frame);
		if (!needle)
			continue;
		const Eigen::Vector3d tip = (m_sweep.matrix(frame).inverse() * *needle).block<3, 1>(0, 3);
		sum += (position - tip).norm();
		++counted;
	}
	return counted > 0 ? sum / counted : 0.0;
}

void NeedleSweepCalibrationAlgorithm::undo()
{
	if (TrackingSequence* used = m_sweep.tracking(-1))
		used->setCalibration(m_undoCalibration);
}

std::vector<int> NeedleSweepCalibrationAlgorithm::needleCandidates() const
{
	return needleSweepCalibrationCandidates(m_sweep);
}

int NeedleSweepCalibrationAlgorithm::needleStream() const
{
	for (int i = 0; i < m_sweep.numTracking(); ++i)
		if (m_sweep.tracking(i) == m_needle)
			return i;
	return -1;
}

bool NeedleSweepCalibrationAlgorithm::setNeedleStream(int index)
{
	const std::vector<int> candidates = needleCandidates();
	if (std::find(candidates.begin(), candidates.end(), index) == candidates.end())
		return false;
	m_needle = m_sweep.tracking(index);
	return true;
}

void NeedleSweepCalibrationAlgorithm::dropPointsOutsideTheSweep()
{
	// Backwards, since removing point i shifts only those after it, which have been checked
	// already.
	for (int i = m_points.size() - 1; i >= 0; --i)
	{
		const auto [position, frame] = m_points.imagePoint(i);
		if (frame >= 0 && frame < m_sweep.size() && needleSweepCalibrationPlausible(position))
			continue;
		Log::log(3, needleSweepCalibrationCategory, "Could not add point " + std::to_string(i) + " on frame " + std::to_string(frame));
		m_points.remove(i);
	}
}

void NeedleSweepCalibrationAlgorithm::configure(const Properties* p)
{
	if (!p)
		return;
	if (const Properties* block = p->subProperties("PointsOnImage"))
	{
		// The positions are checked before m_points sees the block, so a refused block leaves the
		// marked points whole. Frames are checked afterwards, and there only the offending points
		// go.
		std::vector<Eigen::Vector3d> positions;
		if (block->param("positions", positions) &&
			!std::all_of(positions.begin(), positions.end(), [](const Eigen::Vector3d& v) { return needleSweepCalibrationPlausible(v); }))
		{
			SettingRefusals::refuse(needleSweepCalibrationCategory, "PointsOnImage/positions", block->paramText("positions").value_or(""),
				"each coordinate must be a finite number of mm within " + std::to_string(int(needleSweepCalibrationReach)) +
					" of the image's centre; keeping the points marked before",
				SettingRefusals::AnyData);
			return;
		}
		m_points.configure(block);
		dropPointsOutsideTheSweep();
		return;
	}
	// Reached only without a PointsOnImage block; if both are present this one is ignored. A bad
	// entry is skipped on its own here, after the former points have been cleared.
	const Properties* legacy = p->subProperties("Points");
	if (!legacy)
		return;
	m_points.clear();
	for (const std::string& name : legacy->paramKeys())
	{
		const std::optional<int> frame = needleSweepCalibrationLegacyFrame(name);
		Eigen::Vector3d position;
		// The order of the tests matters: position is uninitialised until param() has filled it,
		// so its check comes last.
		if (!frame || *frame < 0 || *frame >= m_sweep.size() || !legacy->param(name, position) || !needleSweepCalibrationPlausible(position))
		{
			Log::log(3, needleSweepCalibrationCategory, "Could not add point " + name);
			continue;
		}
		m_points.addImagePoint(position, *frame);
	}
}

void NeedleSweepCalibrationAlgorithm::configuration(Properties* p) const
{
	if (!p)
		return;
	m_points.configuration(p->subProperties("PointsOnImage", true));
}

}    // namespace Talvoren::US
