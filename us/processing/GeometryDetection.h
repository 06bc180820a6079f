#pragma once

#include "sdk/core/Configurable.h"
#include "sdk/core/Parameter.h"
#include "sdk/lib/ImageDescriptor.h"
#include "sdk/lib/TypedImage.h"

#include <Eigen/Core>

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace Talvoren::US {

class FrameGeometry;

/// Finds the ultrasound fan in frames grabbed from a scanner's video output
/// and describes it as a linear, convex or sector `FrameGeometry` in pixel
/// coordinates of the frames.
///
/// From several frames it marks the pixels that change (the live image;
/// text, logos and annotations stay still), from one frame the pixels
/// brighter than a threshold. The largest region (and a second one of
/// similar size) is kept, its left, right, top and bottom edges are
/// extracted, lines and circles are fitted to them and the kind of probe is
/// decided from their shape. Several frames are read twice, probe at the top
/// and probe at the bottom, and the reading whose outline lies closer to the
/// edges wins.
///
/// A plain configurable object without threads or signals; one thread at a
/// time. Log category "GeometryDetection".
class GeometryDetection : public Configurable
{
public:
	enum GeometryType : int
	{
		Detect = 0,    ///< choose the kind from the image
		Linear = 1,
		Convex = 2,
		Sector = 3
	};

	GeometryDetection();
	~GeometryDetection() override;
	GeometryDetection(const GeometryDetection&) = delete;
	GeometryDetection& operator=(const GeometryDetection&) = delete;

	/// Detection from the pixels that change over the frames (8-bit, channels
	/// interleaved). Null entries and frames whose size or channels differ
	/// from the first usable frame are skipped. Null, with a message, when
	/// fewer than 2 frames remain or nothing was found. The geometry carries
	/// the first frame's descriptor.
	std::unique_ptr<FrameGeometry> compute(const std::vector<const TypedImage<unsigned char>*>& frames);
	/// Detection from the pixels of one frame whose first channel exceeds
	/// `threshold`, inside [roiMin, roiMax) (the whole frame when
	/// roiMin.x == roiMax.x). Null when nothing was found.
	std::unique_ptr<FrameGeometry> compute(const TypedImage<unsigned char>& image, unsigned char threshold, const Eigen::Vector2i& roiMin,
	                                       const Eigen::Vector2i& roiMax);

	/// The picture of every stage (RGB of the frame size), once
	/// `enableDebugImage` made one; empty before.
	std::shared_ptr<TypedImage<unsigned char>> debugImage() const { return m_debugImage; }
	/// The box of the ultrasound region of the last run in pixels of the
	/// frames handed in: minimum (inclusive), maximum (exclusive).
	std::pair<Eigen::Vector2i, Eigen::Vector2i> boundingBox() const { return {m_boxMin, m_boxMax}; }

	Parameter<bool> enableGrayscaleFilter{"enableGrayscaleFilter", false, this};
	Parameter<bool> enableDebugImage{"enableDebugImage", false, this};
	Parameter<GeometryType> geometryType{"geometryType", Detect, this};
	/// Radius of the morphological closing of the mask; 0 or less: none. It
	/// bridges gaps of a few pixels; a radius above a quarter of the frame's
	/// smaller side is refused (`closeRadiusProblem`), as it would merge
	/// the fan with everything around it and take minutes.
	Parameter<int> closeRadius{"closeRadius", 2, this};

	static int maximumCloseRadius(int width, int height);
	/// Why the radius cannot close frames of that size, as a clause ("it is
	/// more than ..."), or empty.
	static std::string closeRadiusProblem(int radius, int width, int height);
	/// Threshold of single-frame runs (brought into 0 ... 255 by the user of it).
	Parameter<int> intensityThreshold{"intensityThreshold", 35, this};

	/// The summed value range over all frames and channels that a pixel must
	/// exceed to count as changing.
	const int changeThreshold = 3;
	/// Saturation above which a pixel counts as coloured.
	const float saturationThreshold = 0.1f;

private:
	friend class GeometryDetectionTestAccess;

	// A straight edge: a point on it (where it crosses y = 0 when steep,
	// else x = 0), its slope dy/dx (NaN when the fit was too poor) and the
	// fit error.
	struct LineFit
	{
		Eigen::Vector2d point = Eigen::Vector2d::Zero();
		double slope = 0.0;
		double error = 0.0;
	};
	struct SideLines
	{
		LineFit left;
		LineFit right;
	};
	struct CircleFit
	{
		Eigen::Vector2d centre = Eigen::Vector2d::Zero();
		double radius = 0.0;
		double error = 0.0;
	};
	// Of a roughly horizontal edge.
	struct EdgeRowStats
	{
		double meanY = 0.0;
		double minX = 0.0;
		double maxX = 0.0;
		double stdDevY = 0.0;
	};
	struct RowExtent
	{
		int first = 0;
		int last = 0;
		int row = 0;
	};
	using Points = std::vector<Eigen::Vector2d>;

	void detectChangingPixels(TypedImage<unsigned char>& mask, const std::vector<const TypedImage<unsigned char>*>& frames) const;
	bool detectUltrasoundPixels(TypedImage<unsigned char>& mask, const Eigen::Vector3i& dims);
	bool detectEdges(const TypedImage<unsigned char>& mask);
	/// Keeps the middle of a top edge of more than 10 points (part of detectEdges).
	void trimTopEdge();
	std::unique_ptr<FrameGeometry> detectGeometry(const ImageDescriptor& descriptor) const;
	double meanDistanceToEdge(const FrameGeometry& geometry) const;

	static LineFit fitLine(const Points& points, double errorLimit);
	SideLines fitSideLines() const;
	static CircleFit fitCircleToEdge(const Points& points);
	static EdgeRowStats edgeRowStats(const Points& points);
	static Points smoothEdge(const Points& points, int halfWindow);

	/// Makes the mask (and the debug image when wanted) for frames like `first`.
	void prepareImages(const TypedImage<unsigned char>& first);
	void setDebugImageColor(const Points& points, unsigned char r, unsigned char g, unsigned char b);
	void setDebugImageColor(int x, int y, unsigned char r, unsigned char g, unsigned char b);

	std::shared_ptr<TypedImage<unsigned char>> m_debugImage;
	std::unique_ptr<TypedImage<unsigned char>> m_ultrasoundMask;
	Eigen::Vector2i m_boxMin = Eigen::Vector2i::Zero();
	Eigen::Vector2i m_boxMax = Eigen::Vector2i::Zero();
	Points m_leftEdge;
	Points m_rightEdge;
	Points m_topEdge;
	Points m_bottomEdge;
};

}    // namespace Talvoren::US
