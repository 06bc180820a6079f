#pragma once

#include "sdk/core/Signal.h"
#include "sdk/display/ManipulatorListener.h"

#include <Eigen/Core>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace Talvoren {

class AnnotationModel;
class InteractiveObject;
class PointsOnData;
class SharedImageSet;
class TransferFunction;

namespace GUI {
class DisplayWidgetMulti;
class View;
}    // namespace GUI

/// Shows the points of a point handler (`PointsOnData`) as interactive
/// points in a display's views and turns the user's clicks and drags into
/// changes of the handler: the base of the manipulators of each kind of data.
///
/// It keeps the display, the point being created (the pending point), one
/// interactive world point per handler point, whether labels show names,
/// and the guide object of a visual guide. The handler's ranged signals
/// drive the object lists (connected in `init`), so the lists always
/// mirror the handler's order. Derived classes say where points are
/// created and moved, and may add objects of their own.
class PointsOnDataManipulator : public ManipulatorListener, public SignalReceiver
{
public:
	PointsOnDataManipulator();
	~PointsOnDataManipulator() override;

	/// A created point places itself; a moved one tells the derived class.
	void onManipulatorEvent(Manipulator* manipulator, void* payload) override;

	/// Keeps the display (not owned), connects the handler's signals and
	/// shows the points it already has.
	virtual void init(GUI::DisplayWidgetMulti* display);
	virtual PointsOnData& pointHandler() = 0;
	/// Makes a pending point that the next click in a view places.
	virtual void startPointCreation();
	virtual void cancelPointCreation();
	/// Hands the drawings over to the model; nothing by default.
	virtual void exportPoints(AnnotationModel* model);
	/// Moves the slice views through point i (ignored out of range).
	virtual void goToPoint(int i);
	virtual void setVisible(bool visible);
	/// Editable points can be dragged (editing mode 2), others not (0).
	virtual void setEditable(bool editable);
	virtual void setPointColor(const Eigen::Vector3d& rgb);
	/// Size in pixels of the drawn points, existing and new (at least 1).
	virtual void setPointSize(float size);
	float pointSize() const { return m_pointSize; }
	/// The views that show points.
	virtual std::vector<GUI::View*> pointViews() const;
	/// Puts the point objects into the views that show the data and takes
	/// them out of the others.
	virtual void recomputePointViews();
	/// Shows a guide object (not owned) in the point views; derived classes
	/// add a resliced volume.
	virtual void showVisualGuideInViews(InteractiveObject& guide, SharedImageSet& volume, TransferFunction* tf);
	virtual void hideVisualGuideInViews();
	virtual void onPointsAdded(int first, int last);
	virtual void onPointsRemoved(int first, int last);
	virtual void onPointsChanged(int first, int last);
	virtual void onPointsRenamed(int first, int last);
	/// A pending point was placed at a world position.
	virtual void onCreatePointInteraction(const Eigen::Vector3d& position) = 0;
	/// The point object whose manipulator this is was dragged.
	virtual void onMovePointInteraction(Manipulator* manipulator) = 0;
	/// The views new points are shown in.
	virtual std::vector<GUI::View*> availableViews() const;

	GUI::DisplayWidgetMulti* display() const { return m_display; }
	InteractiveObject* pendingPoint() const { return m_pending.get(); }
	const std::vector<std::unique_ptr<InteractiveObject>>& worldPoints() const { return m_worldPoints; }
	bool showLabels() const { return m_showLabels; }
	void setShowLabels(bool on) { m_showLabels = on; }
	InteractiveObject* guide() const { return m_guide; }
	bool isEditable() const { return m_editable; }
	bool isVisible() const { return m_visible; }
	const Eigen::Vector3d& pointColor() const { return m_color; }

	/// Clamps [first, last] to the points 0 … count − 1; false when nothing is left.
	static bool sanitizeRange(int& first, int& last, int count);

protected:
	/// A new interactive point (a `GlPoint` with a point manipulator) at the
	/// position (none: placed by the next click), shown in `availableViews()`.
	/// A pending point is kept as the pending point and returned unowned;
	/// others are handed to the caller.
	std::unique_ptr<InteractiveObject> createInteractivePoint(const std::optional<Eigen::Vector3d>& position, bool pending,
	                                                          const std::string& name);
	void clearPendingPoint();
	/// Adds the object to the views (each once) / takes it out of every view.
	void addToViews(InteractiveObject* object, const std::vector<GUI::View*>& views) const;
	void removeFromViews(InteractiveObject* object) const;
	/// Remembers the blend factor of every 2D view, to give it back later.
	void storeBlendingMode2DViews();
	void restoreBlendingMode2DViews();
	void requestUpdate() const;

	GUI::DisplayWidgetMulti* m_display = nullptr;
	std::unique_ptr<InteractiveObject> m_pending;
	std::vector<std::unique_ptr<InteractiveObject>> m_worldPoints;
	bool m_showLabels = true;
	InteractiveObject* m_guide = nullptr;

private:
	std::vector<std::pair<GUI::View*, double>> m_storedBlending;
	std::vector<std::shared_ptr<SignalConnection>> m_handlerConnections;
	bool m_editable = true;
	bool m_visible = true;
	Eigen::Vector3d m_color{1.0, 1.0, 0.0};
	float m_pointSize = 8.0f;
};

}    // namespace Talvoren
