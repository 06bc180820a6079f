#include "host/ViewRenderer.h"

#include "sdk/display/DisplayOptions2d.h"
#include "sdk/display/GlAnnotation.h"
#include "sdk/display/ImageView2D.h"
#include "sdk/lib/AutoWindow.h"
#include "sdk/lib/FrameOutlineRegistry.h"
#include "sdk/lib/SharedImageSet.h"

#include <epoxy/gl.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <stdexcept>

namespace Talvoren::Host {

namespace {

/// One picture of the default view: which image axes run across and down,
/// and at which voxel the slice cuts the third axis.
struct SliceSpec
{
	int across;
	int down;
	int fixedAxis;
	int fixedIndex;
};

/// Pixels are square in millimetres (the finer of the two spacings sets the
/// size); larger slices are scaled down to ViewRenderer::maxSide.
QSize pictureSize(const ImageDescriptor& descriptor, const SliceSpec& spec, int maxWidth = ViewRenderer::maxSide, int maxHeight = ViewRenderer::maxSide)
{
	const Eigen::Vector3i dims = descriptor.dimensions();
	const Eigen::Vector3d spacing = descriptor.spacing();
	const double step = std::max(std::min(spacing[spec.across], spacing[spec.down]), 1e-9);
	const double across = dims[spec.across] * spacing[spec.across] / step;
	const double down = dims[spec.down] * spacing[spec.down] / step;
	const double shrink = std::max({1.0, across / maxWidth, down / maxHeight});
	return {std::max(1, int(std::lround(across / shrink))), std::max(1, int(std::lround(down / shrink)))};
}

/// The slice through the whole image along the spec's axes, through the
/// centre of the fixed voxel, placed in the world by the image's pose.
Slice sliceFor(const SharedImageSet& set, const SliceSpec& spec)
{
	const ImageDescriptor& d = set.img(-1)->descriptor();
	const Eigen::Vector3d extent = d.extent();
	Eigen::Matrix4d axes = Eigen::Matrix4d::Identity();
	axes.block<3, 3>(0, 0).setZero();
	axes(spec.across, 0) = 1.0;
	axes(spec.down, 1) = 1.0;
	axes(spec.fixedAxis, 2) = 1.0;
	Eigen::Vector3d pixel = 0.5 * (d.dimensions().cast<double>() - Eigen::Vector3d::Ones());
	pixel[spec.fixedAxis] = spec.fixedIndex;
	axes.block<3, 1>(0, 3) = d.pixelToImage(pixel);
	// Only the fixed axis matters for the cut; across and down span the whole image.
	axes(spec.across, 3) = 0.0;
	axes(spec.down, 3) = 0.0;
	return Slice(set.matrix(-1) * axes, 0.5 * extent[spec.across], 0.5 * extent[spec.down]);
}

}    // namespace

Picture ViewRenderer::fromImage(const QImage& image, int channels)
{
	Picture picture;
	picture.width = image.width();
	picture.height = image.height();
	picture.channels = channels;
	picture.pixels.resize(size_t(picture.width) * size_t(picture.height) * size_t(channels));
	for (int y = 0; y < picture.height; ++y)
	{
		const uchar* row = image.constScanLine(y);
		for (int x = 0; x < picture.width; ++x)
			for (int c = 0; c < channels; ++c)
				picture.at(x, y, c) = row[x * 4 + c];
	}
	return picture;
}

namespace {

/// Outline pixels as single square points: the picture marks the pixels
/// that half-pixel steps along each segment fall into, as it always has,
/// rather than what the rasteriser makes of a line.
class OutlinePixels : public GlAnnotation
{
public:
	std::string typeName() const override { return "OutlinePixels"; }

protected:
	unsigned primitive() const override { return GL_POINTS; }
	double pointSize() const override { return 1.0; }
	bool roundPoints() const override { return false; }
};

/// The outlines given in the frame's pixel coordinates, sampled along each
/// segment in the picture's pixels and placed in the frame's image coordinates.
std::unique_ptr<GlAnnotation> outlineAnnotation(const SharedImageSet& set, const QSize& size)
{
	const auto outlines = FrameOutlineRegistry::get().outlines(set, set.focus());
	if (outlines.empty())
		return nullptr;
	const ImageDescriptor& d = set.img(-1)->descriptor();
	const Eigen::Vector3i dims = d.dimensions();
	const double sx = double(size.width()) / dims[0];
	const double sy = double(size.height()) / dims[1];
	auto toPicture = [&](const Eigen::Vector2d& p) { return Eigen::Vector2d((p.x() + 0.5) * sx - 0.5, (p.y() + 0.5) * sy - 0.5); };
	std::vector<Eigen::Vector3d> points;
	auto plot = [&](const Eigen::Vector2d& q) {
		// Each sample marks the picture pixel it rounds to, drawn at that
		// pixel's centre, where no rounding on the GPU can move it.
		const long x = std::lround(q.x()), y = std::lround(q.y());
		if (x < 0 || y < 0 || x >= size.width() || y >= size.height())
			return;
		const Eigen::Vector2d frame((x + 0.5) / sx - 0.5, (y + 0.5) / sy - 0.5);
		points.push_back(d.pixelToImage(Eigen::Vector3d(frame.x(), frame.y(), 0.0)));
	};
	for (const auto& outline : outlines)
	{
		const size_t n = outline.points.size();
		if (n == 1 && outline.points.front().allFinite())
			plot(toPicture(outline.points.front()));
		const size_t segments = outline.closed && n > 2 ? n : (n > 0 ? n - 1 : 0);
		for (size_t i = 0; i < segments; ++i)
		{
			const Eigen::Vector2d a = toPicture(outline.points[i]);
			const Eigen::Vector2d b = toPicture(outline.points[(i + 1) % n]);
			if (!a.allFinite() || !b.allFinite())
				continue;
			// Half-pixel steps leave no gaps; the cap keeps absurd coordinates cheap.
			const double length = (b - a).norm();
			const int steps = int(std::min(2.0 * length, 4.0 * (size.width() + size.height()))) + 1;
			for (int k = 0; k <= steps; ++k)
				plot(a + (b - a) * (double(k) / steps));
		}
	}
	auto annotation = std::make_unique<OutlinePixels>();
	annotation->setPoints(points);
	annotation->setColor(Eigen::Vector3d(ViewRenderer::outlineColour[0], ViewRenderer::outlineColour[1], ViewRenderer::outlineColour[2]) / 255.0);
	annotation->setMatrix(set.matrix(-1));
	return annotation;
}

/// Marks as round dots of a few pixels, the same size at every zoom.
class MarkDots : public GlAnnotation
{
public:
	std::string typeName() const override { return "MarkDots"; }

protected:
	unsigned primitive() const override { return GL_POINTS; }
	double pointSize() const override { return ViewRenderer::markSize; }
};

}    // namespace

namespace {

/// Nearest-pixel display of the set in the view: a window chosen for the
/// data (in original values) beats the full range; 8-bit frames keep
/// showing their values as they are.
void showAsStored(GUI::ImageView2D& view, const SharedImageSet& set)
{
	const MemImage* image = set.mem(-1);
	const std::optional<Eigen::Vector2d> storedWindow =
		image->descriptor().pixelType() == UByte ? std::nullopt : Utils::window(set);
	DisplayOptions2d& options = view.displayOptions(const_cast<SharedImageSet*>(&set));
	options.setInterpolation(DisplayOptions2d::Nearest);
	if (storedWindow && (*storedWindow)[1] > (*storedWindow)[0])
		options.setWindowLevel((*storedWindow)[1] - (*storedWindow)[0], 0.5 * ((*storedWindow)[0] + (*storedWindow)[1]));
}

/// The focus frame of a set of 2D frames in a 2D view of `size`, with its
/// outlines and the marks (image coordinates) over it.
Picture renderFocusFrame(const SharedImageSet& set, const QSize& size, const std::vector<Eigen::Vector3d>& marks)
{
	const MemImage* image = set.mem(-1);
	const bool colour = image->descriptor().pixelType() == UByte && image->channels() >= 3;
	// The view shows the set and may give it display options; it changes no pixel.
	GUI::ImageView2D view(GlView::FrameView);
	view.sliceView().setKeepAspectRatio(false);
	view.setVisibleData({const_cast<SharedImageSet*>(&set)});
	showAsStored(view, set);
	const auto outline = outlineAnnotation(set, size);
	if (outline)
		view.glView().addObject(outline.get());
	MarkDots dots;
	if (!marks.empty())
	{
		dots.setPoints(marks);
		dots.setColor(Eigen::Vector3d(ViewRenderer::markColour[0], ViewRenderer::markColour[1], ViewRenderer::markColour[2]) / 255.0);
		dots.setMatrix(set.matrix(-1));
		view.glView().addObject(&dots);
	}
	return ViewRenderer::fromImage(view.render(size), colour || outline || !marks.empty() ? 3 : 1);
}

const MemImage& focusImage(const SharedImageSet& set)
{
	if (set.empty())
		throw std::invalid_argument("The image set has no frames to show.");
	const MemImage* image = set.mem(-1);
	if (!image)
		throw std::invalid_argument("The image set's focus frame has no pixels in memory.");
	return *image;
}

}    // namespace

Picture ViewRenderer::renderFrame(const SharedImageSet& set, const std::vector<Eigen::Vector3d>& marks, int width, int height)
{
	const MemImage& image = focusImage(set);
	if (image.descriptor().dimensions()[2] > 1)
		throw std::invalid_argument("The image set holds volumes, not 2D frames.");
	return renderFocusFrame(set, pictureSize(image.descriptor(), {0, 1, 2, 0}, std::max(1, width), std::max(1, height)), marks);
}

Picture ViewRenderer::render(const SharedImageSet& set)
{
	const MemImage* image = &focusImage(set);
	const bool colour = image->descriptor().pixelType() == UByte && image->channels() >= 3;
	const Eigen::Vector3i dims = image->descriptor().dimensions();
	// The views show the set and may give it display options; they change no pixel.
	auto* shown = const_cast<SharedImageSet*>(&set);

	if (dims[2] <= 1)
		return renderFocusFrame(set, pictureSize(image->descriptor(), {0, 1, 2, 0}), {});

	const SliceSpec specs[] = {{0, 1, 2, dims[2] / 2}, {0, 2, 1, dims[1] / 2}, {1, 2, 0, dims[0] / 2}};
	std::vector<Picture> slices;
	for (const SliceSpec& spec : specs)
	{
		GUI::ImageView2D view(GlView::Mpr);
		view.sliceView().setKeepAspectRatio(false);
		view.sliceView().slice().setSlice(sliceFor(set, spec));
		view.setVisibleData({shown});
		showAsStored(view, set);
		slices.push_back(fromImage(view.render(pictureSize(image->descriptor(), spec)), colour ? 3 : 1));
	}
	return sideBySide(slices, gap);
}

namespace {

/// Copies a picture into a larger one at (left, top); grey becomes colour.
void paste(Picture& into, const Picture& p, int left, int top)
{
	for (int y = 0; y < p.height; ++y)
		for (int x = 0; x < p.width; ++x)
			for (int c = 0; c < into.channels; ++c)
				into.at(left + x, top + y, c) = p.at(x, y, std::min(c, p.channels - 1));
}

/// Pictures next to each other (`across`) or below each other, aligned at
/// the top or left, with `gap` black pixels between them.
Picture joined(const std::vector<Picture>& pictures, int gap, bool across)
{
	Picture picture;
	picture.channels = 1;
	int along = 0, beside = 0;
	for (const Picture& p : pictures)
	{
		along += across ? p.width : p.height;
		beside = std::max(beside, across ? p.height : p.width);
		picture.channels = std::max(picture.channels, p.channels);
	}
	along += gap * std::max(0, int(pictures.size()) - 1);
	picture.width = across ? along : beside;
	picture.height = across ? beside : along;
	picture.pixels.assign(size_t(picture.width) * size_t(picture.height) * size_t(picture.channels), 0);
	int offset = 0;
	for (const Picture& p : pictures)
	{
		paste(picture, p, across ? offset : 0, across ? 0 : offset);
		offset += (across ? p.width : p.height) + gap;
	}
	return picture;
}

}    // namespace

Picture ViewRenderer::sideBySide(const std::vector<Picture>& pictures, int gap) { return joined(pictures, gap, true); }

Picture ViewRenderer::stacked(const std::vector<Picture>& pictures, int gap) { return joined(pictures, gap, false); }

}    // namespace Talvoren::Host
