/*
 * Shows and edits a sweep's calibration in one of two forms, image-centre or tip-of-probe, while
 * the tracking sequence stores the image-centre one. `updateCalibrationGUI` multiplies the stored
 * matrix by the tip-of-probe transformation on its way to the widget, and `updateCal` multiplies
 * an edited matrix by the inverse on its way back, so the two must stay exact opposites. Without a
 * frame geometry both fall back to the base class. Stored results go through `m_results`, and a
 * successful recall refreshes the panel and emits the change signal.
 */
#include "us/display/SweepTrackingProperties.h"

#include "sdk/lib/TrackedSharedImageSetPropertiesAlgorithm.h"
#include "sdk/lib/TrackingSequence.h"
#include "us/display/CalibrationMatrixWidget.h"
#include "us/sweep/FrameGeometry.h"
#include "us/sweep/FrameGeometryMetadata.h"
#include "us/sweep/UltrasoundSweep.h"


namespace Talvoren::US {

SweepTrackingProperties::SweepTrackingProperties(TrackedSharedImageSetPropertiesAlgorithm* algorithm) : TrackedSharedImageSetProperties(algorithm)
{
	// The tip-of-probe form depends on the fan: a fan changed in another
	// panel changes how the same calibration reads here.
	for (TrackedSharedImageSet* set : propertiesAlgorithm()->images())
		if (auto* sweep = dynamic_cast<UltrasoundSweep*>(set))
			sweep->geometryChanged.connect(this, [this](const UltrasoundSweep*) { updateCalibrationGUI(); });
}

SweepTrackingProperties::~SweepTrackingProperties() = default;

// Looked up afresh on each call, so a replaced or removed geometry component is noticed; the
// result is borrowed, and callers clone it where it has to be kept.
const FrameGeometry* SweepTrackingProperties::frameGeometry() const
{
	const TrackedSharedImageSet* set = propertiesAlgorithm()->image();
	const auto* component = set ? set->components().get<FrameGeometryMetadata>() : nullptr;
	return component ? component->frameGeometry() : nullptr;
}

void SweepTrackingProperties::addResult()
{
	if (const TrackingSequence* t = trackingSequence())
		m_results.add(*t);
}

void SweepTrackingProperties::clearResult()
{
	m_results.clear();
}

void SweepTrackingProperties::setResultNumber(int n)
{
	std::vector<TrackedSharedImageSet*> sweeps;
	for (TrackedSharedImageSet* set : propertiesAlgorithm()->images())
		if (dynamic_cast<UltrasoundSweep*>(set))
			sweeps.push_back(set);
	// A recall without stored results changes nothing, so the change mark, the signal and the
	// redraw are skipped with it.
	if (!m_results.recall(n, trackingSequences(), sweeps))
		return;
	markChanged();
	updateGUI();
	emitImageSetPropertiesChangedSignal();
	redraw();
}

TransformationMatrixWidget* SweepTrackingProperties::createCalibrationMatrixWidget(QWidget* parent)
{
	if (const FrameGeometry* g = frameGeometry())
		return new CalibrationMatrixWidget(Eigen::Matrix4d::Identity(), parent, Pose::LocalToWorld, Flags<TransformationMatrixWidget::Option>(15),
			g->clone());
	return TrackedSharedImageSetProperties::createCalibrationMatrixWidget(parent);
}

void SweepTrackingProperties::updateCal(const Eigen::Matrix4d& m)
{
	const FrameGeometry* g = frameGeometry();
	auto* widget = dynamic_cast<CalibrationMatrixWidget*>(calibrationWidget());
	if (g && widget && !widget->isCalibrationConventionToImageCenter())
	{
		// The widget shows c * T, so an edited m gives c = m * T.inverse(). With T a shift of 30
		// and c the identity, the widget shows the shift of 30, and this line turns it back into
		// the identity.
		TrackedSharedImageSetProperties::updateCal(m * CalibrationMatrixWidget::tipOfProbeTransformation(g).inverse());
		return;
	}
	TrackedSharedImageSetProperties::updateCal(m);
}

void SweepTrackingProperties::updateCalibrationGUI()
{
	if (!frameGeometry())
	{
		TrackedSharedImageSetProperties::updateCalibrationGUI();
		return;
	}
	auto* widget = dynamic_cast<CalibrationMatrixWidget*>(calibrationWidget());
	if (!widget)
		return;
	// The widget's copy of the fan is the one the matrix is shown through:
	// it follows the sweep's current fan, as `updateCal` does.
	if (const FrameGeometry* current = frameGeometry(); !widget->frameGeometry() || !(*widget->frameGeometry() == *current))
		widget->setFrameGeometry(current->clone());
	const TrackingSequence* t = trackingSequence();
	const Eigen::Matrix4d c = t ? t->calibration() : Eigen::Matrix4d::Identity();
	if (widget->isCalibrationConventionToImageCenter())
		widget->setMatrixSilent(c);
	else
		widget->setMatrixSilent(c * CalibrationMatrixWidget::tipOfProbeTransformation(widget->frameGeometry()));
}

}    // namespace Talvoren::US
