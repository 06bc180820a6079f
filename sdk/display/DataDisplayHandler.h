#pragma once

class QWidget;

namespace Talvoren {

class Data;

namespace GUI {
class DisplayBase;
class View;
}    // namespace GUI

/// Puts one kind of data into views and takes it out again; the views ask
/// the handlers registered with `DataDisplayHandlerFactory`.
class DataDisplayHandler
{
public:
	virtual ~DataDisplayHandler() = default;

	virtual bool handlesType(const Data* data) const = 0;
	virtual bool canBeShownInView(const Data* data, const GUI::View& view) const = 0;
	virtual void show(Data* data, GUI::View& view) = 0;
	virtual void hide(Data* data, GUI::View& view) = 0;
	/// The view is going away: forget it.
	virtual void onViewDeleted(GUI::View& view) = 0;
	/// An editor of how the data is shown in the view, owned by the caller;
	/// null when there is none.
	virtual QWidget* createDisplayOptionsWidget(Data* data, GUI::DisplayBase& display, GUI::View& view) = 0;
};

}    // namespace Talvoren
