/*
 * Computes chamfer distances by seeding source pixels with 0 and the rest with the largest float,
 * then relaxing each pixel against its neighbours in two raster passes. The forward pass looks at
 * neighbours already visited in raster order, and the backward pass at their mirror images. The
 * signed variant runs this once for each side of a region and joins the two maps.
 */
#include "sdk/lib/DistanceTransform.h"

#include <array>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <vector>

namespace Talvoren {

namespace {

struct Step
{
	int dx, dy, dz;
	float length;
};

// The half of the neighbourhood that precedes a pixel in raster order; the
// backward pass uses the same steps negated.
std::vector<Step> forwardSteps(bool is3D, const Eigen::Vector3d& spacing)
{
	std::vector<Step> steps;
	for (int dz = is3D ? -1 : 0; dz <= 0; ++dz)
		for (int dy = -1; dy <= 1; ++dy)
			for (int dx = -1; dx <= 1; ++dx)
			{
				// Keeps 4 of the 8 neighbours in 2D and 13 of the 26 in 3D; each neighbour left
				// out is the negation of one kept.
				const bool before = dz < 0 || (dz == 0 && (dy < 0 || (dy == 0 && dx < 0)));
				if (!before)
					continue;
				// With a spacing of 1 by 2 mm, a diagonal step in the plane is √5, about 2.24 mm
				// long.
				const Eigen::Vector3d d(dx * spacing.x(), dy * spacing.y(), dz * spacing.z());
				steps.push_back({dx, dy, dz, static_cast<float>(d.norm())});
			}
	return steps;
}

}    // namespace

std::unique_ptr<TypedImage<float>> DistanceTransform::computeChamfer(const TypedImage<uint8_t>& mask, bool inside, bool metric,
                                                                     int borderMode)
{
	const ImageDescriptor& desc = mask.descriptor();
	if (desc.channels() != 1)
		throw std::invalid_argument("The distance transform needs a mask of one channel.");
	const int w = desc.width();
	const int h = desc.height();
	const int d = desc.slices();
	ImageDescriptor out(desc);
	out.setPixelType(5126);
	auto result = std::make_unique<TypedImage<float>>(out);
	const Eigen::Vector3d spacing = metric ? desc.spacing() : Eigen::Vector3d::Ones();
	const std::vector<Step> steps = forwardSteps(d > 1, spacing);
	constexpr float kFar = std::numeric_limits<float>::max();

	// Pixels of interest start far away; the others are the boundary's sources.
	float* dist = result->pointer();
	const uint8_t* m = mask.pointer();
	const size_t count = static_cast<size_t>(w) * h * d;
	for (size_t i = 0; i < count; ++i)
		dist[i] = ((m[i] != 0) == inside) ? kFar : 0.f;

	const bool borderIsBackground = borderMode == OutsideIsBackground;
	auto index = [&](int x, int y, int z) { return (static_cast<size_t>(z) * h + y) * w + x; };
	auto relax = [&](int x, int y, int z, int sign) {
		float& here = dist[index(x, y, z)];
		// A source is already at the minimum, and no step can lower it.
		if (here == 0.f)
			return;
		for (const Step& s : steps)
		{
			const int nx = x + sign * s.dx, ny = y + sign * s.dy, nz = z + sign * s.dz;
			float neighbour;
			if (nx < 0 || ny < 0 || nz < 0 || nx >= w || ny >= h || nz >= d)
			{
				// Beyond the image lie background pixels, as if the mask
				// went on with zeros: sources only when measuring the inside.
				if (!borderIsBackground || !inside)
					continue;
				neighbour = 0.f;
			}
			else
				neighbour = dist[index(nx, ny, nz)];
			// An unreached neighbour has no distance to pass on yet.
			if (neighbour == kFar)
				continue;
			const float candidate = neighbour + s.length;
			if (candidate < here)
				here = candidate;
		}
	};
	for (int z = 0; z < d; ++z)
		for (int y = 0; y < h; ++y)
			for (int x = 0; x < w; ++x)
				relax(x, y, z, 1);
	// Brings in sources that lie later in raster order. For the row 0 1 1 1 0, measured inside
	// with the border ignored and unit steps, the forward pass leaves 0 1 2 3 0 and this one makes
	// it 0 1 2 1 0.
	for (int z = d - 1; z >= 0; --z)
		for (int y = h - 1; y >= 0; --y)
			for (int x = w - 1; x >= 0; --x)
				relax(x, y, z, -1);
	return result;
}

std::unique_ptr<TypedImage<float>> DistanceTransform::computeChamferSigned(const TypedImage<uint8_t>& image, bool metric, uint8_t value,
                                                                           double scale)
{
	const ImageDescriptor& desc = image.descriptor();
	if (desc.channels() != 1)
		throw std::invalid_argument("The distance transform needs a mask of one channel.");
	TypedImage<uint8_t> region(desc);
	const size_t count = static_cast<size_t>(desc.width()) * desc.height() * desc.slices();
	const uint8_t* in = image.pointer();
	uint8_t* r = region.pointer();
	size_t inside = 0;
	for (size_t i = 0; i < count; ++i)
	{
		r[i] = in[i] == value ? 1 : 0;
		inside += r[i];
	}
	// A region that is empty or fills the image has no boundary, and one of the maps would stay at
	// the largest float.
	if (inside == 0 || inside == count)
		return nullptr;
	// The border must be ignored here, or depths would shrink towards the image edge; the outside
	// map below is not affected by the border mode.
	auto depth = computeChamfer(region, true, metric, IgnoreOutside);
	auto result = computeChamfer(region, false, metric);
	float* out = result->pointer();
	const float* d = depth->pointer();
	const float factor = static_cast<float>(scale);
	// Each pixel is 0 in the map of the other side, so r picks the one that counts. For the row 5
	// 5 0 0 with value 5 and scale 1 the result is -2 -1 1 2.
	for (size_t i = 0; i < count; ++i)
		out[i] = (r[i] ? -d[i] : out[i]) * factor;
	return result;
}

}    // namespace Talvoren
