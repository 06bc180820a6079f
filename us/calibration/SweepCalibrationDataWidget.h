#pragma once

#include "sdk/core/Signal.h"
#include "us/calibration/ProbeTrackerPair.h"

#include <QWidget>

#include <memory>
#include <optional>

class QLabel;
class QListWidget;
class QListWidgetItem;
class QPushButton;

namespace Talvoren {
class TransformationMatrixWidget;
}

namespace Talvoren::US {

class SweepCalibrationData;

/// Lists the calibrations of a calibration database by key and shows the
/// chosen one (to the tip of the probe) in a matrix editor, where it can be
/// edited in place or removed.
///
/// The widget does not own the database: it follows its change signal, and
/// the database must outlive the widget (or the widget be pointed
/// elsewhere first). Each list item carries its key under Qt::UserRole.
/// The editor never shows a matrix that is not stored: an edit the database
/// refuses (not rigid) puts the stored one back, and a removed calibration
/// leaves the editor cleared.
class SweepCalibrationDataWidget : public QWidget, public SignalReceiver
{
public:
	explicit SweepCalibrationDataWidget(QWidget* parent = nullptr);
	~SweepCalibrationDataWidget() override;

	/// Shows and edits that database (null: none, the list is kept as it is).
	void setCalibrationData(SweepCalibrationData* data);
	SweepCalibrationData* calibrationData() const { return m_data; }

	/// The key of the list's current item, if there is one.
	std::optional<ProbeTrackerPair> selectedProbeTrackerPair() const;
	/// The list, for panels that place it in a layout of their own.
	QListWidget* listWidget() const { return m_list; }

	/// Rebuilds the list from the database; the editor is left as it is.
	void updateList();
	/// Shows the key's calibration, or the cleared state when it has none.
	void showCalibration(const ProbeTrackerPair& key);

	TransformationMatrixWidget* matrixWidget() const { return m_editor; }
	QLabel* titleLabel() const { return m_title; }
	QPushButton* removeButton() const { return m_remove; }

private:
	void onCurrentItemChanged(QListWidgetItem* current, QListWidgetItem* previous);
	void onMatrixChanged();
	void onRemove();
	void clearShown();

	SweepCalibrationData* m_data = nullptr;
	QListWidget* m_list = nullptr;
	TransformationMatrixWidget* m_editor = nullptr;
	QLabel* m_title = nullptr;
	QPushButton* m_remove = nullptr;
	std::optional<ProbeTrackerPair> m_selected;
	std::shared_ptr<SignalConnection> m_connection;
	QMetaObject::Connection m_listConnection;
	/// Set while the widget stores its own edit: the list is not rebuilt for it.
	bool m_storing = false;
};

}    // namespace Talvoren::US
