#pragma once

#include "sdk/gui/DefaultAlgorithmController.h"

class QLineEdit;

namespace Talvoren {

class IoAlgorithm;

/// The generic panel of an I/O algorithm: the generic panel with a location
/// field above the form, and a button that reads "Load" or "Save" by the
/// algorithm's mode. The flags mean what they mean for the generic panel.
class IoController : public DefaultAlgorithmController
{
	Q_OBJECT

public:
	/// Throws std::invalid_argument when the algorithm is no I/O algorithm.
	IoController(Algorithm* algorithm, bool liveUpdate = false, bool closeAfterCompute = false, QWidget* parent = nullptr);
	~IoController() override;

	IoAlgorithm* ioAlgorithm() const { return m_io; }
	QLineEdit* locationEdit() const { return m_location; }

protected:
	void applyEdits() override;

private:
	IoAlgorithm* m_io = nullptr;
	QLineEdit* m_location = nullptr;
};

}    // namespace Talvoren
