#pragma once

#include "sdk/lib/AlgorithmController.h"

#include <QWidget>

#include <memory>
#include <optional>

class QComboBox;
class QDoubleSpinBox;
class QPushButton;

namespace Talvoren {
class SignalConnection;
}

namespace Talvoren::US {

class SetAcousticParametersAlgorithm;

/// The panel of the acoustic parameters: one label at a time with its medium
/// and constants. Edits go to the algorithm's copy; "Assign to Image" writes
/// them into the label map.
class SetAcousticParameterController : public QWidget, public AlgorithmController
{
	Q_OBJECT

public:
	explicit SetAcousticParameterController(SetAcousticParametersAlgorithm* algorithm);
	~SetAcousticParameterController() override;

	void init() override;

public slots:
	void labelChanged();
	void mediumChanged();
	void speedOfSoundChanged();
	void impedanceChanged();
	void attenuationChanged();
	void useDefaultValuedClicked();
	void assignToImageClicked();

private:
	struct Form
	{
		QComboBox* labelIndexSelector = nullptr;
		QComboBox* mediumEnumSelector = nullptr;
		QDoubleSpinBox* speedOfSoundValueEdit = nullptr;
		QDoubleSpinBox* impedanceValueEdit = nullptr;
		QDoubleSpinBox* attenuationValueEdit = nullptr;
		QPushButton* defaultValuesButton = nullptr;
		QPushButton* assigPushButton = nullptr;
	};
	void buildForm();
	/// The label of the current item (kept in the item's data), if the copy has it.
	std::optional<int> currentLabel() const;
	/// Applies a change to the current label's entry and stores it.
	template <typename Change>
	void edit(Change change);

	std::unique_ptr<Form> m_form;
	SetAcousticParametersAlgorithm* m_algorithm = nullptr;
	std::shared_ptr<SignalConnection> m_subscription;
};

}    // namespace Talvoren::US
