#pragma once

#include "sdk/display/GlSliceRenderer.h"

#include <memory>

namespace Talvoren {

class GlImage;

namespace GL {
class ProgramCache;
class Sampler;
class VertexBuffer;
}    // namespace GL

/// The platform's renderer of image sets: it draws one frame (the focus
/// frame unless told otherwise) where the slice cuts it, a 2D frame in its
/// own plane and a volume along any plane, in every pixel type with 1 to 4
/// channels (three and four channels shown in colour), through the display
/// options' window, level, inversion, gamma, opacity and lookup.
///
/// Pixels of the slice outside the image are left as they were.
class GlSliceRendererImage : public GlSliceRenderer
{
public:
	/// With `nearest` the renderer starts on nearest-neighbour sampling
	/// (interpolation mode 0) instead of following the display options.
	explicit GlSliceRendererImage(bool nearest = false);
	~GlSliceRendererImage() override;

	std::string name() const override { return "Image Rendering"; }
	/// True for every image set.
	bool accepts(const Data* data) const override;
	void render(const GL::ViewState& viewState, const Slice& slice, const Data& data, const DisplayOptions2d& options, bool flag) override;
	/// The plane's rotation through the centre of the set's bounds.
	Eigen::Matrix4d defaultPose(const Data& data, Slice::AnatomicalPlane plane) override;
	/// The width and height of the set's bounds seen in the slice's axes.
	Eigen::Vector2d extent(const Slice& slice, const Data& data) override;

	/// -1 follows the display options (the default), 0 nearest neighbour, 1 linear.
	int interpolationMode() const { return m_interpolation; }
	void setInterpolationMode(int mode);
	/// Takes the image's own coordinates for world coordinates: the caller
	/// places the image through the view state's model-view matrix.
	bool ignoreMatrix() const { return m_ignoreMatrix; }
	void setIgnoreMatrix(bool ignore) { m_ignoreMatrix = ignore; }
	/// The frame drawn; -1 (the default) is the set's focus frame.
	int frame() const { return m_frame; }
	void setFrame(int frame) { m_frame = frame; }
	/// A one-channel 2D image on the grid of the frames drawn: pixels where
	/// it is 0 are left as they were (not owned; null, the default, draws
	/// every pixel). A 2D frame only; volumes are drawn whole.
	const GlImage* mask() const { return m_mask; }
	void setMask(const GlImage* mask) { m_mask = mask; }

private:
	int m_interpolation = -1;
	bool m_ignoreMatrix = false;
	int m_frame = -1;
	const GlImage* m_mask = nullptr;
	std::unique_ptr<GL::ProgramCache> m_programs;
	std::unique_ptr<GL::Sampler> m_sampler;
	std::unique_ptr<GL::Sampler> m_maskSampler;
	std::unique_ptr<GL::VertexBuffer> m_quad;
	void* m_quadContext = nullptr;
};

}    // namespace Talvoren
