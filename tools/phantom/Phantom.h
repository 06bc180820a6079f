#pragma once

#include "sdk/core/AlignedBox.h"

#include <Eigen/Core>

#include <memory>

namespace Talvoren {
class SharedImageSet;
}

namespace Talvoren::Tools {

/// A tissue phantom defined by a few analytic structures, in millimetres:
/// x across the probe, y into the tissue (the skin at y = 0), z along the
/// sweep. Each point has the mean B-mode grey value the tissue there would
/// show on a scanner (0 … 255), the picture without its speckle.
///
/// Layers: coupling gel above the skin, skin, a fat layer with a wavy lower
/// border, a fascia line, muscle, and a bone surface with its acoustic
/// shadow; inside them an oblique vessel (anechoic), a bright inclusion and
/// a dark lesion.
class Phantom
{
public:
	/// The region the phantom is defined in (phantom coordinates).
	static Geometry::AlignedBox domain();

	/// Mean grey value at a point in phantom coordinates.
	double echogenicity(const Eigen::Vector3d& point) const;

	/// The phantom sampled at voxel centres with `spacing` millimetres, as an
	/// unsigned-byte volume placed by `phantomToWorld`.
	std::unique_ptr<SharedImageSet> rasterise(double spacing, const Eigen::Matrix4d& phantomToWorld) const;
};

}    // namespace Talvoren::Tools
