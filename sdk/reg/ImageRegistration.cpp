#include "sdk/reg/ImageRegistration.h"

#include "sdk/core/Log.h"
#include "sdk/core/Pose.h"
#include "sdk/core/SettingRefusals.h"
#include "sdk/gl/ParametricDeformation.h"
#include "sdk/lib/ErrorFunction.h"
#include "sdk/lib/GatingMetadata.h"
#include "sdk/lib/Mask.h"
#include "sdk/lib/MemImage.h"
#include "sdk/lib/OptimizerNL.h"
#include "sdk/lib/SharedImage.h"
#include "sdk/lib/SharedImageSet.h"
#include "sdk/lib/TypedImage.h"
#include "sdk/reg/LC2.h"
#include "sdk/reg/SimilarityMeasure.h"

#include <algorithm>
#include <cmath>

#ifdef _OPENMP
#include <omp.h>
#endif

namespace Talvoren {

namespace {

const char* const kImageRegistrationCategory = "ImageRegistration";

/// Channel 0 of a volume as floats in its stored values, x fastest.
std::vector<float> imageRegistrationValues(const MemImage& image)
{
	const Eigen::Vector3i d = image.descriptor().dimensions();
	std::vector<float> out(size_t(d.x()) * d.y() * d.z());
	size_t i = 0;
	for (int z = 0; z < d.z(); ++z)
		for (int y = 0; y < d.y(); ++y)
			for (int x = 0; x < d.x(); ++x)
				out[i++] = float(image.valueAsDouble(x, y, z));
	return out;
}

/// The inside of a frame's mask as one byte per voxel (empty: no mask).
std::vector<std::uint8_t> imageRegistrationMask(const SharedImageSet& set, int frame)
{
	const std::shared_ptr<Mask> mask = set.mask(frame);
	const SharedImage* image = set.get(frame);
	if (!mask || !image)
		return {};
	std::unique_ptr<TypedImage<uint8_t>> explicitMask = mask->createExplicitMask(*image);
	if (!explicitMask)
		return {};
	const uint8_t* p = explicitMask->pointer();
	return std::vector<std::uint8_t>(p, p + explicitMask->descriptor().numberOfValues());
}

/// Linear (or nearest) sample of a grid at pixel coordinates, whose voxels
/// hold `Channels` values side by side (a value and its gradient: the
/// corners and weights are found once for both); false outside the grid's
/// extent (−0.5 … n − 0.5 per axis).
template <int Channels>
bool imageRegistrationSample(const float* values, const int d[3], const double p[3], bool linear, float* out)
{
	for (int a = 0; a < 3; ++a)
		if (!(p[a] >= -0.5 && p[a] <= d[a] - 0.5))
			return false;
	const size_t sy = size_t(d[0]), sz = size_t(d[0]) * d[1];
	if (!linear)
	{
		const int x = std::clamp(int(std::lround(p[0])), 0, d[0] - 1), y = std::clamp(int(std::lround(p[1])), 0, d[1] - 1),
		          z = std::clamp(int(std::lround(p[2])), 0, d[2] - 1);
		const float* at = values + Channels * (size_t(z) * sz + size_t(y) * sy + size_t(x));
		for (int k = 0; k < Channels; ++k)
			out[k] = at[k];
		return true;
	}
	int i0[3];
	double f[3];
	for (int a = 0; a < 3; ++a)
	{
		const double c = std::clamp(p[a], 0.0, double(d[a] - 1));
		i0[a] = std::min(int(std::floor(c)), std::max(d[a] - 2, 0));
		f[a] = d[a] > 1 ? c - i0[a] : 0.0;
	}
	const int i1x = std::min(i0[0] + 1, d[0] - 1), i1y = std::min(i0[1] + 1, d[1] - 1), i1z = std::min(i0[2] + 1, d[2] - 1);
	auto corner = [&](int x, int y, int z) { return values + Channels * (size_t(z) * sz + size_t(y) * sy + size_t(x)); };
	const float *c000 = corner(i0[0], i0[1], i0[2]), *c100 = corner(i1x, i0[1], i0[2]);
	const float *c010 = corner(i0[0], i1y, i0[2]), *c110 = corner(i1x, i1y, i0[2]);
	const float *c001 = corner(i0[0], i0[1], i1z), *c101 = corner(i1x, i0[1], i1z);
	const float *c011 = corner(i0[0], i1y, i1z), *c111 = corner(i1x, i1y, i1z);
	for (int k = 0; k < Channels; ++k)
	{
		const double c00 = double(c000[k]) * (1 - f[0]) + double(c100[k]) * f[0];
		const double c10 = double(c010[k]) * (1 - f[0]) + double(c110[k]) * f[0];
		const double c01 = double(c001[k]) * (1 - f[0]) + double(c101[k]) * f[0];
		const double c11 = double(c011[k]) * (1 - f[0]) + double(c111[k]) * f[0];
		const double c0 = c00 * (1 - f[1]) + c10 * f[1], c1 = c01 * (1 - f[1]) + c11 * f[1];
		out[k] = float(c0 * (1 - f[2]) + c1 * f[2]);
	}
	return true;
}

/// The top three rows of a 4×4 matrix, for the affine maps of points each
/// evaluation applies to every voxel.
struct ImageRegistrationAffine
{
	double m[3][4];

