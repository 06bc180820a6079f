/*
 * Scores how well a moving feature volume matches a fixed one at given poses and searches for a
 * pose of high score. `buildVoxels` collects the moving voxels of sufficient weight in three sets:
 * the full one, a thinned one and one for screening. `evaluate` scores lists of poses on one of
 * these sets in OpenCL, with poses measured from `m_referencePose`. `compute` optimises from a
 * single start and applies the result, while `globalSearch` scores grids on the smaller sets and
 * returns ranked candidates. `ensureVoxels` must run before a set is used, since the sets depend
 * on parameters that can change.
 */
#include "sdk/reg/FeatureMapsRegistrationAlgorithm.h"

#include "sdk/cl/ClDeformation.h"
#include "sdk/cl/ClDeformationKernel.h"
#include "sdk/cl/ClEnvironment.h"
#include "sdk/cl/ClImage.h"
#include "sdk/cl/ClKernel.h"
#include "sdk/cl/ClProgram.h"
#include "sdk/core/Log.h"
#include "sdk/lib/MemImage.h"
#include "sdk/lib/PixelType.h"
#include "sdk/lib/SharedImage.h"
#include "sdk/lib/SharedImageSet.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <stdexcept>

namespace Talvoren {

namespace {

constexpr const char* kFeatureMapsCategory = "Reg.FeatureMapsRegistration";
constexpr int kChunk = 256;
// Poses scored in one kernel run. `evaluate` splits longer lists, which bounds the buffers that
// grow with the pose count, above all the deformed positions with their n points per pose.
constexpr int kBatchLimit = 256;
// A pose that leaves less of the moving weight than this inside the fixed
// volume has no similarity: it is no candidate, whatever its few voxels say.
constexpr double kMinimumOverlap = 0.1;
// Fewer voxels than this rank a grid too roughly to screen it: the grid is
// then scored on the thinned voxels whole.
constexpr size_t kMinimumScreeningVoxels = 512;
// A screening keeps at least this many of a grid's poses (a small grid's
// tenth would leave the finer grids too few peaks to choose from).
constexpr size_t kMinimumScreenedPoses = 64;

// One work item sums the weighted dot products of a chunk of voxels for one
// batch; positions are moving pixels (one set for every batch, mapped by the
// batch's matrix) or, with a deformation, world points per batch.
//
// Features are stored voxel after voxel, each voxel's channels padded to
// BLOCKS vectors of VECTOR floats (zeros beyond its channels), so that a voxel's
// features are a few vector loads. The dot product of the trilinearly
// sampled fixed features with the moving ones is the dot product of the
// moving features with the weighted sum of the eight corners' vectors: the
// eight weights are computed once per voxel, the channels in vector lanes.
constexpr const char* kFeatureDotSource = R"(
inline float3 mapPoint(float16 m, float3 v)
{
	return (float3)(dot(m.s012, v) + m.s3, dot(m.s456, v) + m.s7, dot(m.s89a, v) + m.sb);
}

#if VECTOR == 16
typedef float16 fvec;
#define LOAD(i, p) vload16((i), (p))
inline float vdot(float16 a, float16 b)
{
	return (dot(a.lo.lo, b.lo.lo) + dot(a.lo.hi, b.lo.hi)) + (dot(a.hi.lo, b.hi.lo) + dot(a.hi.hi, b.hi.hi));
}
#elif VECTOR == 8
typedef float8 fvec;
#define LOAD(i, p) vload8((i), (p))
inline float vdot(float8 a, float8 b) { return dot(a.lo, b.lo) + dot(a.hi, b.hi); }
#elif VECTOR == 4
typedef float4 fvec;
#define LOAD(i, p) vload4((i), (p))
inline float vdot(float4 a, float4 b) { return dot(a, b); }
#elif VECTOR == 2
typedef float2 fvec;
#define LOAD(i, p) vload2((i), (p))
inline float vdot(float2 a, float2 b) { return dot(a, b); }
#else
typedef float fvec;
#define LOAD(i, p) ((p)[i])
inline float vdot(float a, float b) { return a * b; }
#endif

__kernel void featureDot(const int numVoxels, const int positionsPerBatch, __global const float4* positions,
                         __global const float* movingFeatures, __global const float* weights, __global const float* fixedFeatures,
                         const int sx, const int sy, const int sz, __global const float16* matrices, __global float2* partial)
{
	const int chunk = get_global_id(0);
	const int batch = get_global_id(1);
	const int first = chunk * CHUNK;
	if (first >= numVoxels)
		return;
	const int last = min(first + CHUNK, numVoxels);
	const float16 m = matrices[batch];
	__global const float4* own = positions + (positionsPerBatch ? (size_t)batch * numVoxels : 0);
	// Steps to the next corner along each axis, in vectors; 0 on an axis
	// of one voxel, whose only sample is its own.
	const size_t dx = sx > 1 ? BLOCKS : 0;
	const size_t dy = sy > 1 ? (size_t)sx * BLOCKS : 0;
	const size_t dz = sz > 1 ? (size_t)sx * sy * BLOCKS : 0;
	float sum = 0.0f, inside = 0.0f;
	for (int i = first; i < last; ++i)
	{
		const float3 p = mapPoint(m, own[i].xyz);
		if (!(p.x >= 0.0f && p.y >= 0.0f && p.z >= 0.0f && p.x <= sx - 1 && p.y <= sy - 1 && p.z <= sz - 1))
			continue;
		const float w = weights[i];
		inside += w;
		const int x0 = min((int)p.x, max(sx - 2, 0));
		const int y0 = min((int)p.y, max(sy - 2, 0));
		const int z0 = min((int)p.z, max(sz - 2, 0));
		const float fx = p.x - x0, fy = p.y - y0, fz = p.z - z0;
		const float gx = 1.0f - fx, gy = 1.0f - fy, gz = 1.0f - fz;
		const size_t c000 = (((size_t)z0 * sy + y0) * sx + x0) * BLOCKS;
		const size_t own0 = (size_t)i * BLOCKS;
		float d = 0.0f;
		for (int k = 0; k < BLOCKS; ++k)
		{
			const size_t c = c000 + k;
			const fvec f = gz * (gy * (gx * LOAD(c, fixedFeatures) + fx * LOAD(c + dx, fixedFeatures)) +
			                     fy * (gx * LOAD(c + dy, fixedFeatures) + fx * LOAD(c + dy + dx, fixedFeatures))) +
			               fz * (gy * (gx * LOAD(c + dz, fixedFeatures) + fx * LOAD(c + dz + dx, fixedFeatures)) +
			                     fy * (gx * LOAD(c + dz + dy, fixedFeatures) + fx * LOAD(c + dz + dy + dx, fixedFeatures)));
			d += vdot(f, LOAD(own0 + k, movingFeatures));
		}
		sum += w * d;
	}
	partial[(size_t)batch * get_global_size(0) + chunk] = (float2)(sum, inside);
}
)";

/// Lanes per vector of the device's features, and vectors per voxel: the
/// channels padded to a power of two up to 16, beyond that to a multiple of 16.
struct FeatureLayout
{
	int vector = 1;
	int blocks = 1;
	int padded() const { return vector * blocks; }
};

// The vector width doubles until it holds the channels or reaches 16; the block count is then
// rounded up. 3 channels give one vector of 4, and 20 channels give two vectors of 16, so 32
// floats per voxel of which 12 are zeros.
FeatureLayout featureLayout(int channels)
{
	FeatureLayout layout;
	while (layout.vector < channels && layout.vector < 16)
		layout.vector *= 2;
	layout.blocks = (channels + layout.vector - 1) / layout.vector;
	return layout;
}

/// `values` (voxel after voxel, `channels` each) with every voxel's
/// channels padded by zeros to `padded`.
std::vector<float> paddedFeatures(const float* values, size_t voxels, int channels, int padded)
{
	std::vector<float> out(voxels * padded, 0.0f);
	for (size_t v = 0; v < voxels; ++v)
		std::copy(values + v * channels, values + (v + 1) * channels, out.begin() + v * padded);
	return out;
}

const MemImage& featureImage(const SharedImageSet& set, const char* side)
{
	const MemImage* image = set.empty() ? nullptr : set.mem(0);
	if (!image)
		throw std::invalid_argument(fmt::format("The {} feature set holds no image.", side));
	if (image->type() != Float)
		throw std::invalid_argument(fmt::format("The {} features must be float values.", side));
	return *image;
}

Eigen::Matrix4d pixelToWorld(const SharedImageSet& set)
{
	return set.matrix(0) * set.mem(0)->descriptor().pixelToImageMatrix();
}

// Row order is what the kernel's `mapPoint` reads: s0 to s2 with the offset s3 form the first row.
// Eigen stores matrices by column by default, so copying `m.data()` would hand over the transpose.
std::vector<float> featureRowMajor(const Eigen::Matrix4d& m)
{
	std::vector<float> v(16);
	for (int r = 0; r < 4; ++r)
		for (int c = 0; c < 4; ++c)
			v[4 * r + c] = static_cast<float>(m(r, c));
	return v;
}

// The same closed box as in the kernel, from the first to the last voxel position, so that the CPU
// and OpenCL scores count the same voxels up to rounding. The negated test also rejects NaN
// coordinates.
bool insideFixed(const MemImage& fixed, const Eigen::Vector3d& p)
{
	const Eigen::Vector3i size = fixed.dimensions();
	for (int a = 0; a < 3; ++a)
		if (!(p[a] >= 0.0 && p[a] <= size[a] - 1))
			return false;
	return true;
}

double sampleFixed(const MemImage& fixed, const Eigen::Vector3d& p, const float* moving, int channels)
{
	if (!insideFixed(fixed, p))
		return 0.0;
	double d = 0.0;
	for (int c = 0; c < channels; ++c)
		d += fixed.interpolatedValue(p, c) * moving[c];
	return d;
}

/// The features smoothed by a Gaussian of `sigma` mm per axis, every
/// channel alike; beyond the volume counts as 0, as the similarity has it.
std::vector<float> smoothedFeatures(const MemImage& image, double sigma)
{
	const Eigen::Vector3i size = image.dimensions();
	const Eigen::Vector3d spacing = image.descriptor().spacing();
	const int channels = image.channels();
	std::vector<float> values(static_cast<const float*>(image.data()),
	                          static_cast<const float*>(image.data()) + static_cast<size_t>(size.prod()) * channels);
	std::vector<float> out(values.size());
	for (int axis = 0; axis < 3; ++axis)
	{
		// Sigma in voxels of this axis: 4 mm at a spacing of 2 mm gives s = 2, radius 6 and a
		// kernel of 13 values. A sigma of 0 gives radius 0, which skips the axis.
		const double s = sigma / std::max(spacing[axis], 1e-6);
		const int radius = static_cast<int>(std::ceil(3.0 * s));
		if (radius < 1 || size[axis] < 2)
			continue;
		std::vector<float> kernel(2 * static_cast<size_t>(radius) + 1);
		double total = 0.0;
		for (int k = -radius; k <= radius; ++k)
			total += kernel[k + radius] = static_cast<float>(std::exp(-0.5 * k * k / (s * s)));
		for (float& k : kernel)
			k = static_cast<float>(k / total);
		// Distance in floats between neighbours along the axis; it includes the channels because
		// they are interleaved. For 10 x 20 x 30 voxels of 4 channels it is 4, 40 and 800.
		const int64_t stride = (axis == 0 ? 1 : axis == 1 ? int64_t(size.x()) : int64_t(size.x()) * size.y()) * channels;
#pragma omp parallel for schedule(static)
		for (int z = 0; z < size.z(); ++z)
			for (int y = 0; y < size.y(); ++y)
				for (int x = 0; x < size.x(); ++x)
				{
					const Eigen::Vector3i p(x, y, z);
					const int64_t at = ((int64_t(z) * size.y() + y) * size.x() + x) * channels;
					const int first = std::max(-radius, -p[axis]), last = std::min(radius, size[axis] - 1 - p[axis]);
					for (int c = 0; c < channels; ++c)
					{
						float sum = 0.0f;
						for (int k = first; k <= last; ++k)
							sum += kernel[k + radius] * values[at + k * stride + c];
						out[at + c] = sum;
					}
				}
		values.swap(out);
	}
	return values;
}

}    // namespace

