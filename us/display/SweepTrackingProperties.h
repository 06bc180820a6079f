#pragma once

#include "sdk/gui/TrackedSharedImageSetProperties.h"
#include "us/display/TrackingResults.h"

#include <Eigen/Core>

#include <vector>

namespace Talvoren::US {

class FrameGeometry;

/// The platform's properties panel of tracked image sets, for sweeps: the
/// calibration is shown through a `CalibrationMatrixWidget` when the sweep
/// has a frame geometry (the tracking keeps the image-centre form whatever
/// the widget shows), and tracking results can be stored and recalled.
///
/// The kind of calibration widget is chosen once, when the form is built;
/// the fan it shows the calibration through follows the sweep's current fan.
class SweepTrackingProperties : public TrackedSharedImageSetProperties
{
public:
	explicit SweepTrackingProperties(TrackedSharedImageSetPropertiesAlgorithm* algorithm);
	~SweepTrackingProperties() override;

	/// Stores the current tracking sequence's calibration, registration and temporal offset.
	void addResult();
	void clearResult();
	int numberOfResults() const { return m_results.size(); }
	const std::vector<TrackingResults::Result>& results() const { return m_results.results(); }
	/// Recalls result n, counted from 1 (0 and 1 both the first, beyond the
	/// end the last); nothing without results.
	void setResultNumber(int n);

	TransformationMatrixWidget* createCalibrationMatrixWidget(QWidget* parent) override;
	void updateCal(const Eigen::Matrix4d& m) override;
	void updateCalibrationGUI() override;

private:
	/// The geometry of the edited set's geometry component, or null.
	const FrameGeometry* frameGeometry() const;

	TrackingResults m_results;
};

}    // namespace Talvoren::US
