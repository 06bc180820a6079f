#pragma once

#include "sdk/lib/AlgorithmController.h"

#include <QWidget>

#include <map>
#include <memory>
#include <string>

class QAction;
class QListWidget;
class QMenu;
class QModelIndex;

namespace Talvoren {
class GlLine;
class InteractiveObject;
}    // namespace Talvoren

namespace Talvoren::US {

class NeedleSweepCalibrationAlgorithm;
class PointsOnSweepManipulator;

/// The panel "Needle Sweep Calibration": the user picks the needle among the
/// sweep's tracked tools (any stream but the probe's and its reference's;
/// "comboBoxNeedle", off when there is one), marks the needle tip on
/// frames of the sweep; the list holds one entry per marked frame (a new
/// point on a frame replaces the one it had), calibrates on demand or after
/// every change once four points exist, restores the calibration the sweep
/// came with, and shows the mean residual. The first 2D view shows the
/// tracked needle as a red line from its tip 50 mm along its axis, wider
/// the nearer the tip is to the image plane (one pixel at the least, so
/// that a needle off the plane still shows).
///
/// The algorithm and its sweep must outlive the panel.
class NeedleSweepCalibrationController : public QWidget, public AlgorithmController
{
	Q_OBJECT

public:
	explicit NeedleSweepCalibrationController(NeedleSweepCalibrationAlgorithm* algorithm);
	~NeedleSweepCalibrationController() override;

	void init() override;

	/// Redraws the needle for the focused frame.
	void selectionChanged();
	/// The point set's removal of points first ... last - 1.
	void onPointsRemoved(int first, int last);

	/// Width in pixels of the needle line for a tip `distance` mm off the
	/// image plane, with the point-size slider at `pointSize`: 2 x the point
	/// size at the plane, falling off linearly, never below one pixel.
	static double needleLineWidth(int pointSize, double distance);

	/// The drawn needle (its points in the focused frame's image coordinates).
	const GlLine& needleLine() const { return *m_line; }
	InteractiveObject& needleObject() const { return *m_needle; }
	PointsOnSweepManipulator& manipulator() const { return *m_manipulator; }
	/// "GoTo" or "Remove"; null for another key.
	QAction* action(const std::string& key) const;

public slots:
	void showContextMenu(const QPoint& position);
	void contextMenuEvaluate(QAction* action);
	void onAddPoint();
	void onNewPointsCreated(int first, int last);
	void onClear();
	void onCalibrate();
	void onUndoCalibrate();
	void onPointSizeChanged(int size);
	void updateErrorLabel();
	/// Takes the stream of the combo box's row as the needle.
	void onNeedleStreamChanged(int row);

private:
	struct Form;

	void contextMenuCreate(QMenu& menu, const QModelIndex& index);
	void updateButtons(bool creating);
	void addEntry(int frame);
	void fillNeedleStreams();
	void autoCalibrate();
	void repaint();
	bool hasPointOnFrame(int frame) const;

	std::unique_ptr<Form> m_ui;
	NeedleSweepCalibrationAlgorithm* m_algorithm;
	std::unique_ptr<PointsOnSweepManipulator> m_manipulator;
	GlLine* m_line = nullptr;    // owned by the interactive object
	std::unique_ptr<InteractiveObject> m_needle;
	std::map<std::string, QAction*> m_actions;
};

}    // namespace Talvoren::US