// Holds what the voxel sets share on the device. `matrices`, `partial` and `deformedPositions` are
// scratch buffers that `evaluate` makes anew when their size changes. A smoothed volume stays in
// `smoothed` for each sigma asked for, so many different sigmas cost device memory.
struct FeatureMapsRegistrationAlgorithm::Device
{
	ClEnvironment* environment = nullptr;
	std::unique_ptr<ClProgram> program;
	std::unique_ptr<ClKernel> kernel;
	std::unique_ptr<ClImage> fixed;
	std::unique_ptr<ClImage> matrices;
	std::unique_ptr<ClImage> partial;
	std::unique_ptr<ClImage> deformedPositions;
	Eigen::Vector3i fixedSize = Eigen::Vector3i::Zero();
	std::map<double, std::unique_ptr<ClImage>> smoothed;    // by sigma (mm)
};

// Device copy of one `Voxels` set. An empty one means not yet uploaded: `evaluate` fills it on
// first use, and `buildVoxels` drops it together with the voxels it mirrors.
struct FeatureMapsRegistrationAlgorithm::DeviceVoxels
{
	std::unique_ptr<ClImage> positions, features, weights;
};

FeatureMapsRegistrationAlgorithm::FeatureMapsRegistrationAlgorithm(const SharedImageSet& fixedFeatures, const SharedImageSet& movingFeatures,
                                                                   Data& moving, const SharedImageSet* movingWeight)
    : m_fixed(fixedFeatures)
    , m_movingFeatures(movingFeatures)
    , m_moving(moving)
{
	const MemImage& fixed = featureImage(fixedFeatures, "fixed");
	const MemImage& mov = featureImage(movingFeatures, "moving");
	if (fixed.channels() != mov.channels())
		throw std::invalid_argument(
			fmt::format("The fixed features have {} channels and the moving ones {}; they must agree.", fixed.channels(), mov.channels()));
	m_channels = fixed.channels();
	// Where the features lie relative to the moving data. It is taken once, so that the feature
	// volume follows when the data moves, although nothing here changes the feature set's own
	// matrix.
	m_featuresOffset = moving.matrixToWorld().inverse() * movingFeatures.matrix(0);
	m_referencePose = moving.matrixToWorld();
	p_weightThreshold.setDescription("Moving voxels of a weight not above this are left out.");
	p_maxEvaluations.setDescription("The most similarity evaluations of a local optimisation.");
	p_refinedCandidates.setDescription("How many of the global grid's best candidates are optimised locally.");
	m_weight = movingWeight;
	buildVoxels();
}

