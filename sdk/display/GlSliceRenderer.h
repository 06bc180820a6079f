#pragma once

#include "sdk/core/Configurable.h"
#include "sdk/gl/ViewState.h"
#include "sdk/lib/Slice.h"

#include <Eigen/Core>

#include <string>

namespace Talvoren {

class Data;
class DisplayOptions2d;

/// Draws one kind of data cut by a slice into the view's framebuffer.
/// `RendererFactory` picks the renderer for each (data, display options)
/// pair of a `GlSlice`.
class GlSliceRenderer : public Configurable
{
public:
	~GlSliceRenderer() override = default;

	virtual std::string name() const = 0;
	/// Whether this renderer draws the data.
	virtual bool accepts(const Data* data) const = 0;
	/// Draws the data where the slice cuts it, with the view state's
	/// matrices and viewport. `flag` is passed on from the view; renderers
	/// that have nothing to use it for ignore it.
	virtual void render(const GL::ViewState& viewState, const Slice& slice, const Data& data, const DisplayOptions2d& options, bool flag) = 0;
	/// The pose a view of the plane starts with on this data: the plane's
	/// rotation through the data's centre.
	virtual Eigen::Matrix4d defaultPose(const Data& data, Slice::AnatomicalPlane plane) = 0;
	/// Width and height (mm) the data covers in a slice of this orientation.
	virtual Eigen::Vector2d extent(const Slice& slice, const Data& data) = 0;
};

}    // namespace Talvoren
