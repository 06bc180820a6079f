#pragma once

#include <Eigen/Core>

#include <memory>
#include <string>
#include <vector>

namespace Talvoren {

class MemImage;

/// A reference picture that other pictures of the same layout are compared
/// with, inside named rectangles: how a grabbed screen is recognised by a
/// part of it that identifies the scanner's state (the depth label, say).
///
/// Metric 1 (`NormalisedCrossCorrelation`) is the normalised
/// cross-correlation of the values (all channels) inside the first region:
/// - identical values give exactly 1.0, flat regions included; two flat
///   regions of different values give 0;
/// - a picture of another width, height, slice count, channel count or pixel
///   type gives 0;
/// - a region covers the pixels x in [topLeft.x, bottomRight.x) and
///   y in [topLeft.y, bottomRight.y), clipped to the reference picture; a
///   region with nothing left after clipping (the all-zero rectangle, for
///   instance), and the absence of regions, stand for the whole picture.
///
/// The parameter is the fraction of the region's rows compared: rows are
/// taken at a stride of round(1 / parameter), starting with the first row of
/// the region (0.2: every fifth row); a parameter outside (0, 1] or not
/// finite compares every row. Every column of a compared row is compared, so
/// a change of a single label glyph is not skipped over.
///
/// Other metric values compare nothing and give 0.
class ImageTemplate
{
public:
	enum Metric : int
	{
		NormalisedCrossCorrelation = 1
	};

	struct Region
	{
		std::string name;
		Eigen::Vector2i topLeft = Eigen::Vector2i::Zero();
		Eigen::Vector2i bottomRight = Eigen::Vector2i::Zero();
		bool operator==(const Region& other) const = default;
	};

	/// Throws std::invalid_argument for a null reference.
	ImageTemplate(std::unique_ptr<MemImage> reference, int metric, double parameter);
	ImageTemplate(const ImageTemplate&) = delete;
	ImageTemplate& operator=(const ImageTemplate&) = delete;
	virtual ~ImageTemplate();

	void addRegion(Region region);
	const std::vector<Region>& regions() const { return m_regions; }
	/// Changes the box of region i; false when there is no such region.
	bool setRegionBox(int i, const Eigen::Vector2i& topLeft, const Eigen::Vector2i& bottomRight);

	/// The similarity of a picture to the reference, see the class comment.
	virtual double match(const MemImage& image) const;

	virtual std::unique_ptr<ImageTemplate> clone() const;

	/// Same metric, parameter, regions and reference values (layout and bytes).
	bool operator==(const ImageTemplate& other) const;
	bool operator!=(const ImageTemplate& other) const { return !(*this == other); }

	const MemImage& reference() const { return *m_reference; }
	int metric() const { return m_metric; }
	double parameter() const { return m_parameter; }

	/// The pixel box [x0, x1) × [y0, y1) that region i covers in a picture of
	/// the given size (i beyond the regions: the whole picture).
	Eigen::Vector4i comparedBox(int i, int width, int height) const;
	/// The stride between compared rows.
	int rowStride() const;

private:
	std::unique_ptr<MemImage> m_reference;
	int m_metric;
	double m_parameter;
	std::vector<Region> m_regions;
};

}    // namespace Talvoren
