// The geometric stages of the fan detection: edges of the ultrasound
// region, line and circle fits, the choice of probe kind, and the score of a
// candidate geometry against the edges.
#include "us/processing/GeometryDetection.h"

#include "sdk/core/Log.h"
#include "sdk/lib/GeometryFitting.h"
#include "sdk/lib/NearestNeighborSearch.h"
#include "sdk/lib/SharedImage.h"
#include "us/sweep/FanMask.h"
#include "us/sweep/FrameGeometry.h"
#include "us/sweep/FrameGeometryUtils.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

namespace Talvoren::US {

namespace {

constexpr const char* geometryDetectionShapesCategory = "GeometryDetection";
// Largest error of a line fit to a side edge; above it fitLine() marks the slope as NaN.
constexpr double sideFitErrorLimit = 2.0;
// Standard deviation, in rows, below which an edge counts as flat. Points spread evenly over 10
// rows deviate by 2.87 and pass; over 11 rows it is 3.16 and they do not.
constexpr double flatEdgeDeviation = 3.0;
constexpr double pi = 3.14159265358979323846;

bool symmetric(double s, double t)
{
	return !std::isnan(s) && !std::isnan(t) && std::abs(s + t) < 0.2;
}

// A geometry that the fan mask and every later user can work with: finite
// values, positive extents.
bool plausible(const FrameGeometry& g)
{
	auto fine = [](double v) { return std::isfinite(v) && v > 0.0; };
	if (!g.offset().allFinite())
		return false;
	if (const auto* linear = g.asLinear())
		return fine(linear->width()) && fine(linear->depth()) && std::isfinite(linear->steeringAngle());
	if (const auto* convex = g.asConvex())
		return std::isfinite(convex->shortRadius()) && convex->shortRadius() >= 0.0 && fine(convex->longRadius()) &&
		       convex->longRadius() > convex->shortRadius() && fine(convex->openingAngle());
	if (const auto* sector = g.asSector())
		return std::isfinite(sector->shortRadius()) && sector->shortRadius() >= 0.0 && fine(sector->longRadius()) &&
		       sector->longRadius() > sector->shortRadius() && fine(sector->openingAngle()) && std::isfinite(sector->bottomCurvature());
	// A geometry that is none of the three kinds above is turned down.
	return false;
}

}    // namespace

// Fills the four edge lists that detectGeometry() and meanDistanceToEdge() read, so it has to run
// before them. The upper limits of the box are exclusive, and the box is clipped to the mask.
bool GeometryDetection::detectEdges(const TypedImage<unsigned char>& mask)
{
	m_leftEdge.clear();
	m_rightEdge.clear();
	m_topEdge.clear();
	m_bottomEdge.clear();
	const int xMin = std::max(m_boxMin.x(), 0), yMin = std::max(m_boxMin.y(), 0);
	const int xMax = std::min(m_boxMax.x(), mask.width()), yMax = std::min(m_boxMax.y(), mask.height());
	auto on = [&](int x, int y) { return mask.at(x, y) != 0; };

	// Rows without a mask pixel get no entry, so an index here is not an image row. The entries
	// are in ascending row order, which the binary search in extentOf relies on.
	std::vector<RowExtent> rows;
	for (int y = yMin; y < yMax; ++y)
	{
		int first = -1, last = -1;
		for (int x = xMin; x < xMax; ++x)
			if (on(x, y))
			{
				if (first < 0)
					first = x;
				last = x;
			}
		if (first >= 0)
			rows.push_back({first, last, y});
	}
	for (const RowExtent& r : rows)
	{
		// The half added to both coordinates puts the point at the pixel's centre.
		m_leftEdge.emplace_back(r.first + 0.5, r.row + 0.5);
		m_rightEdge.emplace_back(r.last + 0.5, r.row + 0.5);
	}
	auto extentOf = [&](int y) -> const RowExtent* {
		const auto it = std::lower_bound(rows.begin(), rows.end(), y, [](const RowExtent& r, int row) { return r.row < row; });
		return it == rows.end() ? nullptr : &*it;
	};
	// Top points are sought above this row and bottom points below it. For rows 0 to 99 it is 50:
	// the top scan covers 0 to 49, the bottom scan 99 down to 51.
	const int mid = (yMin + yMax) / 2;
	for (int x = xMin; x < xMax; ++x)
	{
		for (int y = yMin; y < mid; ++y)
			if (on(x, y))
			{
				// Points near the row's ends belong to the side edges.
				const RowExtent* r = extentOf(y);
				// For a row lit from 10 to 50, columns 13 to 47 qualify. A column whose first lit
				// pixel fails this gives no top point, because the scan stops there either way.
				if (r && r->first + 2 < x && x < r->last - 2)
				{
					m_topEdge.emplace_back(x + 0.5, y + 0.5);
					setDebugImageColor(x, y, 0, 160, 0);
				}
				break;
			}
		for (int y = yMax - 1; y > mid; --y)
			if (on(x, y))
			{
				const RowExtent* r = extentOf(y);
				// Unlike the top edge, the bottom edge keeps points right up to the ends of the
				// row.
				if (r && r->row == y && r->first <= x && x <= r->last)
				{
					m_bottomEdge.emplace_back(x + 0.5, y + 0.5);
					setDebugImageColor(x, y, 0, 0, 160);
				}
				break;
			}
	}

	trimTopEdge();

	// Highest point of the bottom edge. If the arc runs from row 180.5 at its corners to 220.5 in
	// the middle, side points below 180.5 are dropped, so the arc does not bend the side lines.
	// With no bottom points the limit stays at yMax and nothing is dropped.
	double bottomTop = static_cast<double>(yMax);
	for (const auto& p : m_bottomEdge)
		bottomTop = std::min(bottomTop, p.y());
	// The side edges end where the bottom edge begins.
	auto below = [bottomTop](const Eigen::Vector2d& p) { return p.y() > bottomTop; };
	m_leftEdge.erase(std::remove_if(m_leftEdge.begin(), m_leftEdge.end(), below), m_leftEdge.end());
	m_rightEdge.erase(std::remove_if(m_rightEdge.begin(), m_rightEdge.end(), below), m_rightEdge.end());

	setDebugImageColor(m_leftEdge, 255, 0, 0);
	setDebugImageColor(m_rightEdge, 255, 0, 0);
	setDebugImageColor(m_topEdge, 0, 255, 0);
	setDebugImageColor(m_bottomEdge, 0, 0, 255);
	return m_leftEdge.size() > 10 && m_rightEdge.size() > 10 && m_topEdge.size() > 10 && m_bottomEdge.size() > 10;
}

// Relies on the points being in column order, as detectEdges() adds them.
void GeometryDetection::trimTopEdge()
{
	// Keep the flat or gently curved middle of the top edge, cut where it
	// drops by more than a pixel per column towards the sides.
	const int n = static_cast<int>(m_topEdge.size());
	if (n <= 10)
		return;
	const Points smoothed = smoothEdge(m_topEdge, 4);
	setDebugImageColor(smoothed, 255, 255, 255);
	// The walks start at the thirds and go outwards, so the middle third survives: of 90 points,
	// at least 30 to 59 stay. Rows grow downwards, so a larger y is a drop. If no drop is found,
	// lo ends at -1 and hi at n, and nothing is cut.
	int lo = n / 3;
	int hi = (2 * n) / 3;
	int j = lo;
	for (; j >= 0; --j)
		if (smoothed[static_cast<std::size_t>(j)].y() > smoothed[static_cast<std::size_t>(j + 1)].y() + 1.0)
			break;
	lo = j;
	for (j = hi; j < n; ++j)
		if (smoothed[static_cast<std::size_t>(j)].y() > smoothed[static_cast<std::size_t>(j - 1)].y() + 1.0)
			break;
	hi = j;
	// The tail goes first; erasing the front first would shift the points and make hi wrong.
	m_topEdge.erase(m_topEdge.begin() + hi, m_topEdge.end());
	if (lo > 0)
		m_topEdge.erase(m_topEdge.begin(), m_topEdge.begin() + lo);
}

GeometryDetection::Points GeometryDetection::smoothEdge(const Points& points, int halfWindow)
{
	const int n = static_cast<int>(points.size());
	Points smoothed = points;
	for (int i = 0; i < n; ++i)
	{
		// The window includes its start but not its end: with a half width of 4, point 10 averages
		// points 6 to 13. At the ends of the edge it shrinks, so point 0 averages 0 to 3. Sums
		// read the unsmoothed input, so earlier results do not leak into later ones.
		const int from = std::max(0, i - halfWindow), to = std::min(n, i + halfWindow);
		double sum = 0.0;
		for (int k = from; k < to; ++k)
			sum += points[static_cast<std::size_t>(k)].y();
		// The window is empty when the half width is 0; the point then keeps its own row.
		smoothed[static_cast<std::size_t>(i)].y() = to > from ? sum / (to - from) : points[static_cast<std::size_t>(i)].y();
	}
	return smoothed;
}

GeometryDetection::LineFit GeometryDetection::fitLine(const Points& points, double errorLimit)
{
	Eigen::Vector3d line;
	const double error = Geometry::fitLineRANSAC(points, line, nullptr, 4.0);
	LineFit fit;
	fit.error = error;
	// The line is a·x + b·y + c = 0. For 2x - y - 10 = 0 the slope is 2 and the point is (5, 0),
	// where the line crosses row 0. A vertical line has an infinite slope, which is still a valid
	// result. Taking the crossing by steepness divides by the larger coefficient.
	fit.slope = -line.x() / line.y();
	fit.point = std::abs(fit.slope) > 1.0 ? Eigen::Vector2d(-line.z() / line.x(), 0.0) : Eigen::Vector2d(0.0, -line.z() / line.y());
	// Written as a negation so that a NaN error is refused as well. Callers must test the slope
	// for NaN; the point is filled in either case.
	if (!(error <= errorLimit))
		fit.slope = std::numeric_limits<double>::quiet_NaN();
	return fit;
}

// Looks for a mirrored pair, first among the whole edges, then the upper halves, then one whole
// edge with a half of the other. This rescues a side whose other half is disturbed.
GeometryDetection::SideLines GeometryDetection::fitSideLines() const
{
	auto half = [](const Points& p, bool firstHalf) {
		const auto middle = p.begin() + static_cast<std::ptrdiff_t>(p.size() / 2);
		return firstHalf ? Points(p.begin(), middle) : Points(middle, p.end());
	};
	const LineFit l = fitLine(m_leftEdge, sideFitErrorLimit), r = fitLine(m_rightEdge, sideFitErrorLimit);
	if (symmetric(l.slope, r.slope))
		return {l, r};
	const LineFit l1 = fitLine(half(m_leftEdge, true), sideFitErrorLimit), r1 = fitLine(half(m_rightEdge, true), sideFitErrorLimit);
	if (symmetric(l1.slope, r1.slope))
		return {l1, r1};
	const LineFit l2 = fitLine(half(m_leftEdge, false), sideFitErrorLimit), r2 = fitLine(half(m_rightEdge, false), sideFitErrorLimit);
	// A half is taken only if its counterpart does not match too; when both match, the choice is
	// ambiguous and the next case is tried.
	if (symmetric(r1.slope, l.slope) && !symmetric(r2.slope, l.slope))
		return {l, r1};
	if (symmetric(r2.slope, l.slope) && !symmetric(r1.slope, l.slope))
		return {l, r2};
	if (symmetric(l1.slope, r.slope) && !symmetric(l2.slope, r.slope))
		return {l1, r};
	if (symmetric(l2.slope, r.slope) && !symmetric(l1.slope, r.slope))
		return {l2, r};
	// Sides without a mirrored pair end here, such as near-vertical ones with slopes 500 and -300.
	// detectGeometry() decides what they mean.
	return {l, r};
}

GeometryDetection::EdgeRowStats GeometryDetection::edgeRowStats(const Points& points)
{
	constexpr double largest = std::numeric_limits<double>::max();
	// These values keep an empty edge out of the caller's minimum and maximum of x, and its huge
	// deviation makes it count as not flat.
	if (points.empty())
		return {0.0, largest, -largest, largest};
	EdgeRowStats s{0.0, largest, -largest, 0.0};
	for (const auto& p : points)
	{
		s.meanY += p.y();
		s.minX = std::min(s.minX, p.x());
		s.maxX = std::max(s.maxX, p.x());
	}
	s.meanY /= static_cast<double>(points.size());
	double squares = 0.0;
	for (const auto& p : points)
		squares += (p.y() - s.meanY) * (p.y() - s.meanY);
	s.stdDevY = std::sqrt(squares / static_cast<double>(points.size()));
	return s;
}

GeometryDetection::CircleFit GeometryDetection::fitCircleToEdge(const Points& points)
{
	CircleFit c;
	if (points.empty())
	{
		c.error = std::numeric_limits<double>::max();
		return c;
	}
	const bool fixed[3] = {false, false, false};
	c.error = -1.0;
	Geometry::fitCircle(points, c.centre, c.radius, fixed, c.error, true);
	return c;
}

// Turns the edge lists into one geometry in pixels, or returns null. The side lines give the
// opening angle and the apex, the top and bottom edges give the radii or the depth. The top edge
// may be empty, so its size is not tested.
std::unique_ptr<FrameGeometry> GeometryDetection::detectGeometry(const ImageDescriptor& descriptor) const
{
	if (m_leftEdge.size() < 11 || m_rightEdge.size() < 11 || m_bottomEdge.size() < 11)
		return nullptr;
	const SideLines sides = fitSideLines();
	const double sL = sides.left.slope, sR = sides.right.slope;
	const double xL = sides.left.point.x(), yL = sides.left.point.y();
	const double xR = sides.right.point.x(), yR = sides.right.point.y();
	if (std::isnan(sL) || std::isnan(sR))
	{
		Log::log(Log::Diagnostic, geometryDetectionShapesCategory, "Error during vertical edge fitting too large.");
		return nullptr;
	}
	Log::logf(Log::Diagnostic, geometryDetectionShapesCategory, "Slopes: {} {}", sL, sR);

	const EdgeRowStats t = edgeRowStats(m_topEdge), b = edgeRowStats(m_bottomEdge);
	double xMin = std::min(t.minX, b.minX), xMax = std::max(t.maxX, b.maxX);
	for (const auto& p : m_leftEdge)
		xMin = std::min(xMin, p.x());
	for (const auto& p : m_rightEdge)
		xMax = std::max(xMax, p.x());
	const double yMin = m_boxMin.y(), yMax = m_boxMax.y();

	// Built only when every later user can work with it.
	auto checked = [](std::unique_ptr<FrameGeometry> g) -> std::unique_ptr<FrameGeometry> {
		// The geometries built below pass through here, so a degenerate fit ends as null.
		if (plausible(*g))
			return g;
		Log::log(Log::Error, geometryDetectionShapesCategory, "The detected geometry has values that are not finite or extents that are not positive; it is not used.");
		return nullptr;
	};

	// A slope beyond 100 is within 0.6° of vertical. A fan widens downwards, with a negative left
	// slope and a positive right one; one vertical side beside a side that leans inwards therefore
	// also counts as linear.
	const bool linearLike = (std::abs(sL) > 100 && std::abs(sR) > 100) || (sL > 0 && std::abs(sR) > 100) || (std::abs(sL) > 100 && sR < 0);
	if (geometryType == Linear || (geometryType == Detect && linearLike))
	{
		const double top = t.stdDevY < flatEdgeDeviation ? t.meanY : yMin;
		const double bottom = b.stdDevY < flatEdgeDeviation ? b.meanY : yMax;
		// For so steep a line, xL is its column at row 0. It replaces the outermost point, so a
		// stray pixel does not widen the image.
		if (std::abs(sL) > 100)
			xMin = xL;
		if (std::abs(sR) > 100)
			xMax = xR;
		Log::logf(Log::Diagnostic, geometryDetectionShapesCategory, "left: {}", xMin);
		// The extents count both end pixels: centres at 10.5 and 50.5 span 41 columns.
		return checked(FrameGeometryUtils::createLinear(CoordinateSystem::Pixel, descriptor, Eigen::Vector2d((xMin + xMax) / 2, top),
		                                                xMax - xMin + 1, bottom - top + 1, 0.0, true));
	}
	if (!symmetric(sL, sR))
	{
		Log::log(Log::Diagnostic, geometryDetectionShapesCategory, "The detected vertical edges are neither vertical nor symmetric.");
		return nullptr;
	}
	// Both sides lean inwards on the way down, which no fan does.
	if (sL > 0 && sR < 0)
		return nullptr;

	const CircleFit ct = fitCircleToEdge(m_topEdge), cb = fitCircleToEdge(m_bottomEdge);
	const bool topFlat = t.stdDevY < flatEdgeDeviation;
	const bool bottomFlat = b.stdDevY < flatEdgeDeviation;
	double apexX = std::numeric_limits<double>::infinity(), apexY = std::numeric_limits<double>::infinity();
	if (sL != sR)
	{
		// Intersection of the two side lines. Slope -2 through (90, 0) and slope 2 through (110,
		// 0) meet at (100, -20), above the image.
		apexX = (xL * sL - xR * sR - yL + yR) / (sL - sR);
		apexY = (apexX - xL) * sL + yL;
	}
	// Mean angle of the two sides from the vertical, in degrees: slopes -2 and 2 give 26.6, slopes
	// -1 and 1 give 45.
	const double angle = ((pi / 2 - std::atan2(sR, 1.0)) + (std::atan2(sL, 1.0) + pi / 2)) * 0.5 * 180.0 / pi;
	const double theta = angle * pi / 180.0;

	if (geometryType == Sector || (geometryType == Detect && topFlat))
	{
		// The flat top lies this far below the apex; the half pixel takes the row from the pixel
		// centre back to its upper border.
		const double shortRadius = t.meanY - apexY - 0.5;
		const Eigen::Vector2d offset((xMin + xMax) * 0.5 - 0.5, apexY + shortRadius);
		double longRadius = 0.0, curvature = 0.0;
		if (bottomFlat)
			longRadius = b.meanY - apexY;
		else
		{
			double maxY = 0.0;
			for (const auto& p : m_bottomEdge)
				maxY = std::max(maxY, p.y());
			const double d = maxY - apexY;
			const double r = d / cb.radius;
			// If the bottom circle is centred on the apex, r is 1 and the radius is d itself. With
			// d = 200, a circle radius of 400 and a 45° side, r is 0.5 and the result about 234.
			longRadius = d / (std::cos(theta) * (1 - r) + r);
			curvature = r;
		}
		return checked(FrameGeometryUtils::createSector(CoordinateSystem::Pixel, descriptor, offset, angle, shortRadius, longRadius, curvature, true));
	}

	Eigen::Vector2d offset;
	double shortRadius = 0.0, longRadius = 0.0;
	if (m_topEdge.empty())
	{
		// Without a top edge the fan starts at the apex, with a short radius of 0.
		offset = Eigen::Vector2d(apexX - 0.5, apexY);
		longRadius = yMax - apexY;
	}
	else if (std::abs(ct.centre.x() - cb.centre.x()) > 8.0 || std::abs(ct.centre.y() - cb.centre.y()) > 32.0)
	{
		Log::log(Log::Diagnostic, geometryDetectionShapesCategory, "Detected fully convex but the centers of the fitted top/bottom circles do not match");
		// The top arc is highest at its corners, which lie at radius times cos(theta) below the
		// apex. A box top 70.7 below the apex with a 45° side gives 100, less 1.
		shortRadius = (yMin - apexY) / std::cos(theta) - 1.0;
		offset = Eigen::Vector2d(apexX, apexY + shortRadius + 1.0);
		longRadius = yMax - apexY;
	}
	else
	{
		// Both arcs are placed around the bottom circle's centre. A top circle centred at row -50
		// with radius 80 reaches down to row 30; seen from a bottom centre at row -60, the short
		// radius is 90.
		shortRadius = ct.radius + ct.centre.y() - cb.centre.y();
		offset = Eigen::Vector2d(cb.centre.x(), cb.centre.y() + shortRadius);
		longRadius = cb.radius;
	}
	return checked(FrameGeometryUtils::createConvex(CoordinateSystem::Pixel, descriptor, offset, angle, shortRadius, longRadius, true));
}

// Mean distance in pixels from the detected edge points to the outline of the drawn fan; infinity
// means that no score could be made. It is measured in this direction only, so a stretch of
// outline without detected points nearby adds nothing.
double GeometryDetection::meanDistanceToEdge(const FrameGeometry& geometry) const
{
	constexpr double nothing = std::numeric_limits<double>::infinity();
	if (!m_ultrasoundMask)
		return nothing;
	const int w = m_ultrasoundMask->width(), h = m_ultrasoundMask->height();
	std::unique_ptr<TypedImage<uint8_t>> fan;
	try
	{
		// The empty deleter keeps the wrapper from freeing the mask, which the member still owns.
		const SharedImage wrapper(std::shared_ptr<MemImage>(m_ultrasoundMask.get(), [](MemImage*) {}));
		fan = FanMask(geometry).createExplicitMask(wrapper, Mask::MaskValues);
	}
	catch (const std::exception& e)
	{
		Log::logf(Log::Warning, geometryDetectionShapesCategory, "The fan of a candidate geometry cannot be drawn: {}", e.what());
		return nothing;
	}
	// One list per row lets the threads append without a lock and keeps the outline's order
	// independent of their timing.
	std::vector<std::vector<Eigen::Vector3d>> perRow(static_cast<std::size_t>(h));
#pragma omp parallel for schedule(static)
	for (int y = 0; y < h; ++y)
		for (int x = 0; x < w; ++x)
		{
			// A pixel is on the outline if it differs from one of its four neighbours. At the
			// image border the clamped neighbour is the pixel itself, so a fan cut off by the
			// border has no outline there.
			const uint8_t v = fan->at(x, y);
			if (v != fan->at(std::max(x - 1, 0), y) || v != fan->at(std::min(x + 1, w - 1), y) || v != fan->at(x, std::max(y - 1, 0)) ||
			    v != fan->at(x, std::min(y + 1, h - 1)))
				perRow[static_cast<std::size_t>(y)].emplace_back(x, y, 0.0);
		}
	std::vector<Eigen::Vector3d> outline;
	for (auto& row : perRow)
		outline.insert(outline.end(), row.begin(), row.end());
	std::vector<Eigen::Vector3d> detected;
	for (const Points* edge : {&m_leftEdge, &m_rightEdge, &m_topEdge, &m_bottomEdge})
		for (const auto& p : *edge)
			detected.emplace_back(p.x(), p.y(), 0.0);
	if (outline.empty() || detected.empty())
		return nothing;
	NearestNeighborSearch search;
	search.buildIndex(outline, Eigen::Matrix3d::Identity());
	std::vector<int> indices;
	std::vector<double> squared;
	search.findNearestNeighbors(detected, indices, squared);
	double sum = 0.0;
	// The search gives squared distances; the root is taken before averaging, so 9 and 16 give
	// 3.5.
	for (double d : squared)
		sum += std::sqrt(d);
	return sum / static_cast<double>(detected.size());
}

}    // namespace Talvoren::US
