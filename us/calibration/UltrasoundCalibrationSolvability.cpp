// What the tracking poses of two sweeps tell about their calibration before
// any image is compared, and the mirror solution the images cannot tell apart.

#include "us/calibration/UltrasoundCalibration.h"

#include "sdk/core/EigenDecompositions.h"
#include "sdk/core/Log.h"
#include "sdk/core/MathUtils.h"
#include "sdk/core/Plane.h"
#include "sdk/core/RandomGenerator.h"
#include "sdk/lib/TrackingSequence.h"
#include "us/sweep/UltrasoundSweep.h"

#include <Eigen/Dense>
#include <fmt/format.h>

#include <cmath>
#include <optional>
#include <utility>
#include <variant>

namespace Talvoren::US {

namespace {

// The number of samples is a guide, not a limit: 100 frames with 20 samples give step 5 and 20
// frames, but 39 frames give step 1 and all 39.
std::vector<int> solvabilitySampledFrames(int frames, int samples)
{
	std::vector<int> sampled;
	const int step = UltrasoundCalibration::sampleStep(frames, samples);
	for (int f = 0; f < frames; f += step)
		sampled.push_back(f);
	return sampled;
}

// K(f) = (T^-1)^T ⊗ R: applied to a calibration's upper 3 x 4 part stacked
// column by column it gives R · X · T^-1, stacked likewise.
Eigen::Matrix<double, 12, 12> solvabilityKronecker(const Eigen::Matrix4d& raw)
{
	const Eigen::Matrix4d left = raw.inverse().transpose();
	const Eigen::Matrix3d R = raw.topLeftCorner<3, 3>();
	Eigen::Matrix<double, 12, 12> K;
	for (int r = 0; r < 4; ++r)
		for (int c = 0; c < 4; ++c)
			K.block<3, 3>(3 * r, 3 * c) = left(r, c) * R;
	return K;
}

}    // namespace

// At least 1, so that loops stepping by it always advance. Without a positive sample count the
// step spans the whole sweep and only frame 0 is taken.
int UltrasoundCalibration::sampleStep(int frames, int samples)
{
	return std::max(1, samples > 0 ? frames / samples : frames);
}

Eigen::MatrixXd UltrasoundCalibration::solvabilitySystem(int samples) const
{
	return solvabilitySystem(m_sweeps, samples);
}

// Each pair of sampled poses from two different sweeps adds the 12 rows Ka - Kb. A stacked X that
// the system maps to zero gives the same R · X · T^-1 at all sampled poses of each pair of sweeps.
// A sweep that is null, untracked or empty makes the whole result empty, which `solvability`
// reports as ill-posed.
Eigen::MatrixXd UltrasoundCalibration::solvabilitySystem(const std::vector<UltrasoundSweep*>& sweeps, int samples)
{
	// Every pair of sweeps constrains the one calibration they share: two
	// straight passes leave it open along a direction that a third pass at
	// another tilt closes, so judging the first pair alone would warn of a
	// flip the whole set does not have.
	std::vector<std::vector<Eigen::Matrix<double, 12, 12>>> kronecker;
	for (const UltrasoundSweep* sweep : sweeps)
	{
		const TrackingSequence* tracking = sweep ? sweep->tracking(-1) : nullptr;
		if (!tracking)
			return {};
		std::vector<Eigen::Matrix<double, 12, 12>> sampled;
		// The shorter of the two lengths keeps the index valid for both the sweep and its
		// tracking.
		for (const int f : solvabilitySampledFrames(std::min(sweep->size(), tracking->size()), samples))
			sampled.push_back(solvabilityKronecker(tracking->rawMatrix(f)));
		if (sampled.empty())
			return {};
		kronecker.push_back(std::move(sampled));
	}
	Eigen::Index rows = 0;
	// This count must match the filling loops below, which write block after block up to the last
	// row. Three sweeps with 5 samples each give 3 pairs of 25 combinations, so 900 rows.
	for (size_t i = 0; i < kronecker.size(); ++i)
		for (size_t j = i + 1; j < kronecker.size(); ++j)
			rows += static_cast<Eigen::Index>(12 * kronecker[i].size() * kronecker[j].size());
	Eigen::MatrixXd system(rows, 12);
	Eigen::Index row = 0;
	for (size_t i = 0; i < kronecker.size(); ++i)
		for (size_t j = i + 1; j < kronecker.size(); ++j)
			for (const auto& Ka : kronecker[i])
				for (const auto& Kb : kronecker[j])
				{
					system.middleRows<12>(row) = Ka - Kb;
					row += 12;
				}
	return system;
}

UltrasoundCalibration::Solvability UltrasoundCalibration::solvability(double threshold, int samples) const
{
	return solvability(m_sweeps, threshold, samples);
}

UltrasoundCalibration::Solvability UltrasoundCalibration::solvability(const std::vector<UltrasoundSweep*>& sweeps, double threshold, int samples,
                                                                      Eigen::VectorXd* singularValues)
{
	const Eigen::MatrixXd system = solvabilitySystem(sweeps, samples);
	// Fewer than 12 rows cannot fix 12 unknowns. `singularValues` is left untouched in this case.
	if (system.rows() < 12)
		return IllPosed;
	const Eigen::JacobiSVD<Eigen::MatrixXd> svd(system);
	const Eigen::VectorXd sigma = svd.singularValues();
	if (singularValues)
		*singularValues = sigma;
	Log::logf(Log::Diagnostic, "", "Singular values: {}", fmt::join(sigma.data(), sigma.data() + sigma.size(), " "));
	// The singular values come in descending order, so the last two tell how many directions are
	// open. If even the second smallest is below the threshold, at least two are; if only the
	// smallest is, a single one remains, the flip. With a threshold of 1, values ending in 5 and
	// 0.2 mean a flip ambiguity.
	if (sigma(10) < threshold)
		return IllPosed;
	if (sigma(11) < threshold)
		return FlipAmbiguity;
	return WellPosed;
}

// Finds the change of the calibration's x, y and translation columns that least disturbs how the
// first two sweeps meet in space. Points on the crossing lines of their frames give the equations.
// Column 0 of the result is that direction, column 1 the singular values divided by the largest
// one or by 1, whichever is greater.
Eigen::Matrix<double, 9, 2> UltrasoundCalibration::computeFlipVector(int samples, int* pairCount) const
{
	const UltrasoundSweep& S = *m_sweeps[0];
	const UltrasoundSweep& T = *m_sweeps[1];
	const Eigen::Matrix4d C = S.tracking(-1)->calibration();
	const Eigen::Matrix3d Ci = C.topLeftCorner<3, 3>().inverse();
	// The fixed seed makes the result repeatable, so `mirrorScoresAsWell` can check the direction
	// first and `flip` then computes the same one.
	Random::Generator generator(1234);
	std::vector<int> others = solvabilitySampledFrames(T.size(), samples);

	struct Pair
	{
		Eigen::Vector3d qa, qb;
		Eigen::Matrix3d Ra, Rb;
	};
	std::vector<Pair> pairs;
	for (const int a : solvabilitySampledFrames(S.size(), samples))
	{
		const Eigen::Matrix4d A = S.matrix(a);
		const Eigen::Matrix4d Ainv = A.inverse();
		// The third row of the inverse pose gives a world point's z in the image, which is zero
		// exactly on the frame's plane.
		const Geometry::Plane planeA = Geometry::Plane::fromComputerVisionNormalForm(Ainv.row(2).transpose());
		// Shuffles the other sweep's frames anew for each frame a, so that the first one found to
		// cross it is a random pick.
		for (size_t k = 1; k < others.size(); ++k)
		{
			const size_t j = static_cast<size_t>(generator.next() % (k + 1));
			if (j != k)
				std::swap(others[k], others[j]);
		}
		for (const int b : others)
		{
			const Eigen::Matrix4d B = T.matrix(b);
			const Eigen::Matrix4d Binv = B.inverse();
			const auto crossing = Geometry::intersection(planeA, Geometry::Plane::fromComputerVisionNormalForm(Binv.row(2).transpose()));
			const auto* line = std::get_if<Geometry::Line>(&crossing);
			// Parallel or coincident planes do not meet in a line, so the next frame is tried. If
			// none crosses, frame a adds no pair.
			if (!line)
				continue;
			const double t = generator.getUniformReal(-100.0, 100.0);
			const Eigen::Vector3d p = line->point() + t * line->direction();
			// Multiplying by Ci takes the calibration off the frame's rotation and leaves the
			// factor in front of the unknown columns.
			pairs.push_back({Math::transformPointAffine(Ainv, p), Math::transformPointAffine(Binv, p), A.topLeftCorner<3, 3>() * Ci,
			                 B.topLeftCorner<3, 3>() * Ci});
			break;
		}
	}
	Log::logf(0, "", "Using {} points", pairs.size());
	if (pairCount)
		*pairCount = static_cast<int>(pairs.size());

	Eigen::Matrix<double, 9, 2> result = Eigen::Matrix<double, 9, 2>::Zero();
	if (pairs.empty())
		return result;
	Eigen::MatrixXd M(static_cast<Eigen::Index>(3 * pairs.size()), 9);
	for (size_t k = 0; k < pairs.size(); ++k)
	{
		const Pair& p = pairs[k];
		const Eigen::Index r = static_cast<Eigen::Index>(3 * k);
		// Both frames must send their image point to the same world point. The point lies in both
		// planes, so its z is 0 and only the x, y and translation columns take part, with the
		// factors x, y and 1.
		M.block<3, 3>(r, 0) = p.qa.x() * p.Ra - p.qb.x() * p.Rb;
		M.block<3, 3>(r, 3) = p.qa.y() * p.Ra - p.qb.y() * p.Rb;
		M.block<3, 3>(r, 6) = p.Ra - p.Rb;
	}
	const Eigen::JacobiSVD<Eigen::MatrixXd> svd(M, Eigen::ComputeThinV);
	const Eigen::VectorXd sigma = svd.singularValues();
	// The thin V has as many columns as the smaller of 3 × pairs and 9, so below three pairs the
	// last direction is missing and column 0 stays zero.
	if (svd.matrixV().cols() == 9)
		result.col(0) = svd.matrixV().col(8);
	for (Eigen::Index i = 0; i < sigma.size() && i < 9; ++i)
		result(i, 1) = sigma(i) / std::max(1.0, sigma(0));
	return result;
}

// Moves the calibration along the least determined direction to the other point where the image
// axis keeps its length. Nothing is written before all checks have passed, so a refusal leaves the
// sweeps as they were.
bool UltrasoundCalibration::flip(int samples)
{
	int pairs = 0;
	const Eigen::Matrix<double, 9, 1> v = computeFlipVector(samples, &pairs).col(0);
	if (pairs < 3)
	{
		Log::logf(Log::Warning, "UltrasoundCalibration", "The calibration was not flipped: the sweeps cross in {} sampled frames, three are needed.", pairs);
		return false;
	}
	const Eigen::Vector3d a = v.segment<3>(0), b = v.segment<3>(3), c = v.segment<3>(6);
	if (a.norm() < 1e-9 && b.norm() < 1e-9)
	{
		Log::log(Log::Warning, "UltrasoundCalibration", "The calibration was not flipped: the least determined direction moves no image axis.");
		return false;
	}
	const Eigen::Matrix4d C = m_sweeps[0]->tracking(-1)->calibration();
	const Eigen::Vector3d c0 = C.block<3, 1>(0, 0), c1 = C.block<3, 1>(0, 1), c3 = C.block<3, 1>(0, 3);
	// Solves |c1 + λb| = |c1| for the λ that is not zero, or the same with a and c0, using the
	// longer of a and b to avoid dividing by a tiny number. With c1 = (0,1,0) and b = (0,0.5,0), λ
	// is -4 and the axis becomes (0,-1,0).
	const double lambda = a.norm() <= b.norm() ? -2.0 * b.dot(c1) / b.squaredNorm() : -2.0 * a.dot(c0) / a.squaredNorm();
	Eigen::Matrix4d flipped = C;
	flipped.block<3, 1>(0, 0) = c0 + lambda * a;
	flipped.block<3, 1>(0, 1) = c1 + lambda * b;
	flipped.block<3, 1>(0, 3) = c3 + lambda * c;
	// Rebuilt from the new x and y columns, so it has to come after them; this keeps the axes
	// right-handed.
	flipped.block<3, 1>(0, 2) = flipped.block<3, 1>(0, 0).cross(flipped.block<3, 1>(0, 1));
	for (UltrasoundSweep* sweep : m_sweeps)
		sweep->tracking(-1)->setCalibration(sharedCalibration(flipped, *m_sweeps[0], *sweep));
	return true;
}

// Rates the calibration and its mirror by the image similarity, where larger is better, and puts
// the calibrations back. There is no answer for the geometric measure or where the two cannot be
// compared.
std::optional<bool> UltrasoundCalibration::mirrorScoresAsWell(int samples, double* found, double* mirror)
{
	if (m_mode < -1)
		return std::nullopt;
	// Kept per sweep, because both the flip and the evaluation may rewrite the calibration of
	// every sweep.
	std::vector<Eigen::Matrix4d> kept;
	for (const UltrasoundSweep* sweep : m_sweeps)
		kept.push_back(sweep->tracking(-1)->calibration());
	// Where `flip` would refuse there is no mirror to rate, and its refusal
	// would only confuse the run's log.
	int pairs = 0;
	const Eigen::Matrix<double, 9, 1> direction = computeFlipVector(samples, &pairs).col(0);
	if (pairs < 3 || (direction.segment<3>(0).norm() < 1e-9 && direction.segment<3>(3).norm() < 1e-9))
		return std::nullopt;
	selectAllFramesWhereNoneAre();
	const double here = evaluate(0, nullptr, nullptr);
	// Read now, because the second evaluation overwrites the count.
	const int compared = frameCount();
	if (!flip(samples))
		return std::nullopt;
	// Has to be checked before the calibrations are restored below.
	const bool moved = !m_sweeps[0]->tracking(-1)->calibration().isApprox(kept[0], 1e-9);
	const double there = evaluate(0, nullptr, nullptr);
	for (size_t i = 0; i < m_sweeps.size(); ++i)
		m_sweeps[i]->tracking(-1)->setCalibration(kept[i]);
	if (found)
		*found = here;
	if (mirror)
		*mirror = there;
	// A mirror that is the calibration itself is none.
	if (!moved || compared == 0 || frameCount() == 0 || !std::isfinite(here) || !std::isfinite(there))
		return std::nullopt;
	return there >= here;
}

}    // namespace Talvoren::US