FeatureMapsRegistrationAlgorithm::~FeatureMapsRegistrationAlgorithm() = default;

// Order of a parameter vector: three translations, three rotations, then those of the deformation.
// Code that sets the rigid part writes the first six entries and leaves the rest alone.
int FeatureMapsRegistrationAlgorithm::numberOfParameters() const
{
	return 6 + (m_deformation ? m_deformation->numberOfParameters() : 0);
}

int FeatureMapsRegistrationAlgorithm::voxelCount()
{
	ensureVoxels();
	return static_cast<int>(m_all.pixels.size());
}

Eigen::Matrix4d FeatureMapsRegistrationAlgorithm::movingPixelToWorld() const
{
	return m_moving.matrixToWorld() * m_featuresOffset * m_movingFeatures.mem(0)->descriptor().pixelToImageMatrix();
}

// The sets depend on three parameters, which may have changed since the last build. A build scans
// the whole moving volume, so it is repeated just when one of the recorded values differs.
void FeatureMapsRegistrationAlgorithm::ensureVoxels()
{
	if (m_builtThreshold != p_weightThreshold.value() || m_builtStride != p_globalVoxelStride.value() ||
	    m_builtScreening != p_gridScreeningStride.value())
		buildVoxels();
}

void FeatureMapsRegistrationAlgorithm::buildVoxels()
{
	const SharedImageSet* weight = m_weight;
	m_builtThreshold = p_weightThreshold;
	m_builtStride = p_globalVoxelStride;
	m_builtScreening = p_gridScreeningStride;
	const MemImage& mov = *m_movingFeatures.mem(0);
	const Eigen::Vector3i size = mov.dimensions();
	const Eigen::Matrix4d toWorld = movingPixelToWorld();
	const MemImage* w = weight && !weight->empty() ? weight->mem(0) : nullptr;
	const Eigen::Matrix4d worldToWeight =
		w ? Eigen::Matrix4d((weight->matrix(0) * w->descriptor().pixelToImageMatrix()).inverse()) : Eigen::Matrix4d::Identity();
	const double threshold = p_weightThreshold;
	const int stride = std::max(1, p_globalVoxelStride.value());
	// The screening stride is a multiple of the thinning stride, so the screening set is part of
	// the thinned one. Strides of 4 and 8 take accepted voxels 0, 4, 8 and so on for thinning, and
	// 0, 32, 64 and so on for screening.
	const int64_t screening = int64_t(stride) * std::max(1, p_gridScreeningStride.value());
	m_all = {};
	m_sparse = {};
	m_screen = {};
	const float* values = static_cast<const float*>(mov.data());
	int64_t counter = 0;
	for (int z = 0; z < size.z(); ++z)
		for (int y = 0; y < size.y(); ++y)
			for (int x = 0; x < size.x(); ++x)
			{
				double weightValue = 1.0;
				if (w)
				{
					const Eigen::Vector3d world = (toWorld * Eigen::Vector4d(x, y, z, 1.0)).head<3>();
					const Eigen::Vector3d p = (worldToWeight * world.homogeneous()).head<3>();
					bool inside = true;
					for (int a = 0; a < 3; ++a)
						inside = inside && p[a] >= -0.5 && p[a] <= w->dimensions()[a] - 0.5;
					weightValue = inside ? w->interpolatedValue(p) : 0.0;
				}
				// Written as a negation so that a NaN weight is dropped as well; an infinite one
				// would make `weightSum` useless as a divisor.
				if (!(weightValue > threshold) || !std::isfinite(weightValue))
					continue;
				const float* f = values + mov.index(x, y, z);
				for (Voxels* v : {&m_all, &m_sparse, &m_screen})
				{
					// The counter runs over accepted voxels and not over the grid, so thinning
					// keeps its share of them however the weight is spread.
					if ((v == &m_sparse && counter % stride != 0) || (v == &m_screen && counter % screening != 0))
						continue;
					v->pixels.emplace_back(float(x), float(y), float(z));
					v->features.insert(v->features.end(), f, f + m_channels);
					v->weights.push_back(static_cast<float>(weightValue));
					v->weightSum += weightValue;
				}
				++counter;
			}
	// `evaluate` uploads a set when its device buffers are missing, so stale copies must go with
	// the old voxels; otherwise the positions on the device would no longer match the voxel count
	// passed to the kernel.
	m_deviceAll.reset();
	m_deviceSparse.reset();
	m_deviceScreen.reset();
	const Eigen::Matrix4d referenceToWorld = m_referencePose * m_featuresOffset * mov.descriptor().pixelToImageMatrix();
	// The middle of the voxel grid in world coordinates at the reference pose: 5 voxels along an
	// axis have indices 0 to 4 and their centre at 2.
	m_centre = (referenceToWorld * (size.cast<double>() - Eigen::Vector3d::Ones()).cwiseProduct(Eigen::Vector3d::Constant(0.5)).homogeneous()).head<3>();
}

