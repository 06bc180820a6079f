#pragma once

#include "sdk/core/Parameter.h"
#include "sdk/lib/Algorithm.h"
#include "sdk/lib/ImageDescriptor.h"
#include "sdk/lib/TypedImage.h"

#include <Eigen/Core>

#include <deque>
#include <memory>

namespace Talvoren {
class MemImage;
class SharedImageSet;
}    // namespace Talvoren

namespace Talvoren::US {

class FanMask;
class FrameGeometry;
class GeometryDetection;

/// The fan detector as an algorithm: keeps copies of the frames to analyse,
/// runs the detector on them and keeps the resulting geometry, a debug
/// picture for display, the content box and a fan mask of the geometry.
/// Derived classes choose the frames and say how they are stored.
class BaseGeometryDetectionAlgorithm : public Algorithm
{
public:
	~BaseGeometryDetectionAlgorithm() override;

	/// The geometry of the last run in the frames' pixels, or null before
	/// any run found one.
	const FrameGeometry* geometry() const { return m_geometry.get(); }
	bool isGeometryAvailable() const { return m_geometry != nullptr; }
	/// The descriptor of the last frame of the last run.
	const ImageDescriptor& imageDescriptor() const { return m_imageDescriptor; }
	/// Whether a fan mask is built and attached with the geometry.
	bool mask() const { return maskParameter; }
	/// The detector's pictures of its stages while its `enableDebugImage` is
	/// set (one image), else null.
	SharedImageSet* debugImage() const;
	/// The detector's content box as origin and size, in the orientation the
	/// set stores its frames: for a set stored bottom-up the origin is the
	/// box's bottom row and the height negative.
	void geometryBoundingBox(Eigen::Vector2i& origin, Eigen::Vector2i& size) const;

	GeometryDetection& detector() { return *m_detector; }
	const GeometryDetection& detector() const { return *m_detector; }

	/// Also the detector's, whose settings it writes as its own.
	std::string settingDescription(const std::string& key) const override;
	std::string settingRange(const std::string& key) const override;

	/// Most frames handed to the detector.
	Parameter<int> numFramesLimit{"numFramesLimit", 8, this};
	Parameter<bool> maskParameter{"mask", false, this};

protected:
	explicit BaseGeometryDetectionAlgorithm(std::unique_ptr<GeometryDetection> detector);

	/// Whether the frames are stored with the probe at row 0.
	virtual bool topDown() const = 0;

	/// Runs the detector on the queued frames; true when it found a geometry.
	/// A run that found none leaves a zero-size linear placeholder.
	bool computeImpl();
	/// Blacks out every pixel of an 8-bit image outside the fan mask; false
	/// (image untouched) while there is no fan mask or for other images.
	bool maskImage(MemImage* image) const;
	/// The fan mask of the held geometry on frames of `descriptor`, made anew
	/// when the geometry changed since it was last made.
	std::shared_ptr<FanMask> fanMask(const FrameGeometry& geometry);

	std::deque<std::unique_ptr<TypedImage<unsigned char>>> m_frames;

private:
	std::unique_ptr<GeometryDetection> m_detector;
	std::shared_ptr<FanMask> m_fanMask;
	std::unique_ptr<FrameGeometry> m_fanMaskGeometry;    ///< what m_fanMask was made from
	std::unique_ptr<SharedImageSet> m_debugImages;
	ImageDescriptor m_imageDescriptor;
	std::unique_ptr<FrameGeometry> m_geometry;
};

}    // namespace Talvoren::US
