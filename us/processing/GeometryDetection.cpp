/*
 * Builds a mask of the pixels that belong to the fan, reduces it to its main regions and hands it
 * to the edge extraction and the geometry fit. The overload for several frames masks what changes,
 * reads the mask upright and mirrored, and maps the better result back to the input's pixels; the
 * one for a single frame masks what is bright and reads it once. The stages pass the mask, box,
 * edges and debug picture on through members, so their order is fixed and each run overwrites the
 * last one's state.
 */
#include "us/processing/GeometryDetection.h"

#include "sdk/core/Log.h"
#include "sdk/core/Timer.h"
#include "sdk/lib/ConnectivityAnalysis.h"
#include "sdk/lib/ImageProcessing.h"
#include "sdk/lib/ImageResamplingAlgorithm.h"
#include "sdk/lib/Morpho.h"
#include "sdk/lib/SharedImage.h"
#include "sdk/lib/SharedImageSet.h"
#include "us/sweep/FrameGeometry.h"
#include "us/sweep/FrameGeometryUtils.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numeric>

namespace Talvoren::US {

namespace {

constexpr const char* geometryDetectionCategory = "GeometryDetection";

// Equal sizes and channel counts let detectChangingPixels() walk the frames with one common index.
bool sameLayout(const TypedImage<unsigned char>& a, const TypedImage<unsigned char>& b)
{
	return a.width() == b.width() && a.height() == b.height() && a.slices() == b.slices() && a.channels() == b.channels();
}

// An 8-bit image of the frame's size and spacing with the given channels.
std::unique_ptr<TypedImage<unsigned char>> imageLike(const TypedImage<unsigned char>& frame, int channels)
{
	ImageDescriptor d(UByte, frame.width(), frame.height(), 1, channels);
	d.setSpacing(frame.spacing(), frame.isMetric());
	return std::make_unique<TypedImage<unsigned char>>(d);
}

// Null counts as not fitting, so a missing image and one of the wrong size or spacing are both
// replaced by the same test in prepareImages().
bool fitsFrame(const TypedImage<unsigned char>* image, const TypedImage<unsigned char>& frame)
{
	return image && image->width() == frame.width() && image->height() == frame.height() && image->slices() == 1 &&
	       image->spacing() == Eigen::Vector3d(frame.spacing().x(), frame.spacing().y(), frame.spacing().z());
}

}    // namespace

GeometryDetection::GeometryDetection()
{
	enableGrayscaleFilter.setDescription("leave coloured pixels (annotations, Doppler) out of the fan");
	enableDebugImage.setDescription("make a picture of every detection stage");
	geometryType.setDescription("the kind of fan to fit, or detect it");
	closeRadius.setDescription("radius in pixels of the closing that bridges gaps in the fan (0: none); at most a quarter of the frame's smaller side");
	intensityThreshold.setDescription("grey level a pixel must exceed to count in single-frame detection");
	enableGrayscaleFilter.setLabel("Filter colored pixels");
	enableDebugImage.setLabel("Show debug image");
	geometryType.setLabel("Geometry type");
	geometryType.setAttribute("values", "Detect, Linear, Convex, Sector");
	geometryType.setParamType(8);
	// Any other number would fit no fan at all and end in a run that "found nothing".
	geometryType.setRange(Detect, Sector);
	// A negative radius closes nothing, as 0 does, and a grey level outside
	// the 8-bit frames' leaves every pixel in or out of the fan: each a
	// slip, not a choice.
	closeRadius.setMinimum(0);
	// The test is strictly greater, so 254 still admits pixels of 255, while 255 would admit none.
	intensityThreshold.setRange(0, 254);
}

GeometryDetection::~GeometryDetection() = default;

void GeometryDetection::prepareImages(const TypedImage<unsigned char>& first)
{
	// A mask that fits is reused with its old content; whoever fills it next has to reset it
	// first, as detectChangingPixels() and the single-frame compute() do.
	if (!fitsFrame(m_ultrasoundMask.get(), first))
		m_ultrasoundMask = imageLike(first, 1);
	if (enableDebugImage && !fitsFrame(m_debugImage.get(), first))
		m_debugImage = imageLike(first, 3);
	// The debug picture, unlike the mask, is blanked here, because the stages only add to it.
	if (m_debugImage)
		m_debugImage->fill(0);
}

int GeometryDetection::maximumCloseRadius(int width, int height)
{
	// For 640 x 480 frames this gives 120; for a side below 4 pixels it gives 0, which leaves
	// closing switched off as the one accepted choice.
	return std::max(0, std::min(width, height) / 4);
}

std::string GeometryDetection::closeRadiusProblem(int radius, int width, int height)
{
	if (radius <= maximumCloseRadius(width, height))
		return {};
	return fmt::format("it is more than a quarter of the smaller side of the {} x {} frames (at most {} pixels)", width, height,
		maximumCloseRadius(width, height));
}

std::unique_ptr<FrameGeometry> GeometryDetection::compute(const std::vector<const TypedImage<unsigned char>*>& input)
{
	// Frames that cannot be compared with the first are left out rather than
	// read past their end.
	std::vector<const TypedImage<unsigned char>*> frames;
	for (const auto* f : input)
		if (f && f->slices() == 1 && f->width() > 0 && f->height() > 0 && (frames.empty() || sameLayout(*f, *frames.front())))
			frames.push_back(f);
	// With a single frame the lowest and highest value of a pixel are the same, so nothing could
	// count as changing.
	if (frames.size() < 2)
	{
		Log::log(Log::Error, geometryDetectionCategory, "Need at least 2 frames as input.");
		return nullptr;
	}
	Log::logf(Log::Diagnostic, geometryDetectionCategory, "Auto-detecting Ultrasound geometry based on {} frames.", frames.size());

	const TypedImage<unsigned char>& firstInput = *frames.front();
	// Owns the resampled frames that `frames` and `first` point into later, so it has to live
	// until the function returns.
	std::unique_ptr<SharedImageSet> resampled;
	// The fit works in pixel coordinates, where an arc is a circle only if pixels are square.
	if (firstInput.spacing().x() != firstInput.spacing().y())
	{
		Log::log(Log::Diagnostic, geometryDetectionCategory, "anisotropic images: we are going to resample them to isotropic images");
		SharedImageSet wrapped;
		// The empty deleter keeps the caller's frames from being freed along with the set.
		for (const auto* f : frames)
			// The set only lends the frames to the resampler, which copies them.
			wrapped.add(std::make_shared<SharedImage>(
				std::shared_ptr<MemImage>(const_cast<TypedImage<unsigned char>*>(f), [](MemImage*) {})));
		ImageResamplingAlgorithm resampler(wrapped);
		resampler.setCreateNew(true);
		// The smaller spacing keeps the detail of the finer axis: 0.2 x 0.1 becomes 0.1 x 0.1,
		// which doubles the width and leaves the height.
		resampler.setTargetSpacing(std::min(firstInput.spacing().x(), firstInput.spacing().y()));
		resampler.compute();
		if (resampler.status() != 0)
			Log::log(Log::Error, geometryDetectionCategory, "resampling images failed");
		resampled = resampler.takeOutput().extractFirstImage();
		// A missing result or a wrong frame count ends the run here; the status above is only
		// logged.
		if (!resampled || resampled->size() != static_cast<int>(frames.size()))
		{
			Log::log(Log::Error, geometryDetectionCategory, "Resampling the non-isotropic images failed");
			return nullptr;
		}
		frames.clear();
		for (int i = 0; i < resampled->size(); ++i)
		{
			const auto* typed = dynamic_cast<const TypedImage<unsigned char>*>(resampled->mem(i));
			if (!typed)
			{
				Log::log(Log::Error, geometryDetectionCategory, "Resampling the non-isotropic images failed");
				return nullptr;
			}
			frames.push_back(typed);
		}
	}

	const TypedImage<unsigned char>& first = *frames.front();
	const Eigen::Vector3i dims(first.width(), first.height(), 1);
	prepareImages(first);
	detectChangingPixels(*m_ultrasoundMask, frames);
	if (!detectUltrasoundPixels(*m_ultrasoundMask, dims))
		return nullptr;

	// One reading of the region: its geometry, the geometry's score and the
	// picture of the stages.
	struct Reading
	{
		std::unique_ptr<FrameGeometry> geometry;
		double distance = std::numeric_limits<double>::max();
		std::unique_ptr<TypedImage<unsigned char>> picture;
	};
	// Reads the mask and box as they stand, so both must have the same orientation when it is
	// called. The distance is taken right away, since the next reading replaces the edges it is
	// measured against.
	auto read = [&](const char* orientation) {
		Reading r;
		detectEdges(*m_ultrasoundMask);
		r.geometry = detectGeometry(first.descriptor());
		if (r.geometry)
		{
			r.distance = meanDistanceToEdge(*r.geometry);
			Log::logf(Log::Diagnostic, geometryDetectionCategory, "Mean distance to edge of {} geometry: {}", orientation, r.distance);
		}
		// A copy is needed because m_debugImage is blanked and drawn again for the second reading.
		if (m_debugImage)
			r.picture = std::make_unique<TypedImage<unsigned char>>(*m_debugImage);
		return r;
	};
	Reading topReading = read("top-down");

	// The same region read with the probe at the bottom: mirror mask and box.
	const int h = dims.y();
	ImageProcessing::computeFlipped(*m_ultrasoundMask, 1);
	// The upright box is kept for mirroring and for the restore afterwards. As the maximum is
	// exclusive, the two ends swap roles without a correction by one: with h = 480, rows 50 to 400
	// become 80 to 430.
	const Eigen::Vector2i topMin = m_boxMin, topMax = m_boxMax;
	m_boxMin.y() = h - topMax.y();
	m_boxMax.y() = h - topMin.y();
	if (m_debugImage)
		m_debugImage->fill(0);
	Reading bottomReading = read("bottom-up");
	// Users read the box, like the geometry, in the frames' own orientation.
	ImageProcessing::computeFlipped(*m_ultrasoundMask, 1);
	m_boxMin = topMin;
	m_boxMax = topMax;

	const auto& top = topReading.geometry;
	const auto& bottom = bottomReading.geometry;
	std::unique_ptr<FrameGeometry> result;
	// A linear reading from the top wins whatever its distance. Otherwise the smaller distance
	// decides, and on a tie the bottom-up reading is taken.
	if (top && (!bottom || top->isLinear() || bottomReading.distance > topReading.distance))
	{
		result = std::move(topReading.geometry);
		// Without this the picture would show the bottom-up reading, which was drawn last.
		if (topReading.picture)
			m_debugImage = std::shared_ptr<TypedImage<unsigned char>>(std::move(topReading.picture));
	}
	else if (bottom)
	{
		// This geometry was fitted to the mirrored mask, so it is marked as bottom-up and its
		// offset is mirrored back: in a frame 480 high, an offset of y = 30 becomes 450. The x
		// coordinate is not affected by the flip.
		result = std::move(bottomReading.geometry);
		result->setTopDown(false);
		result->setOffset(Eigen::Vector2d(result->offset().x(), result->imgDesc().height() - result->offset().y()));
		if (bottomReading.picture)
			m_debugImage = std::shared_ptr<TypedImage<unsigned char>>(std::move(bottomReading.picture));
	}
	else
		return nullptr;

	if (resampled)
	{
		// Resampled pixels per input pixel on each axis: input spacing 0.2 x 0.1 resampled to 0.1
		// x 0.1 gives (2, 1).
		const Eigen::Vector2d scale(firstInput.spacing().x() / first.spacing().x(), firstInput.spacing().y() / first.spacing().y());
		result->setImgDesc(firstInput.descriptor());
		FrameGeometryUtils::scaleLengthParameters(*result, scale);
		// The box too lies in the pixels of the frames handed in.
		m_boxMin = Eigen::Vector2d(m_boxMin.cast<double>().cwiseQuotient(scale)).array().floor().cast<int>();
		// The minimum is rounded down and the maximum up, so the box still covers the region: with
		// a scale of 2, columns 101 to 203 become 50 to 102.
		m_boxMax = Eigen::Vector2d(m_boxMax.cast<double>().cwiseQuotient(scale)).array().ceil().cast<int>();
	}
	return result;
}

// Takes its threshold from the argument, not from the intensityThreshold setting, and reads the
// image with the probe at the top only.
std::unique_ptr<FrameGeometry> GeometryDetection::compute(const TypedImage<unsigned char>& image, unsigned char threshold, const Eigen::Vector2i& roiMin,
                                                          const Eigen::Vector2i& roiMax)
{
	const Timer timer(true, "Single-frame geometry detection");
	if (image.width() <= 0 || image.height() <= 0 || image.slices() != 1)
		return nullptr;
	const Eigen::Vector3i dims(image.width(), image.height(), 1);
	prepareImages(image);
	// Pixels outside the region are not visited below, so a reused mask must be cleared first.
	m_ultrasoundMask->fill(0);
	Eigen::Vector2i lo = roiMin, hi = roiMax;
	// Only x is compared: equal x values select the whole frame whatever the y values are.
	if (lo.x() == hi.x())
	{
		lo = Eigen::Vector2i::Zero();
		hi = Eigen::Vector2i(image.width(), image.height());
	}
	// A region reaching beyond the frame is cut to it.
	lo = lo.cwiseMax(0);
	// A region wholly outside the frame ends up with lo at or beyond hi; the loops then mark
	// nothing and detectUltrasoundPixels() reports the failure.
	hi = hi.cwiseMin(Eigen::Vector2i(image.width(), image.height()));
	for (int y = lo.y(); y < hi.y(); ++y)
		for (int x = lo.x(); x < hi.x(); ++x)
			m_ultrasoundMask->at(x, y) = image.at(x, y, 0, 0) > threshold ? 1 : 0;
	if (!detectUltrasoundPixels(*m_ultrasoundMask, dims))
		return nullptr;
	detectEdges(*m_ultrasoundMask);
	return detectGeometry(image.descriptor());
}

void GeometryDetection::detectChangingPixels(TypedImage<unsigned char>& mask, const std::vector<const TypedImage<unsigned char>*>& frames) const
{
	const TypedImage<unsigned char>& first = *frames.front();
	const int c = first.channels();
	const std::size_t n = static_cast<std::size_t>(mask.width()) * static_cast<std::size_t>(mask.height());
	// The opposite extremes make the first frame set both bounds.
	std::vector<unsigned char> lowest(n * static_cast<std::size_t>(c), 255);
	std::vector<unsigned char> highest(n * static_cast<std::size_t>(c), 0);
	// At first 1 means "not seen coloured". One coloured frame clears the pixel for good, and the
	// last loop turns the remaining marks into the result.
	mask.fill(1);
	unsigned char* m = mask.pointer();
	const bool filterColour = enableGrayscaleFilter && c >= 3;
	for (const auto* frame : frames)
	{
		const unsigned char* v = frame->pointer();
		for (std::size_t p = 0; p < n; ++p)
		{
			const unsigned char* px = v + p * static_cast<std::size_t>(c);
			for (int k = 0; k < c; ++k)
			{
				const std::size_t i = p * static_cast<std::size_t>(c) + static_cast<std::size_t>(k);
				lowest[i] = std::min(lowest[i], px[k]);
				highest[i] = std::max(highest[i], px[k]);
			}
			if (filterColour)
			{
				// Floats keep the quotient below from being an integer division. With the limit of
				// 0.1, (120, 100, 100) gives 20 / 220 = 0.09 and stays, while (130, 100, 100)
				// gives 30 / 230 = 0.13 and is left out.
				const float big = std::max({px[0], px[1], px[2]});
				const float small = std::min({px[0], px[1], px[2]});
				// A black pixel gives 0/0, which never exceeds the threshold.
				if ((big - small) / (big + small) > saturationThreshold)
					m[p] = 0;
			}
		}
	}
	for (std::size_t p = 0; p < n; ++p)
	{
		if (!m[p])
			continue;
		// Channel ranges are summed, so a flicker of 1 in three channels gives 3 and still counts
		// as still; 2 + 1 + 1 = 4 counts as changing.
		int range = 0;
		for (int k = 0; k < c; ++k)
		{
			const std::size_t i = p * static_cast<std::size_t>(c) + static_cast<std::size_t>(k);
			range += highest[i] - lowest[i];
		}
		m[p] = range > changeThreshold ? 255 : 0;
	}
}

bool GeometryDetection::detectUltrasoundPixels(TypedImage<unsigned char>& mask, const Eigen::Vector3i& dims)
{
	const int w = dims.x(), h = dims.y();
	// Checked before the mask is touched, because the limit depends on the frame size, which the
	// setting's own range cannot know.
	if (const std::string why = closeRadiusProblem(closeRadius, w, h); !why.empty())
	{
		Log::logf(Log::Error, geometryDetectionCategory, "The closing radius {} was refused: {}.", closeRadius.value(), why);
		return false;
	}
	// Closing has to precede the labelling, so that a fan broken by narrow gaps is counted as one
	// region.
	if (closeRadius > 0)
		Morpho<unsigned char>::close(mask.pointer(), mask.pointer(), w, h, closeRadius, true);
	std::vector<std::uint16_t> labels(static_cast<std::size_t>(w) * static_cast<std::size_t>(h));
	const int components =
		ConnectivityAnalysis::computeConnectedComponents<unsigned char, std::uint16_t>(mask.pointer(), labels.data(), dims, 8, -1, -1, 1, -1, nullptr);
	if (components <= 0)
	{
		Log::log(Log::Error, geometryDetectionCategory, "Could not detect a single US pixel");
		return false;
	}
	// Slot 0 collects the background, which is why there is one more entry than regions and why
	// `order` starts at label 1.
	std::vector<int> count(static_cast<std::size_t>(components) + 1, 0);
	for (std::uint16_t l : labels)
		++count[l];
	std::vector<int> order(static_cast<std::size_t>(components));
	std::iota(order.begin(), order.end(), 1);
	// A stable sort keeps regions of equal size in label order, so the choice does not vary
	// between runs.
	std::stable_sort(order.begin(), order.end(), [&](int a, int b) { return count[static_cast<std::size_t>(a)] > count[static_cast<std::size_t>(b)]; });
	std::vector<bool> keep(count.size(), false);
	// The largest region always stays. The second joins it if the integer quotient of their sizes
	// is below 8: 7999 to 1000 pixels gives 7 and keeps it, 8000 to 1000 gives 8 and drops it.
	keep[static_cast<std::size_t>(order[0])] = true;
	// A fan split in two (a dark band across it) keeps both halves; a small
	// second region is an annotation that happened to change.
	if (components > 1 && count[static_cast<std::size_t>(order[0])] / count[static_cast<std::size_t>(order[1])] < 8)
		keep[static_cast<std::size_t>(order[1])] = true;

	unsigned char* m = mask.pointer();
	// Paints the whole closed mask dark; the loop below repaints the kept regions brighter, so
	// what remains dark in the picture is what was dropped.
	if (enableDebugImage && m_debugImage)
		for (int y = 0; y < h; ++y)
			for (int x = 0; x < w; ++x)
				if (m[static_cast<std::size_t>(y) * static_cast<std::size_t>(w) + static_cast<std::size_t>(x)])
					setDebugImageColor(x, y, 32, 32, 32);
	// Starts inside out, so the first kept pixel sets both corners. If none is kept, the corners
	// stay inverted and the check at the end fails.
	m_boxMin = Eigen::Vector2i(w, h);
	m_boxMax = Eigen::Vector2i(0, 0);
	for (int y = 0; y < h; ++y)
		for (int x = 0; x < w; ++x)
		{
			const std::size_t i = static_cast<std::size_t>(y) * static_cast<std::size_t>(w) + static_cast<std::size_t>(x);
			if (keep[labels[i]] && labels[i] != 0)
			{
				m_boxMin = m_boxMin.cwiseMin(Eigen::Vector2i(x, y));
				m_boxMax = m_boxMax.cwiseMax(Eigen::Vector2i(x, y));
				setDebugImageColor(x, y, 64, 64, 64);
			}
			else
				m[i] = 0;
		}
	// Makes the maximum exclusive: a lone pixel at (5, 7) gives the box (5, 7) to (6, 8).
	m_boxMax += Eigen::Vector2i(1, 1);
	if (m_boxMin.x() < m_boxMax.x() && m_boxMin.y() < m_boxMax.y())
		return true;
	Log::log(Log::Error, geometryDetectionCategory, "Could not detect bounding box of Ultrasound image content.");
	return false;
}

void GeometryDetection::setDebugImageColor(const Points& points, unsigned char r, unsigned char g, unsigned char b)
{
	if (!m_debugImage)
		return;
	// Fractional edge points are truncated to the pixel they are drawn on.
	for (const auto& p : points)
		setDebugImageColor(static_cast<int>(p.x()), static_cast<int>(p.y()), r, g, b);
}

void GeometryDetection::setDebugImageColor(int x, int y, unsigned char r, unsigned char g, unsigned char b)
{
	// Lets the stages draw without asking first: with no picture, or for a point outside it, the
	// call does nothing.
	if (!m_debugImage || x < 0 || y < 0 || x >= m_debugImage->width() || y >= m_debugImage->height())
		return;
	m_debugImage->at(x, y, 0, 0) = r;
	m_debugImage->at(x, y, 0, 1) = g;
	m_debugImage->at(x, y, 0, 2) = b;
}

}    // namespace Talvoren::US
