#pragma once

#include "sdk/lib/AlgorithmController.h"

#include <QList>
#include <QWidget>

#include <map>
#include <memory>
#include <string>

class QCheckBox;
class QComboBox;
class QGridLayout;
class QLabel;
class QSlider;

namespace Talvoren {
class Deformation;
class SignalConnection;
struct DeformationEvent;
}    // namespace Talvoren

namespace Talvoren::US {

class ProbeDeformationAlgorithm;

/// The panel of the probe-compression deformation: switches the volume's
/// deformation on and off, chooses its mode, sets amplitude, propagation
/// and (in the manual mode) elevation with sliders, and follows changes
/// made to the deformation elsewhere. While the sweep or the volume moves
/// it shows the probe's skin distance and angle on the status bar, unless a
/// global initialisation is open on the sweep: that one then takes the
/// algorithm and reports the figures itself.
///
/// The algorithm and its data must outlive the panel.
class ProbeDeformationController : public QWidget, public AlgorithmController
{
	Q_OBJECT

public:
	explicit ProbeDeformationController(ProbeDeformationAlgorithm* algorithm);
	~ProbeDeformationController() override;

	void init() override;

	QCheckBox* enableBox() const { return m_enable; }
	QComboBox* modeBox() const { return m_mode; }
	const QList<QSlider*>& sliders() const { return m_sliders; }
	const QList<QLabel*>& valueLabels() const { return m_valueLabels; }
	/// Whether `init` found a global initialisation on the sweep and handed it the algorithm.
	bool handedToGlobalInit() const { return m_handedToGlobalInit; }

	/// The volume's image changed (its deformation set or removed elsewhere):
	/// the enable box and the sliders follow it.
	void onImageChanged();
	/// Shows "Distance %1, angle %2" when the statistics give two figures.
	void updateStatus();
	void onDeformationEvent(const DeformationEvent& event);

public slots:
	void onEnable(bool flag);
	void onModeChanged();
	void onUpdatePars();

private:
	void addSlider(const QString& name, bool symmetric);
	void listenTo(Deformation* deformation);
	void applySliders();
	void redraw();
	/// Shows the deformation's mode and enables the Elevation row only where it acts.
	void showMode();

	ProbeDeformationAlgorithm* m_algorithm;
	QCheckBox* m_enable = nullptr;
	QComboBox* m_mode = nullptr;
	QGridLayout* m_grid = nullptr;
	QList<QSlider*> m_sliders;
	QList<QLabel*> m_valueLabels;
	bool m_updating = false;
	bool m_handedToGlobalInit = false;
	/// The deformations listened to; a connection ends with its deformation.
	std::map<const Deformation*, std::shared_ptr<SignalConnection>> m_listened;
};

}    // namespace Talvoren::US
