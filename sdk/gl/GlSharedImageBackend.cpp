#include "sdk/gl/GlSharedImageBackend.h"

#include "sdk/gl/ContextManager.h"
#include "sdk/gl/GlImage.h"
#include "sdk/lib/UnfilledImage.h"

#include <stdexcept>

namespace Talvoren::GL {

namespace {

void requireContext()
{
	auto& manager = ContextManager::get();
	if (!manager.makeCurrent())
		throw std::runtime_error("No OpenGL context is available for the GPU side of an image: " + manager.lastError());
}

/// Installs the backend while the GL library is loaded.
struct Installer
{
	Installer() { SharedImage::setGpuBackend(std::make_shared<GlSharedImageBackend>()); }
	~Installer() { SharedImage::setGpuBackend(nullptr); }
};

const Installer s_installer;

// The GPU image the next upload on this thread fills instead of a new one
// (GlSharedImageBackend::uploadInto).
thread_local std::shared_ptr<GlImage> s_glSharedImageBackendTarget;

bool glSharedImageBackendSameLayout(const ImageDescriptor& a, const ImageDescriptor& b)
{
	const int sameLayout = ImageDescriptor::CompareSize | ImageDescriptor::CompareSlices | ImageDescriptor::CompareChannels |
	                       ImageDescriptor::ComparePixelType;
	return a.isApprox(b, sameLayout);
}

}    // namespace

std::shared_ptr<GlImage> GlSharedImageBackend::upload(const MemImage& mem)
{
	requireContext();
	if (std::shared_ptr<GlImage> target = std::move(s_glSharedImageBackendTarget))
	{
		target->upload(mem.data());
		target->setShiftScale(mem.descriptor().shift(), mem.descriptor().scale());
		return target;
	}
	return std::make_shared<GlImage>(mem.descriptor(), GlImage::Kind::Automatic, mem.data());
}

bool GlSharedImageBackend::uploadInto(SharedImage& image, std::shared_ptr<GlImage> target)
{
	if (!target || image.hasGl() || !image.isMemValid() || !glSharedImageBackendSameLayout(target->descriptor(), image.descriptor()) ||
	    !dynamic_cast<GlSharedImageBackend*>(SharedImage::gpuBackend().get()))
		return false;
	const GlImage* expected = target.get();
	s_glSharedImageBackendTarget = std::move(target);
	const GlImage* gl = nullptr;
	try
	{
		gl = image.gl();
	}
	catch (...)
	{
		s_glSharedImageBackendTarget.reset();
		throw;
	}
	s_glSharedImageBackendTarget.reset();
	return gl == expected;
}

bool GlSharedImageBackend::update(GlImage& gl, const MemImage& mem)
{
	if (!glSharedImageBackendSameLayout(gl.descriptor(), mem.descriptor()))
		return false;
	requireContext();
	gl.upload(mem.data());
	gl.setSpacing(mem.spacing(), mem.isMetric());
	gl.setShiftScale(mem.descriptor().shift(), mem.descriptor().scale());
	return true;
}

std::unique_ptr<MemImage> GlSharedImageBackend::download(const GlImage& gl)
{
	if (!isKnownPixelType(gl.type()))
		return nullptr;
	requireContext();
	// The download writes every value.
	std::unique_ptr<MemImage> mem = createUnfilledImage(gl.descriptor());
	gl.download(mem->data());
	return mem;
}

ImageDescriptor GlSharedImageBackend::descriptor(const GlImage& gl)
{
	return gl.descriptor();
}

void GlSharedImageBackend::setSpacing(GlImage& gl, const Eigen::Vector3d& spacing, bool isMetric)
{
	gl.setSpacing(spacing, isMetric);
}

}    // namespace Talvoren::GL
