// The per-frame pipeline of ProcessUltrasound: processFrame, the crop box and
// the fan masks.

#include "us/processing/ProcessUltrasound.h"

#include "sdk/core/Log.h"
#include "sdk/gl/ContextManager.h"
#include "sdk/gl/GlImage.h"
#include "sdk/lib/ApplyMaskAlgorithm.h"
#include "sdk/lib/ImageInpaintingAlgorithm.h"
#include "sdk/lib/ImageProcessing.h"
#include "sdk/lib/SharedImage.h"
#include "sdk/lib/SharedImageSet.h"
#include "sdk/lib/TypedImage.h"
#include "us/processing/ExtractDoppler.h"
#include "us/processing/RemoveDuplicateFrames.h"
#include "us/processing/SweepCroppingAlgorithm.h"
#include "us/sweep/FanMask.h"
#include "us/sweep/FrameGeometry.h"

#include <algorithm>
#include <atomic>
#include <cmath>

namespace Talvoren::US {

namespace {

// Messages that can repeat for every frame are logged on the first
// occurrence and then on every period-th, counted over all processors of the
// process. The counters are atomic: processors run on several threads.
std::atomic<int> noGeometryCount{0};
std::atomic<int> noDepthCount{0};
std::atomic<int> outsideImageCount{0};
std::atomic<int> linearMaskCount{0};
std::atomic<int> croppedMaskCount{0};

// `fetch_add` returns the count before this call, so with a period of 50 the calls 1, 51 and 101
// are due. Relaxed order is enough because nothing but the number itself is shared between the
// threads.
bool isDue(std::atomic<int>& counter, int period)
{
	return counter.fetch_add(1, std::memory_order_relaxed) % period == 0;
}

// A shared image over an image that the caller keeps owning.
std::shared_ptr<SharedImage> borrow(MemImage& image)
{
	// The deleter does nothing, so the image must outlive every holder of the returned pointer.
	return std::make_shared<SharedImage>(std::shared_ptr<MemImage>(&image, [](MemImage*) {}));
}

}    // namespace

// Turns the bounds of the fan and the margins into a box of width, height, x, y and validity.
// processFrame cuts the frame with it and createMask cuts the mask; if the two work from different
// margins, the sizes can differ and processFrame then leaves the mask out.
ProcessUltrasound::CropBox ProcessUltrasound::computeCropBox(const FrameGeometry& geometry, const Eigen::Vector4i& margins, bool absolute)
{
	const Eigen::Vector3i dims = geometry.imgDesc().dimensions();
	const int W = dims.x(), H = dims.y();
	// The answer when the fan cannot be placed: the full frame at the origin, with `valid` false
	// so that processFrame does not shift the geometry.
	const CropBox whole{W, H, 0, 0, false};
	Geometry::AlignedBox fan;
	try
	{
		fan = SweepCroppingAlgorithm::cropBounds(geometry);
	}
	catch (const std::exception&)
	{
		// A geometry without a valid descriptor has no place on the frame.
		fan = Geometry::AlignedBox();
	}
	// Pixel centres lie at whole numbers, so a frame of 640 columns spans -0.5 to 639.5.
	const Geometry::AlignedBox image(Eigen::Vector3d(-0.5, -0.5, 0.0), Eigen::Vector3d(W - 0.5, H - 0.5, dims.z()));
	if (!std::isfinite(fan.lowerCorner().x()) || !std::isfinite(fan.upperCorner().x()) || !image.intersects(fan))
	{
		if (isDue(outsideImageCount, 50))
			Log::log(Log::Warning, "US.ProcessUltrasound", "The geometry is fully outside the image; not cropping");
		return whole;
	}
	// Halves go away from zero.
	const auto nearest = [](double v) { return static_cast<int>(std::clamp(std::round(v), -1.0e9, 1.0e9)); };
	// The clamp inside `nearest` keeps a huge bound within the range of int, outside which the
	// cast would be undefined.
	int x0 = nearest(fan.lowerCorner().x()), y0 = nearest(fan.lowerCorner().y());
	int x1 = nearest(fan.upperCorner().x()), y1 = nearest(fan.upperCorner().y());
	const int L = margins[0], R = margins[1], T = margins[2], B = margins[3];
	if (absolute)
	{
		// A margin acts only where the fan comes closer to the border than that: with L = 10, a
		// fan starting at column 4 is cut at 10, while one starting at 100 stays at 100.
		x0 = std::max(x0, L);
		y0 = std::max(y0, T);
		x1 = std::min(x1, W - R);
		y1 = std::min(y1, H - B);
	}
	else
	{
		// These margins move the sides of the fan box inward, and negative ones move them outward.
		// For fan columns 100 to 501 with L = 10 and R = 20 the box runs from 110 to 481, both
		// included, which makes it 372 wide.
		x0 += L;
		x1 -= R;
		y0 += T;
		y1 -= B;
	}
	// A fan that reaches past the frame's border is cropped at the border:
	// the box never asks for pixels the frame does not have.
	x0 = std::max(x0, 0);
	y0 = std::max(y0, 0);
	x1 = std::min(x1, W - 1);
	y1 = std::min(y1, H - 1);
	return {x1 - x0 + 1, y1 - y0 + 1, x0, y0, true};
}

// Works in a fixed order: spacing, crop, colour, mask, duplicate check. Crop and colour put a new
// image into `owned` and move `current` to it, so the input frame stays untouched. Null means that
// there is no geometry, the crop failed, no step made an image, or the frame was refused as a
// duplicate.
std::unique_ptr<ProcessedFrame> ProcessUltrasound::processFrame(const MemImage& frame)
{
	bool geometryDue = false;
	bool processedDue = false;
	std::unique_ptr<ProcessedFrame> result;
	// Every way out emits what became due, after the parameter lock is released.
	struct Emitter
	{
		// The flags are held by reference, so values set further down count. This object is
		// declared before the lock on m_parameterMutex and is therefore destroyed after it; with
		// the two swapped, the signals would be emitted while the parameters are still locked.
		ProcessUltrasound& self;
		bool& geometry;
		bool& processed;
		~Emitter()
		{
			if (processed)
			{
				std::lock_guard lock(self.m_signalMutex);
				self.processedGeometryChanged.emitSignal();
			}
			if (geometry)
			{
				std::lock_guard lock(self.m_signalMutex);
				self.geometryChanged.emitSignal();
			}
		}
	} emitter{*this, geometryDue, processedDue};

	std::lock_guard lock(m_parameterMutex);
	const ProcessUltrasoundParameters& p = m_parameters;
	if (!m_frameGeometry)
	{
		if (isDue(noGeometryCount, 50))
			Log::log(Log::Diagnostic, "ProcessUltrasound", "FrameGeometry not initialized, skipping frame");
		return nullptr;
	}
	// Depth and crop change this clone only. m_frameGeometry keeps describing the uncropped input,
	// so the crop does not add up from frame to frame.
	std::unique_ptr<FrameGeometry> g = m_frameGeometry->clone();
	if (g->imgDesc() != frame.descriptor())
	{
		Log::log(Log::Diagnostic, "ProcessUltrasound", "configuration complete, but missing image descriptor; adding it");
		m_frameGeometry->setImgDesc(frame.descriptor());
		g->setImgDesc(frame.descriptor());
		// The cached masks belong to frames of the old layout.
		resetMask();
		geometryDue = true;
	}

	// Spacing from the imaging depth.
	Eigen::Vector3d spacing(1.0, 1.0, 1.0);
	bool depthApplied = false;
	if (p.applyDepth && p.depth > 0.0001)
	{
		// The fan's depth in pixels, whatever units the geometry keeps.
		double fanDepth = 0.0;
		try
		{
			fanDepth = g->coordinateSystem() == CoordinateSystem::Pixel ? g->depth() : g->convertTo(CoordinateSystem::Pixel)->depth();
		}
		catch (const std::exception&)
		{
			fanDepth = 0.0;
		}
		const Eigen::Vector3d s = frame.spacing();
		// Scales both axes by one factor, which keeps the pixel aspect ratio. A depth of 150 mm
		// over a fan of 600 pixels with spacing (0.4, 0.5) gives f = 150 / (0.5 * 600) = 0.5 and a
		// new spacing of (0.2, 0.25). A fan depth of 0 makes the division infinite, which the next
		// condition rejects.
		const double f = p.depth / (s.y() * fanDepth);
		if (fanDepth > 0.0 && s.y() > 0.0 && std::isfinite(f) && f > 0.0)
		{
			spacing = Eigen::Vector3d(s.x() * f, s.y() * f, 1.0);
			ImageDescriptor d = frame.descriptor();
			d.setSpacing(spacing, true);
			g->setImgDesc(d);
			depthApplied = true;
		}
	}
	if (!depthApplied && isDue(noDepthCount, 1000))
		Log::log(Log::Warning, "US.ProcessUltrasound", "No depth set, cannot compute spacing");

	const MemImage* current = &frame;
	std::unique_ptr<MemImage> owned;
	if (p.applyCrop)
	{
		const CoordinateSystem cs = g->coordinateSystem();
		// The shift is done in pixels, the unit of the crop box. It starts from m_frameGeometry;
		// the spacing found from the depth comes in through the descriptor of `g` before the
		// result is converted back to the original coordinate system.
		std::unique_ptr<FrameGeometry> pixels = m_frameGeometry->convertTo(CoordinateSystem::Pixel);
		const CropBox box = computeCropBox(*pixels, p.extraCrop, p.extraCropAbsolute);
		owned = ImageProcessing::createCropped(frame, ImageProcessing::CropSize{Eigen::Vector3i(box.width, box.height, -1)},
		                                       Eigen::Vector3i(box.x, box.y, -1));
		if (!owned)
		{
			Log::log(Log::Error, "ProcessUltrasound", "Could not crop the image; invalid parameters?");
			return nullptr;
		}
		if (box.valid)
		{
			// The crop moves the origin: with a box at (110, 40), an offset of (320, 50) becomes
			// (210, 10).
			pixels->setOffset(pixels->offset() - Eigen::Vector2d(box.x, box.y));
			ImageDescriptor d = g->imgDesc();
			d.setDimensions(Eigen::Vector3i(box.width, box.height, d.dimensions().z()));
			pixels->setImgDesc(d);
			g = pixels->convertTo(cs);
		}
		current = owned.get();
	}

	// Colour.
	std::unique_ptr<TypedImage<unsigned char>> grayMask;
	if (p.removeColorThreshold > 0)
	{
		if (const auto* typed = dynamic_cast<const TypedImage<unsigned char>*>(current))
		{
			TypedImage<unsigned char>* bmode = nullptr;
			TypedImage<unsigned char>* gray = nullptr;
			if (ExtractDoppler::processFrame(*typed, nullptr, &bmode, &gray, p.removeColorThreshold, true))
			{
				// ExtractDoppler hands over raw pointers, which are owned from here on. `typed`
				// may point to the cropped image that this reset frees, so it must not be used
				// afterwards.
				owned.reset(bmode);
				grayMask.reset(gray);
				current = owned.get();
			}
		}
	}
	else
	{
		// Runs on this thread alone; it touches no thread setting that other code sees.
		owned = ImageProcessing::createGrayscale(*current, -1, 0);
		current = owned.get();
	}
	// Reached with the input still current only when colour removal was requested but gave no
	// image and nothing was cropped. The result has to own its image, so there is nothing to
	// return.
	if (current == &frame)
		return nullptr;
	MemImage& image = *owned;
	// Set on the final image, because the steps above may have replaced the one before.
	if (depthApplied)
		image.setSpacing(spacing, true);

	if (p.applyMask)
	{
		const std::shared_ptr<SharedImage> shared = borrow(image);
		if (p.inpaint && grayMask)
		{
			// Inpainting comes before the fan mask; the other way round, pixels already set to 0
			// outside the fan would enter the neighbourhoods from which colour is filled.
			ImageInpaintingAlgorithm inpainting(*shared, *grayMask);
			inpainting.setKernelSize(9);
			inpainting.setInPlace(true);
			inpainting.compute();
		}
		// The masks are drawn once and then reused, with the margins in force at that moment. They
		// need a reset when margins or geometry change. If drawing fails, m_mask stays null and
		// the next frame tries again.
		if (!m_mask)
			createMask(frame);
		const SharedImage* cached = p.applyCrop ? m_maskCropped.get() : m_mask.get();
		const MemImage* mask = cached ? cached->mem() : nullptr;
		// A mask drawn for frames of another size would black out the wrong pixels.
		if (mask && mask->width() == image.width() && mask->height() == image.height())
		{
			const MemImage* used = mask;
			if (!p.inpaint && grayMask && grayMask->descriptor().isPixelBufferCompatible(mask->descriptor()))
			{
				// The minimum keeps a pixel only where both masks are nonzero, and the result is
				// written into grayMask so that the cached mask stays as it is. The loop runs over
				// the bytes of `mask`, hence the check for compatible buffers.
				const auto* m = static_cast<const std::uint8_t*>(mask->data());
				std::uint8_t* gm = grayMask->pointer();
				const std::uint64_t bytes = mask->byteSize();
				for (std::uint64_t i = 0; i < bytes; ++i)
					gm[i] = std::min(m[i], gm[i]);
				used = grayMask.get();
			}
			SharedImageSet set;
			set.add(shared);
			ApplyMaskAlgorithm masking(set, *used);
			masking.createNewImages = false;
			masking.invertMask = false;
			masking.applyToAllChannels = true;
			masking.compute();
		}
	}

	// Recorded before the duplicate check, so a frame dropped there still updates it.
	if (m_lastProcessedDescriptor)
		*m_lastProcessedDescriptor = image.descriptor();
	else
		m_lastProcessedDescriptor = std::make_unique<ImageDescriptor>(image.descriptor());

	if (m_removeDuplicates)
	{
		// Judged on the processed image: changes in parts that were cropped or masked away do not
		// make a frame new. The processor compares with the frame it saw last, so frames must
		// arrive in order.
		const SequentialImageProcessor::Result kept = m_removeDuplicates->processImage(*borrow(image), DataComponentList());
		if (!kept.first)
			return nullptr;
	}

	result = std::make_unique<ProcessedFrame>();
	result->image = std::move(owned);
	result->frameGeometry = g->clone();

	const auto sameSpacing = [](const FrameGeometry& a, const FrameGeometry& b) {
		return a.imgDesc().spacing() == b.imgDesc().spacing();
	};
	// With cropping on, the signal becomes due for each frame returned, even if the geometry is
	// the same. The result got its own clone above because `g` is moved away here.
	if (!m_frameGeometryProcessed || *g != *m_frameGeometryProcessed || !sameSpacing(*g, *m_frameGeometryProcessed) || p.applyCrop)
	{
		m_frameGeometryProcessed = std::move(g);
		processedDue = true;
	}
	return result;
}

// Fills m_mask for the full frame and m_maskCropped for the crop box. It takes no lock itself;
// processFrame calls it with m_parameterMutex held.
void ProcessUltrasound::createMask(const MemImage& frame)
{
	if (!m_frameGeometry)
	{
		Log::log(Log::Diagnostic, "ProcessUltrasound", "Can't create a fan mask before setting the frame geometry");
		return;
	}
	const ProcessUltrasoundParameters& p = m_parameters;
	const CropBox box = computeCropBox(*m_frameGeometry, p.extraCrop, p.extraCropAbsolute);
	if (m_mask)
		return;
	const Eigen::Vector3i frameSize(frame.width(), frame.height(), 1);
	if (m_frameGeometry->isLinear())
	{
		// For a linear fan the mask is the crop box itself, margins included: a box of 200 x 300
		// at (50, 20) sets columns 50 to 249 and rows 20 to 319 to 1. The cropped mask is 1
		// throughout.
		std::unique_ptr<TypedImage<unsigned char>> full = TypedImage<unsigned char>::zeros(frameSize, 1);
		std::unique_ptr<TypedImage<unsigned char>> part = TypedImage<unsigned char>::create(Eigen::Vector3i(box.width, box.height, 1), 1);
		if (!full || !part)
		{
			if (isDue(linearMaskCount, 50))
				Log::log(Log::Warning, "US.ProcessUltrasound", "Could not create mask for linear geometry");
			resetMask();
			return;
		}
		part->fill(1);
		ImageProcessing::copyPixelData(*part, Eigen::Vector3i::Zero(), *full, Eigen::Vector3i(box.x, box.y, 0),
		                               Eigen::Vector3i(box.width, box.height, 1));
		m_mask = std::make_unique<SharedImage>(std::shared_ptr<MemImage>(std::move(full)));
		m_maskCropped = std::make_unique<SharedImage>(std::shared_ptr<MemImage>(std::move(part)));
		return;
	}

	std::unique_ptr<FanMask> fan;
	try
	{
		std::unique_ptr<FrameGeometry> q = m_frameGeometry->clone();
		q->setImgDesc(frame.descriptor());
		fan = std::make_unique<FanMask>(q->convertTo(CoordinateSystem::Image));
	}
	catch (const std::exception& e)
	{
		Log::logf(Log::Warning, "US.ProcessUltrasound", "Cannot draw the fan mask: {}", e.what());
	}
	std::shared_ptr<MemImage> full;
	if (fan)
	{
		try
		{
			// Every GPU object lives and dies inside the task, where the context is current.
			GL::ContextManager::runWithOpenGL(
				[&] {
					const GlImage grid(frame.descriptor());
					std::unique_ptr<GlImage> drawn = fan->glMask()->createExplicitMaskGl(grid, false);
					if (!drawn)
						return;
					// `full` is assigned only after the download, so an exception on the way
					// leaves it null and no half-filled mask is cached.
					auto values = std::make_shared<TypedImage<unsigned char>>(ImageDescriptor(UByte, frameSize, 1));
					drawn->download(values->data());
					full = std::move(values);
				},
				false);
		}
		catch (const std::exception& e)
		{
			Log::logf(Log::Warning, "US.ProcessUltrasound", "Cannot draw the fan mask on the GPU: {}", e.what());
		}
	}
	if (full)
	{
		m_mask = std::make_unique<SharedImage>(full);
		// Cuts the mask with the same kind of box as the frame, so that their sizes agree in
		// processFrame.
		std::unique_ptr<MemImage> cropped = ImageProcessing::createCropped(
			*full, ImageProcessing::CropSize{Eigen::Vector3i(box.width, box.height, -1)}, Eigen::Vector3i(box.x, box.y, -1));
		if (cropped)
			m_maskCropped = std::make_unique<SharedImage>(std::shared_ptr<MemImage>(std::move(cropped)));
		else
			m_maskCropped.reset();
	}
	if (!m_maskCropped && isDue(croppedMaskCount, 50))
		Log::log(Log::Warning, "US.ProcessUltrasound", "Could not create mask for cropped image");
}

}    // namespace Talvoren::US
