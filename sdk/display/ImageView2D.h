#pragma once

#include "sdk/core/Pose.h"
#include "sdk/display/SliceView.h"

#include <algorithm>
#include <map>
#include <memory>

namespace Talvoren {

class DisplayOptions2d;
class InteractionView2D;
class SharedImage;
class SharedImageSet;

namespace GUI {

/// The 2D view of the application: a slice view that keeps display options
/// of its own for each data object (starting as copies of the data's
/// `DisplayOptions2d`), blends its data with one blend factor, and may show
/// the slice mirrored.
///
/// As a frame view (type GlView::FrameView) its slice follows the focus
/// frame of the first image set of 2D frames it shows (a volume's middle
/// plane when it shows only volumes): the frame's plane and extent, and that
/// set is drawn alone, whatever else the view shows beside it.
/// As an MPR view it cuts the world wherever its matrix puts the slice.
class ImageView2D : public SliceView
{
public:
	explicit ImageView2D(int type = GlView::Mpr);
	~ImageView2D() override;

	/// The image sets shown, in the slice's order.
	std::vector<SharedImageSet*> imageData() const;
	/// The set whose focus frame a frame view shows: the first set of 2D
	/// frames, else the first set that is not empty; null when there is none
	/// (and for an MPR view).
	SharedImageSet* followedSet() const;
	/// Screen pixels along the top of a frame view kept clear of the frame:
	/// the frame is fitted into the view below them (0 by default).
	void setTopReserve(int pixels) { m_topReserve = std::max(0, pixels); }
	int topReserve() const { return m_topReserve; }
	/// Shows a copy of the image, alone, in place of the data shown (for
	/// views that show a result of their owner's); null shows nothing.
	void setImage(const SharedImage* image);
	/// The set holding the copy `setImage` shows; null when it shows none.
	SharedImageSet* image() const { return m_image.get(); }

	/// The view's options for the data, made on first request.
	DisplayOptions2d& displayOptions(const Data* data);

	bool flip() const;
	void setFlip(bool flip);

	double blendFactor() const;
	/// Clamped to 0…1; emits blendFactorChanged when it changed.
	void setBlendFactor(double factor);
	SignalImpl<double> blendFactorChanged;

	/// Puts the slice at a pose. The convention says what the matrix maps:
	/// LocalToWorld (1) slice to world, WorldToLocal (0) world to slice.
	/// With `keep` zoom and pan stay, otherwise the picture starts over at
	/// zoom 1 without pan.
	void setMatrix(const Eigen::Matrix4d& matrix, bool keep = false, Pose::TransformationConvention convention = Pose::LocalToWorld);

	/// Puts an MPR view on its anatomical plane through the centre of the
	/// first image set shown (the set's renderer's default pose), with zoom 1,
	/// no pan and an extent that holds every shown set. Nothing without data.
	void resetToPlane();

	/// The view's own mouse and wheel handling, asked after every other
	/// interaction (see View::dispatchEvent).
	InteractionView2D& interaction2D() { return *m_interaction; }
	Interaction* defaultInteraction() override;

protected:
	void prepareDraw() override;

private:
	std::map<const Data*, std::unique_ptr<DisplayOptions2d>> m_options;
	std::map<const Data*, std::shared_ptr<SignalConnection>> m_optionConnections;
	std::unique_ptr<InteractionView2D> m_interaction;
	std::unique_ptr<SharedImageSet> m_image;
	int m_topReserve = 0;
};

}    // namespace GUI
}    // namespace Talvoren