// Runs on the first evaluation that has voxels to score, so constructing the object and asking for
// `voxelCount` do not come through here.
void FeatureMapsRegistrationAlgorithm::ensureDevice()
{
	if (m_device)
		return;
	m_device = std::make_unique<Device>();
	m_device->environment = ClEnvironment::defaultEnvironment();
	const FeatureLayout layout = featureLayout(m_channels);
	m_device->program =
		ClProgram::fromText(kFeatureDotSource, "TalvorenCL/FeatureDot.cl",
	                        fmt::format("#define VECTOR {}\n#define BLOCKS {}\n#define CHUNK {}\n", layout.vector, layout.blocks, kChunk), {},
	                        m_device->environment);
	m_device->kernel = m_device->program->createSPKernel("featureDot");
	const MemImage& fixed = *m_fixed.mem(0);
	m_device->fixedSize = fixed.dimensions();
	m_device->fixed = uploadFeatures(static_cast<const float*>(fixed.data()), static_cast<size_t>(fixed.dimensions().prod()));
}

// Needs `m_device` with its environment set, which is why `ensureDevice` assigns that before it
// uploads the fixed features. Padding follows the same `featureLayout` that is compiled into the
// kernel; values that already fit it are passed on without a copy.
std::unique_ptr<ClImage> FeatureMapsRegistrationAlgorithm::uploadFeatures(const float* values, size_t voxels) const
{
	const int padded = featureLayout(m_channels).padded();
	std::vector<float> copy;
	if (padded != m_channels)
	{
		copy = paddedFeatures(values, voxels, m_channels, padded);
		values = copy.data();
	}
	return std::make_unique<ClImage>(ImageDescriptor(Float, static_cast<int>(voxels * padded), 1, 1, 1), ClImage::Buffer, ClImage::ReadOnly,
	                                 values, m_device->environment);
}

