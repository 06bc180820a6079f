#include "us/learning/BoneSegmentationBaseAlgorithm.h"

#include "sdk/core/Log.h"
#include "sdk/core/SettingRefusals.h"
#include "sdk/core/Progress.h"
#include "sdk/core/Resource.h"
#include "sdk/lib/ConnectivityAnalysis.h"
#include "sdk/lib/DataList.h"
#include "sdk/lib/ImageProcessing.h"
#include "sdk/lib/ImageResamplingAlgorithm.h"
#include "sdk/lib/SharedImage.h"
#include "sdk/lib/SharedImageSet.h"
#include "sdk/lib/Spline.h"
#include "sdk/lib/TypedImage.h"
#include "sdk/ml/MachineLearningModel.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <sstream>

namespace Talvoren::US {

namespace {

/// A 32-bit float copy of an image of another type (stored values), or the image itself.
std::shared_ptr<MemImage> boneSegmentationFloat(const std::shared_ptr<MemImage>& image)
{
	if (!image || image->type() == PixelType::Float)
		return image;
	return std::shared_ptr<MemImage>(ImageProcessing::createFloat(*image, 0));
}

/// The integer part of a length in pixels, held within a frame's `height`
/// either way: a window or a shift longer than the frame does no more than
/// one as long as it, and the conversion of a huge length must not overflow.
int boneSegmentationPixels(double pixels, int height)
{
	return static_cast<int>(std::clamp(std::trunc(pixels), -static_cast<double>(height), static_cast<double>(height)));
}

}    // namespace

BoneSegmentationBaseAlgorithm::BoneSegmentationBaseAlgorithm(SharedImageSet& images, SharedImageSet* labels)
	: m_images(images)
	, m_labels(labels)
{
	workingResolution.setMinimum(0.0, Parameter<double>::Bound::Exclusive);
	// A probability: above 1 no pixel could count as bone.
	probabilityThreshold.setMinimum(0.0f, Parameter<float>::Bound::Exclusive).setMaximum(1.0f);
	segmentationSmoothness.setMinimum(0);
	// A height (mm) within a frame, and a quality as tracking reports it.
	segmentationOffset.setRange(0.0, 1000.0);
	qualityThreshold.setRange(0.0, 1.0);
	// A line through one frame never needs more samples than this; far more
	// would only exhaust the memory.
	splinePoints.setRange(0, 100000);
	// A share: 1 already drops every point.
	removeSidePercent.setRange(0.0f, 1.0f);
	// A half-height: a negative one would be searched as the one row of 0.
	marginAroundPreviousSeg.setMinimum(0.0);
	workingResolution.setDescription("pixel size (mm) of the grid the surface line is refined on");
	probabilityThreshold.setDescription("probability above which a pixel counts as bone; also the scale of the confidence");
	depthPenalization.setDescription("exponent of the weight (1 - depth)^p on the probabilities; 0 switches it off");
	marginAroundPreviousSeg.setDescription("half-height (mm) of the band around the detection searched on the frame");
	segmentationGradientFactor.setDescription("weight of the vertical gradient in the refinement, at least 0 (0: the brightest rows as they are)");
	segmentationOffset.setDescription("height (mm) of the window above the brightest pixel searched for the edge");
	segmentationSmoothness.setDescription("half-width (columns) of the smoothing of the surface line");
	removeSidePercent.setDescription("share of the surface points dropped, half at each end");
	splinePoints.setDescription("number of points of the resampled surface line; 0 keeps the line as found");
	predictionModel.setDescription("model description: a file, or Models/... of the plug-in");
	statsFile.setDescription("tab-separated statistics file of the scoring against reference labels");
	useLegacyAlgorithm.setDescription("not available in this build: 1 is set back to 0 with a warning");
	// A weight of 0 switches the gradient off; a negative one would do the
	// same without a word.
	segmentationGradientFactor.setMinimum(0.0f);
	// Kept so that settings files of older versions read back unchanged.
	// They are still held to what they mean, so that a script's typo is
	// caught here as it would be where they are used: a step of frames, a
	// margin and a scale in mm within a frame, a probability.
	frameStep.setMinimum(1);
	marginAroundDetection.setRange(0.0, 1000.0);
	maskSmoothingScale.setRange(0.0, 1000.0);
	segmentationThreshold.setRange(0.0f, 1.0f);
	frameStep.setDescription("step between frames (1 or more); read and checked, not used by this implementation");
	marginAroundDetection.setDescription("margin (mm, 0 to 1000) about a detection; read and checked, not used by this implementation");
	maskSmoothingScale.setDescription("smoothing scale (mm, 0 to 1000) of the mask; read and checked, not used by this implementation");
	segmentationThreshold.setDescription("probability threshold (0 to 1) of the segmentation; read and checked, not used by this implementation");
	qualityThreshold.setDescription("least tracking quality (0 to 1) of a frame that goes into the point clouds");
	medianQualityThreshold.setDescription("before the run, set Quality Threshold to the median tracking quality of the frames minus 0.02");
	if (const std::optional<bool> topDown = images.properties().paramValue<bool>("topDown"); topDown && !*topDown)
		Log::log(Log::Warning, "", "Input image set was not encoded top-down - results may be incorrect");
}

BoneSegmentationBaseAlgorithm::~BoneSegmentationBaseAlgorithm() = default;

std::string BoneSegmentationBaseAlgorithm::workingResolutionProblem(const SharedImageSet& images, double resolution)
{
	const Eigen::Vector3d working(resolution, resolution, 1.0);
	if (const std::string why = ImageResamplingAlgorithm::resamplingProblem(images, working); !why.empty())
	{
		Log::logf(Log::Error, "", "The \"Working Resolution\" of {} mm cannot be used: {}.", resolution, why);
		return fmt::format("the \"Working Resolution\" of {} mm is too fine for the frames (see the log)", resolution);
	}
	// A grid coarser than the frames has no row to refine a line on: the run
	// would end with an empty result blamed on the model.
	if (const SharedImage* frame = images.size() > 0 ? images.get(-1) : nullptr)
	{
		const Eigen::Vector3d extent = frame->descriptor().extent();
		if (2.0 * resolution > std::min(extent.x(), extent.y()))
		{
			const std::string why = fmt::format("the \"Working Resolution\" of {} mm is too coarse for the frames of {:.3g} x {:.3g} mm: "
			                                    "fewer than two of its pixels fit across them",
			                                    resolution, extent.x(), extent.y());
			Log::logf(Log::Error, "", "{}.", why);
			return why;
		}
	}
	return {};
}

bool BoneSegmentationBaseAlgorithm::createCompatible(const DataList& data, Algorithm** algorithm)
{
	const std::vector<SharedImageSet*> sets = data.getImages();
	if (sets.empty() || static_cast<int>(sets.size()) != data.size() || sets.size() > 2)
		return false;
	SharedImageSet* images = sets[0];
	if (images->empty() || !images->get(-1) || images->get(-1)->descriptor().slices() != 1)
		return false;
	SharedImageSet* labels = sets.size() == 2 ? sets[1] : nullptr;
	if (labels)
	{
		if (labels->size() != images->size() || !labels->get(-1))
			return false;
		if (!Image::compatible(*images->get(-1), *labels->get(-1), true, false, true))
			return false;
		if (labels->get(-1)->descriptor().pixelType() != PixelType::UByte)
			return false;
	}
	if (algorithm)
		*algorithm = new BoneSegmentationBaseAlgorithm(*images, labels);
	return true;
}

void BoneSegmentationBaseAlgorithm::configure(const Properties* properties)
{
	if (!properties)
		return;
	// Any exponent of 0 or less switches the depth weighting off: a negative
	// one is taken as 0, and said so.
	if (const std::optional<double> p = properties->paramValue<double>("Depth Penalization"); p && *p < 0.0)
	{
		SettingRefusals::clamp("BoneSegmentationBase", "Depth Penalization", properties->paramText("Depth Penalization").value_or(""), "0",
			"an exponent of 0 or less switches the depth weighting off", SettingRefusals::AnyData);
		Properties raised = *properties;
		raised.setParam("Depth Penalization", 0.0);
		Algorithm::configure(&raised);
	}
	else
		Algorithm::configure(properties);
	// Without reference labels no frame is scored: a statistics file would
	// be left empty.
	if (!m_labels && !statsFile.value().empty())
	{
		SettingRefusals::refuse("BoneSegmentationBase", statsFile.name(), statsFile.value(),
			"the frames are segmented without reference labels, so no frame is scored and there are no statistics to write (give a set of "
			"label maps as the second input)");
		statsFile = std::string();
	}
	if (useLegacyAlgorithm)
	{
		Log::log(Log::Warning, "", "Legacy algorithm has not been compiled - falling back to standard algorithm");
		useLegacyAlgorithm = false;
	}
}

bool BoneSegmentationBaseAlgorithm::init()
{
	reset();
	m_predictedFrames = 0;
	m_failedPredictions = 0;
	m_predictionError.clear();
	m_modelError.clear();
	// A model loaded from another description is no longer the one asked for.
	if (m_model && m_loadedModel != predictionModel.value())
		m_model.reset();
	if (m_model)
		return true;
	try
	{
		m_model = ML::MachineLearningModel::create(predictionModel.value(), ML::ImagePrediction, &m_modelError);
	}
	catch (...)
	{
		m_model.reset();
	}
	if (!m_model)
	{
		if (m_modelError.empty())
			m_modelError = "see the log";
		Log::logf(Log::Error, "", "ML model could not be generated. No model could be made from \"{}\" (the \"Prediction Model\"): {}.", modelLocation(),
			m_modelError);
		return false;
	}
	m_loadedModel = predictionModel.value();
	return true;
}

std::string BoneSegmentationBaseAlgorithm::modelLocation() const
{
	const std::string path = predictionModel;
	const std::filesystem::path file(path);
	if (path.empty() || file.is_absolute() || (path.starts_with("Models/") && !std::filesystem::exists(file)) || Resource::exists(path))
		return path;
	std::error_code ec;
	const std::filesystem::path absolute = std::filesystem::absolute(file, ec);
	return ec ? path : absolute.lexically_normal().string();
}

void BoneSegmentationBaseAlgorithm::reset()
{
	m_detected.clear();
	m_segmented.clear();
	m_confidence = -1.0f;
}

BoneSegmentationBaseAlgorithm::PredictionMap BoneSegmentationBaseAlgorithm::computePredictionMap()
{
	PredictionMap result;
	if (!m_currentFrame)
		return result;
	if (!m_model)
	{
		Log::log(Log::Error, "", "Could not compute probabilityMap");
		return result;
	}
	SharedImageSet input;
	std::shared_ptr<SharedImage> copy(m_currentFrame->clone());
	// Grabbed video arrives in colour (RGB or RGBA); the model reads B-mode
	// brightness, as the refinement does. Other channel counts are no picture
	// and go to the model as they are.
	if (const MemImage* mem = copy->mem(); mem && (mem->channels() == 3 || mem->channels() == 4))
	{
		auto grey = std::make_shared<SharedImage>(std::shared_ptr<MemImage>(ImageProcessing::createGrayscale(*mem, -1, 0)));
		grey->setMatrix(copy->matrix());
		copy = grey;
	}
	input.add(copy);
	std::unique_ptr<SharedImageSet> predicted = m_model->predict(input);
	if (!predicted || predicted->empty())
	{
		Log::log(Log::Error, "BoneSegmentationBaseAlgorithm", "Error during prediction");
		++m_failedPredictions;
		m_predictionError = m_model->lastError().empty() ? "the model gave no map" : m_model->lastError();
		return result;
	}
	std::shared_ptr<SharedImage> map = predicted->getShared(0);
	if (!map || !map->mem())
	{
		Log::log(Log::Error, "", "Could not compute probabilityMap");
		++m_failedPredictions;
		m_predictionError = "the model gave a map without pixels";
		return result;
	}
	++m_predictedFrames;
	result.image = map;
	const float p = depthPenalization;
	if (!(p > 0.0f))
		return result;

	std::shared_ptr<MemImage> mem = boneSegmentationFloat(map->sharedMem());
	const int channels = mem->channels();
	if (channels > 1)
	{
		std::vector<double> sums(static_cast<size_t>(channels), 0.0);
		const auto* values = static_cast<const float*>(mem->data());
		const int64_t pixels = static_cast<int64_t>(mem->width()) * mem->height() * mem->slices();
		for (int64_t i = 0; i < pixels; ++i)
			for (int c = 0; c < channels; ++c)
				sums[static_cast<size_t>(c)] += values[i * channels + c];
		std::shared_ptr<MemImage> gray(ImageProcessing::createGrayscale(*mem, -1, 0));
		mem = boneSegmentationFloat(gray);
		auto* g = static_cast<float*>(mem->data());
		for (int64_t i = 0; i < pixels; ++i)
			g[i] *= static_cast<float>(channels);
		double total = 0.0;
		for (double s : sums)
			total += s;
		for (double s : sums)
			result.channelFractions.push_back(total != 0.0 ? s / total : 0.0);
	}
	auto& typed = static_cast<TypedImage<float>&>(*mem);
	const int width = typed.width(), height = typed.height();
	float largest = 0.0f;
	for (int y = 0; y < height; ++y)
		for (int x = 0; x < width; ++x)
			largest = std::max(largest, typed.at(x, y));
	for (int y = std::max(0, height - 10); y < height; ++y)
		for (int x = 0; x < width; ++x)
			typed.at(x, y) = 0.0f;
	auto rowWeight = [&](int y) { return std::pow(1.0f - static_cast<float>(y) / static_cast<float>(height), p); };
	// The peak keeps its value: the map is scaled by the weight of the
	// deepest row that holds it, found before the rows are weighted (the
	// threads then share nothing).
	float k = 1.0f;
	for (int y = height - 1; y >= 0 && k == 1.0f; --y)
		for (int x = 0; x < width; ++x)
			if (typed.at(x, y) == largest && rowWeight(y) > 0.0f)
			{
				k = 1.0f / rowWeight(y);
				break;
			}
#pragma omp parallel for schedule(static)
	for (int y = 0; y < height; ++y)
	{
		const float w = rowWeight(y);
		for (int x = 0; x < width; ++x)
			typed.at(x, y) *= w;
	}
	for (int y = 0; y < height; ++y)
		for (int x = 0; x < width; ++x)
			typed.at(x, y) *= k;
	if (mem != map->sharedMem())
	{
		auto weighted = std::make_shared<SharedImage>(mem);
		weighted->setMatrix(map->matrix());
		result.image = weighted;
	}
	else
		map->setDirtyGl();
	return result;
}

BoneSegmentationBaseAlgorithm::DetectionResult BoneSegmentationBaseAlgorithm::computeDetectedBone(const SharedImage& map) const
{
	DetectionResult result;
	const MemImage* source = map.mem();
	if (!source)
		return result;
	if (source->channels() != 1)
	{
		Log::logf(Log::Error, "", "The probability map has {} channels; bone detection takes a map of one channel.", source->channels());
		return result;
	}
	std::unique_ptr<MemImage> converted;
	if (source->type() != PixelType::Float)
		converted = ImageProcessing::createFloat(*source, 0);
	const auto& values = static_cast<const TypedImage<float>&>(converted ? *converted : *source);
	const int width = values.width(), height = values.height();
	const float t = probabilityThreshold;

	ImageDescriptor labelDescriptor(PixelType::UShort, width, height);
	labelDescriptor.setSpacing(values.spacing(), values.isMetric());
	TypedImage<uint16_t> labels(labelDescriptor);
	ConnectivityAnalysis::computeConnectedComponents(values.pointer(), labels.pointer(), Eigen::Vector3i(width, height, 1), 8, t, -1.0, 1, -1,
		nullptr);

	double signedSum = 0.0;
	// Both sums in double: a map below the threshold everywhere then scores exactly -1.
	double total = 0.0;
	for (int y = 0; y < height; ++y)
		for (int x = 0; x < width; ++x)
		{
			const float ratio = values.at(x, y) / t;
			const float q = ratio * ratio;
			signedSum += labels.at(x, y) != 0 ? q : -q;
			total += q;
		}
	// A map of zeros has nothing to be confident about (and no sum to divide by).
	result.confidence = total > 0.0 ? signedSum / total : -1.0;

	// Each column's rows top down. One pass per column, in one team: a team
	// per row (hundreds of regions a frame, each a few microseconds of work)
	// spent its time waking and waiting for its threads, and on a machine with
	// other work waiting for members the system had not scheduled.
	std::vector<std::vector<int>> columns(static_cast<size_t>(std::max(width, 0)));
#pragma omp parallel for schedule(static)
	for (int x = 1; x < width - 1; ++x)
		for (int y = 1; y < height - 1; ++y)
			if (labels.at(x, y) != 0)
				columns[static_cast<size_t>(x)].push_back(y);
	for (int x = 0; x < width; ++x)
	{
		const std::vector<int>& rows = columns[static_cast<size_t>(x)];
		if (rows.empty())
			continue;
		double sum = 0.0;
		for (int r : rows)
			sum += r;
		result.points.push_back(labelDescriptor.pixelToImage(Eigen::Vector3d(x, sum / static_cast<double>(rows.size()), 0.0)));
	}
	return result;
}

std::vector<Eigen::Vector3d> BoneSegmentationBaseAlgorithm::computeSegmentedBone(const std::vector<Eigen::Vector3d>& detected)
{
	if (detected.empty() || !m_currentFrame)
		return {};
	const double s = workingResolution;
	if (!m_resampler)
	{
		m_resampler = std::make_unique<ImageResamplingAlgorithm>();
		m_resampler->setCreateNew(false);
		m_resampler->setSequentialMode(true);
	}
	m_resampler->setTargetSpacing(Eigen::Vector3d(s, s, 1.0));
	const SequentialImageProcessor::Result resampled = m_resampler->processImage(*m_currentFrame, DataComponentList());
	if (!resampled.first || !resampled.first->mem())
		return {};
	std::shared_ptr<MemImage> floatFrame(ImageProcessing::createFloat(*resampled.first->mem(), 2));
	if (floatFrame->channels() > 1)
		floatFrame = boneSegmentationFloat(std::shared_ptr<MemImage>(ImageProcessing::createGrayscale(*floatFrame, -1, 0)));
	SharedImage frame(floatFrame);
	frame.setMatrix(resampled.first->matrix());
	const auto& f = static_cast<const TypedImage<float>&>(*floatFrame);
	const int width = f.width(), height = f.height();
	auto index = [width](int x, int y) { return static_cast<size_t>(y) * static_cast<size_t>(width) + static_cast<size_t>(x); };

	// The band around the detected points.
	const int r = std::max(1, boneSegmentationPixels(marginAroundPreviousSeg / s + 0.5, height));
	std::vector<float> mask(static_cast<size_t>(width) * static_cast<size_t>(height), 0.0f);
	int x0 = width - 1, x1 = 0;
	for (const Eigen::Vector3d& point : detected)
	{
		// Detected points are in the map's image coordinates, which share the
		// frame's centre and pose; the pixel holding a point is the nearest centre.
		const Eigen::Vector3d pixel = f.descriptor().imageToPixel(point);
		const int px = std::clamp(static_cast<int>(std::floor(pixel.x() + 0.5)), 0, width - 1);
		const int py = std::clamp(static_cast<int>(std::floor(pixel.y() + 0.5)), 0, height - 1);
		for (int y = std::max(0, py - r); y <= std::min(height - 1, py + r); ++y)
			mask[index(px, y)] = 1.0f;
		x0 = std::min(x0, px);
		x1 = std::max(x1, px);
	}
	x0 = std::clamp(x0, 0, width - 1);
	x1 = std::clamp(x1, 0, width - 1);
	const int o = boneSegmentationPixels(segmentationOffset / s + 0.5, height);

	std::vector<float> masked(mask.size());
	for (int y = 0; y < height; ++y)
		for (int x = 0; x < width; ++x)
			masked[index(x, y)] = f.at(x, y) * mask[index(x, y)];

	// Intensities are in the frame's unit range: a tenth of it is no edge.
	constexpr float unitFloor = 0.1f;
	std::vector<double> rows(static_cast<size_t>(width), -1.0);
	std::vector<int> brightest(static_cast<size_t>(width), -1);
	for (int x = x0; x < x1; ++x)
	{
		float best = unitFloor;
		for (int y = 0; y < height; ++y)
			if (masked[index(x, y)] > best)
			{
				best = masked[index(x, y)];
				brightest[static_cast<size_t>(x)] = y;
			}
	}
	const float g = segmentationGradientFactor;
	if (!(g > 0.0f))
	{
		for (int x = 0; x < width; ++x)
			rows[static_cast<size_t>(x)] = brightest[static_cast<size_t>(x)];
	}
	else if (o > 0)
	{
		std::vector<float> edge = masked;
		for (int y = 1; y < height - 1; ++y)
			for (int x = 0; x < width; ++x)
				edge[index(x, y)] += 0.5f * g * (masked[index(x, y + 1)] - masked[index(x, y - 1)]);
		for (int x = x0; x < x1; ++x)
		{
			const int a = brightest[static_cast<size_t>(x)];
			if (a < 0)
				continue;
			float best = unitFloor;
			for (int y = std::max(0, a - o); y <= a - 1; ++y)
				if (edge[index(x, y)] > best)
				{
					best = edge[index(x, y)];
					rows[static_cast<size_t>(x)] = y;
				}
		}
	}

	const int smoothness = segmentationSmoothness;
	for (int x = 0; x < width; ++x)
	{
		if (rows[static_cast<size_t>(x)] < 0)
			continue;
		double sum = rows[static_cast<size_t>(x)];
		int used = 1;
		for (int k = 1; k <= smoothness; ++k)
		{
			if (x - k < 0 || x + k >= width)
				break;
			const double left = rows[static_cast<size_t>(x - k)], right = rows[static_cast<size_t>(x + k)];
			if (left >= 0 && right >= 0)
			{
				sum += left + right;
				used += 2;
			}
		}
		rows[static_cast<size_t>(x)] = sum / used;
	}

	std::vector<Eigen::Vector3d> points;
	const Eigen::Matrix4d toWorld = frame.pixelToWorldMatrix();
	const double shift = g == 0.0f ? o : 0.0;
	for (int x = 0; x < width; ++x)
		if (rows[static_cast<size_t>(x)] >= 0)
			points.push_back((toWorld * Eigen::Vector4d(x, rows[static_cast<size_t>(x)] + shift, 0.0, 1.0)).head<3>());

	const float sides = removeSidePercent;
	if (sides > 0.01f)
	{
		const size_t drop = sides >= 1.0f ? points.size() : static_cast<size_t>(std::floor(points.size() * sides * 0.5));
		if (2 * drop >= points.size())
			points.clear();
		else
			points = std::vector<Eigen::Vector3d>(points.begin() + static_cast<std::ptrdiff_t>(drop), points.end() - static_cast<std::ptrdiff_t>(drop));
	}
	if (splinePoints > 0 && points.size() >= 2)
	{
		const Spline spline(points);
		spline.getUniformSamples(splinePoints, points, 1e-10);
	}
	return points;
}

void BoneSegmentationBaseAlgorithm::updatePrediction()
{
	if (!m_currentFrame)
		return;
	PredictionMap map = computePredictionMap();
	m_prediction = std::move(map.image);
	m_channelFractions = std::move(map.channelFractions);
}

void BoneSegmentationBaseAlgorithm::detection()
{
	if (!m_prediction)
		return;
	if (const MemImage* map = m_prediction->mem(); map && map->channels() == 1)
		for (int y = 0; y < map->height(); ++y)
			for (int x = 0; x < map->width(); ++x)
				m_largestProbability = std::max(m_largestProbability, static_cast<float>(map->valueAsDouble(x, y)));
	DetectionResult detected = computeDetectedBone(*m_prediction);
	m_detected = std::move(detected.points);
	m_confidence = static_cast<float>(detected.confidence);
}

void BoneSegmentationBaseAlgorithm::tracking()
{
	if (m_currentFrame)
		m_segmented = computeSegmentedBone(m_detected);
}

std::vector<FilesBesideResults::File> BoneSegmentationBaseAlgorithm::filesBesideResults() const
{
	if (statsFile.value().empty())
		return {};
	return {{"Stats File", statsFile.value()}};
}

void BoneSegmentationBaseAlgorithm::compute()
{
	m_output.reset();
	setFailureBesideResults({});
	m_records.clear();
	m_framesWithoutBone = 0;
	m_largestProbability = -std::numeric_limits<float>::infinity();
	if (!init())
	{
		setStatus(Error, "the model could not be loaded from \"" + modelLocation() + "\": " + modelError());
		return;
	}
	// Every frame is refined on the working grid: one too fine for memory is
	// refused before the first frame rather than failing on each one.
	if (const std::string why = workingResolutionProblem(m_images, workingResolution); !why.empty())
	{
		setStatus(Error, why);
		return;
	}
	auto output = std::make_unique<SharedImageSet>();
	const int n = m_images.size();
	Progress::Task task(progress(), n, "Computing...");
	bool cancelled = false;
	for (int i = 0; i < n; ++i)
	{
		task.setCurrentStep(i);
		if ((cancelled = task.wasCanceled()))
			break;
		m_currentFrame = m_images.getShared(i);
		m_prediction.reset();
		updatePrediction();
		detection();
		tracking();
		if (m_labels)
			evaluateFrame(i, *output);
		else
		{
			std::shared_ptr<SharedImage> map = m_prediction;
			if (!map && m_currentFrame)
			{
				// A frame without a prediction keeps its place: a map of zeros.
				ImageDescriptor d(PixelType::Float, m_currentFrame->descriptor().dimensions(), 1);
				d.setSpacing(m_currentFrame->descriptor().spacing(), m_currentFrame->descriptor().isMetric());
				map = std::make_shared<SharedImage>(MemImage::create(d));
				map->setMatrix(m_currentFrame->matrix());
			}
			if (map)
				output->add(map, m_images.timestamp(i));
			m_prediction.reset();
		}
	}
	// Maps of zeros for frames the model could not see would pass for frames without bone.
	if (!cancelled && n > 0 && m_predictedFrames == 0)
	{
		setStatus(Error, fmt::format("no frame could be predicted with the model \"{}\": {}", modelLocation(), m_predictionError));
		return;
	}
	if (m_failedPredictions > 0)
		Log::logf(Log::Warning, "", "{} of {} frames could not be predicted ({}); they get no bone line (a map of zeros without reference labels).", m_failedPredictions, n, m_predictionError);
	if (m_labels && !cancelled && n > 0 && m_framesWithoutBone == n)
	{
		if (m_largestProbability < probabilityThreshold)
			Log::logf(Log::Warning, "", "No frame has bone: no pixel of the bone probability reaches the \"Probability Threshold\" of {} (the largest is {:.3g}).",
				probabilityThreshold.value(), m_largestProbability);
		else
			Log::logf(Log::Warning, "", "No frame has bone: the bone probability reaches the \"Probability Threshold\" of {}, but no line was kept (see \"Remove Side Percent\" and the detection settings).",
				probabilityThreshold.value());
	}
	const std::string statisticsFailure = writeStatistics();
	if (m_labels)
		output->setModality(Data::Label);
	m_output = std::move(output);
	setFailureBesideResults(statisticsFailure);
	if (statisticsFailure.empty())
		setStatus(Success);
	else
	{
		// The frames are complete: a caller may keep them, and must say
		// that the statistics are missing.
		Log::log(Log::Error, "", statisticsFailure);
		setStatus(Error);
	}
	outputChanged.emitSignal();
}

BoneSegmentationBaseAlgorithm::FrameScore BoneSegmentationBaseAlgorithm::scoreFrame(const std::vector<Eigen::Vector3d>& points,
	const MemImage& labels, MemImage* marks)
{
	FrameScore score;
	const ImageDescriptor& d = labels.descriptor();
	const int width = d.width(), height = d.height();
	auto labelAt = [&](int x, int y) { return static_cast<int>(std::floor(d.storageToOriginal(labels.valueAsDouble(x, y)) + 0.5)); };
	int first = -1, last = -1;
	for (int x = 0; x < width && first < 0; ++x)
		for (int y = 0; y < height; ++y)
			if (labelAt(x, y) == 1)
			{
				first = x;
				break;
			}
	for (int x = width - 1; x >= 0 && last < 0; --x)
		for (int y = 0; y < height; ++y)
			if (labelAt(x, y) == 1)
			{
				last = x;
				break;
			}
	score.referenceWidth = first >= 0 ? last - first + 1 : 0;
	int lowest = width, highest = -1;
	for (const Eigen::Vector3d& point : points)
	{
		const Eigen::Vector3d pixel = d.imageToPixel(point);
		const int x = std::clamp(static_cast<int>(std::floor(pixel.x() + 0.5)), 0, width - 1);
		const int y = std::clamp(static_cast<int>(std::floor(pixel.y() + 0.5)), 0, height - 1);
		if (marks)
			marks->setValueFromDouble(1.0, x, y);
		const int v = labelAt(x, y);
		if (v == 1)
		{
			++score.hits;
			lowest = std::min(lowest, x);
			highest = std::max(highest, x);
		}
		if (v == 1 || v == 2)
			++score.evaluated;
	}
	score.covered = score.hits > 0 ? highest - lowest + 1 : 0;
	return score;
}

void BoneSegmentationBaseAlgorithm::evaluateFrame(int frame, SharedImageSet& output)
{
	const SharedImage* labelImage = m_labels ? m_labels->get(frame) : nullptr;
	const MemImage* labelMem = labelImage ? labelImage->mem() : nullptr;
	if (!labelMem)
		return;
	const ImageDescriptor& d = labelMem->descriptor();
	auto marks = std::make_shared<TypedImage<uint8_t>>(ImageDescriptor(PixelType::UByte, d.width(), d.height()));
	marks->setSpacing(d.spacing(), d.isMetric());
	std::fill(marks->pointer(), marks->pointer() + static_cast<size_t>(d.width()) * static_cast<size_t>(d.height()), uint8_t(0));
	auto image = std::make_shared<SharedImage>(std::static_pointer_cast<MemImage>(marks));
	image->setMatrix(m_images.matrix(frame));
	if (m_segmented.empty())
	{
		Log::log(Log::Warning, "", "No bone detected");
		++m_framesWithoutBone;
		output.add(image, m_images.timestamp(frame));
		return;
	}
	// The points are in world coordinates at the frame's pose; the label map
	// covers the frame, whatever pose the label set itself carries.
	const Eigen::Matrix4d worldToFrame = m_images.matrix(frame).inverse();
	std::vector<Eigen::Vector3d> inFrame;
	for (const Eigen::Vector3d& point : m_segmented)
		inFrame.push_back((worldToFrame * point.homogeneous()).head<3>());
	const FrameScore score = scoreFrame(inFrame, *labelMem, marks.get());
	if (score.scored())
	{
		const float precision = score.precision(), recall = score.recall();
		std::ostringstream text;
		text << frame + 1 << " - Precision = " << precision << " (" << score.hits << " / " << score.evaluated << ")" << " - Recall = " << recall
			 << " (" << score.covered << " / " << score.referenceWidth << ")" << " - Confidence = " << m_confidence;
		Log::log(Log::Info, "", text.str());
		m_records.push_back({frame + 1, m_confidence, precision, recall});
	}
	output.add(image, m_images.timestamp(frame));
}

std::string BoneSegmentationBaseAlgorithm::statisticsText(const std::vector<FrameRecord>& records)
{
	if (records.empty())
		return {};
	float lowest = records.front().confidence, highest = lowest;
	for (const FrameRecord& r : records)
	{
		lowest = std::min(lowest, r.confidence);
		highest = std::max(highest, r.confidence);
	}
	std::ostringstream text;
	for (const FrameRecord& r : records)
	{
		const float normalised = highest > lowest ? (r.confidence - lowest) / (highest - lowest) : 0.0f;
		text << r.frame << '\t' << r.precision << '\t' << r.recall << '\t' << r.confidence << '\t' << normalised << '\n';
	}
	return text.str();
}

std::string BoneSegmentationBaseAlgorithm::writeStatistics() const
{
	const std::string path = statsFile;
	if (path.empty())
		return {};
	std::ofstream file(path, std::ios::out | std::ios::trunc);
	if (!file)
		return "The statistics file \"" + path + "\" could not be opened for writing; the scores are only in the log.";
	file << statisticsText(m_records);
	file.flush();
	if (!file)
		return "The statistics file \"" + path + "\" could not be written; the scores are only in the log.";
	return {};
}

OwningDataList BoneSegmentationBaseAlgorithm::takeOutput()
{
	OwningDataList list;
	if (m_output)
		list.add(std::move(m_output));
	return list;
}

}    // namespace Talvoren::US
