/*
 * Holds what a 2D view adds to a slice view: its own display options for each data object, an
 * optional private image copy, and the rules that place the slice. Zoom, pan, mirroring and the
 * slice itself live in the slice view underneath, so the methods here read and write them there.
 * For a frame view prepareDraw derives the slice from the followed set again and overrides a pose
 * set earlier; for other types it does nothing, and the slice stays where setMatrix or
 * resetToPlane put it.
 */
#include "sdk/display/ImageView2D.h"

#include "sdk/lib/SharedImage.h"
#include "sdk/lib/SharedImageSet.h"

#include "sdk/display/DisplayOptions2d.h"
#include "sdk/display/GlSliceRenderer.h"
#include "sdk/display/InteractionView2D.h"
#include "sdk/lib/LazyInstantiatedDataComponent.h"
#include "sdk/lib/SharedImageSet.h"

#include <Eigen/LU>

#include <algorithm>
#include <cmath>

namespace Talvoren::GUI {

ImageView2D::ImageView2D(int type)
    : SliceView(type)
    , m_interaction(std::make_unique<InteractionView2D>(*this))
{
}

void ImageView2D::setImage(const SharedImage* image)
{
	// The old set stays alive until setVisibleData has put the new list in its place, and is
	// deleted only then.
	std::unique_ptr<SharedImageSet> previous = std::move(m_image);
	if (image)
	{
		m_image = std::make_unique<SharedImageSet>();
		m_image->add(image->clone());
		setVisibleData({m_image.get()});
	}
	else
		setVisibleData({});
	previous.reset();
}

Interaction* ImageView2D::defaultInteraction() { return m_interaction.get(); }

ImageView2D::~ImageView2D()
{
	// Its deletion takes it out of the view while the view is whole.
	m_image.reset();
	m_interaction.reset();
	// The callbacks capture this view, so data that outlives it must no longer reach them.
	for (auto& [data, connection] : m_optionConnections)
		connection->disconnect();
}

std::vector<SharedImageSet*> ImageView2D::imageData() const
{
	std::vector<SharedImageSet*> sets;
	for (const auto& [data, options] : sliceView().slice().data())
		if (auto* set = dynamic_cast<SharedImageSet*>(data))
			sets.push_back(set);
	return sets;
}

// The reference stays valid while other options are added, because the map holds them by pointer;
// it ends when the data is deleted. Null is a key too and gets default options, which live as long
// as the view.
DisplayOptions2d& ImageView2D::displayOptions(const Data* data)
{
	auto it = m_options.find(data);
	if (it != m_options.end())
		return *it->second;
	std::unique_ptr<DisplayOptions2d> options;
	if (data)
		options = std::make_unique<DisplayOptions2d>(LazyInstantiatedDataComponent<DisplayOptions2d, Data>::get(*const_cast<Data*>(data)));
	else
		options = std::make_unique<DisplayOptions2d>();
	options->parameterChanged.connect(this, [this](ParameterBase*) { updateRequested.emitSignal(); });
	if (data)
		m_optionConnections[data] = const_cast<Data*>(data)->deleted.connect(this, [this](Data* gone) {
			// The slice drops the pair first (it connected earlier), so the options are free to go.
			m_options.erase(gone);
			m_optionConnections.erase(gone);
		});
	return *(m_options[data] = std::move(options));
}

bool ImageView2D::flip() const { return sliceView().mirrored(); }

void ImageView2D::setFlip(bool flip)
{
	sliceView().setMirrored(flip);
	updateRequested.emitSignal();
}

double ImageView2D::blendFactor() const { return sliceView().slice().blendFactor(); }

void ImageView2D::setBlendFactor(double factor)
{
	// The value is compared as read back, after clamping: asking for 1.5 when the factor is
	// already 1 emits nothing.
	const double before = blendFactor();
	sliceView().slice().setBlendFactor(factor);
	if (blendFactor() != before)
		blendFactorChanged.emitSignal(blendFactor());
}

void ImageView2D::setMatrix(const Eigen::Matrix4d& matrix, bool keep, Pose::TransformationConvention convention)
{
	if (!keep)
	{
		sliceView().setZoom(1.0);
		sliceView().setPan(Eigen::Vector2d::Zero());
	}
	// The slice view takes slice to world, so a world to slice matrix is inverted here and has to
	// be invertible.
	sliceView().setMatrix(convention == Pose::WorldToLocal ? Eigen::Matrix4d(matrix.inverse()) : matrix);
}

void ImageView2D::resetToPlane()
{
	const auto sets = imageData();
	if (sets.empty())
		return;
	GlSlice& slice = sliceView().slice();
	Slice cut = slice.slice();
	const Eigen::Matrix4d pose = slice.defaultPose(*sets.front(), sliceView().anatomicalPlane());
	cut.setMatrix(pose);
	// Large enough for every set seen in this plane, wherever it lies.
	Eigen::Vector2d extent = Eigen::Vector2d::Zero();
	for (SharedImageSet* set : sets)
		if (GlSliceRenderer* renderer = slice.renderer(set))
		{
			// The cut is centred on the first set, so a set lying off that centre needs twice its
			// offset on top of its own extent. One 100 wide whose centre is 30 to the side reaches
			// 80 from the middle, hence a width of 100 + 2 * 30 = 160.
			const Eigen::Vector3d offset = set->bounds().center() - pose.block<3, 1>(0, 3);
			const Eigen::Vector2d shift(std::abs(offset.dot(pose.block<3, 1>(0, 0))), std::abs(offset.dot(pose.block<3, 1>(0, 1))));
			extent = extent.cwiseMax(renderer->extent(cut, *set) + 2.0 * shift);
		}
	// Without a renderer that reports an extent the cut still gets a size above zero.
	cut.setWidth(extent.x() > 0.0 ? extent.x() : 1.0);
	cut.setHeight(extent.y() > 0.0 ? extent.y() : 1.0);
	sliceView().setZoom(1.0);
	sliceView().setPan(Eigen::Vector2d::Zero());
	slice.setSlice(cut);
}

SharedImageSet* ImageView2D::followedSet() const
{
	if (type() != GlView::FrameView)
		return nullptr;
	SharedImageSet* first = nullptr;
	for (SharedImageSet* set : imageData())
	{
		if (set->empty())
			continue;
		if (!first)
			first = set;
		if (set->img(-1)->descriptor().slices() <= 1)
			return set;
	}
	return first;
}

void ImageView2D::prepareDraw()
{
	if (type() != GlView::FrameView)
		return;
	// The frames of the first set of 2D frames: a volume shown beside a sweep
	// has no frame to show, and its cut would stand in for the frame.
	const SharedImageSet* followed = followedSet();
	// Set on each call, also to null, so that a restriction from an earlier sweep does not outlast
	// it.
	sliceView().slice().setSoleData(followed && followed->img(-1)->descriptor().slices() <= 1 ? followed : nullptr);
	if (!followed)
		return;
	const SharedImageSet& set = *followed;
	const Eigen::Vector3d extent = set.img(-1)->descriptor().extent();
	Slice slice = sliceView().slice().slice();
	slice.setMatrix(set.matrix(-1));
	slice.setWidth(extent.x());
	slice.setHeight(extent.y());
	// The frame keeps below the band along the view's top where the widget
	// names the view: the slice grows upwards by the band's share.
	const double viewHeight = sliceView().viewport()[3];
	// A band of half the view's height or more is ignored, which also keeps the divisor below
	// positive.
	if (m_topReserve > 0 && viewHeight > 2.0 * m_topReserve && extent.y() > 0.0)
	{
		// With a view 500 pixels high, a reserve of 50 and a frame 90 high, the slice grows to 90
		// * 500 / 450 = 100. Moving its centre up by 5 leaves the lower edge on the frame's, and
		// the 10 added on top are the band's tenth of the height.
		const double grown = extent.y() * viewHeight / (viewHeight - m_topReserve);
		const Eigen::Vector3d down = slice.matrix().block<3, 1>(0, 1).normalized();
		slice.setPosition(slice.position() - 0.5 * (grown - extent.y()) * down);
		slice.setHeight(grown);
	}
	// An unchanged slice is not set again, so drawing the same frame twice leaves it alone.
	if (slice != sliceView().slice().slice())
		sliceView().slice().setSlice(slice);
}

}    // namespace Talvoren::GUI
