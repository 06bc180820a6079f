#pragma once

#include "sdk/lib/Mask.h"

namespace Talvoren {

/// A mask given by a marker value: a pixel lies outside when its first
/// channel holds the marker, inside otherwise. Images whose outside pixels
/// carry a value no real pixel takes (NaN, the lowest 16-bit value) mark
/// their mask in the pixels themselves.
///
/// The marker is a stored value of the image's pixel type; a NaN marker
/// matches NaN pixels (which compare unequal to everything else). The GPU
/// form is `GlIntensityMask` of the GL library.
class IntensityMask : public Mask
{
public:
	/// `pixelType` is the type of the images the mask is attached to.
	IntensityMask(int pixelType, double marker);

	/// 0 where the first channel holds the marker, 1 elsewhere. Final:
	/// comparisons over whole images test the marker without calling it.
	unsigned char maskValue(const Eigen::Vector3i& pixel, const Eigen::Vector4f& value) const final;
	bool requiresPixelValue() const override { return true; }
	/// Writes "pixelType" and "marker".
	void configuration(Properties* p) const override;
	void configure(const Properties* p) override;
	std::string typeName() const override { return "IntensityMask"; }

	int pixelType() const { return m_pixelType; }
	double marker() const { return m_marker; }
	/// Whether a stored value is the marker.
	bool isMarker(double value) const;

private:
	int m_pixelType;
	double m_marker;
};

}    // namespace Talvoren
