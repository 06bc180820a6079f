#pragma once

#include "sdk/lib/AlgorithmController.h"

#include <QWidget>

#include <functional>
#include <map>
#include <vector>
#include <string>

class QFormLayout;
class QGroupBox;
class QHBoxLayout;
class QLabel;
class QLineEdit;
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
///
/// Settings that the algorithm's configuration holds but no parameter
/// stands for (plain members read by its own `configure`, and what it names
/// beyond its configuration) get a text field each under "Settings", keyed
/// by their path ("Geometry/angle" for a key of a block), so that the panel
/// can set everything the command line's `--set` can. Edited fields are
/// handed over with the form, a block whole (its other fields along with
/// the edited one; an empty field of a block is a key not given); what the
/// algorithm refuses is said under them and leaves the setting as it was.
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
	/// The field of a setting outside the form by its path, or null.
	QLineEdit* settingEdit(const std::string& path) const;
	/// The group of the setting fields (null when there are none), and the
	/// line under them that says what was refused.
	QGroupBox* settingsBox() const { return m_settingsBox; }
	QLabel* settingsNote() const { return m_settingsNote; }
	/// Shows the algorithm's current settings in the fields again (after the
	/// panel or its owner changed them in the algorithm).
	void refreshSettings();
	/// Why the last computation failed or did not start, as the status line
	/// gives it (the algorithm's own words, else what it logged); empty after
	/// a success.
	QString failureReason() const { return m_failureReason; }

public slots:
	/// Applies held edits, computes, shows the outcome; returns the algorithm's
	/// status. A setting field the algorithm refused (or could not read)
	/// stops it before computing: InvalidInput, and `computed` is not emitted.
	int compute();

signals:
	void computed(int status);
	void closeRequested();

protected:
	/// Hands what the user entered to the algorithm before it computes.
	virtual void applyEdits();
	/// Hands the edited setting fields to the algorithm; false when it refused some.
	bool applySettings();
	/// Paths of settings not to show as fields (the I/O panel's location).
	void excludeSetting(const std::string& path);
	/// What the user has yet to give before a computation can start (an
	/// importer's file), as a sentence; empty when nothing is missing.
	virtual QString missingBeforeCompute() const { return {}; }

private:
	bool m_liveUpdate;
	bool m_closeAfterCompute;
	QVBoxLayout* m_layout = nullptr;
	QLabel* m_titleLabel = nullptr;
	ParameterForm* m_form = nullptr;
	QPushButton* m_computeButton = nullptr;
	QHBoxLayout* m_buttonRow = nullptr;
	QLabel* m_statusLabel = nullptr;
	QGroupBox* m_settingsBox = nullptr;
	QFormLayout* m_settingsForm = nullptr;
	QLabel* m_settingsNote = nullptr;
	std::map<std::string, QLineEdit*> m_settingEdits;
	std::vector<std::string> m_excludedSettings;
	bool m_settingsRefused = false;
	QString m_failureReason;    // by the last applySettings: a value refused or unreadable
};

}    // namespace Talvoren
