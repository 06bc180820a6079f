#include "sdk/display/ImageView2D.h"

#include "sdk/display/DisplayOptions2d.h"
#include "sdk/lib/LazyInstantiatedDataComponent.h"
#include "sdk/lib/SharedImageSet.h"

#include <Eigen/LU>

#include <algorithm>

namespace Talvoren::GUI {

ImageView2D::ImageView2D(int type)
    : SliceView(type)
{
}

ImageView2D::~ImageView2D()
{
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
	sliceView().setMatrix(convention == Pose::WorldToLocal ? Eigen::Matrix4d(matrix.inverse()) : matrix);
}

void ImageView2D::prepareDraw()
{
	if (type() != GlView::FrameView)
		return;
	const auto sets = imageData();
	if (sets.empty() || sets.front()->empty())
		return;
	const SharedImageSet& set = *sets.front();
	const Eigen::Vector3d extent = set.img(-1)->descriptor().extent();
	Slice slice = sliceView().slice().slice();
	slice.setMatrix(set.matrix(-1));
	slice.setWidth(extent.x());
	slice.setHeight(extent.y());
	if (slice != sliceView().slice().slice())
		sliceView().slice().setSlice(slice);
}

}    // namespace Talvoren::GUI
