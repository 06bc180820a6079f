#pragma once

#include "us/sweep/FrameGeometry.h"

#include <Eigen/Core>

#include <memory>
#include <vector>

namespace Talvoren {
class GlView;
namespace GL {
class VertexBuffer;
}
}    // namespace Talvoren

namespace Talvoren::US::detail {

/// What the fan annotations share: building a fan from a geometry in image
/// coordinates, and the vertex buffer of the current context.

struct BuiltFan
{
	std::unique_ptr<FrameGeometry> geometry;
	FrameGeometry::Fan fan;
};

/// Converts to image coordinates and builds the fan of the copy; throws
/// std::runtime_error for a pixel geometry without a valid descriptor.
BuiltFan buildFan(const FrameGeometry& source);

/// The buffer for the context current now: the one held when it was made on
/// that context, else a new static-draw buffer (views of other threads have
/// contexts of their own).
GL::VertexBuffer& bufferForCurrentContext(std::unique_ptr<GL::VertexBuffer>& buffer, void*& context);

/// Points through a matrix, narrowed to single precision.
std::vector<float> transformedPositions(const std::vector<Eigen::Vector3d>& points, const Eigen::Matrix4d& matrix);

}    // namespace Talvoren::US::detail
