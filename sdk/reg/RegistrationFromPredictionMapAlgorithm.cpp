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
                            const Eigen::Vector3d& spacing, double threshold, uint8_t* out, std::vector<SurfacePoint>& points)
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
				if (m0 < before || m0 < after)
					continue;
				const double curvature = before - 2.0 * m0 + after;
				const double offset = curvature < 0.0 ? std::clamp(0.5 * (before - after) / curvature, -0.5, 0.5) : 0.0;
				out[k] = 1;
				++count;
						points.push_back({(p + offset * step).cwiseProduct(spacing), normal});
			}
	return count;
}

/// Near the surface (where the cost's cap lies), the distance to the
/// surface points' small discs across their normals replaces the chamfer
/// distance between voxel centres, which is off by up to half a voxel.
void predictionMapRefineDistance(TypedImage<float>& distance, const std::vector<SurfacePoint>& points, const Eigen::Vector3d& spacing)
{
	if (points.empty())
		return;
	const Eigen::Vector3i dims = distance.descriptor().dimensions();
	const double reach = kPredictionMapCap + spacing.maxCoeff();
	const double radius = 0.5 * spacing.maxCoeff();
	const Eigen::Vector3i extent = (Eigen::Vector3d::Constant(reach).cwiseQuotient(spacing)).array().ceil().cast<int>();
	std::vector<float> refined(size_t(dims.prod()), std::numeric_limits<float>::infinity());
	for (const SurfacePoint& point : points)
	{
		const Eigen::Vector3i centre = point.position.cwiseQuotient(spacing).array().round().cast<int>();
		const Eigen::Vector3i lo = (centre - extent).cwiseMax(Eigen::Vector3i::Zero());
		const Eigen::Vector3i hi = (centre + extent).cwiseMin(dims - Eigen::Vector3i::Ones());
		for (int z = lo.z(); z <= hi.z(); ++z)
			for (int y = lo.y(); y <= hi.y(); ++y)
				for (int x = lo.x(); x <= hi.x(); ++x)
				{
					const Eigen::Vector3d v = Eigen::Vector3d(x, y, z).cwiseProduct(spacing) - point.position;
					const double along = point.normal.dot(v);
					const double across = std::max((v - along * point.normal).norm() - radius, 0.0);
					float& r = refined[(size_t(z) * size_t(dims.y()) + size_t(y)) * size_t(dims.x()) + size_t(x)];
					r = std::min(r, float(std::sqrt(along * along + across * across)));
				}
	}
	auto* values = static_cast<float*>(distance.data());
	for (size_t k = 0; k < refined.size(); ++k)
		if (refined[k] <= reach)
			values[k] = refined[k];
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
		count = predictionMapSurface(gradient, direction, dims, s, threshold, out, surfacePoints);
	}
	if (count == 0)
		return;
	m_fixedDistance = DistanceTransform::computeChamfer(surface, false, true, 0);
	if (!m_fixedDistance)
		return;
	predictionMapRefineDistance(*m_fixedDistance, surfacePoints, d.spacing());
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
					points.push_back(d.pixelToImage(Eigen::Vector3d(x, y, z)));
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
	m_distance->setInitialMatrix(m_fixed.matrixFromWorld(-1) * movingPose);
	return m_distance->evaluate(0, nullptr, nullptr);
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
		optimizer.execute(x.data());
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
