#pragma once

#include "sdk/core/Properties.h"
#include "sdk/lib/ImageDescriptor.h"
#include "sdk/lib/TemporaryDataComponent.h"

#include <memory>

namespace Talvoren {
class GlImage;
class Mask;
class SharedImage;
template <typename T>
class TypedImage;
}    // namespace Talvoren

namespace Talvoren::US::detail {

/// A sweep's mask drawn over its frames' grid and, for the distance encoding
/// of the reconstruction, each inside pixel's distance (mm) to the mask's
/// border: kept with the sweep as a temporary data component, so that
/// engines binding the sweep again and again draw and measure the mask once.
/// Rebuilt only when the mask object, its settings or the frame grid change.
class MaskDistanceMapComponent : public TemporaryDataComponent
{
public:
	MaskDistanceMapComponent();
	~MaskDistanceMapComponent() override;

	std::string id() const override { return "MaskDistanceMapComponent"; }

	/// Brings the drawn mask up to date with `mask` (null: every pixel of the
	/// frame counts) over the frame's grid. False, with the reason logged,
	/// when the mask cannot be drawn; nothing is held then.
	bool update(const std::shared_ptr<Mask>& mask, const SharedImage& frame);

	/// The drawn mask (255 inside); null for a frame without a mask.
	const TypedImage<uint8_t>* maskImage() const { return m_maskImage.get(); }
	/// Each pixel's distance (mm) to the border of the region counted, measured
	/// at the first call after a change; null when the update failed.
	const TypedImage<float>* distances();
	/// The distances as a linearly filtered GPU image, uploaded at first use.
	GlImage* distanceImage();

	/// Grows by one whenever the drawn mask changes.
	int generation() const { return m_generation; }
	/// How many times the distances were measured.
	int distanceBuilds() const { return m_distanceBuilds; }

private:
	std::weak_ptr<Mask> m_mask;
	bool m_hadMask = false;
	bool m_valid = false;
	Properties m_maskSettings;
	ImageDescriptor m_grid;
	std::unique_ptr<TypedImage<uint8_t>> m_maskImage;
	std::unique_ptr<TypedImage<float>> m_distances;
	std::unique_ptr<GlImage> m_distanceImage;
	int m_generation = 0;
	int m_distanceBuilds = 0;
};

}    // namespace Talvoren::US::detail
