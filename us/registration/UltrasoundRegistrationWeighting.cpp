// Weight volumes of the registration's ultrasound side: landmarks, a learned
// segmentation, a custom function, and their combinations.
#include "sdk/core/Log.h"
#include "sdk/gl/ImageMath.h"
#include "sdk/lib/DistanceTransform.h"
#include "sdk/lib/PointsOnImage.h"
#include "sdk/lib/SharedImage.h"
#include "sdk/lib/SharedImageSet.h"
#include "sdk/lib/TypedImage.h"
#include "sdk/ml/MachineLearningModel.h"
#include "us/compounding/LabelCompoundingAlgorithm.h"
#include "us/registration/UltrasoundRegistrationAlgorithm.h"
#include "us/sweep/UltrasoundSweep.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <exception>
#include <sstream>

namespace Talvoren::US {

namespace {

// Computes weights for a reference image from selected points, from labels predicted on the sweep,
// or from a function supplied from outside. The three methods for this can be used alone or
// through computeCombinedWeighting(), which calls those asked for in turn and merges their volumes
// with combineWeighting(). A source that fails yields a null pointer instead of a volume, and
// combineWeighting() passes over it. The weights live in new volumes, so the reference itself is
// not changed.
constexpr const char* kWeightingCategory = "US.UltrasoundRegistrationAlgorithm";

void weightingWarn(const std::string& message)
{
	Log::log(Log::Warning, kWeightingCategory, message);
}

// Arrays as the registration builds them: values in the image's value scale,
// nearest sampling, clamped to the edge.
ImageMath::Array<SharedImageSet, float, 0> weightingArray(SharedImageSet& set)
{
	// The array refers to the set without owning it, so the set must outlive it. Assigning to the
	// array writes into the set's own voxels.
	return ImageMath::Array<SharedImageSet, float, 0>(&set, false, ImageMath::Nearest, ImageMath::ClampToEdge, {0.f, 0.f, 0.f, 0.f});
}

}    // namespace

// Takes over both volumes and returns the merged one, computed in place. A null next leaves the
// result as it was; with a null result, the scaled next becomes the start value. Weights 0.25 and
// 1 with coefficients of 0.5 give 0.5 · 1 = 0.5 as geometric mean and 0.125 + 0.5 = 0.625 as
// arithmetic mean. Multiplied with coefficients of 1, they give 0.25.
std::unique_ptr<SharedImageSet> combineWeighting(std::unique_ptr<SharedImageSet> result, std::unique_ptr<SharedImageSet> next, double coefficient,
                                                 int mode)
{
	if (!next)
		return result;
	auto w = weightingArray(*next);
	if (!result)
	{
		if (coefficient != 1.0)
		{
			if (mode == UltrasoundRegistrationAlgorithm::WeightedGeometricMean)
				ImageMath::assign(w, ImageMath::pow(w, coefficient));
			else
				ImageMath::assign(w, w * coefficient);
		}
		return next;
	}
	auto r = weightingArray(*result);
	switch (mode)
	{
		case UltrasoundRegistrationAlgorithm::WeightedGeometricMean: ImageMath::assign(r, r * ImageMath::pow(w, coefficient)); break;
		case UltrasoundRegistrationAlgorithm::WeightedArithmeticMean: ImageMath::assign(r, r + w * coefficient); break;
		default: ImageMath::assign(r, r * (w * coefficient));
	}
	return result;
}

// A voxel's weight is a Gaussian of its distance to the nearest point, falling to one half at half
// the given width. For a width of 10 mm that is 0.5 at 5 mm and 0.0625 at 10 mm. An empty point
// list would give zeros throughout; computeLandmarkWeighting() turns it away beforehand.
std::unique_ptr<SharedImageSet> UltrasoundRegistrationAlgorithm::landmarkWeights(const SharedImageSet& reference, const std::vector<Eigen::Vector3d>& points,
                                                                                 double fwhm)
{
	const SharedImage* image = reference.get(-1);
	if (!image || !(fwhm > 0.0))
		return nullptr;
	ImageDescriptor d = image->descriptor();
	d.setPixelType(Float);
	d.setChannels(1);
	// With no shift and a scale of 1, the floats written below are the weights themselves. The
	// single channel matches the index formula, which counts one value per voxel.
	d.setShiftScale(0.0, 1.0);
	std::shared_ptr<TypedImage<float>> weights;
	try
	{
		weights = std::make_shared<TypedImage<float>>(d);
	}
	catch (const std::exception&)
	{
		return nullptr;
	}
	// Points in voxel indices; distances in millimetres along each axis.
	const Eigen::Matrix4d worldToPixel = image->worldToPixelMatrix();
	std::vector<Eigen::Vector3d> voxels;
	voxels.reserve(points.size());
	for (const Eigen::Vector3d& p : points)
		voxels.push_back((worldToPixel * p.homogeneous()).head<3>());
	const Eigen::Vector3d spacing = d.spacing();
	const double half = 0.5 * fwhm;
	const double k = std::log(2.0) / (half * half);
	const int W = d.width(), H = d.height(), D = d.slices();
	float* out = weights->pointer();
#pragma omp parallel for schedule(static)
	// Slices can run in parallel because each voxel is written once and the points are only read.
	for (int z = 0; z < D; ++z)
		for (int y = 0; y < H; ++y)
			for (int x = 0; x < W; ++x)
			{
				double w = 0.0;
				for (const Eigen::Vector3d& v : voxels)
				{
					const double dx = (v.x() - x) * spacing.x(), dy = (v.y() - y) * spacing.y(), dz = (v.z() - z) * spacing.z();
					// Taking the maximum instead of a sum keeps the weight at 1 or below where
					// points lie close together.
					w = std::max(w, std::exp(-k * (dx * dx + dy * dy + dz * dz)));
				}
				out[(size_t(z) * size_t(H) + size_t(y)) * size_t(W) + size_t(x)] = static_cast<float>(w);
			}
	auto set = std::make_unique<SharedImageSet>();
	set->add(std::make_shared<SharedImage>(std::shared_ptr<MemImage>(weights)));
	set->setMatrix(reference.matrix(-1), 0);
	return set;
}

// Overwrites distances with weights: 1 at distance 0, falling linearly to 1 - strength at
// maxDistance and staying there. With strength 0.8 and a maximum of 10 mm, 5 mm gives 0.6, while
// 10 mm and 30 mm both give 0.2. A strength above 1 would make distant weights negative.
void UltrasoundRegistrationAlgorithm::distancesToWeights(float* values, size_t count, double strength, double maxDistance)
{
	const float s = static_cast<float>(strength);
	const float m = static_cast<float>(maxDistance);
	for (size_t k = 0; k < count; ++k)
	{
		const float d = values[k];
		// A maximum distance of 0 is a step: full weight on the labels only.
		const float ratio = m > 0.f ? std::min(d / m, 1.f) : (d > 0.f ? 1.f : 0.f);
		values[k] = 1.f - s * ratio;
	}
}

std::unique_ptr<SharedImageSet> UltrasoundRegistrationAlgorithm::computeLandmarkWeighting(const SharedImageSet& reference) const
{
	const double fwhm = p_landmarkWeighting->landmarkFWHM;
	if (!(fwhm > 0.0))
	{
		weightingWarn("Cannot compute landmark weighting with FWHM <= 0");
		return nullptr;
	}
	std::optional<std::vector<Eigen::Vector3d>> points;
	// m_landmarkSource takes precedence: if it is set but returns nothing, the provider is not
	// asked. A missing list and an empty one stay distinct, so each gets its own warning.
	if (m_landmarkSource)
		points = m_landmarkSource();
	else if (const PointsOnImage* provided = providerSweepPoints())
		points = provided->selectedPoints();
	if (!points)
	{
		weightingWarn("Cannot compute landmark weighting without sweep points. Must set an error function that provides them.");
		return nullptr;
	}
	if (points->empty())
	{
		weightingWarn("Cannot compute landmark weighting, since no point is selected");
		return nullptr;
	}
	std::unique_ptr<SharedImageSet> weights;
	try
	{
		weights = landmarkWeights(reference, *points, fwhm);
	}
	catch (const std::exception& e)
	{
		weightingWarn(std::string("Cannot compute landmark weighting: ") + e.what());
		return nullptr;
	}
	if (weights)
		Log::log(Log::Info, kWeightingCategory, fmt::format("Created US landmark weight volume from {} points", points->size()));
	return weights;
}

// Labels are predicted on the sweep, compounded into a volume, turned into distances from the
// labels and then into weights by distancesToWeights(). Each step that yields nothing ends the
// chain with its own warning and a null result.
std::unique_ptr<SharedImageSet> UltrasoundRegistrationAlgorithm::computeSegmentationWeighting(UltrasoundSweep* sweep, const SharedImageSet& reference) const
{
	if (!sweep)
	{
		weightingWarn("Cannot compute segmentation weighting without a sweep");
		return nullptr;
	}
	const SegmentationWeightingConfig& config = p_segmentationWeighting.value();
	const std::string path = config.modelPath;
	try
	{
		std::unique_ptr<ML::MachineLearningModel> model = ML::MachineLearningModel::create(path, 1);
		if (!model)
		{
			weightingWarn("Failed to load segmentation model from " + path);
			return nullptr;
		}
		std::unique_ptr<SharedImageSet> labels = model->predict(*sweep);
		// Prediction is done, so the model is freed before the compounding instead of being held
		// through it.
		model.reset();
		if (!labels || labels->empty())
		{
			weightingWarn("Failed to predict segmentation labels from sweep");
			return nullptr;
		}
		LabelCompoundingAlgorithm compounding(*labels, sweep, &reference);
		compounding.compute();
		OwningDataList output = compounding.takeOutput();
		std::unique_ptr<SharedImageSet> labelVolume = output.extractFirstImage();
		if (!labelVolume || labelVolume->empty())
		{
			weightingWarn("Failed to compound label volume");
			return nullptr;
		}
		// The cast gives null for other pixel types, so a model that returns float scores, for
		// example, is turned away here.
		const auto* labelImage = dynamic_cast<const TypedImage<uint8_t>*>(labelVolume->mem(-1));
		if (!labelImage || labelImage->channels() != 1)
		{
			weightingWarn("Segmentation model did not return a labelmap with type 'unsigned char'");
			return nullptr;
		}
		std::unique_ptr<TypedImage<float>> distances = DistanceTransform::computeChamfer(*labelImage, false, true, 0);
		if (!distances)
		{
			weightingWarn("Failed to compute distance transform for segmentation weights");
			return nullptr;
		}
		// A labelled voxel stands for its whole cell: the label's edge lies
		// half a voxel from its centre, so distances count from there.
		// Measured between centres on a 1 mm grid, a voxel 0.5 mm above a
		// labelled bone surface was often √2 or 2 mm from the nearest centre
		// (the grid lies at an angle to the surface).
		const float halfVoxel = static_cast<float>(0.5 * labelImage->descriptor().spacing().minCoeff());
		float* d = distances->pointer();
		// On a 1 mm grid a distance of 1 mm becomes 0.5 and √2 mm about 0.91, while labelled
		// voxels stay at 0. With unequal spacings the smallest one counts, so no axis is shortened
		// by more than half its own voxel. This must happen before distancesToWeights() overwrites
		// the distances.
		for (size_t i = 0, n = static_cast<size_t>(distances->descriptor().numberOfValues()); i < n; ++i)
			if (d[i] > 0.f)
				d[i] = std::max(0.f, d[i] - halfVoxel);
		const double strength = config.strength, maxDistance = config.maxDistance;
		distancesToWeights(distances->pointer(), static_cast<size_t>(distances->descriptor().numberOfValues()), strength, maxDistance);
		auto weights = std::make_unique<SharedImageSet>();
		weights->add(std::shared_ptr<MemImage>(std::move(distances)));
		// The distances were computed on the label volume's grid, so they take its pose.
		weights->setMatrix(labelVolume->matrix(-1), 0);
		std::ostringstream text;
		text << "Created US segmentation weights with strength " << static_cast<float>(strength) << " and distance " << static_cast<float>(maxDistance)
		     << " mm";
		Log::log(Log::Info, kWeightingCategory, text.str());
		return weights;
	}
	catch (const std::exception& e)
	{
		weightingWarn(std::string("Failed to compute segmentation weights: ") + e.what());
	}
	return nullptr;
}

// The returned volume must match the reference in image count and dimensions. Its own pose is
// replaced by that of the reference, so the function need not set one. The values are taken as
// they come.
std::unique_ptr<SharedImageSet> UltrasoundRegistrationAlgorithm::computeCustomWeighting(const SharedImageSet& reference) const
{
	if (!m_customWeighting)
		return nullptr;
	std::unique_ptr<SharedImageSet> r;
	try
	{
		r = m_customWeighting(reference);
	}
	catch (const std::exception& e)
	{
		weightingWarn(std::string("Custom weighting function failed: ") + e.what());
		return nullptr;
	}
	if (!r)
	{
		weightingWarn("Custom weighting function returned no volume");
		return nullptr;
	}
	if (r->size() != reference.size())
	{
		weightingWarn(fmt::format("Custom weighting function returned volume with size {}, expected {}", r->size(), reference.size()));
		return nullptr;
	}
	if (!r->img(-1) || !reference.img(-1) || r->img(-1)->dimensions() != reference.img(-1)->dimensions())
	{
		weightingWarn("Custom weighting function returned volume with different dimensions from compounded volume");
		return nullptr;
	}
	r->setMatrixToWorld(reference.matrixToWorld());
	return r;
}

std::unique_ptr<SharedImageSet> UltrasoundRegistrationAlgorithm::computeCombinedWeighting(UltrasoundSweep* sweep, const SharedImageSet& reference) const
{
	const int bits = p_weightingMode;
	const int mode = p_weightingCombinationMode;
	const double segmentationFactor = p_segmentationWeighting->scalingFactor;
	const double landmarkFactor = p_landmarkWeighting->scalingFactor;
	double normaliser = 1.0;
	// For the two means, each coefficient is divided by the sum of the factors asked for, with
	// custom weights counting as 1. Factors 2 and 1 with all three modes on sum to 4, which gives
	// coefficients 0.5, 0.25 and 0.25. In other modes the factors apply undivided.
	if (mode == WeightedGeometricMean || mode == WeightedArithmeticMean)
	{
		const double sum = ((bits & SegmentationWeighting) ? segmentationFactor : 0.0) + ((bits & LandmarkWeighting) ? landmarkFactor : 0.0) +
		                   ((bits & CustomWeighting) ? 1.0 : 0.0);
		if (sum > 0.0)
			normaliser = sum;
		else
			weightingWarn("Normalization of coefficients for combining weighting modes failed. No normalization applied.");
	}
	std::unique_ptr<SharedImageSet> result;
	try
	{
		// The first volume that is not null becomes the base for the later ones. If none can be
		// made the result stays null, and weightingAskedForButMissing() then stops the
		// preparation.
		if (bits & SegmentationWeighting)
			result = combineWeighting(std::move(result), computeSegmentationWeighting(sweep, reference), segmentationFactor / normaliser, mode);
		if (bits & LandmarkWeighting)
			result = combineWeighting(std::move(result), computeLandmarkWeighting(reference), landmarkFactor / normaliser, mode);
		if (bits & CustomWeighting)
			result = combineWeighting(std::move(result), computeCustomWeighting(reference), 1.0 / normaliser, mode);
	}
	catch (const std::exception& e)
	{
		weightingWarn(std::string("Combining the weight volumes failed: ") + e.what());
		return nullptr;
	}
	return result;
}

}    // namespace Talvoren::US
