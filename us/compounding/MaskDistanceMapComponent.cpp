/*
 * Work is split into a cheap check and two deferred steps. `update` compares its arguments with
 * those of the last call and, on a change, drops every result and redraws the mask. `distances`
 * measures on the CPU when first asked, and `distanceImage` uploads that map. Both return null
 * until an `update` has succeeded.
 */
#include "us/compounding/MaskDistanceMapComponent.h"

#include "sdk/core/Log.h"
#include "sdk/gl/GlImage.h"
#include "sdk/lib/DistanceTransform.h"
#include "sdk/lib/Mask.h"
#include "sdk/lib/SharedImage.h"
#include "sdk/lib/TypedImage.h"

#include <epoxy/gl.h>

#include <algorithm>

namespace Talvoren::US::detail {

MaskDistanceMapComponent::MaskDistanceMapComponent() = default;

MaskDistanceMapComponent::~MaskDistanceMapComponent() = default;

bool MaskDistanceMapComponent::update(const std::shared_ptr<Mask>& mask, const SharedImage& frame)
{
	Properties settings;
	if (mask)
		mask->configuration(&settings);
	const ImageDescriptor& grid = frame.descriptor();
	// A destroyed mask locks to null, so it never matches a new one, even at a reused address;
	// `m_hadMask` keeps that case apart from having had no mask.
	const bool sameMask = mask ? m_hadMask && m_mask.lock() == mask && settings == m_maskSettings : !m_hadMask;
	if (m_valid && sameMask && grid == m_grid)
		return true;

	m_mask = mask;
	m_hadMask = mask != nullptr;
	m_maskSettings = settings;
	m_grid = grid;
	m_maskImage.reset();
	m_distances.reset();
	m_distanceImage.reset();
	// Stays false if drawing fails, so the next call with the same arguments tries again instead
	// of returning early.
	m_valid = false;
	++m_generation;
	if (mask)
	{
		try
		{
			m_maskImage = mask->createExplicitMask(frame, Mask::Binary255);
		}
		catch (const std::exception& e)
		{
			Log::logf(Log::Warning, "GlSweepReconstruction", "The mask could not be drawn over the frame: {}", e.what());
			return false;
		}
		if (!m_maskImage)
			return false;
	}
	m_valid = true;
	return true;
}

const TypedImage<float>* MaskDistanceMapComponent::distances()
{
	if (!m_valid || m_distances)
		return m_distances.get();
	if (m_maskImage)
		m_distances = DistanceTransform::computeChamfer(*m_maskImage, true, true, DistanceTransform::OutsideIsBackground);
	else
	{
		// Without a mask the whole frame counts: distances to its rectangle.
		ImageDescriptor whole = m_grid;
		whole.setPixelType(GL_UNSIGNED_BYTE);
		whole.setChannels(1);
		// With depth and channels at 1, the product below is the pixel count: a 640 x 480 frame
		// fills 307200 bytes.
		whole.setDimensions(Eigen::Vector3i(whole.width(), whole.height(), 1));
		TypedImage<uint8_t> inside(whole);
		std::fill(inside.pointer(), inside.pointer() + whole.dimensions().prod(), uint8_t(255));
		m_distances = DistanceTransform::computeChamfer(inside, true, true, DistanceTransform::OutsideIsBackground);
	}
	++m_distanceBuilds;
	return m_distances.get();
}

GlImage* MaskDistanceMapComponent::distanceImage()
{
	// Cannot be stale, because `update` drops it together with the distances.
	if (m_distanceImage)
		return m_distanceImage.get();
	const TypedImage<float>* map = distances();
	if (!map)
		return nullptr;
	m_distanceImage = std::make_unique<GlImage>(map->descriptor(), GlImage::Kind::Texture2D, map->pointer());
	m_distanceImage->setFilter(GL_LINEAR, GL_LINEAR);
	return m_distanceImage.get();
}

}    // namespace Talvoren::US::detail
