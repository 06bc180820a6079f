/*
 * Scores a volume against the phantom as one correlation over the voxels that the sweep covers.
 * Each frame pose is first reduced to a plane and an inverse matrix; the loop over the voxels then
 * finds the two neighbouring frames by bisection, tests the point against the fan in both, and
 * interpolates the phantom at the same world point. The threads share only read-only data and
 * running sums, from which the correlation is computed after the loop. Input that cannot be
 * compared gives an empty result and a message.
 */
#include "tools/phantom/PhantomComparison.h"

#include "sdk/lib/MemImage.h"
#include "sdk/lib/SharedImageSet.h"
#include "tools/phantom/ConvexProbe.h"

#include <Eigen/Geometry>
#include <Eigen/LU>

#include <cmath>

namespace Talvoren::Tools {

namespace {

// Passing a null `error` is allowed and drops the text, so callers need not test it themselves.
void setComparisonError(std::string* error, std::string text)
{
	if (error)
		*error = std::move(text);
}

/// Trilinear sample at a point in pixel coordinates; nothing outside the image.
std::optional<double> sample(const MemImage& image, const Eigen::Vector3d& pixel)
{
	const Eigen::Vector3i dims = image.descriptor().dimensions();
	Eigen::Vector3d q = pixel;
	for (int a = 0; a < 3; ++a)
	{
		// An axis one pixel thick has nothing to interpolate along, so every position on it reads
		// that one layer instead of being rejected.
		if (dims[a] == 1)
			q[a] = 0.0;
		// Positions count from pixel centre to pixel centre: with 10 pixels, 9.0 is still accepted
		// and 9.01 is not.
		if (q[a] < 0.0 || q[a] > dims[a] - 1)
			return std::nullopt;
	}
	const Eigen::Vector3i lo = q.array().floor().cast<int>().min((dims - Eigen::Vector3i::Ones()).array());
	const Eigen::Vector3d f = q - lo.cast<double>();
	double value = 0.0;
	for (int c = 0; c < 8; ++c)
	{
		// The bits of c pick one of the eight corners: c = 5 is binary 101, so dx = 1, dy = 0 and
		// dz = 1. The eight weights add up to 1.
		const int dx = c & 1, dy = (c >> 1) & 1, dz = (c >> 2) & 1;
		const double w = (dx ? f.x() : 1.0 - f.x()) * (dy ? f.y() : 1.0 - f.y()) * (dz ? f.z() : 1.0 - f.z());
		if (w == 0.0)
			continue;
		value += w * image.valueAsDouble(std::min(lo.x() + dx, dims.x() - 1), std::min(lo.y() + dy, dims.y() - 1),
		                                 std::min(lo.z() + dz, dims.z() - 1));
	}
	return value;
}

/// World coordinates to pixel coordinates of an image placed by `pose`.
Eigen::Matrix4d worldToPixel(const Eigen::Matrix4d& pose, const ImageDescriptor& d)
{
	// Image coordinates have their origin at the image's centre, pixel coordinates at the centre
	// of the first pixel. With 5 pixels of 2 mm the offset is 2, so 0 mm lands on pixel 2 and -4
	// mm on pixel 0.
	Eigen::Matrix4d imageToPixel = Eigen::Matrix4d::Identity();
	for (int a = 0; a < 3; ++a)
	{
		imageToPixel(a, a) = 1.0 / d.spacing()[a];
		imageToPixel(a, 3) = 0.5 * (d.dimensions()[a] - 1);
	}
	return imageToPixel * pose.inverse();
}

}    // namespace

std::optional<PhantomComparison::Result> PhantomComparison::compare(const SharedImageSet& volume, const SharedImageSet& phantom,
                                                                    const std::vector<Eigen::Matrix4d>& frames, const ConvexProbe& probe,
                                                                    double margin, std::string* error)
{
	const MemImage* v = volume.empty() ? nullptr : volume.mem(0);
	const MemImage* p = phantom.empty() ? nullptr : phantom.mem(0);
	if (!v || !p || v->descriptor().channels() != 1 || p->descriptor().channels() != 1)
	{
		setComparisonError(error, "The volume and the phantom must both be single-channel images.");
		return std::nullopt;
	}
	if (frames.size() < 2)
	{
		setComparisonError(error, "The recording must have at least two frames.");
		return std::nullopt;
	}

	// A point lies between frames k and k + 1 when its signed distances to
	// their planes differ in sign; along a sweep that does not fold back,
	// the distances fall monotonically, so a bisection finds k.
	const int count = static_cast<int>(frames.size());
	std::vector<Eigen::Vector4d> planes;
	std::vector<Eigen::Matrix4d> worldToImage;
	for (const Eigen::Matrix4d& m : frames)
	{
		// The pose's third column is the image's normal in the world. At unit length, the dot
		// product of the plane and a homogeneous point is a signed distance, and it is zero at the
		// frame's origin.
		const Eigen::Vector3d normal = m.block<3, 1>(0, 2).normalized();
		planes.emplace_back(normal.x(), normal.y(), normal.z(), -normal.dot(m.block<3, 1>(0, 3)));
		worldToImage.push_back(m.inverse());
	}

	const ImageDescriptor& vd = v->descriptor();
	const Eigen::Vector3i dims = vd.dimensions();
	const Eigen::Matrix4d voxelToWorld = worldToPixel(volume.matrix(0), vd).inverse();
	const Eigen::Matrix4d worldToPhantom = worldToPixel(phantom.matrix(0), p->descriptor());

	// Each thread sums into copies of its own, which are added up at the end; an ordinary shared
	// sum would lose updates.
	double sx = 0, sy = 0, sxx = 0, syy = 0, sxy = 0;
	std::int64_t n = 0;
#pragma omp parallel for schedule(dynamic) reduction(+ : sx, sy, sxx, syy, sxy, n)
	for (int z = 0; z < dims.z(); ++z)
		for (int y = 0; y < dims.y(); ++y)
			for (int x = 0; x < dims.x(); ++x)
			{
				const Eigen::Vector4d world = voxelToWorld * Eigen::Vector4d(x, y, z, 1.0);
				const double first = planes.front().dot(world);
				const double last = planes.back().dot(world);
				// Equal signs at both end planes mean that the voxel lies outside the sweep. A
				// voxel exactly on one end plane is kept, but one on both gives the bisection no
				// side to start from.
				if (first * last > 0.0 || (first == 0.0 && last == 0.0))
					continue;
				int lo = 0, hi = count - 1;
				// Plane lo stays on the side of the first plane and hi on the other, until they
				// are neighbours. With 5 frames the range 0 to 4 is halved at 2 and then once
				// more. If `first` is 0 no product is positive, so the search ends at frames 0 and
				// 1.
				while (hi - lo > 1)
				{
					const int mid = (lo + hi) / 2;
					if (planes[static_cast<std::size_t>(mid)].dot(world) * first > 0.0)
						lo = mid;
					else
						hi = mid;
				}
				const Eigen::Vector3d inLo = (worldToImage[static_cast<std::size_t>(lo)] * world).head<3>();
				const Eigen::Vector3d inHi = (worldToImage[static_cast<std::size_t>(hi)] * world).head<3>();
				if (!probe.insideFan(inLo, margin) || !probe.insideFan(inHi, margin))
					continue;
				// Voxels outside the phantom image enter neither the sums nor the covered count.
				const auto expected = sample(*p, (worldToPhantom * world).head<3>());
				if (!expected)
					continue;
				const double a = v->valueAsDouble(x, y, z);
				const double b = *expected;
				sx += a;
				sy += b;
				sxx += a * a;
				syy += b * b;
				sxy += a * b;
				++n;
			}

	// A single voxel has no variance, so a correlation needs at least two.
	if (n < 2)
	{
		setComparisonError(error, "The volume covers none of the recording's frames; is it compounded from this recording?");
		return std::nullopt;
	}
	const double dn = static_cast<double>(n);
	// These are sums of products about the means, left undivided because the factor cancels in the
	// quotient. For a = 1, 3 and b = 2, 6 the covariance is 20 - 4 * 8 / 2 = 4 and the variances
	// are 2 and 8, so the correlation is 4 / sqrt(16) = 1.
	const double covariance = sxy - sx * sy / dn;
	const double varianceA = sxx - sx * sx / dn;
	const double varianceB = syy - sy * sy / dn;
	Result result;
	result.coveredVoxels = n;
	result.voxels = static_cast<std::int64_t>(dims.x()) * dims.y() * dims.z();
	// A constant volume or phantom has no variance; the result is then 0 instead of a division by
	// zero.
	result.correlation = varianceA > 0.0 && varianceB > 0.0 ? covariance / std::sqrt(varianceA * varianceB) : 0.0;
	return result;
}

}    // namespace Talvoren::Tools
