/*
 * Moves pixels between memory images and GPU images for SharedImage. Calls that transfer pixels
 * first make a context current on the calling thread and throw if that fails; reading the
 * descriptor or setting the spacing does not ask for one. A static object registers the backend
 * during static initialisation and clears it again when it is destroyed.
 */
#include "sdk/gl/GlSharedImageBackend.h"

#include "sdk/gl/ContextManager.h"
#include "sdk/gl/GlImage.h"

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

}    // namespace

std::shared_ptr<GlImage> GlSharedImageBackend::upload(const MemImage& mem)
{
	requireContext();
	return std::make_shared<GlImage>(mem.descriptor(), GlImage::Kind::Automatic, mem.data());
}

bool GlSharedImageBackend::update(GlImage& gl, const MemImage& mem)
{
	// Spacing, shift and scale are left out of the comparison because they are copied below. A
	// difference in the compared properties returns false before the texture is touched.
	const int sameLayout = ImageDescriptor::CompareSize | ImageDescriptor::CompareSlices | ImageDescriptor::CompareChannels |
	                       ImageDescriptor::ComparePixelType;
	if (!gl.descriptor().isApprox(mem.descriptor(), sameLayout))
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
	std::unique_ptr<MemImage> mem = MemImage::createUnfilled(gl.descriptor());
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
