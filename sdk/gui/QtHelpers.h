#pragma once

#include <QAbstractButton>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QSignalBlocker>
#include <QSpinBox>

namespace Talvoren::QtHelpers {

/// Sets a widget's value without emitting its change signals, for panels that
/// show a value derived from another one without reacting to it again.
inline void setSilent(QSpinBox* box, int value)
{
	const QSignalBlocker blocker(box);
	box->setValue(value);
}

inline void setSilent(QDoubleSpinBox* box, double value)
{
	const QSignalBlocker blocker(box);
	box->setValue(value);
}

inline void setSilent(QAbstractButton* button, bool checked)
{
	const QSignalBlocker blocker(button);
	button->setChecked(checked);
}

inline void setSilent(QComboBox* box, int index)
{
	const QSignalBlocker blocker(box);
	box->setCurrentIndex(index);
}

}    // namespace Talvoren::QtHelpers