// Returns one score per pose, in the order given: the weighted sum of feature dot products divided
// by the weight of the whole set. Voxels outside the fixed volume add 0 but still count in the
// divisor, so they pull a positive score down. With a total weight of 1000, a sum of 300 and 400
// inside give 0.3, while 90 inside is under a tenth and gives NaN. Callers must bring the voxel
// set up to date first.
std::vector<double> FeatureMapsRegistrationAlgorithm::evaluate(const Voxels& voxels, DeviceVoxels& device,
                                                               const std::vector<Eigen::VectorXd>& parameters, double blur)
{
	std::vector<double> result;
	if (parameters.empty())
		return result;
	(&voxels == &m_sparse ? m_evaluations.thinned : &voxels == &m_screen ? m_evaluations.screened : m_evaluations.full) +=
		static_cast<long long>(parameters.size());
	if (voxels.pixels.empty() || voxels.weightSum <= 0.0)
		return std::vector<double>(parameters.size(), std::numeric_limits<double>::quiet_NaN());
	ensureDevice();
	const ClImage* fixedOnDevice = m_device->fixed.get();
	if (blur > 0.0)
	{
		std::unique_ptr<ClImage>& smoothed = m_device->smoothed[blur];
		if (!smoothed)
		{
			const MemImage& fixed = *m_fixed.mem(0);
			const std::vector<float> values = smoothedFeatures(fixed, blur);
			smoothed = uploadFeatures(values.data(), static_cast<size_t>(fixed.dimensions().prod()));
		}
		fixedOnDevice = smoothed.get();
	}
	const int n = static_cast<int>(voxels.pixels.size());
	if (!device.positions)
	{
		std::vector<float> positions(4 * static_cast<size_t>(n), 0.0f);
		for (int i = 0; i < n; ++i)
			for (int a = 0; a < 3; ++a)
				positions[4 * static_cast<size_t>(i) + a] = voxels.pixels[i][a];
		device.positions =
			std::make_unique<ClImage>(ImageDescriptor(Float, n, 1, 1, 4), ClImage::Buffer, ClImage::ReadOnly, positions.data(), m_device->environment);
		device.features = uploadFeatures(voxels.features.data(), static_cast<size_t>(n));
		device.weights = std::make_unique<ClImage>(ImageDescriptor(Float, n, 1, 1, 1), ClImage::Buffer, ClImage::ReadOnly,
		                                           voxels.weights.data(), m_device->environment);
	}
	const Eigen::Matrix4d worldToFixed = pixelToWorld(m_fixed).inverse();
	// The moving pixels' pose when the parameters are zero: the reference pose.
	const Eigen::Matrix4d referenceToWorld = m_referencePose * m_featuresOffset * m_movingFeatures.mem(0)->descriptor().pixelToImageMatrix();
	const int chunks = (n + kChunk - 1) / kChunk;
	result.reserve(parameters.size());
	// 1000 poses run as 256, 256, 256 and 232. Within a run each pose has its voxels split into
	// chunks, rounded up: 600 voxels give 3 chunks, the last with 88.
	for (size_t begin = 0; begin < parameters.size(); begin += kBatchLimit)
	{
		const int batches = static_cast<int>(std::min<size_t>(kBatchLimit, parameters.size() - begin));
		std::vector<float> matrices;
		const bool deformed = m_deformation != nullptr;
		// With a deformation the poses differ by more than a matrix, so the points are moved
		// first, one full set per pose, and the kernel gets world points. The matrix of each pose
		// is then the same `worldToFixed`.
		if (deformed)
		{
			std::vector<ClDeformationKernel::Batch> batchList;
			for (int b = 0; b < batches; ++b)
				batchList.push_back({transform(parameters[begin + b]) * referenceToWorld, parameters[begin + b]});
			if (!m_deformationKernel)
				m_deformationKernel = std::make_unique<ClDeformationKernel>(*m_deformation, numberOfParameters(), 6, m_device->environment);
			const std::vector<Eigen::Vector3f> none(static_cast<size_t>(n), Eigen::Vector3f::Zero());
			const std::vector<float> noWeights(static_cast<size_t>(n), 0.0f);
			const auto moved = m_deformationKernel->run(voxels.pixels, none, noWeights, batchList);
			std::vector<float> flat(4 * moved.displaced.size(), 0.0f);
			for (size_t i = 0; i < moved.displaced.size(); ++i)
				for (int a = 0; a < 3; ++a)
					flat[4 * i + a] = moved.displaced[i][a];
			if (!m_device->deformedPositions || m_device->deformedPositions->width() != static_cast<int>(moved.displaced.size()))
				m_device->deformedPositions = std::make_unique<ClImage>(ImageDescriptor(Float, static_cast<int>(moved.displaced.size()), 1, 1, 4),
				                                                        ClImage::Buffer, ClImage::ReadOnly, nullptr, m_device->environment);
			m_device->deformedPositions->update(flat.data(), true);
			for (int b = 0; b < batches; ++b)
			{
				const auto m = featureRowMajor(worldToFixed);
				matrices.insert(matrices.end(), m.begin(), m.end());
			}
		}
		else
			for (int b = 0; b < batches; ++b)
			{
				// Read from right to left: moving voxel to world at the reference pose, the motion
				// of the parameters, then world to fixed voxel. The product is formed in double
				// and narrowed to float at the end, so large world offsets cost no float precision
				// in between.
				const auto m = featureRowMajor(worldToFixed * transform(parameters[begin + b]) * referenceToWorld);
				matrices.insert(matrices.end(), m.begin(), m.end());
			}
		if (!m_device->matrices || m_device->matrices->width() != batches)
			m_device->matrices = std::make_unique<ClImage>(ImageDescriptor(Float, batches, 1, 1, 16), ClImage::Buffer, ClImage::ReadOnly, nullptr,
			                                               m_device->environment);
		m_device->matrices->update(matrices.data(), true);
		if (!m_device->partial || m_device->partial->width() != chunks * batches)
			m_device->partial = std::make_unique<ClImage>(ImageDescriptor(Float, chunks * batches, 1, 1, 2), ClImage::Buffer, ClImage::ReadWrite,
			                                              nullptr, m_device->environment);
		ClKernel& k = *m_device->kernel;
		k.setArgument(0, n);
		k.setArgument(1, deformed ? 1 : 0);
		k.setArgument(2, deformed ? *m_device->deformedPositions : *device.positions);
		k.setArgument(3, *device.features);
		k.setArgument(4, *device.weights);
		k.setArgument(5, *fixedOnDevice);
		k.setArgument(6, m_device->fixedSize.x());
		k.setArgument(7, m_device->fixedSize.y());
		k.setArgument(8, m_device->fixedSize.z());
		k.setArgument(9, *m_device->matrices);
		k.setArgument(10, *m_device->partial);
		// The first dimension must be the chunk count: the kernel stores results at batch *
		// get_global_size(0) + chunk, and the summing loop below reads them by the same formula.
		size_t global[2] = {static_cast<size_t>(chunks), static_cast<size_t>(batches)};
		k.run(2, global);
		const std::vector<float> sums = m_device->partial->download<float>();
		for (int b = 0; b < batches; ++b)
		{
			double s = 0.0, inside = 0.0;
			for (int c = 0; c < chunks; ++c)
			{
				s += sums[2 * (static_cast<size_t>(b) * chunks + c)];
				inside += sums[2 * (static_cast<size_t>(b) * chunks + c) + 1];
			}
			result.push_back(inside >= kMinimumOverlap * voxels.weightSum ? s / voxels.weightSum : std::numeric_limits<double>::quiet_NaN());
		}
	}
	return result;
}

