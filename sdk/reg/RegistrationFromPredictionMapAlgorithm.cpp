#include "sdk/reg/RegistrationFromPredictionMapAlgorithm.h"

#include "sdk/core/Log.h"
#include "sdk/core/Pose.h"
#include "sdk/lib/DistanceTransform.h"
#include "sdk/lib/ErrorFunction.h"
#include "sdk/lib/Morpho.h"
#include "sdk/lib/OptimizerNL.h"
#include "sdk/lib/SharedImageSet.h"
#include "sdk/lib/TypedImage.h"
#include "sdk/reg/PointDistanceReg.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>

namespace Talvoren {

namespace {

constexpr const char* kPredictionMapRegCategory = "RegistrationFromPredictionMapAlgorithm";
/// Enough structure voxels to place a volume; more only slow the search down.
constexpr size_t kPredictionMapMaxPoints = 6000;
/// Structure voxels farther than this from any surface (mm) count as this
/// far: echoes of speckle or of what the other side does not show would
/// otherwise pull the pose away from the many that match.
constexpr double kPredictionMapCap = 2.0;
/// Hounsfield units below which a CT voxel holds air.
constexpr double kPredictionMapAir = -500.0;
/// CT intensity change (HU per mm) from which a voxel lies on a bone or
/// fascia surface; the phantom's fat–fascia border changes by about 80.
constexpr double kPredictionMapCtGradient = 50.0;

bool predictionMapIsFloat(const MemImage& image) { return image.descriptor().pixelType() == 5126; }

/// Voxels of a given map: non-zero of a label map, above one half of a float map.
std::vector<uint8_t> predictionMapMask(const MemImage& image)
{
	const Eigen::Vector3i dims = image.descriptor().dimensions();
	std::vector<uint8_t> mask(size_t(dims.prod()), 0);
	const bool isFloat = predictionMapIsFloat(image);
	size_t k = 0;
	for (int z = 0; z < dims.z(); ++z)
		for (int y = 0; y < dims.y(); ++y)
			for (int x = 0; x < dims.x(); ++x, ++k)
			{
				const double v = image.valueAsDouble(x, y, z);
				mask[k] = (isFloat ? v > 0.5 : v != 0.0) ? 1 : 0;
			}
	return mask;
}


/// Trilinear read of a voxel array at a position in voxels, clamped to the grid.
float predictionMapSample(const std::vector<float>& values, const Eigen::Vector3i& dims, const Eigen::Vector3d& p)
{
	const Eigen::Vector3d c = p.cwiseMax(Eigen::Vector3d::Zero()).cwiseMin((dims - Eigen::Vector3i::Ones()).cast<double>());
	const Eigen::Vector3i i0 = c.cast<int>();
	const Eigen::Vector3i i1 = (i0 + Eigen::Vector3i::Ones()).cwiseMin(dims - Eigen::Vector3i::Ones());
	const Eigen::Vector3d f = c - i0.cast<double>();
	auto at = [&](int x, int y, int z) { return double(values[(size_t(z) * size_t(dims.y()) + size_t(y)) * size_t(dims.x()) + size_t(x)]); };
	double v = 0.0;
	for (int corner = 0; corner < 8; ++corner)
	{
		const int x = corner & 1 ? i1.x() : i0.x(), y = corner & 2 ? i1.y() : i0.y(), z = corner & 4 ? i1.z() : i0.z();
		const double w = (corner & 1 ? f.x() : 1.0 - f.x()) * (corner & 2 ? f.y() : 1.0 - f.y()) * (corner & 4 ? f.z() : 1.0 - f.z());
		v += w * at(x, y, z);
	}
	return float(v);
}

/// Where the echo whose brightest voxel is (x, y, z) peaks along y, in
/// voxels: the vertex of the parabola through the three voxels about it,
/// each less the background on its side (the darkest voxel above, at most
/// three away, for the one above; the darkest below for the one below;
/// their mean for the peak): an echo lies where one tissue meets another.
/// Without that the peak leans towards the brighter side: on the phantom
/// the fascia's echo, over the muscle's speckle, read 0.37 mm under the
/// fat's border and the bone's, over its dark shadow, 0.03 mm above its
/// top, though both lines start at the border and are equally thin; the
/// 0.4 mm between them, on a bone sloping 1 in 12, let the sweep slide and
/// turn by millimetres and degrees (now 0.21 and 0.14 mm under them; a
/// straight background line through the darkest voxels either side left
/// 0.27 and 0.07).
double predictionMapEchoPeak(const MemImage& image, int x, int y, int z)
{
	const int height = image.descriptor().dimensions().y();
	const double v = image.valueAsDouble(x, y, z);
	if (y == 0 || y + 1 >= height)
		return y;
	const double above = image.valueAsDouble(x, y - 1, z), below = image.valueAsDouble(x, y + 1, z);
	const double curvature = above - 2.0 * v + below;
	if (curvature >= 0.0)
		return y;
	auto darkest = [&](int step) {
		int at = y;
		double low = v;
		while (at + step >= 0 && at + step < height && std::abs(at + step - y) <= 3)
		{
			const double next = image.valueAsDouble(x, at + step, z);
			if (next <= 0.0 || next >= low)
				break;
			low = next;
			at += step;
		}
		return low;
	};
	const double lowAbove = darkest(-1), lowBelow = darkest(1);
	const double a = above - lowAbove, b = below - lowBelow, peak = v - 0.5 * (lowAbove + lowBelow);
	const double bend = a - 2.0 * peak + b;
	if (bend >= 0.0)
		return y;
	return double(y) + std::clamp(0.5 * (a - b) / bend, -0.5, 0.5);
}

struct SurfacePoint
{
	Eigen::Vector3d position;    // mm from the first voxel's centre
	Eigen::Vector3d normal;
};

/// The surface of a volume where its gradient peaks across the edge: an
/// edge marks every voxel whose gradient passes the threshold, two to four
/// voxels deep on the CT's bone and skin, and a structure may then lie
/// anywhere inside that band at no cost; along a gently sloping bone this
/// lets the whole sweep slide by millimetres. Each voxel that is a maximum
/// along its gradient gives one point, placed between voxels where the
/// parabola through the three gradient values peaks (an edge between two
/// voxels lies half-way, whichever of the two gives it).
size_t predictionMapSurface(const std::vector<float>& gradient, const std::vector<Eigen::Vector3f>& direction, const Eigen::Vector3i& dims,
                            const Eigen::Vector3d& spacing, double threshold, const std::function<bool(const Eigen::Vector3d&)>& beside,
                            uint8_t* out, std::vector<SurfacePoint>& points)
{
	points.clear();
	size_t count = 0, k = 0;
	for (int z = 0; z < dims.z(); ++z)
		for (int y = 0; y < dims.y(); ++y)
			for (int x = 0; x < dims.x(); ++x, ++k)
			{
				out[k] = 0;
				const double m0 = gradient[k];
				if (m0 < threshold)
					continue;
				// One voxel along the gradient, in voxel units.
				const Eigen::Vector3d normal = direction[k].cast<double>();
				Eigen::Vector3d step = normal.cwiseQuotient(spacing);
				const double largest = step.cwiseAbs().maxCoeff();
				if (largest <= 0.0)
					continue;
				step /= largest;
				const Eigen::Vector3d p(x, y, z);
				const double before = predictionMapSample(gradient, dims, p - step), after = predictionMapSample(gradient, dims, p + step);
				if (m0 < before || m0 < after || (beside && !beside(p - 1.5 * step)))
					continue;
				const double curvature = before - 2.0 * m0 + after;
				const double offset = curvature < 0.0 ? std::clamp(0.5 * (before - after) / curvature, -0.5, 0.5) : 0.0;
				out[k] = 1;
				++count;
						points.push_back({(p + offset * step).cwiseProduct(spacing), normal});
			}
	return count;
}

/// How far across its normal a surface point stands for the surface (in
/// voxels of the fixed grid): a surface gives about one point per voxel, so
/// discs of half a voxel leave gaps between them where a structure on the
/// surface reads farther off than over a point; three quarters of a voxel
/// close them.
constexpr double kPredictionMapDiscRadius = 0.75;

/// Distance from a position (mm from the first voxel's centre) to a surface
/// point's disc. Plain arithmetic, the terms added in the order Eigen's dot
/// product and norm add them: the search calls it for every structure point
/// at every pose, and the sanitizer build does not inline Eigen's small
/// expressions.
double predictionMapDiscDistance(const double position[3], const SurfacePoint& point, double radius)
{
	const double* centre = point.position.data();
	const double* normal = point.normal.data();
	const double v0 = position[0] - centre[0], v1 = position[1] - centre[1], v2 = position[2] - centre[2];
	const double along = (normal[0] * v0 + normal[1] * v1) + normal[2] * v2;
	const double w0 = v0 - along * normal[0], w1 = v1 - along * normal[1], w2 = v2 - along * normal[2];
	const double across = std::max(std::sqrt((w0 * w0 + w1 * w1) + w2 * w2) - radius, 0.0);
	return std::sqrt(along * along + across * across);
}

}    // namespace

struct RegistrationFromPredictionMapAlgorithm::Surface
{
	std::vector<SurfacePoint> points;
	/// Per voxel of the fixed grid, the nearest point within the reach, or -1.
	std::vector<int32_t> nearest;
	Eigen::Vector3i dims = Eigen::Vector3i::Zero();
	Eigen::Vector3d spacing = Eigen::Vector3d::Ones();
	double radius = 0.0;

