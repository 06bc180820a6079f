/*
 * Runs the fan detector over the queued frames and turns its answer into the orientation in which
 * the set stores them. `computeImpl` picks single-frame or multi-frame detection, mirrors the
 * result for bottom-up sets and keeps it together with the debug picture. The fan mask is made
 * separately: `maskImage` applies whatever mask `fanMask` built last, so `fanMask` has to run
 * first.
 */
#include "us/processing/BaseGeometryDetectionAlgorithm.h"

#include "sdk/core/Log.h"
#include "sdk/lib/SharedImage.h"
#include "sdk/lib/SharedImageSet.h"
#include "us/processing/GeometryDetection.h"
#include "us/sweep/FanMask.h"
#include "us/sweep/FrameGeometry.h"
#include "us/sweep/FrameGeometryUtils.h"

#include <algorithm>
#include <stdexcept>

namespace Talvoren::US {

namespace {
constexpr const char* baseGeometryDetectionAlgorithmCategory = "BaseGeometryDetectionAlgorithm";
}

std::string BaseGeometryDetectionAlgorithm::settingDescription(const std::string& key) const
{
	std::string own = Algorithm::settingDescription(key);
	return own.empty() ? m_detector->settingDescription(key) : own;
}

std::string BaseGeometryDetectionAlgorithm::settingRange(const std::string& key) const
{
	std::string own = Algorithm::settingRange(key);
	return own.empty() ? m_detector->settingRange(key) : own;
}

BaseGeometryDetectionAlgorithm::BaseGeometryDetectionAlgorithm(std::unique_ptr<GeometryDetection> detector)
	: m_detector(std::move(detector))
{
	// The other methods use the detector without a check, so a null one must not get past
	// construction.
	if (!m_detector)
		throw std::invalid_argument("A geometry detection algorithm needs a detector.");
	numFramesLimit.setDescription("frames the fan is detected from, at most");
	// None would leave nothing to detect from, or (with the selection) be ignored.
	numFramesLimit.setMinimum(1);
	maskParameter.setDescription("with the geometry applied, also set a fan mask on every frame");
}

BaseGeometryDetectionAlgorithm::~BaseGeometryDetectionAlgorithm() = default;

SharedImageSet* BaseGeometryDetectionAlgorithm::debugImage() const
{
	return m_detector->enableDebugImage ? m_debugImages.get() : nullptr;
}

void BaseGeometryDetectionAlgorithm::geometryBoundingBox(Eigen::Vector2i& origin, Eigen::Vector2i& size) const
{
	auto [lo, hi] = m_detector->boundingBox();
	if (!topDown())
	{
		// The detector saw the frames mirrored; the corners stay as they are.
		const int h = m_imageDescriptor.height();
		// With 100 rows, rows 10 and 80 become 89 and 19, so the height comes out as -70.
		lo.y() = h - lo.y() - 1;
		hi.y() = h - hi.y() - 1;
	}
	origin = lo;
	size = hi - lo;
}

bool BaseGeometryDetectionAlgorithm::computeImpl()
{
	if (m_frames.empty())
	{
		Log::log(Log::Error, baseGeometryDetectionAlgorithmCategory, "At least one frame needs to be selected.");
		return false;
	}
	m_imageDescriptor = m_frames.back()->descriptor();
	std::unique_ptr<FrameGeometry> found;
	if (m_frames.size() == 1)
	{
		// Clamped before the narrowing cast, which would turn a setting of 300 into 44.
		const int threshold = std::clamp(static_cast<int>(m_detector->intensityThreshold), 0, 255);
		found = m_detector->compute(*m_frames.front(), static_cast<unsigned char>(threshold), Eigen::Vector2i::Zero(), Eigen::Vector2i::Zero());
	}
	else
	{
		std::vector<const TypedImage<unsigned char>*> frames;
		for (const auto& f : m_frames)
			frames.push_back(f.get());
		found = m_detector->compute(frames);
	}
	// Noted here because `found` is moved from below and is null afterwards.
	const bool detected = found != nullptr;
	if (found && !topDown())
	{
		// The detector saw the frames mirrored: give the geometry in the
		// orientation the set stores them.
		found->setTopDown(!found->isTopDown());
		found->setOffset(Eigen::Vector2d(found->offset().x(), found->imgDesc().height() - found->offset().y()));
	}
	// A failed run also leaves a non-null geometry, the placeholder, so success must be read from
	// the return value and not from `isGeometryAvailable()`.
	m_geometry = found ? std::move(found) : FrameGeometryUtils::createLinear(CoordinateSystem::Pixel, m_imageDescriptor, Eigen::Vector2d::Zero(), 0.0, 0.0, 0.0, true);

	// The set is made once, with a small placeholder image; later runs assign into that same
	// image, so a pointer from `debugImage()` stays valid between runs.
	if (!m_debugImages)
	{
		m_debugImages = std::make_unique<SharedImageSet>();
		m_debugImages->add(std::make_shared<SharedImage>(
			std::static_pointer_cast<MemImage>(std::make_shared<TypedImage<unsigned char>>(ImageDescriptor(UByte, 10, 10, 1, 3)))));
	}
	if (const auto picture = m_detector->debugImage())
		m_debugImages->get(0)->assign(std::shared_ptr<MemImage>(picture->clone()));
	return detected;
}

std::shared_ptr<FanMask> BaseGeometryDetectionAlgorithm::fanMask(const FrameGeometry& geometry)
{
	// Compared by value with a private clone, so a geometry changed in place by its owner is
	// noticed too. Holders of the old mask keep it.
	if (!m_fanMask || !m_fanMaskGeometry || *m_fanMaskGeometry != geometry)
	{
		m_fanMask = std::make_shared<FanMask>(geometry);
		m_fanMaskGeometry = geometry.clone();
	}
	return m_fanMask;
}

bool BaseGeometryDetectionAlgorithm::maskImage(MemImage* image) const
{
	// The cast gives null for a null image as well as for other pixel types.
	auto* typed = dynamic_cast<TypedImage<unsigned char>*>(image);
	if (!m_fanMask || !typed)
		return false;
	const Eigen::Vector4f black = Eigen::Vector4f::Zero();
	for (int y = 0; y < typed->height(); ++y)
		for (int x = 0; x < typed->width(); ++x)
			if (m_fanMask->maskValue(Eigen::Vector3i(x, y, 0), black) == 0)
				for (int c = 0; c < typed->channels(); ++c)
					typed->at(x, y, 0, c) = 0;
	return true;
}

}    // namespace Talvoren::US
