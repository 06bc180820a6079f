#pragma once

#include "sdk/gui/DefaultAlgorithmController.h"
#include "sdk/gui/DescriptorsRegistrationController.h"

#include <QPointer>

class QCheckBox;
class QPushButton;

namespace Talvoren::US {

class UltrasoundDISARegistrationAlgorithm;

/// The panel of the learned-feature registration: the generic form of its
/// settings and "Compute", "Initialize Pose" (puts the ultrasound on the
/// volume's centre) and "Advanced", which shows the platform's panel of the
/// descriptor registration, simplified and titled "Registration Settings".
///
/// Every preparation of the algorithm makes a new descriptor registration;
/// the advanced panel is bound to one, so it is dropped when that one is
/// replaced or released and, while "Advanced" is checked, made again for the
/// new one. Computing hands the result to the first registration-results
/// record open in the main window.
class UltrasoundDISARegistrationController : public DefaultAlgorithmController
{
	Q_OBJECT

public:
	explicit UltrasoundDISARegistrationController(UltrasoundDISARegistrationAlgorithm* algorithm);
	~UltrasoundDISARegistrationController() override;

	void init() override;

	/// The advanced panel, or null; it sits in the main window's panel area
	/// while "Advanced" is checked.
	DescriptorsRegistrationController* advancedController() const { return m_advanced.data(); }
	QPushButton* initializeButton() const { return m_initializeButton; }
	QCheckBox* advancedCheckBox() const { return m_advancedCheckBox; }

protected slots:
	void onAdvanced(bool show);

protected:
	/// Hands the record to the algorithm just before it computes.
	void applyEdits() override;

private:
	void showAdvanced();
	void hideAdvanced();
	void dropAdvanced();
	bool advancedIsShown() const;

	UltrasoundDISARegistrationAlgorithm* m_alg;
	QPushButton* m_initializeButton = nullptr;
	QCheckBox* m_advancedCheckBox = nullptr;
	/// Owned by this panel while hidden, by its frame in the main window
	/// while shown; the frame may go first when the window closes.
	QPointer<DescriptorsRegistrationController> m_advanced;
};

}    // namespace Talvoren::US