double FeatureMapsRegistrationAlgorithm::similarity(const Eigen::VectorXd& parameters)
{
	return similarities({parameters}).front();
}

// Takes the highest finite value and refines its offset by the vertex of the parabola through it
// and its two neighbours. Values 0.2, 0.5 and 0.4 at offsets -1, 0 and 1 give a denominator of
// -0.4 and a shift of 0.25 steps, so 0.25 is returned. Offsets must be evenly spaced, as the first
// step stands for the others, and there must be at least one.
double FeatureMapsRegistrationAlgorithm::peakAlongLine(const std::vector<double>& offsets, const std::vector<double>& values)
{
	std::size_t best = 0;
	for (std::size_t i = 1; i < values.size(); ++i)
		if (std::isfinite(values[i]) && (!std::isfinite(values[best]) || values[i] > values[best]))
			best = i;
	// At either end a neighbour is missing, so the sampled offset itself is returned. With no
	// finite value `best` stays 0 and the first offset comes back.
	if (best == 0 || best + 1 == values.size())
		return offsets[best];
	const double a = values[best - 1], b = values[best], c = values[best + 1];
	const double denominator = a - 2.0 * b + c;
	// The comparison fails for three equal values and for a NaN neighbour; the shift is then 0 and
	// the sampled offset is kept.
	const double shift = denominator < 0.0 ? 0.5 * (a - c) / denominator : 0.0;
	return offsets[best] + shift * (offsets[1] - offsets[0]);
}

std::vector<double> FeatureMapsRegistrationAlgorithm::similarities(const std::vector<Eigen::VectorXd>& parameters)
{
	ensureVoxels();
	if (!m_deviceAll)
		m_deviceAll = std::make_unique<DeviceVoxels>();
	return evaluate(m_all, *m_deviceAll, parameters);
}

// The measure of `evaluate` on the CPU, for one pose, with the full voxel set and the unsmoothed
// fixed features. It uses the same divisor and overlap limit, so the two results can be compared.
// With a deformation that has parameters, the deformation object keeps those of this call
// afterwards.
double FeatureMapsRegistrationAlgorithm::similarityReference(const Eigen::VectorXd& parameters)
{
	ensureVoxels();
	if (m_all.pixels.empty() || m_all.weightSum <= 0.0)
		return std::numeric_limits<double>::quiet_NaN();
	const MemImage& fixed = *m_fixed.mem(0);
	const Eigen::Matrix4d worldToFixed = pixelToWorld(m_fixed).inverse();
	const Eigen::Matrix4d referenceToWorld = m_referencePose * m_featuresOffset * m_movingFeatures.mem(0)->descriptor().pixelToImageMatrix();
	const Eigen::Matrix4d rigid = transform(parameters) * referenceToWorld;
	const int n = static_cast<int>(m_all.pixels.size());
	double sum = 0.0, inside = 0.0;
	auto mean = [&] { return inside >= kMinimumOverlap * m_all.weightSum ? sum / m_all.weightSum : std::numeric_limits<double>::quiet_NaN(); };
	if (m_deformation)
	{
		// The deformation's CPU model moves one point at a time and is not
		// made for several threads.
		if (m_deformation->numberOfParameters() > 0)
			m_deformation->setParameters(parameters.data() + 6);
		for (int i = 0; i < n; ++i)
		{
			const Eigen::Vector3d world = (rigid * m_all.pixels[i].cast<double>().homogeneous()).head<3>();
			const Eigen::Vector3d p = (worldToFixed * m_deformation->displacePoint(world).homogeneous()).head<3>();
			sum += m_all.weights[i] * sampleFixed(fixed, p, &m_all.features[size_t(i) * m_channels], m_channels);
			inside += insideFixed(fixed, p) ? m_all.weights[i] : 0.0;
		}
		return mean();
	}
	const Eigen::Matrix4d toFixed = worldToFixed * rigid;
#pragma omp parallel for reduction(+ : sum, inside) schedule(static)
	for (int i = 0; i < n; ++i)
	{
		const Eigen::Vector3d p = (toFixed * m_all.pixels[i].cast<double>().homogeneous()).head<3>();
		sum += m_all.weights[i] * sampleFixed(fixed, p, &m_all.features[size_t(i) * m_channels], m_channels);
		inside += insideFixed(fixed, p) ? m_all.weights[i] : 0.0;
	}
	return mean();
}

