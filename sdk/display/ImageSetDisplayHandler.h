#pragma once

#include "sdk/display/DataDisplayHandler.h"

namespace Talvoren {

/// The platform's display handler of image sets: in slice views a set
/// becomes one more (data, display options) pair of the view's slice, with
/// the 2D view's own options in an `ImageView2D` and the set's
/// `DisplayOptions2d` in other slice views. Registered as "ImageSetDisplayHandler".
class ImageSetDisplayHandler : public DataDisplayHandler
{
public:
	/// Image sets with at least one frame.
	bool handlesType(const Data* data) const override;
	/// In slice views.
	bool canBeShownInView(const Data* data, const GUI::View& view) const override;
	void show(Data* data, GUI::View& view) override;
	void hide(Data* data, GUI::View& view) override;
	void onViewDeleted(GUI::View&) override {}
	/// None yet: options editors come with the desktop application.
	QWidget* createDisplayOptionsWidget(Data*, GUI::DisplayBase&, GUI::View&) override { return nullptr; }
};

}    // namespace Talvoren
