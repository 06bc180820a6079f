#include "host/ViewRenderer.h"

#include "sdk/display/DisplayOptions2d.h"
#include "sdk/display/GlAnnotation.h"
#include "sdk/display/ImageView2D.h"
#include "sdk/lib/FrameOutlineRegistry.h"
#include "sdk/lib/SharedImageSet.h"

#include <algorithm>
#include <cmath>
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
QSize pictureSize(const ImageDescriptor& descriptor, const SliceSpec& spec)
{
	const Eigen::Vector3i dims = descriptor.dimensions();
	const Eigen::Vector3d spacing = descriptor.spacing();
	const double step = std::max(std::min(spacing[spec.across], spacing[spec.down]), 1e-9);
	const double across = dims[spec.across] * spacing[spec.across] / step;
	const double down = dims[spec.down] * spacing[spec.down] / step;
	const double shrink = std::max({1.0, across / ViewRenderer::maxSide, down / ViewRenderer::maxSide});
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

/// The outlines given in the frame's pixel coordinates, as annotations in
/// the frame's image coordinates.
std::vector<std::unique_ptr<GlPolyLine>> outlineAnnotations(const SharedImageSet& set)
{
	std::vector<std::unique_ptr<GlPolyLine>> result;
	const ImageDescriptor& d = set.img(-1)->descriptor();
	const Eigen::Vector3d colour = Eigen::Vector3d(ViewRenderer::outlineColour[0], ViewRenderer::outlineColour[1], ViewRenderer::outlineColour[2]) / 255.0;
	for (const auto& outline : FrameOutlineRegistry::get().outlines(set, set.focus()))
	{
		std::vector<Eigen::Vector3d> points;
		for (const auto& p : outline.points)
			if (p.allFinite())
				points.push_back(d.pixelToImage(Eigen::Vector3d(p.x(), p.y(), 0.0)));
		if (points.empty())
			continue;
		auto line = std::make_unique<GlPolyLine>(points, outline.closed);
		line->setColor(colour);
		line->setMatrix(set.matrix(-1));
		result.push_back(std::move(line));
	}
	return result;
}

}    // namespace

Picture ViewRenderer::render(const SharedImageSet& set)
{
	if (set.empty())
		throw std::invalid_argument("The image set has no frames to show.");
	const MemImage* image = set.mem(-1);
	if (!image)
		throw std::invalid_argument("The image set's focus frame has no pixels in memory.");
	const bool colour = image->descriptor().pixelType() == UByte && image->channels() >= 3;
	const Eigen::Vector3i dims = image->descriptor().dimensions();
	// The view shows the set and may give it display options; it changes no pixel.
	auto* shown = const_cast<SharedImageSet*>(&set);

	if (dims[2] <= 1)
	{
		GUI::ImageView2D view(GlView::FrameView);
		view.sliceView().setKeepAspectRatio(false);
		view.setVisibleData({shown});
		view.displayOptions(shown).setInterpolation(DisplayOptions2d::Nearest);
		const auto outlines = outlineAnnotations(set);
		for (const auto& o : outlines)
			view.glView().addObject(o.get());
		const QImage drawn = view.render(pictureSize(image->descriptor(), {0, 1, 2, 0}));
		return fromImage(drawn, colour || !outlines.empty() ? 3 : 1);
	}

	const SliceSpec specs[] = {{0, 1, 2, dims[2] / 2}, {0, 2, 1, dims[1] / 2}, {1, 2, 0, dims[0] / 2}};
	std::vector<Picture> slices;
	for (const SliceSpec& spec : specs)
	{
		GUI::ImageView2D view(GlView::Mpr);
		view.sliceView().setKeepAspectRatio(false);
		view.sliceView().slice().setSlice(sliceFor(set, spec));
		view.setVisibleData({shown});
		view.displayOptions(shown).setInterpolation(DisplayOptions2d::Nearest);
		slices.push_back(fromImage(view.render(pictureSize(image->descriptor(), spec)), colour ? 3 : 1));
	}
	return sideBySide(slices, gap);
}

Picture ViewRenderer::sideBySide(const std::vector<Picture>& pictures, int gap)
{
	Picture picture;
	picture.channels = 1;
	for (const Picture& p : pictures)
	{
		picture.width += p.width;
		picture.height = std::max(picture.height, p.height);
		picture.channels = std::max(picture.channels, p.channels);
	}
	picture.width += gap * std::max(0, int(pictures.size()) - 1);
	picture.pixels.assign(size_t(picture.width) * size_t(picture.height) * size_t(picture.channels), 0);
	int left = 0;
	for (const Picture& p : pictures)
	{
		for (int y = 0; y < p.height; ++y)
			for (int x = 0; x < p.width; ++x)
				for (int c = 0; c < picture.channels; ++c)
					picture.at(left + x, y, c) = p.at(x, y, std::min(c, p.channels - 1));
		left += p.width + gap;
	}
	return picture;
}

}    // namespace Talvoren::Host
