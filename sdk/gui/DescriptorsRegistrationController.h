#pragma once

#include "sdk/gui/DefaultAlgorithmController.h"

#include <memory>

class QGroupBox;
class QLabel;
class QPushButton;

namespace Talvoren {

class DescriptorsRegistrationAlgorithm;
class ParameterForm;
class PointsOnDataManipulator;
class PointsOnImage;

/// The panel of a descriptor registration: its feature settings with
/// "Compute" (which makes the feature volumes), the settings of the current
/// feature-map registration with "Register" (a local optimisation from the
/// current pose) and "Global Search" (the best pose of a search), and, when
/// given point handlers, points the user places on the moving data, which
/// ride along with it so that a structure can be watched landing on the
/// fixed volume's.
///
/// The feature-map registration is replaced whenever the features are
/// computed again or the moving data changes; the registration's form
/// follows the current one and never edits a replaced one. The simplified
/// mode, for panels that prepare the features themselves, hides the feature
/// settings and "Compute".
class DescriptorsRegistrationController : public DefaultAlgorithmController
{
	Q_OBJECT

public:
	explicit DescriptorsRegistrationController(DescriptorsRegistrationAlgorithm* algorithm);
	~DescriptorsRegistrationController() override;

	void init() override;

	void setSimplifiedMode(bool simplified);
	bool simplifiedMode() const { return m_simplified; }

	/// Takes the points on the moving data and the manipulator that edits
	/// them in the views (either may be null: no points). The manipulator
	/// shows them in the main window's display once there is one.
	void setPointHandlers(std::unique_ptr<PointsOnImage> points, std::unique_ptr<PointsOnDataManipulator> manipulator);
	PointsOnImage* points() const { return m_points.get(); }
	PointsOnDataManipulator* manipulator() const { return m_manipulator.get(); }

	/// Shows the settings of the algorithm and of its current feature-map
	/// registration as they are now.
	void updatePropertiesWidgets();

	DescriptorsRegistrationAlgorithm* descriptorsRegistration() const { return m_registration; }
	/// The form over the current feature-map registration's settings; null
	/// while there is none.
	ParameterForm* registrationForm() const { return m_registrationForm; }
	QPushButton* registerButton() const { return m_registerButton; }
	QPushButton* globalSearchButton() const { return m_globalSearchButton; }
	QGroupBox* pointsGroup() const { return m_pointsGroup; }

private:
	void dropRegistrationForm();
	void buildRegistrationForm();
	void runRegistration(bool global);
	void initManipulator();
	void updatePointsText();
	void redraw();

	DescriptorsRegistrationAlgorithm* m_registration;
	bool m_simplified = false;
	bool m_initialized = false;
	QGroupBox* m_registrationGroup = nullptr;
	ParameterForm* m_registrationForm = nullptr;
	QLabel* m_noRegistration = nullptr;
	QPushButton* m_registerButton = nullptr;
	QPushButton* m_globalSearchButton = nullptr;
	QLabel* m_runStatus = nullptr;
	QGroupBox* m_pointsGroup = nullptr;
	QLabel* m_pointsLabel = nullptr;
	std::unique_ptr<PointsOnImage> m_points;
	std::unique_ptr<PointsOnDataManipulator> m_manipulator;
	bool m_manipulatorShown = false;
};

}    // namespace Talvoren