void FeatureMapsRegistrationAlgorithm::compute()
{
	// Error comes first, so the early returns and the exception path below leave it standing;
	// Success is set after the pose has been applied.
	setStatus(Error);
	try
	{
		beginSearch();
		const Eigen::VectorXd start = startParameters();
		// The start needs a finite similarity. NaN comes from an empty voxel set, but also from a
		// start that leaves less than a tenth of the weight inside the fixed volume.
		if (!std::isfinite(similarity(start)))
		{
			Log::log(Log::Error, kFeatureMapsCategory, "No moving voxel of positive weight: nothing to register.");
			return;
		}
		double best = 0.0;
		m_optimizationStopped.clear();
		const Eigen::VectorXd x = optimizeFrom(deformationStart(start), best);
		// A fit that did not end on its own found no pose to keep.
		if (!m_optimizationStopped.empty())
		{
			setStatus(Error, m_optimizationStopped + "; nothing was moved");
			return;
		}
		if (!std::isfinite(best))
			return;
		applyRegistration(x);
		setStatus(Success);
	}
	catch (const std::exception& e)
	{
		Log::log(Log::Error, kFeatureMapsCategory, fmt::format("The feature-map registration failed: {}", e.what()));
	}
}

// Works from coarse to fine: a grid of poses, screened on few voxels where that pays, a finer grid
// around the best peaks, local optimisation of a few candidates, then full scores for the next
// ones in line. Grid scores are the similarity less `penalty`, higher being better. It applies no
// candidate itself, and an exception leaves the list empty.
std::vector<FeatureMapsRegistrationAlgorithm::Candidate> FeatureMapsRegistrationAlgorithm::globalSearch()
{
	std::vector<Candidate> candidates;
	try
	{
		beginSearch();
		const Eigen::VectorXd start = startParameters();
		// Zero first, then pairs outwards: range 10 and step 5 give 0, 5, -5, 10 and -10. The 1e-9
		// keeps the last value when repeated adding overshoots the range slightly. A step or range
		// of 0 leaves just 0.
		auto axis = [](double range, double step) {
			std::vector<double> values{0.0};
			if (step > 0.0 && range > 0.0)
				for (double v = step; v <= range + 1e-9; v += step)
				{
					values.push_back(v);
					values.push_back(-v);
				}
			return values;
		};
		const auto rotations = axis(p_rotationSearchRange, p_rotationSearchStep);
		const auto translations = axis(p_translationSearchRange, p_translationSearchStep);
		// The pose count is a product over six axes: 5 rotations and 3 translations per axis give
		// 125 * 27 = 3375 poses, so smaller steps get costly quickly.
		std::vector<Eigen::VectorXd> grid;
		for (double rx : rotations)
			for (double ry : rotations)
				for (double rz : rotations)
					for (double tx : translations)
						for (double ty : translations)
							for (double tz : translations)
							{
								// Copying `start` keeps the entries beyond the first six, which
								// belong to the deformation. The rigid part is replaced and not
								// added to, so the grid lies around the reference pose.
								Eigen::VectorXd x = start;
								x.head<6>() << tx, ty, tz, rx, ry, rz;
								grid.push_back(x);
							}
		ensureVoxels();
		if (!m_deviceSparse)
			m_deviceSparse = std::make_unique<DeviceVoxels>();
		auto better = [](const Candidate& a, const Candidate& b) { return a.score > b.score; };
		auto scoreOnThinned = [&](const std::vector<Eigen::VectorXd>& poses, double blur) {
			const std::vector<double> scores = evaluate(m_sparse, *m_deviceSparse, poses, blur);
			for (size_t i = 0; i < poses.size(); ++i)
				if (std::isfinite(scores[i]))
					candidates.push_back({poses[i], scores[i] - penalty(poses[i])});
		};
		// Each grid sees the fixed features smoothed in proportion to its step.
		const double smoothing = std::max(0.0, p_gridSmoothing.value()) * std::max(0.0, p_translationSearchStep.value());
		const double screenedFraction = std::clamp(p_gridScreenedFraction.value(), 0.0, 1.0);
		if (p_gridScreeningStride > 1 && screenedFraction < 1.0 && m_screen.pixels.size() >= kMinimumScreeningVoxels)
		{
			// The best of the grid on the screening's voxels go on; a pose
			// with no similarity there (too little of it inside) goes no further.
			if (!m_deviceScreen)
				m_deviceScreen = std::make_unique<DeviceVoxels>();
			const std::vector<double> screen = evaluate(m_screen, *m_deviceScreen, grid, smoothing);
			std::vector<std::pair<double, size_t>> ranked;
			for (size_t i = 0; i < grid.size(); ++i)
				if (std::isfinite(screen[i]))
					ranked.emplace_back(screen[i] - penalty(grid[i]), i);
			// A fraction of 0.1 keeps 338 of 3375 poses; of 125 poses it would keep 13, which the
			// minimum raises to 64. `ranked` can be shorter still, as it lacks the poses without a
			// similarity, hence the `min` that follows.
			const size_t wanted = std::max(kMinimumScreenedPoses, static_cast<size_t>(std::ceil(screenedFraction * static_cast<double>(grid.size()))));
			const size_t kept = std::min(ranked.size(), wanted);
			std::partial_sort(ranked.begin(), ranked.begin() + static_cast<std::ptrdiff_t>(kept), ranked.end(),
			                  [](const auto& a, const auto& b) { return a.first > b.first || (a.first == b.first && a.second < b.second); });
			std::vector<Eigen::VectorXd> screened;
			screened.reserve(kept);
			for (size_t k = 0; k < kept; ++k)
				screened.push_back(std::move(grid[ranked[k].second]));
			grid = std::move(screened);
		}
		scoreOnThinned(grid, smoothing);
		std::sort(candidates.begin(), candidates.end(), better);

		// Near each other, candidates lie on one peak: the best of every
		// such group speaks for it, so that a few broad peaks cannot take
		// every place of those searched further.
		const double rotationStep = p_rotationSearchStep > 0.0 ? p_rotationSearchStep.value() : 1.0;
		// A step of 0 or less counts as 1: a distance limit of 0 would call no two poses near, and
		// half steps of 0 would repeat one pose.
		const double translationStep = p_translationSearchStep > 0.0 ? p_translationSearchStep.value() : 1.0;
		// Walks the candidates from the front and takes one unless it lies near one already taken,
		// so the order beforehand decides which of two neighbours stays. The result holds indices
		// into `candidates`, which stop being valid once that vector is reordered.
		auto distinctBest = [&](int count, double fraction) {
			std::vector<size_t> chosen;
			for (size_t i = 0; i < candidates.size() && static_cast<int>(chosen.size()) < count; ++i)
			{
				// Near means below the limit in both translation and rotation. The 1e-9 lets a
				// distance of exactly the limit count as distinct: with fraction 1 and step 10, a
				// pose 10 away is distinct and one 5 away is near; with fraction 1.5 the one 10
				// away is near too.
				auto near = [&](size_t j) {
					const Eigen::VectorXd d = candidates[i].parameters.head<6>() - candidates[j].parameters.head<6>();
					return d.head<3>().cwiseAbs().maxCoeff() < fraction * translationStep - 1e-9 &&
					       d.tail<3>().cwiseAbs().maxCoeff() < fraction * rotationStep - 1e-9;
				};
				if (std::none_of(chosen.begin(), chosen.end(), near))
					chosen.push_back(i);
			}
			return chosen;
		};

		// The grid's peaks again, on a grid of half the steps around each
		// and on features smoothed half as much: a peak that the coarse
		// grid saw only broadened stands out here. These candidates go
		// ahead of the coarse ones, whose scores are of smoother features.
		if (p_finerGridPeaks > 0 && !candidates.empty())
		{
			const std::vector<size_t> peaks = distinctBest(p_finerGridPeaks, 1.5);
			std::vector<Eigen::VectorXd> finer;
			for (size_t peak : peaks)
				for (int code = 0; code < 729; ++code)
				{
					Eigen::VectorXd x = candidates[peak].parameters;
					// The six base-3 digits of `code` pick -1, 0 or 1 half steps per parameter,
					// which gives 3^6 = 729 poses. Code 0 moves all six down; code 364 has the
					// digit 1 throughout and is the peak itself.
					int c = code;
					for (int a = 0; a < 6; ++a, c /= 3)
						x[a] += (c % 3 - 1) * 0.5 * (a < 3 ? translationStep : rotationStep);
					finer.push_back(x);
				}
			// The peaks leave the coarse list because the finer grid holds them again as code 364;
			// kept here, they would appear twice.
			std::vector<Candidate> coarse;
			coarse.reserve(candidates.size() - peaks.size());
			for (size_t i = 0; i < candidates.size(); ++i)
				if (std::find(peaks.begin(), peaks.end(), i) == peaks.end())
					coarse.push_back(std::move(candidates[i]));
			candidates.clear();
			// The list must be cleared before this call, as `scoreOnThinned` appends to
			// `candidates`. A smoothing factor of 0.5 and a step of 8 mm mean a sigma of 4 mm on
			// the coarse grid and 2 mm here.
			scoreOnThinned(finer, 0.5 * smoothing);
			std::sort(candidates.begin(), candidates.end(), better);
			candidates.insert(candidates.end(), std::make_move_iterator(coarse.begin()), std::make_move_iterator(coarse.end()));
		}

		// The refined ones go first, each the best of its own neighbourhood.
		const std::vector<size_t> toRefine = distinctBest(std::max(0, p_refinedCandidates.value()), 1.0);
		std::vector<Candidate> ranked;
		ranked.reserve(candidates.size());
		for (size_t i : toRefine)
			ranked.push_back(candidates[i]);
		for (size_t i = 0; i < candidates.size(); ++i)
			if (std::find(toRefine.begin(), toRefine.end(), i) == toRefine.end())
				ranked.push_back(std::move(candidates[i]));
		candidates = std::move(ranked);
		const int refined = static_cast<int>(toRefine.size());
		for (int i = 0; i < refined; ++i)
		{
			double best = 0.0;
			candidates[i].parameters = optimizeFrom(candidates[i].parameters, best);
			candidates[i].score = best;
		}
		// Grid scores come from a subset of the voxels; give every candidate
		// the full score before ranking, so that refined and unrefined ones compare.
		// Only the next few could overtake a refined one.
		const size_t rescored = std::min(candidates.size(), static_cast<size_t>(4 * refined + 16));
		// With 5 refined candidates, 4 * 5 + 16 = 36 places are in view, so up to 31 others get a
		// full score; with none refined it is up to 16.
		std::vector<Eigen::VectorXd> rest;
		for (size_t i = refined; i < rescored; ++i)
			rest.push_back(candidates[i].parameters);
		const std::vector<double> full = similarities(rest);
		for (size_t i = refined; i < rescored; ++i)
			candidates[i].score = full[i - refined] - penalty(candidates[i].parameters);
		std::sort(candidates.begin(), candidates.end(), better);
	}
	catch (const std::exception& e)
	{
		Log::log(Log::Error, kFeatureMapsCategory, fmt::format("The global search failed: {}", e.what()));
		candidates.clear();
	}
	return candidates;
}

void FeatureMapsRegistrationAlgorithm::setDeformation(std::unique_ptr<ClDeformation> deformation)
{
	// The kernel was made from the old deformation, so it goes first; `evaluate` makes a new one
	// when it next needs it. The parameter count may change as well, so parameter vectors made
	// before this call may no longer fit.
	m_deformationKernel.reset();
	m_deformation = std::move(deformation);
}

}    // namespace Talvoren
