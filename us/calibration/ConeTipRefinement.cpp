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

	// h = H - k |f - f0|: for each f0 on a fine grid around the peak frame
	// the best H and k are a linear least-squares fit; the f0 whose fit
	// leaves the least residual wins. The apex lies within a frame and a
	// half of the smoothed peak.
	const Eigen::Index n = static_cast<Eigen::Index>(window.size());
	Eigen::VectorXd h(n);
	for (Eigen::Index r = 0; r < n; ++r)
		h(r) = heights[window[static_cast<size_t>(r)]];
	double bestResidual = std::numeric_limits<double>::infinity(), bestSlope = 0.0;
	ConeTipRefinement best;
	for (int step = -150; step <= 150; ++step)
	{
		const double f0 = centre + 0.01 * step;
		Eigen::MatrixXd a(n, 2);
		for (Eigen::Index r = 0; r < n; ++r)
		{
			a(r, 0) = 1.0;
			a(r, 1) = -std::abs(frames[window[static_cast<size_t>(r)]] - f0);
		}
		const Eigen::Vector2d x = a.colPivHouseholderQr().solve(h);
		// A V that opens downwards, or none at all, is no apex.
		if (!(x(1) > 0.0) || !x.allFinite())
			continue;
		const double residual = (a * x - h).squaredNorm();
		if (residual < bestResidual)
		{
			bestResidual = residual;
			bestSlope = x(1);
			best.frame = f0;
			best.height = x(0);
		}
	}
	// The apex lies within a frame of the tallest section, so above it by
	// at most one frame's rise: a V that reaches higher was fitted to noise.
	if (!std::isfinite(bestResidual) || best.height > h.maxCoeff() + bestSlope)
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
