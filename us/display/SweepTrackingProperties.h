#pragma once

#include "sdk/gui/TrackedSharedImageSetProperties.h"

#include <Eigen/Core>

#include <vector>

namespace Talvoren::US {

class FrameGeometry;

/// The platform's properties panel of tracked image sets, for sweeps: the
/// calibration is shown through a `CalibrationMatrixWidget` when the sweep
/// has a frame geometry (the tracking keeps the image-centre form whatever
/// the widget shows), and tracking results can be stored and recalled.
///
/// The kind of calibration widget is chosen once, when the form is built.
class SweepTrackingProperties : public TrackedSharedImageSetProperties
{
public:
	/// One stored tracking state.
	struct Result
	{
		Eigen::Matrix4d calibration;
		Eigen::Matrix4d registration;
		double temporalOffset;
	};

	explicit SweepTrackingProperties(TrackedSharedImageSetPropertiesAlgorithm* algorithm);
	~SweepTrackingProperties() override;

	/// Stores the current tracking sequence's calibration, registration and temporal offset.
	void addResult();
	void clearResult();
	int numberOfResults() const { return static_cast<int>(m_results.size()); }
	const std::vector<Result>& results() const { return m_results; }
	/// Recalls result n, counted from 1 (0 and 1 both the first, beyond the
	/// end the last); nothing without results.
	void setResultNumber(int n);

	TransformationMatrixWidget* createCalibrationMatrixWidget(QWidget* parent) override;
	void updateCal(const Eigen::Matrix4d& m) override;
	void updateCalibrationGUI() override;

private:
	/// The geometry of the edited set's geometry component, or null.
	const FrameGeometry* frameGeometry() const;

	std::vector<Result> m_results;
};

}    // namespace Talvoren::US
