#pragma once

#include "sdk/lib/AlgorithmController.h"

#include <QWidget>

#include <functional>
#include <string>

class QHBoxLayout;
class QLabel;
class QPushButton;
class QVBoxLayout;

namespace Talvoren {

class ParameterForm;

/// The generic panel of an algorithm: an optional title, the form generated
/// from the algorithm's parameters, a "Compute" button and a status line.
///
/// `liveUpdate` hands every edit to the algorithm at once (panels whose
/// algorithm shows results while it is being configured); otherwise edits
/// wait until "Compute" is pressed. `closeAfterCompute` makes the panel ask to
/// be closed (`closeRequested`) after a successful computation, for one-shot
/// conversions. Derived panels add their own widgets to `contentLayout()` in
/// `init`. The panel refers to the algorithm without owning it.
class DefaultAlgorithmController : public QWidget, public AlgorithmController
{
	Q_OBJECT

public:
	DefaultAlgorithmController(Algorithm* algorithm, const std::string& title = {}, bool liveUpdate = false, bool closeAfterCompute = false,
		QWidget* parent = nullptr);
	~DefaultAlgorithmController() override;

	bool liveUpdate() const { return m_liveUpdate; }
	/// Switches live updates on or off after construction, for panels that
	/// another panel embeds and configures.
	void setConfigureOnChanged(bool on);
	bool closesAfterCompute() const { return m_closeAfterCompute; }

	ParameterForm* form() const { return m_form; }
	QPushButton* computeButton() const { return m_computeButton; }
	QLabel* statusLabel() const { return m_statusLabel; }
	/// Title shown above the form; the empty text shows none.
	QString title() const;
	QVBoxLayout* contentLayout() const { return m_layout; }
	/// Hides the "Compute" button, for panels that compute on their own.
	void hideComputeButton(bool hide);
	/// A button of the panel's own in the row above "Compute", at the
	/// position in that row (clamped; a negative one appends). The callback
	/// runs on every click.
	QPushButton* addButton(const QString& text, std::function<void()> callback, int position = -1);

public slots:
	/// Applies held edits, computes, shows the outcome; returns the algorithm's status.
	int compute();

signals:
	void computed(int status);
	void closeRequested();

protected:
	/// Hands what the user entered to the algorithm before it computes.
	virtual void applyEdits();

private:
	bool m_liveUpdate;
	bool m_closeAfterCompute;
	QVBoxLayout* m_layout = nullptr;
	QLabel* m_titleLabel = nullptr;
	ParameterForm* m_form = nullptr;
	QPushButton* m_computeButton = nullptr;
	QHBoxLayout* m_buttonRow = nullptr;
	QLabel* m_statusLabel = nullptr;
};

}    // namespace Talvoren
