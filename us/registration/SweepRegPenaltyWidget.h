#pragma once

#include <QWidget>

#include <array>
#include <memory>

class QCheckBox;
class QComboBox;
class QDoubleSpinBox;
class QGroupBox;
class QLabel;

namespace Talvoren {
class Algorithm;
class AlgorithmController;
class MainWindowBase;
}

namespace Talvoren::US {

class SweepGlobalInitAlgorithm;
class SweepPointCorrAlgorithm;
class UltrasoundRegistrationAlgorithm;

/// The penalties of a registration panel: connects at most one global
/// initialisation and one set of landmark correspondences (the algorithms of
/// panels open on the same sweep) to the registration as its penalty
/// providers, and lists their terms with the current error, range and
/// enabled flag. Edits go straight into the providers.
///
/// With both connected the registration consults the global initialisation,
/// which uses the landmarks for its landmark term. A provider leaves when
/// its panel is destroyed, or with this widget; either way neither the
/// registration nor the other provider keeps pointing at it.
class SweepRegPenaltyWidget : public QWidget
{
	Q_OBJECT

public:
	SweepRegPenaltyWidget(MainWindowBase* mainWindow, UltrasoundRegistrationAlgorithm* registration);
	~SweepRegPenaltyWidget() override;

	/// Attaches the algorithm of a panel when it is a provider (anything else is ignored).
	void connectPenaltyAlgorithm(AlgorithmController* controller, Algorithm* algorithm);

	SweepGlobalInitAlgorithm* globalProvider() const { return m_global; }
	SweepPointCorrAlgorithm* landmarkProvider() const { return m_landmarks; }

public slots:
	void onParsChanged();
	void updateGUI();

private:
	struct Row
	{
		QCheckBox* enabled = nullptr;
		QDoubleSpinBox* range = nullptr;
		QLabel* value = nullptr;
	};

	/// Connects the providers whose panels are open on the registration's
	/// sweep. Called when the widget is built and when a connected provider's
	/// panel goes, so that one that took another's place (the registration's
	/// own global initialisation in advanced mode) gives it back.
	void connectOpenProviders();
	void removeGlobalProvider(const SweepGlobalInitAlgorithm* provider);
	void removeLandmarkProvider(const SweepPointCorrAlgorithm* provider);
	void onLandmarkRangeChanged();
	void onLandmarkChosen(int index);

	std::array<Row, 5> m_rows;
	MainWindowBase* m_mainWindow;
	UltrasoundRegistrationAlgorithm* m_registration;
	SweepGlobalInitAlgorithm* m_global = nullptr;
	SweepPointCorrAlgorithm* m_landmarks = nullptr;
	QGroupBox* m_group = nullptr;
	QLabel* m_factorLabel = nullptr;
	QComboBox* m_landmarkList = nullptr;
};

}    // namespace Talvoren::US
