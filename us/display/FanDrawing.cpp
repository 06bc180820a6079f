/*
 * Converts a frame geometry to image coordinates and builds its fan, renews a vertex buffer when
 * the EGL context changes, and flattens transformed points into x, y, z floats.
 */
#include "us/display/FanDrawing.h"

#include "sdk/gl/VertexBuffer.h"

#include <epoxy/egl.h>
#include <epoxy/gl.h>

namespace Talvoren::US::detail {

BuiltFan buildFan(const FrameGeometry& source)
{
	BuiltFan built;
	built.geometry = source.convertTo(CoordinateSystem::Image);
	// The fan's callbacks write into the geometry that built it: the copy held here.
	built.fan = built.geometry->createFan();
	// The geometry sits on the heap, so its address stays the same when this pair is moved.
	return built;
}

GL::VertexBuffer& bufferForCurrentContext(std::unique_ptr<GL::VertexBuffer>& buffer, void*& context)
{
	void* current = eglGetCurrentContext();
	if (!buffer || context != current)
	{
		buffer = std::make_unique<GL::VertexBuffer>(GL_STATIC_DRAW);
		context = current;
	}
	return *buffer;
}

std::vector<float> transformedPositions(const std::vector<Eigen::Vector3d>& points, const Eigen::Matrix4d& matrix)
{
	std::vector<float> values;
	values.reserve(points.size() * 3);
	for (const Eigen::Vector3d& p : points)
	{
		// The fourth coordinate is dropped without a division, so the matrix must be affine.
		const Eigen::Vector3d q = (matrix * p.homogeneous()).head<3>();
		values.insert(values.end(), {float(q.x()), float(q.y()), float(q.z())});
	}
	return values;
}

}    // namespace Talvoren::US::detail
