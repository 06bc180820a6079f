#pragma once

#include "sdk/core/Signal.h"
#include "sdk/display/DataDisplayHandler.h"

#include <memory>
#include <set>
#include <unordered_map>

namespace Talvoren::US {

class GlSweep3D;

/// Puts sweeps into views: in 2D views as one more (sweep, display options)
/// pair of the view's slice, drawn by the sweep slice renderer; in 3D views
/// as one `GlSweep3D` per sweep, shared by every 3D view that shows it and
/// kept until the sweep goes. Registered as "Talvoren.SweepDisplayHandler".
class SweepDisplayHandler : public DataDisplayHandler, public SignalReceiver
{
public:
	SweepDisplayHandler();
	/// Takes its 3D renderers out of the views still holding them.
	~SweepDisplayHandler() override;

	/// Sweeps with frames, except volume-set sweeps (refused with a warning).
	bool handlesType(const Data* data) const override;
	/// 2D views, slice views and 3D views; the data is not examined.
	bool canBeShownInView(const Data* data, const GUI::View& view) const override;
	void show(Data* data, GUI::View& view) override;
	void hide(Data* data, GUI::View& view) override;
	void onViewDeleted(GUI::View& view) override;
	/// The 2D options for a 2D view, the render mode with the 3D options for
	/// a 3D view; nothing for a view that does not show the sweep.
	QWidget* createDisplayOptionsWidget(Data* data, GUI::DisplayBase& display, GUI::View& view) override;

	/// The sweep's 3D renderer, null before a 3D view showed it.
	GlSweep3D* renderer3d(const Data* data) const;
	/// The views that show the sweep through this handler.
	std::set<GUI::View*> views(const Data* data) const;

private:
	struct Entry
	{
		std::unique_ptr<GlSweep3D> renderer;
		std::set<GUI::View*> views;
		std::shared_ptr<SignalConnection> deletion;
	};
	void onSweepDeleted(const Data* data);
	void removeFromViews(Entry& entry);

	std::unordered_map<const Data*, Entry> m_entries;
};

}    // namespace Talvoren::US
