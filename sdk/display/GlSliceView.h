#pragma once

#include "sdk/display/GlSlice.h"
#include "sdk/display/GlView.h"

#include <memory>

namespace Talvoren {

namespace GL {
class TextRenderer;
}

/// An orthographic view on a `GlSlice`: the view looks along the slice's
/// normal with the slice's x axis to the right and its y axis down. At zoom
/// 1 the slice's rectangle fills the viewport (whole, with its aspect ratio
/// kept unless told otherwise); pan moves the picture's centre across the
/// slice in millimetres. The slice is the view's first object.
class GlSliceView : public GlView
{
public:
	explicit GlSliceView(int type = Mpr);
	~GlSliceView() override;

	GlSlice& slice() { return *m_slice; }
	const GlSlice& slice() const { return *m_slice; }

	/// The slice-to-world matrix.
	Eigen::Matrix4d matrix() const { return m_slice->matrix(); }
	void setMatrix(const Eigen::Matrix4d& matrix) { m_slice->setMatrix(matrix); }

	double zoom() const { return m_zoom; }
	/// Factors of 0 or below are refused.
	void setZoom(double zoom);
	const Eigen::Vector2d& pan() const { return m_pan; }
	void setPan(const Eigen::Vector2d& pan) { m_pan = pan; }
	/// Square pixels (true, the default), or the slice stretched to the viewport.
	bool keepAspectRatio() const { return m_keepAspect; }
	void setKeepAspectRatio(bool keep) { m_keepAspect = keep; }
	/// Mirrors the picture left to right: the slice seen from behind.
	bool mirrored() const { return m_mirrored; }
	void setMirrored(bool mirrored) { m_mirrored = mirrored; }

	/// Whether the zoom factor is written in the view's lower right corner.
	bool showZoom() const { return m_showZoom; }
	void setShowZoom(bool show) { m_showZoom = show; }

	/// The body plane the view stands for (Slice::AnatomicalPlane); it orders
	/// the MPR views of a group and picks their default poses.
	Slice::AnatomicalPlane anatomicalPlane() const { return m_plane; }
	void setAnatomicalPlane(Slice::AnatomicalPlane plane) { m_plane = plane; }

	/// Millimetres per pixel across and down.
	Eigen::Vector2d pixelSize() const;

	GL::ViewState viewState() const override;

protected:
	void drawObjects() override;

private:
	std::unique_ptr<GlSlice> m_slice;
	double m_zoom = 1.0;
	Eigen::Vector2d m_pan = Eigen::Vector2d::Zero();
	bool m_keepAspect = true;
	bool m_mirrored = false;
	bool m_showZoom = false;
	Slice::AnatomicalPlane m_plane = Slice::Axial;
	std::unique_ptr<GL::TextRenderer> m_text;
	bool m_textFailed = false;
};

}    // namespace Talvoren
