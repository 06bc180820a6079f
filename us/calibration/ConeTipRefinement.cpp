#include "us/calibration/ConeTipRefinement.h"

#include <Eigen/Dense>

#include <cmath>
#include <cstdlib>
#include <limits>

namespace Talvoren::US {

std::optional<ConeTipRefinement> ConeTipRefinement::fit(const std::vector<int>& frames, const std::vector<double>& heights,
                                                        const std::vector<Eigen::Vector3d>& tipPixels, size_t peak, int halfWindow)
{
	if (peak >= frames.size() || frames.size() != heights.size() || frames.size() != tipPixels.size() || halfWindow < 1)
		return std::nullopt;
	const int centre = frames[peak];
	std::vector<size_t> window;
	int before = 0, after = 0;
	for (size_t j = 0; j < frames.size(); ++j)
		if (std::abs(frames[j] - centre) <= halfWindow && std::isfinite(heights[j]) && tipPixels[j].allFinite())
		{
			window.push_back(j);
			before += frames[j] < centre;
			after += frames[j] > centre;
		}
	if (before < 1 || after < 1 || window.size() < 4)
		return std::nullopt;

	// A frame tilted forwards or back cuts the cone's near side more steeply
	// than its far side: the V is lopsided, its slopes s / (cos t -+ s sin t)
	// for a cone of slope s and a tilt t (2.7 and 1.6 for the phantom's
	// cones at 7 degrees, 2 both untilted). A V of one slope leans towards
	// the shallow side, by half a millimetre at that tilt, always the same
	// way for one pass; over passes tilted either way that lean is exactly
	// what a calibration moved along the depth would give, so it came back
	// as millimetres of depth. Each side gets
	// its own slope: h = H - k1 (f0 - f) before the apex, H - k2 (f - f0)
	// after it. For each f0 on a fine grid around the peak frame the best H,
	// k1 and k2 are a linear least-squares fit; the f0 whose fit leaves the
	// least residual wins. Two slopes need two detections on either side; a
	// window with one on a side gets one slope for both.
	const Eigen::Index n = static_cast<Eigen::Index>(window.size());
	Eigen::VectorXd h(n);
	for (Eigen::Index r = 0; r < n; ++r)
		h(r) = heights[window[static_cast<size_t>(r)]];
	const bool twoSlopes = before >= 2 && after >= 2;
	double bestResidual = std::numeric_limits<double>::infinity(), steepest = 0.0;
	ConeTipRefinement best;
	for (int step = -150; step <= 150; ++step)
	{
		const double f0 = centre + 0.01 * step;
		int left = 0, right = 0;
		Eigen::MatrixXd a = Eigen::MatrixXd::Zero(n, twoSlopes ? 3 : 2);
		for (Eigen::Index r = 0; r < n; ++r)
		{
			const double f = frames[window[static_cast<size_t>(r)]];
			a(r, 0) = 1.0;
			if (!twoSlopes)
				a(r, 1) = -std::abs(f - f0);
			else if (f < f0)
			{
				a(r, 1) = f - f0;
				++left;
			}
			else
			{
				a(r, 2) = f0 - f;
				right += f > f0;
			}
		}
		if (twoSlopes && (left < 2 || right < 2))
			continue;
		const Eigen::VectorXd x = a.colPivHouseholderQr().solve(h);
		// A V that opens downwards, or none at all, is no apex.
		if (!x.allFinite() || !(x.tail(x.size() - 1).minCoeff() > 0.0))
			continue;
		const double residual = (a * x - h).squaredNorm();
		if (residual < bestResidual)
		{
			bestResidual = residual;
			steepest = x.tail(x.size() - 1).maxCoeff();
			best.frame = f0;
			best.height = x(0);
		}
	}
	// The apex lies within a frame of the tallest section, so above it by
	// at most one frame's rise: a V that reaches higher was fitted to noise.
	if (!std::isfinite(bestResidual) || best.height > h.maxCoeff() + steepest)
		return std::nullopt;

	// Across the image the top of every section lies over the cone's axis;
	// downwards the plate's line lies below the top by the section's height.
	// Both are taken from the detections nearest the apex, where the
	// section's top is sharpest.
	Eigen::Vector2d sum = Eigen::Vector2d::Zero();
	int used = 0;
	for (const size_t j : window)
		if (std::abs(frames[j] - best.frame) <= 1.5)
		{
			sum += Eigen::Vector2d(tipPixels[j].x(), tipPixels[j].y() + heights[j]);
			++used;
		}
	if (used == 0)
		return std::nullopt;
	best.pixel = Eigen::Vector3d(sum.x() / used, sum.y() / used - best.height, 0.0);
	return best;
}

}    // namespace Talvoren::US
