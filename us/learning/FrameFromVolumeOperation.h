#pragma once

#include "sdk/ml/AdvancedParameter.h"
#include "sdk/ml/Operation.h"

#include <Eigen/Core>

#include <memory>
#include <string>
#include <vector>

namespace Talvoren {
class SharedImageSet;
}

namespace Talvoren::US {

/// Cuts 2D frames out of a volume for learning pipelines, one per angle in
/// "angles": each frame plane is turned by its angle about "rotation_axis"
/// (probe coordinates), so that with the default axis every frame is a plane
/// through the probe's axial axis. Created as "FrameFromVolume" by the
/// learning library's operation factory.
///
/// A volume carrying a convex 3D probe geometry (`FrameGeometry3D` with its
/// convex part, as 3D scan conversion writes it) places the frames below the
/// probe and makes them as high as the beams are long (end minus start
/// depth); any other volume is cut through its centre with frames as high as
/// the volume's z extent. Every frame has "output_size" pixels of square
/// spacing. Label maps are sampled at the nearest voxel, so that they keep
/// their label values; other volumes are interpolated linearly.
///
/// The synthetic sweep that positions the frames is handed to the platform's
/// `DataLogger` as "RefSweep". Reslicing renders on the GPU: the caller's
/// OpenGL context must be current.
class FrameFromVolumeOperation : public ML::Operation
{
public:
	/// The largest frame side, in pixels.
	static constexpr int maxOutputSize = 16384;

	/// Where the frames lie before each frame's own rotation: the placement
	/// of the frame plane in the volume's image coordinates, and the height
	/// of the frames in millimetres.
	struct FrameExtractionParameters
	{
		Eigen::Matrix4d matrix = Eigen::Matrix4d::Identity();
		double depth = 0.0;
	};

	explicit FrameFromVolumeOperation(std::vector<double> angles = {60.0});
	FrameFromVolumeOperation(const FrameFromVolumeOperation& other) = default;
	FrameFromVolumeOperation(FrameFromVolumeOperation&& other) = default;
	FrameFromVolumeOperation& operator=(const FrameFromVolumeOperation& other) = default;
	FrameFromVolumeOperation& operator=(FrameFromVolumeOperation&& other) = default;
	~FrameFromVolumeOperation() override;

	/// One frame per angle, in the order of "angles"; null or empty input
	/// comes back unchanged. Settings that cannot give frames, an input that
	/// is no volume and a probe geometry whose beams have no length raise the
	/// operation error before anything is resliced, as does a failed reslicing.
	std::shared_ptr<SharedImageSet> processImages(std::shared_ptr<SharedImageSet> input) override;
	/// Boxes and points are refused with the operation error.
	std::shared_ptr<ML::BoundingBoxSet> processBoxes(std::shared_ptr<ML::BoundingBoxSet> input) override;
	std::shared_ptr<ML::KeypointSet> processPoints(std::shared_ptr<ML::KeypointSet> input) override;

	/// Width and height of every frame in pixels (1 … 16384; default 256 × 256).
	ML::AdvancedParameter<Eigen::Vector2i> outputSize;
	/// Degrees; one frame per entry, at least one (required; default {60}).
	ML::AdvancedParameter<std::vector<double>> angles;
	/// The axis the frames turn about, in probe coordinates; not zero;
	/// written as three, two or one numbers (default (0, 0, 1)).
	ML::AdvancedParameter<Eigen::Vector3d> rotationAxis;

private:
	FrameExtractionParameters computeParameters(const SharedImageSet& volume) const;
	/// Raises the operation error for settings no frames can be made with.
	void checkSettings() const;
};

}    // namespace Talvoren::US
