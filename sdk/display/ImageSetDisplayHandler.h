#pragma once

#include "sdk/core/Signal.h"
#include "sdk/display/DataDisplayHandler.h"

#include <map>
#include <memory>
#include <vector>

namespace Talvoren {

class GlObject;

/// The platform's display handler of image sets: in slice views a set
/// becomes one more (data, display options) pair of the view's slice, with
/// the 2D view's own options in an `ImageView2D` and the set's
/// `DisplayOptions2d` in other slice views. In 3D views (`ImageView3D`) a
/// volume is ray cast by a `GlVolumeRenderer` with the set's
/// `DisplayOptions3d`, and a set of 2D frames shows its focus frame as a
/// textured plane at the frame's pose, with the set's `DisplayOptions2d`.
/// One such object per set serves every 3D view that shows it. Registered
/// as "ImageSetDisplayHandler".
class ImageSetDisplayHandler : public DataDisplayHandler, public SignalReceiver
{
public:
	ImageSetDisplayHandler();
	~ImageSetDisplayHandler() override;

	/// Image sets with at least one frame.
	bool handlesType(const Data* data) const override;
	/// In slice views and 3D views.
	bool canBeShownInView(const Data* data, const GUI::View& view) const override;
	void show(Data* data, GUI::View& view) override;
	void hide(Data* data, GUI::View& view) override;
	void onViewDeleted(GUI::View& view) override;
	/// None yet: options editors come with the desktop application.
	QWidget* createDisplayOptionsWidget(Data*, GUI::DisplayBase&, GUI::View&) override { return nullptr; }

	/// The object that shows the set in 3D views, or null when no 3D view shows it.
	GlObject* object3d(const Data* data) const;

private:
	struct Entry3d
	{
		std::unique_ptr<GlObject> object;
		std::vector<GUI::View*> views;
		std::shared_ptr<SignalConnection> deletion;
	};
	void dataDeleted(Data* data);

	std::map<const Data*, Entry3d> m_objects3d;
};

}    // namespace Talvoren
