#pragma once

#include "sdk/lib/AlgorithmController.h"

#include <QWidget>

#include <memory>

class QCheckBox;
class QGroupBox;
class QGridLayout;
class QPushButton;

namespace Talvoren::US {

class ProcessUltrasoundClip;
class ProcessUltrasoundController;

/// The panel of clip processing: the frame processing panel on the clip's
/// own processor, buttons that define the fan (detect it, take the whole
/// image, take the default), the output options and "Process Clip".
class ProcessUltrasoundClipController : public QWidget, public AlgorithmController
{
	Q_OBJECT

public:
	explicit ProcessUltrasoundClipController(ProcessUltrasoundClip& algorithm, QWidget* parent = nullptr);
	~ProcessUltrasoundClipController() override;

	/// The fan outline shows exactly while the clip is selected.
	void onSelectedDataChanged(const DataList& selected) override;
	void init() override;

	ProcessUltrasoundController* processingPanel() const { return m_embedded; }

public slots:
	void updateGUI(bool updateChild = true);
	void onDetectGeometry();
	void onCompute();

private:
	struct Form;
	void updateConvertEnabled();

	std::unique_ptr<Form> m_form;
	ProcessUltrasoundController* m_embedded = nullptr;
	ProcessUltrasoundClip& m_algorithm;
};

}    // namespace Talvoren::US
