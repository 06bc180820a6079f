#pragma once

#include "sdk/lib/TypedImage.h"

#include <Eigen/Core>

#include <memory>
#include <string>

namespace Talvoren {

class GlMask;         // the GPU form of a mask, from the GL library
class Properties;
class SharedImage;

/// Which pixels of an image count (inside) and which do not, attached to the
/// frames of an image set. A mask may depend on the position only (a fan) or
/// on the pixel's value too (an intensity threshold).
class Mask
{
public:
	/// How `createExplicitMask` writes the inside pixels.
	enum CreateOption : int
	{
		MaskValues = 0,    ///< the mask's own value (`maskValue`, e.g. 1)
		Binary255 = 1      ///< 255 for every inside pixel
	};

	virtual ~Mask() = default;

	/// 0 outside; non-zero inside. `pixel` is the pixel index (x, y, slice),
	/// `value` the pixel's channels (unused ones 0).
	virtual unsigned char maskValue(const Eigen::Vector3i& pixel, const Eigen::Vector4f& value) const = 0;
	/// Whether `maskValue` looks at the pixel value; masks that do not are
	/// given zeros and can be evaluated without reading the image.
	virtual bool requiresPixelValue() const { return false; }

	/// The mask rendered over the image's pixel grid as a one-channel 8-bit
	/// image with the image's spacing.
	virtual std::unique_ptr<TypedImage<uint8_t>> createExplicitMask(const SharedImage& image, CreateOption option = MaskValues) const;

	/// The mask's settings, for telling whether two masks are the same.
	virtual void configuration(Properties* p) const {}
	/// Reads settings that `configuration` wrote; what cannot be read leaves
	/// the mask as it was.
	virtual void configure(const Properties* p) {}
	/// Whether the mask fits the image's pixel grid (any image by default).
	virtual bool isCompatible(const SharedImage* image) const { return image != nullptr; }
	/// The mask's GPU form, or null when it has none.
	virtual GlMask* glMask() { return nullptr; }
	const GlMask* glMask() const { return const_cast<Mask*>(this)->glMask(); }
	/// A short name of the mask's kind.
	virtual std::string typeName() const = 0;
};

/// A mask given by an explicit 8-bit image on the masked image's grid:
/// inside wherever that image is not 0.
class ExplicitMask : public Mask
{
public:
	/// Null throws std::invalid_argument.
	explicit ExplicitMask(std::shared_ptr<const TypedImage<uint8_t>> image);

	unsigned char maskValue(const Eigen::Vector3i& pixel, const Eigen::Vector4f& value) const override;
	std::string typeName() const override { return "ExplicitMask"; }
	const TypedImage<uint8_t>& image() const { return *m_image; }

private:
	std::shared_ptr<const TypedImage<uint8_t>> m_image;
};

}    // namespace Talvoren
