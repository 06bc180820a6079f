#include "sdk/gui/DefaultAlgorithmController.h"

#include "sdk/core/Log.h"
#include "sdk/gui/ParameterForm.h"
#include "sdk/lib/Algorithm.h"

#include <QLabel>
#include <QPushButton>
#include <QHBoxLayout>
#include <QVBoxLayout>

#include <stdexcept>

namespace Talvoren {

DefaultAlgorithmController::DefaultAlgorithmController(Algorithm* algorithm, const std::string& title, bool liveUpdate, bool closeAfterCompute,
	QWidget* parent)
	: QWidget(parent), AlgorithmController(algorithm), m_liveUpdate(liveUpdate), m_closeAfterCompute(closeAfterCompute)
{
	if (!algorithm)
		throw std::invalid_argument("An algorithm panel needs an algorithm, but none was given.");
	m_layout = new QVBoxLayout(this);
	m_titleLabel = new QLabel(QString::fromStdString(title), this);
	m_titleLabel->setObjectName("title");
	m_titleLabel->setVisible(!title.empty());
	m_layout->addWidget(m_titleLabel);
	m_form = new ParameterForm(*algorithm, liveUpdate, this);
	m_layout->addWidget(m_form);
	m_buttonRow = new QHBoxLayout();
	m_buttonRow->setObjectName("buttons");
	m_layout->addLayout(m_buttonRow);
	m_computeButton = new QPushButton(tr("Compute"), this);
	m_computeButton->setObjectName("compute");
	m_layout->addWidget(m_computeButton);
	m_statusLabel = new QLabel(this);
	m_statusLabel->setObjectName("status");
	m_layout->addWidget(m_statusLabel);
	connect(m_computeButton, &QPushButton::clicked, this, [this]() { compute(); });
}

DefaultAlgorithmController::~DefaultAlgorithmController() = default;

QString DefaultAlgorithmController::title() const
{
	return m_titleLabel->text();
}

void DefaultAlgorithmController::setConfigureOnChanged(bool on)
{
	m_liveUpdate = on;
	m_form->setApplyImmediately(on);
}

void DefaultAlgorithmController::hideComputeButton(bool hide) { m_computeButton->setHidden(hide); }

QPushButton* DefaultAlgorithmController::addButton(const QString& text, std::function<void()> callback, int position)
{
	auto* button = new QPushButton(text, this);
	const int count = m_buttonRow->count();
	m_buttonRow->insertWidget(position < 0 || position > count ? count : position, button);
	if (callback)
		connect(button, &QPushButton::clicked, this, [callback = std::move(callback)]() { callback(); });
	return button;
}

void DefaultAlgorithmController::applyEdits()
{
	m_form->apply();
}

int DefaultAlgorithmController::compute()
{
	applyEdits();
	int status = Algorithm::Error;
	try
	{
		algorithm()->compute();
		status = algorithm()->status();
	}
	catch (const std::exception& e)
	{
		// A panel is no place to end the host: the failure goes to the user.
		Log::log(Log::Error, "", std::string("The computation failed: ") + e.what());
	}
	m_statusLabel->setText(status == Algorithm::Success ? tr("Done.")
														: tr("Failed: %1.").arg(QString::fromStdString(
														  status == algorithm()->status() ? algorithm()->statusMeaning() : Algorithm::statusText(status))));
	emit computed(status);
	if (status == Algorithm::Success && m_closeAfterCompute)
		emit closeRequested();
	return status;
}

}    // namespace Talvoren