	explicit ImageRegistrationAffine(const Eigen::Matrix4d& matrix)
	{
		for (int r = 0; r < 3; ++r)
			for (int c = 0; c < 4; ++c)
				m[r][c] = matrix(r, c);
	}

	/// The point (x, y, z, 1) mapped, the terms added in the order Eigen's
	/// product adds them (so the same numbers as `(matrix * p).head<3>()`).
	void apply(double x, double y, double z, double out[3]) const
	{
		for (int r = 0; r < 3; ++r)
			out[r] = ((m[r][0] * x + m[r][1] * y) + m[r][2] * z) + m[r][3];
	}
};

/// Eigen's 3-vector as the plain array the sampling reads.
void imageRegistrationArray(const Eigen::Vector3d& v, double out[3])
{
	for (int a = 0; a < 3; ++a)
		out[a] = v[a];
}

}    // namespace

struct ParametricVolumeRegistration::Prepared
{
	Eigen::Vector3i dims1, dims2;
	Eigen::Matrix4d pixelToImage1, imageToPixel2;
	std::vector<float> values1, weights1, weights2;
	// Image 2's values and their gradient's magnitude side by side, voxel
	// by voxel: what each evaluation samples.
	std::vector<float> pairs2;
	std::vector<std::uint8_t> valid1, mask2;
	Eigen::Vector3i weightDims2;
	Eigen::Matrix4d worldToWeightPixel2 = Eigen::Matrix4d::Identity();
	// The pose of the image that stays.
	Eigen::Matrix4d pose1, pose2;
	// Per evaluation.
	std::vector<float> sampled, sampledGradient, weights;
	std::vector<std::uint8_t> valid;
	LC2::Workspace lc2;
};

ParametricVolumeRegistration::ParametricVolumeRegistration(SharedImageSet& image1, SharedImageSet& image2, bool moveImage2)
	: ParametricImageRegistration(moveImage2 ? image1 : image2, moveImage2 ? image2 : image1)
	, m_image1(image1)
	, m_image2(image2)
	, m_moveImage2(moveImage2)
{
	m_similarity.setParam("mode", 4);
	m_similarity.setParam("patchSize", 3);
	m_similarity.setParam("useImg2Mask", false);
}

ParametricVolumeRegistration::~ParametricVolumeRegistration() = default;

void ParametricVolumeRegistration::setWeights(const SharedImage* weight1, const SharedImage* weight2)
{
	m_weight1 = weight1;
	m_weight2 = weight2;
}

void ParametricVolumeRegistration::setExtraParameters(int count, std::function<void(const double*)> apply)
{
	m_extraCount = std::max(count, 0);
	m_applyExtra = std::move(apply);
}

Eigen::Matrix4d ParametricVolumeRegistration::poseFor(const double* x) const
{
	Eigen::Matrix4d change = Pose::eulerToMat(Eigen::Vector3d(x[0], x[1], x[2]), Eigen::Vector3d(x[3], x[4], x[5]));
	// Scale and shear in percent: of the magnitude of the millimetres and
	// degrees beside them, so that one parameter tolerance and one step size
	// suit all twelve (as fractions, the tolerance of 0.01 that stops the
	// pose at a hundredth of a millimetre would stop the scale at 1 %).
	if (m_affine)
		change = change * Pose::shearMat(0.01 * Eigen::Vector3d(x[9], x[10], x[11])) * Pose::scaleMat(0.01 * Eigen::Vector3d(x[6], x[7], x[8]), false);
	if (change == Eigen::Matrix4d::Identity())
		return change;
	return m_reference * change * m_reference.inverse();
}

std::vector<double> ParametricVolumeRegistration::defaultSteps() const
{
	std::vector<double> steps(size_t(numberOfParameters()), 1.0);
	std::fill(steps.begin(), steps.begin() + 6, 3.0);
	if (m_affine)
		std::fill(steps.begin() + 6, steps.begin() + 12, 2.0);
	return steps;
}

void ParametricVolumeRegistration::applyParameters(const double* x)
{
	if (m_extraCount > 0 && m_applyExtra)
		m_applyExtra(x + baseParameters());
}

bool ParametricVolumeRegistration::prepare()
{
	m_prepared.reset();
	const MemImage* one = m_image1.mem(-1);
	const MemImage* two = m_image2.mem(-1);
	if (!one || !two)
	{
		Log::log(Log::Error, kImageRegistrationCategory, "Both images need their voxels in memory to be registered.");
		return false;
	}
	auto p = std::make_unique<Prepared>();
	p->dims1 = one->descriptor().dimensions();
	p->dims2 = two->descriptor().dimensions();
	p->pixelToImage1 = one->descriptor().pixelToImageMatrix();
	p->imageToPixel2 = two->descriptor().pixelToImageMatrix().inverse();
	p->values1 = imageRegistrationValues(*one);
	const std::vector<float> values2 = imageRegistrationValues(*two);
	const Eigen::Vector3d spacing2 = two->descriptor().spacing();
	const double s2[3] = {spacing2.x(), spacing2.y(), spacing2.z()};
	const std::vector<float> gradient2 = LC2::gradientMagnitude(p->dims2.x(), p->dims2.y(), p->dims2.z(), s2, values2.data());
	p->pairs2.resize(2 * values2.size());
	for (size_t i = 0; i < values2.size(); ++i)
	{
		p->pairs2[2 * i] = values2[i];
		p->pairs2[2 * i + 1] = gradient2[i];
	}

	const size_t n1 = p->values1.size();
	p->valid1.assign(n1, 1);
	const std::vector<std::uint8_t> mask1 = imageRegistrationMask(m_image1, -1);
	for (size_t i = 0; i < n1; ++i)
	{
		if (!mask1.empty() && (i >= mask1.size() || mask1[i] == 0))
			p->valid1[i] = 0;
		if (m_ignoreZeros && p->values1[i] == 0.f)
			p->valid1[i] = 0;
		if (!std::isfinite(p->values1[i]))
			p->valid1[i] = 0;
	}
	if (m_weight1)
	{
		const MemImage* w = m_weight1->mem();
		if (!w || w->descriptor().dimensions() != p->dims1)
		{
			Log::log(Log::Error, kImageRegistrationCategory, "The weights of image 1 must lie on its grid.");
			return false;
		}
		p->weights1 = imageRegistrationValues(*w);
	}
	bool useMask2 = false;
	m_similarity.param("useImg2Mask", useMask2);
	if (useMask2)
		p->mask2 = imageRegistrationMask(m_image2, -1);
	if (m_weight2 && m_weight2->mem())
	{
		p->weights2 = imageRegistrationValues(*m_weight2->mem());
		p->weightDims2 = m_weight2->mem()->descriptor().dimensions();
		p->worldToWeightPixel2 = m_weight2->worldToPixelMatrix();
	}
	p->pose1 = m_image1.matrix(-1);
	p->pose2 = m_image2.matrix(-1);
	p->sampled.assign(n1, 0.f);
	p->sampledGradient.assign(n1, 0.f);
	p->weights.assign(n1, 0.f);
	p->valid.assign(n1, 0);
	m_prepared = std::move(p);
	return true;
}

double ParametricVolumeRegistration::currentSimilarity()
{
	if (!prepare())
		return 0.0;
	return similarity(m_moveImage2 ? m_image2.matrix(-1) : m_image1.matrix(-1));
}

double ParametricVolumeRegistration::similarity(const Eigen::Matrix4d& movingPose)
{
	if (!m_prepared)
		return 0.0;
	Prepared& p = *m_prepared;
	const Eigen::Matrix4d pose1 = m_moveImage2 ? p.pose1 : movingPose;
	const Eigen::Matrix4d pose2 = m_moveImage2 ? movingPose : p.pose2;
	// Voxel of image 1 → image coordinates of image 2 (where a deformation
	// of image 2 acts) → voxel of image 2.
	const Eigen::Matrix4d toImage2 = pose2.inverse() * pose1 * p.pixelToImage1;
	const Eigen::Matrix4d toWorld = pose1 * p.pixelToImage1;
	const std::shared_ptr<Deformation> deformation = m_image2.deformation(-1);
	const bool deformed = deformation && !deformation->isIdentity();
	// A deformation says, for a world point, where in the world image 2 is
	// to be read: it is asked at the voxel's world point, and its answer
	// turned into image 2's axes.
	const Eigen::Matrix3d worldToImage2Axes = pose2.topLeftCorner<3, 3>().inverse();
	const Eigen::Vector3i& d1 = p.dims1;
	const bool linear = m_linear;
	// Every voxel maps its point through the same two matrices: in plain
	// arithmetic (the same terms in the same order as Eigen's products), as
	// the sampling reads plain sizes; the sanitizer build does not inline
	// Eigen's small products, which then cost more than the sampling.
	const ImageRegistrationAffine voxelToImage2(toImage2), image2ToPixel(p.imageToPixel2);
	const int dims2[3] = {p.dims2.x(), p.dims2.y(), p.dims2.z()};
	const int weightDims2[3] = {p.weightDims2.x(), p.weightDims2.y(), p.weightDims2.z()};
	// The threads share out rows (a volume of a few slices still keeps
	// every core busy), eight at a time to whichever thread is free: only
	// the voxels with ultrasound data are sampled, and they gather in part
	// of the volume, so equal blocks of rows left most threads waiting for
	// the one with the fan. Each voxel is sampled on its own, so the
	// threads change no value. The same team then scores the volume
	// (LC2), so that an evaluation wakes the threads once.
	const int depth1 = d1.z(), height1 = d1.y();
	// A volume of a few thousand voxels (a coarse spacing, evaluated
	// thousands of times) is sampled and scored on one thread: waking a team
	// costs more.
	const bool parallel = std::size_t(d1.x()) * std::size_t(height1) * std::size_t(depth1) >= LC2::kParallelVoxels;
	int mode = 4, radius = 3;
	m_similarity.param("mode", mode);
	m_similarity.param("patchSize", radius);
	LC2::Volume v;
	v.width = d1.x();
	v.height = d1.y();
	v.slices = d1.z();
	v.intensity = p.sampled.data();
	v.gradient = p.sampledGradient.data();
	v.ultrasound = p.values1.data();
	v.weights = p.weights.data();
	v.valid = p.valid1.data();
	v.covered = p.valid.data();
	double lc2 = 0.0;
#pragma omp parallel if (parallel)
	{
		// LC2 (or, for the other measures, the region's end) holds the team
		// until every voxel is sampled: the loop's own wait is left out.
#pragma omp for collapse(2) schedule(dynamic, 8) nowait
		for (int z = 0; z < depth1; ++z)
			for (int y = 0; y < height1; ++y)
				for (int x = 0; x < d1.x(); ++x)
				{
					const size_t i = (size_t(z) * d1.y() + size_t(y)) * d1.x() + size_t(x);
					p.valid[i] = 0;
					p.weights[i] = 0.f;
					if (!p.valid1[i])
						continue;
					const auto voxel = [&] { return Eigen::Vector4d(x, y, z, 1.0); };
					// The weight belongs to the ultrasound voxel, covered or not.
					double weight = p.weights1.empty() ? 1.0 : double(p.weights1[i]);
					if (!p.weights2.empty())
					{
						double w2[3];
						imageRegistrationArray((p.worldToWeightPixel2 * (toWorld * voxel())).head<3>(), w2);
						float sampledWeight = 0.f;
						weight *= imageRegistrationSample<1>(p.weights2.data(), weightDims2, w2, false, &sampledWeight) ? double(sampledWeight) : 0.0;
					}
					p.weights[i] = float(weight);
					double q[3];
					voxelToImage2.apply(x, y, z, q);
					if (deformed)
					{
						const Eigen::Vector3d moved =
						    Eigen::Vector3d(q[0], q[1], q[2]) + worldToImage2Axes * deformation->displacement(Eigen::Vector3d((toWorld * voxel()).head<3>()));
						imageRegistrationArray(moved, q);
					}
					double pixel[3];
					image2ToPixel.apply(q[0], q[1], q[2], pixel);
					float sampled[2] = {0.f, 0.f};
					if (!imageRegistrationSample<2>(p.pairs2.data(), dims2, pixel, linear, sampled))
						continue;
					const float value = sampled[0], gradient = sampled[1];
					if (!p.mask2.empty())
					{
						int nearest[3];
						for (int a = 0; a < 3; ++a)
							nearest[a] = std::clamp(int(std::lround(pixel[a])), 0, p.dims2[a] - 1);
						if (p.mask2[(size_t(nearest[2]) * p.dims2.y() + size_t(nearest[1])) * p.dims2.x() + size_t(nearest[0])] == 0)
							continue;
					}
					p.sampled[i] = value;
					p.sampledGradient[i] = gradient;
					p.valid[i] = 1;
				}
		if (mode == 4)
		{
			const double own = LC2::computeVolumeInTeam(radius, v, p.lc2);
#ifdef _OPENMP
			if (omp_get_thread_num() == 0)
#endif
				lc2 = own;
		}
	}
	if (mode == 4)
		return lc2;
	std::unique_ptr<SimilarityMeasure> measure = SimilarityMeasure::create(mode);
	if (!measure)
		return 0.0;
	std::vector<float> w(p.weights.size());
	for (size_t i = 0; i < w.size(); ++i)
		w[i] = p.valid[i] ? p.weights[i] : 0.f;
	SimilarityMeasure::Samples s;
	s.a = p.sampled.data();
	s.b = p.values1.data();
	s.gradient = p.sampledGradient.data();
	s.w = w.data();
	s.width = int(w.size());
	s.height = 1;
	return measure->compute(s);
}

ImageRegistration::ImageRegistration(SharedImageSet& image1, SharedImageSet& image2, int transformationModel, bool moveImage2)
	: m_model(transformationModel == LinearWithGatingOffset || transformationModel == LinearWithDeformation ? transformationModel : Linear)
	, m_parametric(std::make_unique<ParametricVolumeRegistration>(image1, image2, moveImage2))
{
	if (m_model != transformationModel)
		Log::logf(Log::Warning, kImageRegistrationCategory, "Transformation model {} is not offered; registering linearly (model 0).", transformationModel);
}

ImageRegistration::~ImageRegistration() = default;

void ImageRegistration::setPreprocessingOptions(int options)
{
	m_preprocessing = options;
	m_parametric->setIgnoreZeros((options & 16) != 0);
}

ParametricDeformation* ImageRegistration::image2Deformation() const
{
	return dynamic_cast<ParametricDeformation*>(image2().deformation(-1).get());
}

int ImageRegistration::deformationParameters() const
{
	const ParametricDeformation* d = m_model == LinearWithDeformation ? image2Deformation() : nullptr;
	return d ? d->numberOfParameters() : 0;
}

void ImageRegistration::compute()
{
	setStatus(Error);
	try
	{
		if (image1().empty() || image2().empty())
		{
			Log::log(Log::Error, kImageRegistrationCategory, "A registration needs both images.");
			setStatus(IncompleteInput);
			return;
		}
		const int base = m_parametric->baseParameters();
		if (!m_optimizer)
			m_optimizer = std::make_shared<OptimizerNL>(base + deformationParameters() + (m_model == LinearWithGatingOffset ? 1 : 0));
		const int extra = m_optimizer->dimension() - base;
		if (extra < 0)
		{
			Log::logf(Log::Error, kImageRegistrationCategory, "An optimiser of {} parameters cannot run a registration of {}.", m_optimizer->dimension(),
			          base);
			return;
		}
		// The extras: the deformation's parameters first, then the gating offset.
		ParametricDeformation* deformation = m_model == LinearWithDeformation ? image2Deformation() : nullptr;
		const int deformationCount = deformation ? std::min(deformation->numberOfParameters(), extra) : 0;
		m_deformationReference.clear();
		if (deformation)
			deformation->parameters(m_deformationReference);
		GatingMetadata* gating = m_model == LinearWithGatingOffset ? image1().components().get<GatingMetadata>() : nullptr;
		m_gatingReference = gating ? gating->offset() : 0.0;
		const bool gatingEntry = gating && extra > deformationCount;
		m_parametric->setExtraParameters(extra, [this, deformation, deformationCount, gating, gatingEntry](const double* x) {
			if (deformation && deformationCount > 0)
			{
				std::vector<double> values = m_deformationReference;
				for (int k = 0; k < deformationCount && size_t(k) < values.size(); ++k)
					values[size_t(k)] += x[k];
				deformation->setParameters(values);
			}
			if (gatingEntry)
				gating->setOffset(m_gatingReference + x[deformationCount]);
		});
		if (!m_parametric->setOptimizer(m_optimizer))
			return;
		ErrorFunction* previous = m_optimizer->errorFunction();
		m_optimizer->setErrorFunction(m_parametric->penaltyProvider());
		const bool ran = m_parametric->compute();
		m_optimizer->setErrorFunction(previous);
		if (!ran)
		{
			std::string why = m_parametric->failure();
			while (!why.empty() && why.back() == '.')
				why.pop_back();
			const std::string meaning = why.empty() ? std::string("the registration could not run; nothing was moved")
			                                        : "the registration stopped without a result: " + why + "; nothing was moved";
			// The optimiser has logged why it could not run or failed; a
			// cancellation is the user's doing, no error.
			if (why.empty())
				Log::log(Log::Error, kImageRegistrationCategory, "The registration could not run; nothing was moved.");
			setStatus(Error, meaning);
			return;
		}
		setStatus(Success);
	}
	catch (const std::exception& e)
	{
		Log::logf(Log::Error, kImageRegistrationCategory, "The registration failed: {}", e.what());
		setStatus(Error);
	}
}

void ImageRegistration::configure(const Properties* properties)
{
	if (!properties)
		return;
	Algorithm::configure(properties);
	int options = m_preprocessing;
	if (properties->param("preprocessingOptions", options))
		setPreprocessingOptions(options);
	if (const Properties* similarity = properties->subProperties("similarity"))
	{
		// A refused value keeps the current one.
		int mode = 4, radius = 3;
		bool useMask = false;
		if (similarity->param("mode", mode))
		{
			if (mode == 4 || SimilarityMeasure::create(mode))
				m_parametric->similarityParameters().setParam("mode", mode);
			else
				SettingRefusals::refuse(kImageRegistrationCategory, "mode", similarity->paramText("mode").value_or(""),
				                        "it must be a similarity measure from 0 to 6 (0 SAD, 1 SSD, 2 NCC, 3 LCC, 4 LC2, 5 NMI, 6 HIST)", SettingRefusals::AnyData);
		}
		if (similarity->param("patchSize", radius))
		{
			if (radius >= 0)
				m_parametric->similarityParameters().setParam("patchSize", radius);
			else
				SettingRefusals::refuse(kImageRegistrationCategory, "patchSize", similarity->paramText("patchSize").value_or(""),
				                        "a patch radius must be 0 or more voxels", SettingRefusals::AnyData);
		}
		if (similarity->param("useImg2Mask", useMask))
			m_parametric->similarityParameters().setParam("useImg2Mask", useMask);
	}
	if (const Properties* block = properties->subProperties("Optimizer"))
	{
		// An optimiser set beforehand (the one its owner made for the
		// parameters it will optimise) takes the block's values; otherwise
		// one is made as wide as the block's selection says.
		if (!m_optimizer)
		{
			int dimension = m_parametric->baseParameters();
			std::vector<int> selection;
			if (block->param("selection", selection) && !selection.empty())
				dimension = int(selection.size());
			m_optimizer = std::make_shared<OptimizerNL>(dimension);
		}
		// Every run moves the images from the poses they have: its
		// parameters start at 0.
		m_optimizer->setKnownStart(std::vector<double>(size_t(m_optimizer->dimension()), 0.0));
		m_optimizer->configure(block);
	}
}

Properties ImageRegistration::acceptedSettings()
{
	Properties settings;
	settings.setParam("preprocessingOptions", 0);
	Properties* similarity = settings.addSubProperties("similarity");
	similarity->setParam("mode", 4);
	similarity->setParam("patchSize", 3);
	similarity->setParam("useImg2Mask", false);
	OptimizerNL(6).configuration(settings.addSubProperties("Optimizer"));
	return settings;
}

void ImageRegistration::configuration(Properties* properties) const
{
	if (!properties)
		return;
	Algorithm::configuration(properties);
	properties->setParam("preprocessingOptions", m_preprocessing);
	Properties* similarity = properties->addSubProperties("similarity");
	for (const char* key : {"mode", "patchSize"})
	{
		int value = 0;
		m_parametric->similarityParameters().param(key, value);
		similarity->setParam(key, value);
	}
	bool useMask = false;
	m_parametric->similarityParameters().param("useImg2Mask", useMask);
	similarity->setParam("useImg2Mask", useMask);
	if (m_optimizer)
		m_optimizer->configuration(properties->addSubProperties("Optimizer"));
}

}    // namespace Talvoren
