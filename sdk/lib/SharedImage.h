#pragma once

#include "sdk/lib/Image.h"
#include "sdk/lib/MemImage.h"

#include <Eigen/Core>

#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace Talvoren {

class GlImage;        // the GPU image of the GL library
class Mask;           // a per-image mask (inside/outside per pixel)
class Deformation;    // a deformation attached to an image

/// One image held in up to two representations, CPU memory and GPU texture,
/// kept in step on demand.
///
/// Writing code marks the side it changed: `setDirtyMem` after changing the
/// memory image (the GPU copy is then out of date), `setDirtyGl` after
/// rendering into the GPU image. `mem()` and `gl()` bring their side up to
/// date before they return it.
///
/// The GPU side comes from the GL library through a `GpuBackend` that it
/// installs; without one, a shared image is memory only and `gl()` gives null.
class SharedImage : public Image
{
public:
	/// What the GL library provides to create and convert GPU images.
	class GpuBackend
	{
	public:
		virtual ~GpuBackend() = default;
		/// A new GPU image with the memory image's layout and values.
		virtual std::shared_ptr<GlImage> upload(const MemImage& mem) = 0;
		/// Writes the memory image into an existing GPU image of the same
		/// layout; returns false when it could not (the caller then uploads anew).
		virtual bool update(GlImage& gl, const MemImage& mem) = 0;
		/// A new memory image with the GPU image's layout and values.
		virtual std::unique_ptr<MemImage> download(const GlImage& gl) = 0;
		/// The layout of a GPU image.
		virtual ImageDescriptor descriptor(const GlImage& gl) = 0;
		/// Sets the spacing of a GPU image.
		virtual void setSpacing(GlImage& gl, const Eigen::Vector3d& spacing, bool isMetric) = 0;
	};

	/// Installs the GPU backend for the process (null removes it).
	static void setGpuBackend(std::shared_ptr<GpuBackend> backend);
	static std::shared_ptr<GpuBackend> gpuBackend();

	/// Holds a memory image (a unique pointer converts); null throws
	/// std::invalid_argument.
	explicit SharedImage(std::shared_ptr<MemImage> mem);
	/// Holds a GPU image; null, or no GPU backend, throws std::invalid_argument.
	explicit SharedImage(std::shared_ptr<GlImage> gl);
	/// A new zero-filled memory image of the descriptor.
	explicit SharedImage(const ImageDescriptor& descriptor);
	/// An image whose memory side is made only when first needed (by
	/// `mem()`, `gl()`, `uploadInto`, `clone`): `make` gives the pixels of
	/// the descriptor's layout, or null or an exception when it cannot, and
	/// `mem()` then throws std::runtime_error. Until then the image counts
	/// as having an up-to-date memory side. For readers whose frames should
	/// cost memory only once used, and then one at a time.
	SharedImage(const ImageDescriptor& descriptor, std::function<std::unique_ptr<MemImage>()> make);

	/// Copies go through `clone`, so that two shared images never hold one
	/// representation with separate dirty flags.
	SharedImage(const SharedImage&) = delete;
	SharedImage& operator=(const SharedImage&) = delete;
	~SharedImage() override;

	/// A deep copy: a new memory image with the same values, pose, mask and
	/// deformation (the mask and deformation objects are shared).
	std::unique_ptr<SharedImage> clone() const;

	/// The memory image, brought up to date first; null only when the GPU
	/// image cannot be downloaded, or after its making failed (see below).
	MemImage* mem();
	const MemImage* mem() const;
	std::shared_ptr<MemImage> sharedMem();
	/// The GPU image, brought up to date first; null without a GPU backend.
	GlImage* gl();
	std::shared_ptr<GlImage> sharedGl();

	/// Whether the memory side is still to be made (see the constructor
	/// with `make`): nothing has asked for the pixels yet.
	bool isMemPending() const;
	/// Why the memory side could not be made (the message `mem()` threw);
	/// empty while it was made, is still to be, or new pixels came since.
	std::string memFailure() const;
	/// Whether a representation exists (up to date or not).
	bool hasMem() const;
	bool hasGl() const;
	/// Whether a representation exists and is up to date.
	bool isMemValid() const;
	bool isGlValid() const;

	/// The memory image was changed: the GPU copy is out of date.
	void setDirtyMem();
	/// The GPU image was changed: the memory copy is out of date.
	void setDirtyGl();
	/// Brings one side, or both, up to date.
	void syncMem();
	void syncGl();
	void sync();

	/// Gives an image still without a GPU side the GPU image `target` (of
	/// the image's size, slices, channels and pixel type, e.g. a view of one
	/// layer of a texture array that many images share), filled from its
	/// memory: the pixels go straight where they are used, through no texture
	/// of their own. Later changes of the memory image reach `target` as for
	/// any GPU side. False, with nothing changed, when the image already has
	/// a GPU side, has no up-to-date memory side, the layouts differ, or
	/// there is no GPU backend.
	bool uploadInto(std::shared_ptr<GlImage> target);

	/// Drops the memory image while an up-to-date GPU image holds the same
	/// pixels, so that they are held once; `mem()` reads them back when asked
	/// for. For one-shot processes that keep images on the GPU only. False,
	/// with nothing changed, without an up-to-date GPU image.
	bool releaseMem();

	/// Replaces the pixels by a new memory image (which may change the
	/// layout); the GPU copy is dropped. Null throws std::invalid_argument.
	void assign(std::shared_ptr<MemImage> mem);
	/// Replaces the pixels by a copy of the other image's values and layout.
	void update(const SharedImage& other);

	void setSpacing(const Eigen::Vector3d& spacing, bool isMetric) override;
	void setShiftScale(double shift, double scale) override;

	/// The image's pose: image coordinates to world coordinates.
	const Eigen::Matrix4d& matrix() const { return m_matrix; }
	void setMatrix(const Eigen::Matrix4d& matrix) { m_matrix = matrix; }
	/// Pixel coordinates to world coordinates.
	Eigen::Matrix4d pixelToWorldMatrix() const;
	/// World coordinates to pixel coordinates.
	Eigen::Matrix4d worldToPixelMatrix() const;
	/// Texture coordinates (0 at the outer edge of the first pixel, 1 at the
	/// outer edge of the last) to world coordinates.
	Eigen::Matrix4d textureToWorldMatrix() const;
	/// World coordinates to texture coordinates, the inverse of textureToWorldMatrix.
	Eigen::Matrix4d worldToTextureMatrix() const;

	const std::shared_ptr<Mask>& mask() const { return m_mask; }
	void setMask(std::shared_ptr<Mask> mask) { m_mask = std::move(mask); }
	const std::shared_ptr<Deformation>& deformation() const { return m_deformation; }
	void setDeformation(std::shared_ptr<Deformation> deformation) { m_deformation = std::move(deformation); }

private:
	void syncMemLocked() const;
	void syncGlLocked();
	void makeMemLocked() const;

	mutable std::recursive_mutex m_mutex;
	mutable std::shared_ptr<MemImage> m_mem;
	std::shared_ptr<GlImage> m_gl;
	mutable bool m_memValid = false;
	mutable std::function<std::unique_ptr<MemImage>()> m_make;    // the memory side not made yet
	mutable std::string m_makeFailure;    // why making it failed
	bool m_glValid = false;
	Eigen::Matrix4d m_matrix = Eigen::Matrix4d::Identity();
	std::shared_ptr<Mask> m_mask;
	std::shared_ptr<Deformation> m_deformation;
};

}    // namespace Talvoren