	/// The distance of a position in the fixed grid's voxels to the nearest
	/// surface point that one of the eight voxels about it knows, capped;
	/// the cap where none knows one (every surface is then farther than
	/// the cap, as the reach exceeds it by more than half a voxel diagonal).
	double distance(const double pixel[3], double cap) const
	{
		const int size[3] = {dims.x(), dims.y(), dims.z()};
		int i0[3];
		double position[3];
		for (int a = 0; a < 3; ++a)
		{
			const double f = std::floor(pixel[a]);
			if (f < -1.0 || f >= double(size[a]))
				return cap;
			i0[a] = int(f);
			position[a] = pixel[a] * spacing[a];
		}
		double best = cap;
		int32_t seen[8];
		int count = 0;
		for (int corner = 0; corner < 8; ++corner)
		{
			const int x = i0[0] + (corner & 1), y = i0[1] + ((corner >> 1) & 1), z = i0[2] + ((corner >> 2) & 1);
			if (x < 0 || y < 0 || z < 0 || x >= size[0] || y >= size[1] || z >= size[2])
				continue;
			const int32_t index = nearest[(size_t(z) * size_t(size[1]) + size_t(y)) * size_t(size[0]) + size_t(x)];
			if (index < 0 || std::find(seen, seen + count, index) != seen + count)
				continue;
			seen[count++] = index;
			best = std::min(best, predictionMapDiscDistance(position, points[size_t(index)], radius));
		}
		return best;
	}
};

namespace {

/// Near the surface (where the cost's cap lies), the distance to the
/// surface points' small discs across their normals replaces the chamfer
/// distance between voxel centres, which is off by up to half a voxel; each
/// voxel there learns which point is nearest.
void predictionMapRefineDistance(TypedImage<float>& distance, const std::vector<SurfacePoint>& points, const Eigen::Vector3d& spacing,
                                 double radius, std::vector<int32_t>& nearest)
{
	const Eigen::Vector3i dims = distance.descriptor().dimensions();
	nearest.assign(size_t(dims.prod()), -1);
	if (points.empty())
		return;
	const double reach = kPredictionMapCap + spacing.maxCoeff();
	const Eigen::Vector3i extent = (Eigen::Vector3d::Constant(reach).cwiseQuotient(spacing)).array().ceil().cast<int>();
	std::vector<float> refined(size_t(dims.prod()), std::numeric_limits<float>::infinity());
	for (size_t i = 0; i < points.size(); ++i)
	{
		const SurfacePoint& point = points[i];
		const Eigen::Vector3i centre = point.position.cwiseQuotient(spacing).array().round().cast<int>();
		const Eigen::Vector3i lo = (centre - extent).cwiseMax(Eigen::Vector3i::Zero());
		const Eigen::Vector3i hi = (centre + extent).cwiseMin(dims - Eigen::Vector3i::Ones());
		for (int z = lo.z(); z <= hi.z(); ++z)
			for (int y = lo.y(); y <= hi.y(); ++y)
				for (int x = lo.x(); x <= hi.x(); ++x)
				{
					const double position[3] = {x * spacing[0], y * spacing[1], z * spacing[2]};
					const double d = predictionMapDiscDistance(position, point, radius);
					const size_t k = (size_t(z) * size_t(dims.y()) + size_t(y)) * size_t(dims.x()) + size_t(x);
					if (float(d) < refined[k])
					{
						refined[k] = float(d);
						nearest[k] = int32_t(i);
					}
				}
	}
	auto* values = static_cast<float*>(distance.data());
	for (size_t k = 0; k < refined.size(); ++k)
	{
		if (refined[k] <= reach)
			values[k] = refined[k];
		else
			nearest[k] = -1;
	}
}

}    // namespace

RegistrationFromPredictionMapAlgorithm::RegistrationFromPredictionMapAlgorithm(SharedImageSet& moving, SharedImageSet& fixed,
                                                                               SharedImageSet* movingMaps, SharedImageSet* fixedMaps)
	: m_moving(moving)
	, m_fixed(fixed)
	, m_movingMaps(movingMaps)
	, m_fixedMaps(fixedMaps)
{
}

RegistrationFromPredictionMapAlgorithm::~RegistrationFromPredictionMapAlgorithm() = default;

void RegistrationFromPredictionMapAlgorithm::makeFixedDistance()
{
	const SharedImageSet& source = m_fixedMaps ? *m_fixedMaps : m_fixed;
	const MemImage* image = source.mem(-1);
	if (!image)
		return;
	const ImageDescriptor& d = image->descriptor();
	const Eigen::Vector3i dims = d.dimensions();
	ImageDescriptor maskDescriptor(5121, dims.x(), dims.y(), dims.z(), 1);
	maskDescriptor.setSpacing(d.spacing(), true);
	TypedImage<uint8_t> surface(maskDescriptor);
	auto* out = static_cast<uint8_t*>(surface.data());
	size_t count = 0;
	std::vector<SurfacePoint> surfacePoints;
	if (m_fixedMaps)
	{
		// The map's border: inside it, but not after an erosion by one voxel.
		const std::vector<uint8_t> mask = predictionMapMask(*image);
		std::vector<uint8_t> eroded(mask.size());
		Morpho<uint8_t>::erosion(mask.data(), eroded.data(), dims.x(), dims.y(), dims.z(), 1, true);
		for (size_t k = 0; k < mask.size(); ++k)
			count += (out[k] = mask[k] && !eroded[k] ? 1 : 0);
	}
	else
	{
		// Central differences in mm; on a CT a fixed step in Hounsfield units,
		// elsewhere the steepest twentieth of the voxels.
		const Eigen::Vector3d s = d.spacing();
		const size_t n = size_t(dims.prod());
		std::vector<float> gradient(n, 0.0f);
		std::vector<Eigen::Vector3f> direction(n, Eigen::Vector3f::Zero());
		auto value = [&](int x, int y, int z) {
			return image->valueAsDouble(std::clamp(x, 0, dims.x() - 1), std::clamp(y, 0, dims.y() - 1), std::clamp(z, 0, dims.z() - 1));
		};
		size_t k = 0;
		for (int z = 0; z < dims.z(); ++z)
			for (int y = 0; y < dims.y(); ++y)
				for (int x = 0; x < dims.x(); ++x, ++k)
				{
					const double gx = (value(x + 1, y, z) - value(x - 1, y, z)) / (2.0 * s.x());
					const double gy = (value(x, y + 1, z) - value(x, y - 1, z)) / (2.0 * s.y());
					const double gz = dims.z() > 1 ? (value(x, y, z + 1) - value(x, y, z - 1)) / (2.0 * s.z()) : 0.0;
					gradient[k] = float(std::sqrt(gx * gx + gy * gy + gz * gz));
					if (gradient[k] > 0.0f)
						direction[k] = Eigen::Vector3f(float(gx), float(gy), float(gz)) / gradient[k];
				}
		double threshold = kPredictionMapCtGradient;
		if (source.modality() != Data::CT)
		{
			std::vector<float> sorted = gradient;
			const size_t at = sorted.size() * 19 / 20;
			std::nth_element(sorted.begin(), sorted.begin() + std::ptrdiff_t(at), sorted.end());
			threshold = std::max(double(sorted[at]), std::numeric_limits<double>::min());
		}
		// Ultrasound never images the air: its probe rests on the body's
		// border against it, the strongest edge of a CT, and the skin under
		// the probe echoes as a band whose brightest row lies a millimetre
		// deeper. Matched to that border, the skin's many echoes pulled the
		// sweep up against the fascia and the bone, which it fitted by
		// sliding along their slopes. A CT's surface with air on its dark
		// side is no surface here.
		std::function<bool(const Eigen::Vector3d&)> beside;
		if (source.modality() == Data::CT)
			beside = [&](const Eigen::Vector3d& darkSide) {
				const Eigen::Vector3i v = darkSide.array().round().cast<int>();
				return value(v.x(), v.y(), v.z()) > kPredictionMapAir;
			};
		count = predictionMapSurface(gradient, direction, dims, s, threshold, beside, out, surfacePoints);
	}
	if (count == 0)
		return;
	m_fixedDistance = DistanceTransform::computeChamfer(surface, false, true, 0);
	if (!m_fixedDistance)
		return;
	if (!surfacePoints.empty())
	{
		auto lookup = std::make_unique<Surface>();
		lookup->dims = dims;
		lookup->spacing = d.spacing();
		lookup->radius = kPredictionMapDiscRadius * d.spacing().maxCoeff();
		predictionMapRefineDistance(*m_fixedDistance, surfacePoints, d.spacing(), lookup->radius, lookup->nearest);
		lookup->points = std::move(surfacePoints);
		m_surface = std::move(lookup);
	}
	auto set = std::make_unique<SharedImageSet>();
	set->add(std::shared_ptr<MemImage>(m_fixedDistance->clone()));
	set->setMatrix(source.matrix(-1), 0);
	set->setModality(Data::AnyModality);
	set->setName("Surface distance");
	m_fixedDistanceOut = std::move(set);
}

void RegistrationFromPredictionMapAlgorithm::makeMovingPoints()
{
	const SharedImageSet& source = m_movingMaps ? *m_movingMaps : m_moving;
	const MemImage* image = source.mem(-1);
	if (!image)
		return;
	const ImageDescriptor& d = image->descriptor();
	const Eigen::Vector3i dims = d.dimensions();
	std::vector<uint8_t> mask;
	// Where along y each ridge peaks, from its voxel's centre (voxels).
	std::vector<float> peak;
	if (m_movingMaps)
		mask = predictionMapMask(*image);
	else
	{
		// Echoes of tissue borders: the brightest fifth of the recorded voxels
		// that are no darker than their neighbours along the beam.
		std::vector<float> values;
		values.reserve(size_t(dims.prod()));
		for (int z = 0; z < dims.z(); ++z)
			for (int y = 0; y < dims.y(); ++y)
				for (int x = 0; x < dims.x(); ++x)
					if (const double v = image->valueAsDouble(x, y, z); v > 0.0)
						values.push_back(float(v));
		if (values.empty())
			return;
		const size_t at = values.size() * 19 / 20;
		std::nth_element(values.begin(), values.begin() + std::ptrdiff_t(at), values.end());
		const double threshold = std::max(double(values[at]), std::numeric_limits<double>::min());
		mask.assign(size_t(dims.prod()), 0);
		size_t k = 0;
		for (int z = 0; z < dims.z(); ++z)
			for (int y = 0; y < dims.y(); ++y)
				for (int x = 0; x < dims.x(); ++x, ++k)
				{
					const double v = image->valueAsDouble(x, y, z);
					// Beyond the volume the voxel's own value: its border is no edge.
					const double above = y > 0 ? image->valueAsDouble(x, y - 1, z) : v;
					const double below = y + 1 < dims.y() ? image->valueAsDouble(x, y + 1, z) : v;
					// A plateau is no echo: the ridge must stand above one side.
					mask[k] = v >= threshold && v >= above && v >= below && v > std::min(above, below) ? 1 : 0;
					if (!mask[k])
						continue;
					if (peak.empty())
						peak.assign(mask.size(), 0.0f);
					peak[k] = float(predictionMapEchoPeak(*image, x, y, z) - y);
				}
	}
	std::vector<Eigen::Vector3d> points;
	ImageDescriptor maskDescriptor(5121, dims.x(), dims.y(), dims.z(), 1);
	maskDescriptor.setSpacing(d.spacing(), true);
	auto maskImage = std::make_shared<TypedImage<uint8_t>>(maskDescriptor);
	size_t k = 0;
	for (int z = 0; z < dims.z(); ++z)
		for (int y = 0; y < dims.y(); ++y)
			for (int x = 0; x < dims.x(); ++x, ++k)
				if (mask[k])
				{
					maskImage->at(x, y, z) = 1;
					points.push_back(d.pixelToImage(Eigen::Vector3d(x, y + (peak.empty() ? 0.0 : double(peak[k])), z)));
				}
	// An even thinning keeps the search fast on large volumes.
	const size_t step = points.size() / kPredictionMapMaxPoints + 1;
	m_movingPoints.clear();
	for (size_t i = 0; i < points.size(); i += step)
		m_movingPoints.push_back(points[i]);
	// Points of a given map live on the map's grid; express them in the
	// moving data's own image coordinates, which its pose moves.
	if (m_movingMaps)
	{
		const Eigen::Matrix4d toMoving = m_moving.matrixFromWorld(-1) * source.matrix(-1);
		for (Eigen::Vector3d& p : m_movingPoints)
			p = (toMoving * p.homogeneous()).head<3>();
	}
	else
	{
		auto set = std::make_unique<SharedImageSet>();
		set->add(std::shared_ptr<MemImage>(std::move(maskImage)));
		set->setMatrix(source.matrix(-1), 0);
		set->setModality(Data::Label);
		set->setName("Ultrasound structures");
		m_movingMaskOut = std::move(set);
	}
}

bool RegistrationFromPredictionMapAlgorithm::prepare()
{
	if (!m_fixedDistance)
		makeFixedDistance();
	if (m_movingPoints.empty())
		makeMovingPoints();
	if (!m_fixedDistance || m_movingPoints.empty())
		return false;
	if (!m_distance)
	{
		m_distance = std::make_unique<PointDistanceReg>(m_fixedDistance.get(), Eigen::Vector3d::Zero());
		m_distance->setCap(kPredictionMapCap);
		for (const Eigen::Vector3d& p : m_movingPoints)
			m_distance->addPoint(p);
	}
	return true;
}

Eigen::Matrix4d RegistrationFromPredictionMapAlgorithm::poseOf(int n, const double* x) const
{
	Eigen::Vector3d t = Eigen::Vector3d::Zero(), r = Eigen::Vector3d::Zero();
	for (int i = 0; i < std::min(n, 3); ++i)
		t[i] = x[i];
	for (int i = 3; i < std::min(n, 6); ++i)
		r[i - 3] = x[i];
	// Turn about the moving volume's centre, the translation of its pose.
	Eigen::Matrix4d centre = Eigen::Matrix4d::Identity();
	centre.block<3, 1>(0, 3) = m_start.block<3, 1>(0, 3);
	return centre * Pose::eulerToMat(t, r) * centre.inverse() * m_start;
}

double RegistrationFromPredictionMapAlgorithm::costAt(const Eigen::Matrix4d& movingPose)
{
	if (!m_distance)
		return std::numeric_limits<double>::quiet_NaN();
	const Eigen::Matrix4d toFixed = m_fixed.matrixFromWorld(-1) * movingPose;
	if (!m_surface)
	{
		m_distance->setInitialMatrix(toFixed);
		return m_distance->evaluate(0, nullptr, nullptr);
	}
	// Each point's distance to the surface itself, not the distance map's
	// trilinear read: between two voxel centres that read half a voxel each
	// the map reads half a voxel, where the surface passes between them.
	// The points mapped in plain arithmetic, the terms added in the order
	// Eigen's product adds them (the same numbers as
	// `(toPixel * p.homogeneous()).head<3>()`).
	const ImageDescriptor& d = m_fixedDistance->descriptor();
	const Eigen::Matrix4d toPixel = d.imageToPixelMatrix() * toFixed;
	double m[3][4];
	for (int r = 0; r < 3; ++r)
		for (int c = 0; c < 4; ++c)
			m[r][c] = toPixel(r, c);
	double sum = 0.0;
	for (const Eigen::Vector3d& point : m_movingPoints)
	{
		const double* p = point.data();
		double pixel[3];
		for (int r = 0; r < 3; ++r)
			pixel[r] = ((m[r][0] * p[0] + m[r][1] * p[1]) + m[r][2] * p[2]) + m[r][3];
		sum += m_surface->distance(pixel, kPredictionMapCap);
	}
	return sum / double(m_movingPoints.size());
}

double RegistrationFromPredictionMapAlgorithm::penalized(double cost)
{
	return m_errorFunction ? m_errorFunction->penalize(cost, {}) : cost;
}

double RegistrationFromPredictionMapAlgorithm::PoseCost::evaluate(int n, const double* x, double* /*gradient*/)
{
	RegistrationFromPredictionMapAlgorithm& a = m_owner;
	if (n == 0 || !x)
	{
		if (!a.prepare())
			return std::numeric_limits<double>::quiet_NaN();
		return a.costAt(a.m_moving.matrix(-1));
	}
	// The candidate is put on the data, so a penalty provider measures it.
	const Eigen::Matrix4d pose = a.poseOf(n, x);
	a.m_moving.setMatrixToWorld(pose);
	return a.costAt(pose);
}

void RegistrationFromPredictionMapAlgorithm::compute()
{
	setStatus(Error);
	m_start = m_moving.matrix(-1);
	try
	{
		if (!prepare())
		{
			Log::log(Log::Error, kPredictionMapRegCategory,
			         m_movingPoints.empty() ? "The moving volume shows no structure to register." : "The fixed volume shows no surface to register to.");
			return;
		}
		// Bounded translation search on a coarse grid, then the turn on a grid
		// about the moving volume's centre (a local search alone keeps most
		// of a 10 degree error), then a finer translation grid.
		double bestCost = std::numeric_limits<double>::infinity();
		Eigen::Vector3d t = Eigen::Vector3d::Zero(), r = Eigen::Vector3d::Zero();
		auto score = [&](const Eigen::Vector3d& tt, const Eigen::Vector3d& rr) {
			const double x[6] = {tt.x(), tt.y(), tt.z(), rr.x(), rr.y(), rr.z()};
			const double c = penalized(m_cost.evaluate(6, x, nullptr));
			if (c < bestCost)
			{
				bestCost = c;
				t = tt;
				r = rr;
			}
		};
		auto translationGrid = [&](double range, double step) {
			const int n = int(std::floor(range / step + 1e-9));
			const Eigen::Vector3d centre = t, turn = r;
			for (int i = -n; i <= n; ++i)
				for (int j = -n; j <= n; ++j)
					for (int k = -n; k <= n; ++k)
						score(centre + Eigen::Vector3d(i, j, k) * step, turn);
		};
		const double coarse = std::max(m_searchRange / 5.0, 1.0);
		translationGrid(m_searchRange, coarse);
		if (!m_translationOnly)
		{
			const Eigen::Vector3d centre = t;
			for (int i = -3; i <= 3; ++i)
				for (int j = -3; j <= 3; ++j)
					for (int k = -3; k <= 3; ++k)
						score(centre, Eigen::Vector3d(i, j, k) * 5.0);
		}
		translationGrid(coarse, std::max(m_searchRange / 15.0, 0.5));

		const int dimension = m_translationOnly ? 3 : 6;
		std::vector<double> x(static_cast<size_t>(dimension), 0.0);
		for (int i = 0; i < dimension; ++i)
			x[static_cast<size_t>(i)] = i < 3 ? t[i] : r[i - 3];
		OptimizerNL optimizer(dimension, OptimizerNL::Bobyqa, &m_cost);
		std::vector<double> steps(size_t(dimension), 2.0);
		for (int i = 3; i < dimension; ++i)
			steps[size_t(i)] = 4.0;
		optimizer.setSteps(steps);
		std::vector<double> lower(static_cast<size_t>(dimension), 0.0);
		std::vector<double> upper(static_cast<size_t>(dimension), 0.0);
		for (int i = 0; i < dimension; ++i)
		{
			const double bound = i < 3 ? 2.0 * m_searchRange : 30.0;
			lower[size_t(i)] = -bound;
			upper[size_t(i)] = bound;
		}
		optimizer.setBounds(lower, upper);
		optimizer.setMaxEvaluations(600);
		optimizer.setAbsoluteTolerance(0.01);
		optimizer.setErrorFunction(m_errorFunction);
		optimizer.setProgress(progress());
		optimizer.setProgressText("Registering the anatomy maps");
		const bool ran = optimizer.execute(x.data());
		// A fit that did not end on its own found no pose to keep.
		if (!ran || optimizer.wasCanceled())
		{
			m_moving.setMatrixToWorld(m_start);
			setStatus(Error, optimizer.wasCanceled() ? std::string("the anatomy registration was cancelled; nothing was moved")
			                                         : "the optimisation ended without a result (" + optimizer.stopReason() + "); nothing was moved");
			return;
		}
		m_moving.setMatrixToWorld(poseOf(dimension, x.data()));
		Log::logf(Log::Info, kPredictionMapRegCategory, "Mean structure distance {:.3f} mm", costAt(m_moving.matrix(-1)));
		setStatus(Success);
	}
	catch (const std::exception& e)
	{
		Log::log(Log::Error, kPredictionMapRegCategory, std::string("The anatomy registration failed: ") + e.what());
		m_moving.setMatrixToWorld(m_start);
		setStatus(Error);
	}
}

std::vector<Eigen::Vector3d> RegistrationFromPredictionMapAlgorithm::surfacePoints() const
{
	std::vector<Eigen::Vector3d> out;
	if (!m_surface || !m_fixedDistance)
		return out;
	const ImageDescriptor& d = m_fixedDistance->descriptor();
	out.reserve(m_surface->points.size());
	for (const SurfacePoint& p : m_surface->points)
		out.push_back(d.pixelToImage(p.position.cwiseQuotient(d.spacing())));
	return out;
}

OwningDataList RegistrationFromPredictionMapAlgorithm::takeOutput()
{
	OwningDataList out;
	if (!m_outputMaps)
		return out;
	if (m_fixedDistanceOut)
		out.add(std::move(m_fixedDistanceOut));
	if (m_movingMaskOut)
		out.add(std::move(m_movingMaskOut));
	return out;
}

}    // namespace Talvoren
