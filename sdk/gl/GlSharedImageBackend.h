#pragma once

#include "sdk/lib/SharedImage.h"

namespace Talvoren::GL {

/// The GPU side of SharedImage: uploads memory images into GPU images and
/// downloads them back, each call on a context of the calling thread.
///
/// The GL library installs one when it is loaded and withdraws it when it is
/// unloaded, so every shared image of a process with the GL library can have
/// a GPU side.
class GlSharedImageBackend : public SharedImage::GpuBackend
{
public:
	/// Throws std::runtime_error when no context can be had, std::invalid_argument
	/// for layouts no texture can hold.
	std::shared_ptr<GlImage> upload(const MemImage& mem) override;
	bool update(GlImage& gl, const MemImage& mem) override;
	/// Null for GPU-only types (half floats), which no memory image holds.
	std::unique_ptr<MemImage> download(const GlImage& gl) override;
	ImageDescriptor descriptor(const GlImage& gl) override;
	void setSpacing(GlImage& gl, const Eigen::Vector3d& spacing, bool isMetric) override;

};

}    // namespace Talvoren::GL
