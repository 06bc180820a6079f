#include "sdk/gui/IoController.h"

#include "sdk/lib/IoAlgorithm.h"

#include <QFormLayout>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include <stdexcept>

namespace Talvoren {

namespace {

Algorithm* requireIo(Algorithm* algorithm)
{
	if (!dynamic_cast<IoAlgorithm*>(algorithm))
		throw std::invalid_argument("An I/O panel needs an I/O algorithm, but was given another algorithm or none.");
	return algorithm;
}

}    // namespace

IoController::IoController(Algorithm* algorithm, bool liveUpdate, bool closeAfterCompute, QWidget* parent)
	: DefaultAlgorithmController(requireIo(algorithm), {}, liveUpdate, closeAfterCompute, parent), m_io(dynamic_cast<IoAlgorithm*>(algorithm))
{
	auto* row = new QFormLayout;
	m_location = new QLineEdit(QString::fromStdString(m_io->location()), this);
	m_location->setObjectName("location");
	row->addRow(tr("Location"), m_location);
	contentLayout()->insertLayout(1, row);
	computeButton()->setText(m_io->ioMode() == IoAlgorithm::Load ? tr("Load") : tr("Save"));
	connect(m_location, &QLineEdit::editingFinished, this, [this]() { m_io->setLocation(m_location->text().toStdString()); });
}

IoController::~IoController() = default;

void IoController::applyEdits()
{
	m_io->setLocation(m_location->text().toStdString());
	DefaultAlgorithmController::applyEdits();
}

}    // namespace Talvoren
