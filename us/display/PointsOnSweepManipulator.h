#pragma once

#include "sdk/gui/PointsOnDataManipulator.h"

#include <memory>
#include <utility>
#include <vector>

namespace Talvoren {
class PointsOnImage;
}

namespace Talvoren::US {

class UltrasoundSweep;

/// Landmark points on the frames of a sweep: each point of the handler is
/// shown twice, as a world point in the sweep's MPR and 3D views and as an
/// image point on its own frame in the views of the sweep's frames, where it
/// shows only while its frame is the focus frame. Can also show a volume
/// resliced onto the sweep (the visual guide, named "visualGuide") under
/// the frames.
class PointsOnSweepManipulator : public PointsOnDataManipulator
{
public:
	/// 0 image points (frame views), 1 world points (MPR and 3D views).
	enum PointMode : int
	{
		ImagePoints = 0,
		WorldPoints = 1
	};

	/// The handler (not owned) must outlive the manipulator; its data is the sweep.
	explicit PointsOnSweepManipulator(PointsOnImage& handler);
	~PointsOnSweepManipulator() override;

	void init(GUI::DisplayWidgetMulti* display) override;
	PointsOnData& pointHandler() override;
	/// Chooses where the next click places a point (see `setRequestedMode`).
	void startPointCreation() override;
	void exportPoints(AnnotationModel* model) override;
	/// Focuses the sweep on the point's frame, then moves the slice views there.
	void goToPoint(int i) override;
	void setVisible(bool visible) override;
	void setEditable(bool editable) override;
	void setPointColor(const Eigen::Vector3d& rgb) override;
	void setPointSize(float size) override;
	std::vector<GUI::View*> pointViews() const override;
	void recomputePointViews() override;
	/// Reslices the volume onto the sweep and shows it under the frames; the
	/// guide object goes into the MPR views.
	void showVisualGuideInViews(InteractiveObject& guide, SharedImageSet& volume, TransferFunction* tf) override;
	void hideVisualGuideInViews() override;
	void onPointsAdded(int first, int last) override;
	void onPointsRemoved(int first, int last) override;
	void onPointsChanged(int first, int last) override;
	void onPointsRenamed(int first, int last) override;
	void onCreatePointInteraction(const Eigen::Vector3d& position) override;
	void onMovePointInteraction(Manipulator* manipulator) override;
	std::vector<GUI::View*> availableViews() const override;
	std::vector<GUI::View*> availableViews(PointMode mode) const;

	/// Shows each image point exactly when its frame is the focus frame.
	void sweepFocusChanged();

	int pointMode() const { return m_pointMode; }
	/// 0 decide by the display (image points when it has a frame view), 1
	/// image points, 2 world points.
	void setRequestedMode(int mode) { m_requestedMode = mode; }
	int requestedMode() const { return m_requestedMode; }
	/// The image point objects with their frames, in the handler's order;
	/// exported entries hold no object.
	const std::vector<std::pair<std::unique_ptr<InteractiveObject>, int>>& imagePoints() const { return m_imagePoints; }
	/// The resliced guide volume, or null.
	UltrasoundSweep* visualGuide() const { return m_guideData.get(); }

private:
	UltrasoundSweep* sweep() const;
	int focusFrame() const;
	void placeImagePoint(InteractiveObject& object, int frame) const;

	std::vector<std::pair<std::unique_ptr<InteractiveObject>, int>> m_imagePoints;
	int m_pointMode = ImagePoints;
	int m_requestedMode = 0;
	PointsOnImage& m_handler;
	std::unique_ptr<UltrasoundSweep> m_guideData;
	std::shared_ptr<SignalConnection> m_focusConnection;
};

}    // namespace Talvoren::US
