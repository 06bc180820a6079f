#pragma once

#include "sdk/gui/PointsOnDataManipulator.h"

namespace Talvoren {

class PointsOnImage;

/// Landmark points on an image set (typically a CT or MR volume), shown as
/// world points in the views that show the set. Points are kept in the
/// handler's image coordinates, so they follow the set when it moves.
class PointsOnImageManipulator : public PointsOnDataManipulator
{
public:
	/// The handler (not owned) must outlive the manipulator. With `onFrames`
	/// points are placed on the focus frame in the views of frames; without,
	/// anywhere in the MPR and 3D views.
	PointsOnImageManipulator(PointsOnImage& handler, bool onFrames);
	~PointsOnImageManipulator() override;

	PointsOnData& pointHandler() override;
	bool onFrames() const { return m_onFrames; }
	/// Copies of the points go to the model as point annotations on the set
	/// (the landmarks themselves stay).
	void exportPoints(AnnotationModel* model) override;
	void onCreatePointInteraction(const Eigen::Vector3d& position) override;
	void onMovePointInteraction(Manipulator* manipulator) override;
	/// Only the views that show the set.
	std::vector<GUI::View*> availableViews() const override;

private:
	PointsOnImage& m_handler;
	bool m_onFrames;
};

}    // namespace Talvoren
