#include "tools/phantom/Phantom.h"

#include "sdk/lib/MemImage.h"
#include "sdk/lib/SharedImage.h"
#include "sdk/lib/SharedImageSet.h"

#include <algorithm>
#include <cmath>

namespace Talvoren::Tools {

namespace {

// Grey values of the tissues, as a scanner with a 60 dB display range shows them.
constexpr double gel = 4.0;
constexpr double skin = 175.0;
constexpr double fat = 60.0;
constexpr double fascia = 205.0;
constexpr double muscle = 110.0;
constexpr double bone = 240.0;
constexpr double shadow = 18.0;
constexpr double vessel = 6.0;
constexpr double inclusion = 215.0;
constexpr double lesion = 38.0;

double distanceToLine(const Eigen::Vector3d& p, const Eigen::Vector3d& origin, const Eigen::Vector3d& direction)
{
	const Eigen::Vector3d d = p - origin;
	return (d - d.dot(direction) * direction).norm();
}

}    // namespace

Geometry::AlignedBox Phantom::domain()
{
	return Geometry::AlignedBox(Eigen::Vector3d(-48.0, -8.0, -36.0), Eigen::Vector3d(48.0, 58.0, 36.0));
}

double Phantom::echogenicity(const Eigen::Vector3d& p) const
{
	const double x = p.x();
	const double y = p.y();
	const double z = p.z();
	if (y < 0.0)
		return gel;
	if (y < 1.2)
		return skin;

	// The bone surface slopes gently across and along; nothing passes it.
	const double boneTop = 47.0 - 0.08 * x + 0.05 * z;
	if (y >= boneTop + 1.6)
		return shadow;
	if (y >= boneTop)
		return bone;

	const double fatBottom = 8.0 + 1.5 * std::sin(x / 9.0) + 0.8 * std::cos(z / 11.0);
	if (y < fatBottom)
		return fat;
	if (y < fatBottom + 1.3)
		return fascia;

	static const Eigen::Vector3d vesselAxis = Eigen::Vector3d(0.3, 0.08, 1.0).normalized();
	if (distanceToLine(p, Eigen::Vector3d(-13.0, 23.0, 0.0), vesselAxis) < 4.5)
		return vessel;
	if ((p - Eigen::Vector3d(13.0, 31.0, 6.0)).norm() < 7.0)
		return inclusion;
	if ((p - Eigen::Vector3d(-3.0, 38.0, -12.0)).norm() < 5.0)
		return lesion;
	return muscle;
}

std::unique_ptr<SharedImageSet> Phantom::rasterise(double spacing, const Eigen::Matrix4d& phantomToWorld) const
{
	const Geometry::AlignedBox box = domain();
	const Eigen::Vector3d extent = box.extent();
	const Eigen::Vector3i dims = (extent / spacing).array().floor().cast<int>() + 1;
	ImageDescriptor descriptor(5121, dims, 1);
	descriptor.setSpacing(Eigen::Vector3d::Constant(spacing), true);
	std::shared_ptr<MemImage> image = MemImage::create(descriptor);
	auto* voxels = static_cast<unsigned char*>(image->data());
	// Voxel centres are laid out symmetrically about the domain's centre.
	const Eigen::Vector3d first = box.center() - 0.5 * spacing * (dims.cast<double>() - Eigen::Vector3d::Ones());
#pragma omp parallel for schedule(static)
	for (int k = 0; k < dims.z(); ++k)
		for (int j = 0; j < dims.y(); ++j)
			for (int i = 0; i < dims.x(); ++i)
			{
				const Eigen::Vector3d p = first + spacing * Eigen::Vector3d(i, j, k);
				voxels[image->index(i, j, k)] = static_cast<unsigned char>(std::lround(std::clamp(echogenicity(p), 0.0, 255.0)));
			}

	auto set = std::make_unique<SharedImageSet>();
	set->add(image);
	Eigen::Matrix4d toCentre = Eigen::Matrix4d::Identity();
	toCentre.block<3, 1>(0, 3) = box.center();
	set->setMatrix(phantomToWorld * toCentre, 0);
	set->setName("Phantom");
	return set;
}

}    // namespace Talvoren::Tools
