#pragma once

#include "sdk/display/ManipulatorListener.h"
#include "sdk/gui/TrackedSharedImageSetPropertiesLegacy.h"
#include "sdk/lib/DataList.h"
#include "us/display/TrackingResults.h"

#include <Eigen/Core>

#include <memory>
#include <vector>

class QPushButton;
class QSpinBox;

namespace Talvoren::US {

class FrameGeometry;
class FrameGeometryWidget;
class FanPlacement;
class GlFanGeometry;
class InteractiveFanAnnotation;
class SweepPropertiesAlgorithm;
class UltrasoundSweep;

/// The properties dialog of `SweepPropertiesAlgorithm`: the tracked-set
/// properties with the calibration shown from the probe tip or the image
/// centre, "Align to Main Axis" on the registration tab, stored tracking
/// results, and a fourth tab "Fan" with the geometry editor, the fan drawn
/// (and dragged) in the first 2D view and outlined in the first 3D view, and
/// buttons to re-initialise the geometry, mask or blank the outside of the
/// fan and crop to it.
///
/// Sizes apply to every edited sweep, geometry edits only to the current
/// one (`sweep()`), "Initialize" to all. Reverting restores the sizes and
/// geometries recorded when the dialog was made or at the last crop; masks,
/// crops and blanked pixels stay.
class SweepProperties : public TrackedSharedImageSetPropertiesLegacy, public ManipulatorListener
{
	Q_OBJECT

public:
	/// Throws std::runtime_error when an edited sweep has no frames (it has no geometry).
	explicit SweepProperties(SweepPropertiesAlgorithm* algorithm);
	~SweepProperties() override;

	void init() override;

	UltrasoundSweep* sweep() const;
	SweepPropertiesAlgorithm* sweepAlgorithm() const { return m_algorithm; }
	FrameGeometryWidget* geometryEditor() const { return m_editor; }
	InteractiveFanAnnotation* fanAnnotation() const { return m_annotation.get(); }
	GlFanGeometry* fanOutline3d() const { return m_outline3d.get(); }
	QWidget* fanTab() const { return m_fanTab; }
	const std::vector<TrackingResults::Result>& results() const { return m_results.results(); }
	bool fanTabActive() const { return m_fanTabActive; }
	bool sweepSelected() const { return m_sweepSelected; }

	void emitImageSetPropertiesChangedSignal() override;
	TransformationMatrixWidget* createCalibrationMatrixWidget(QWidget* parent) override;
	void updateCal(const Eigen::Matrix4d& m) override;
	void updateCalibrationGUI() override;
	void resetValues() override;
	void onSelectedDataChanged(const DataList& selected) override;
	void onManipulatorEvent(Manipulator* manipulator, void* payload) override;

signals:
	void sweepPropertiesChanged(UltrasoundSweep* sweep);

public slots:
	void updateGUI() override;
	void initGeometry();
	void setSizeX(double x) override;
	void setSizeY(double y) override;
	void setMainAxisReg();
	void resultAdd();
	void resultClear();
	void resultNum(int n);
	void propertiesTabChanged(int index) override;
	void maskFan();
	void maskZero();
	void cropFan();
	void onFrameGeometryChanged(const FrameGeometry& geometry);

private:
	struct Form;

	void updateGeometry();
	void recordInitialGeometries();
	/// Asks the sweep display panel, if open, to follow the changed geometry.
	void notifySweepDisplay() const;
	/// Puts the 2D annotation into the first 2D view, or takes it out.
	void showFanIn2d(bool show);
	/// The same for the 3D outline and the first 3D view.
	void showFanIn3d(bool show);

	SweepPropertiesAlgorithm* m_algorithm;
	double m_initialSizeX = 0.0;
	double m_initialSizeY = 0.0;
	std::vector<std::unique_ptr<FrameGeometry>> m_initialGeometries;
	std::unique_ptr<GlFanGeometry> m_outline3d;
	TrackingResults m_results;
	std::unique_ptr<InteractiveFanAnnotation> m_annotation;
	std::unique_ptr<FanPlacement> m_placement;
	QWidget* m_fanTab = nullptr;
	std::unique_ptr<Form> m_form;
	QPushButton* m_alignButton = nullptr;
	FrameGeometryWidget* m_editor = nullptr;
	bool m_fanTabActive = false;
	bool m_sweepSelected = true;
};

}    // namespace Talvoren::US
