#pragma once

#include "sdk/core/Pose.h"
#include "sdk/core/Signal.h"
#include "sdk/lib/Flags.h"

#include <Eigen/Core>
#include <QWidget>

#include <array>

class QLabel;
class QLineEdit;
class QPushButton;
class QVBoxLayout;

namespace Talvoren {

/// An editor of one 4×4 transformation: sixteen number fields, the matrix as
/// translation and angles, and buttons to copy, paste and reset it.
///
/// The widget keeps the matrix exactly as it was given (the fields show it
/// rounded); an edit of a field or a paste changes that entry and reports
/// the whole matrix through `matrixChanged`. `setMatrixSilent` shows a
/// matrix without reporting it, for panels that refresh from their model.
/// The convention says what the matrix maps and is only shown; the widget
/// never inverts the matrix. Derived widgets may insert their own rows into
/// `mainLayout()`.
class TransformationMatrixWidget : public QWidget, public SignalReceiver
{
	Q_OBJECT

public:
	/// Parts of the widget that are shown.
	enum Option : int
	{
		ShowMatrix = 1,         ///< the sixteen fields
		ShowParameters = 2,     ///< the matrix as translation and angles
		ShowCopyPaste = 4,      ///< "Copy" and "Paste" (the matrix as sixteen numbers, row by row)
		ShowIdentity = 8,       ///< "Identity"
		AllOptions = 255
	};
	/// Kinds of matrices the user may enter; a paste of another kind is refused.
	enum Type : int
	{
		Rigid = 1,     ///< rotation and translation
		Affine = 2     ///< any invertible affine matrix
	};

	explicit TransformationMatrixWidget(const Eigen::Matrix4d& matrix = Eigen::Matrix4d::Identity(), QWidget* parent = nullptr,
		Pose::TransformationConvention convention = Pose::WorldToLocal, const QString& fromFrame = "World", const QString& toFrame = "Local",
		Flags<Type> types = Flags<Type>(3), Flags<Option> options = Flags<Option>(255));
	~TransformationMatrixWidget() override;

	const Eigen::Matrix4d& matrix() const { return m_matrix; }
	/// Shows the matrix and reports it with `matrixChanged`.
	void setMatrix(const Eigen::Matrix4d& matrix);
	/// Shows the matrix without reporting it.
	virtual void setMatrixSilent(const Eigen::Matrix4d& matrix);

	bool isReadOnly() const { return m_readOnly; }
	void setReadOnly(bool readOnly);

	/// The names of the two coordinate frames the matrix relates, shown above the fields.
	void setCoordinateFrameNames(const QString& first, const QString& second);
	QString firstCoordinateFrameName() const { return m_first; }
	QString secondCoordinateFrameName() const { return m_second; }

	Pose::TransformationConvention convention() const { return m_convention; }
	Flags<Type> types() const { return m_types; }
	Flags<Option> options() const { return m_options; }

	/// The widget's vertical layout, for rows of derived widgets.
	QVBoxLayout* mainLayout() const { return m_layout; }
	/// Field (row, column), for tests and derived widgets.
	QLineEdit* field(int row, int column) const { return m_fields[static_cast<size_t>(row * 4 + column)]; }

	/// The matrix as sixteen numbers row by row, as "Copy" puts it on the clipboard.
	static QString toText(const Eigen::Matrix4d& matrix);
	/// Sixteen numbers separated by white space or commas; false for anything else.
	static bool fromText(const QString& text, Eigen::Matrix4d& matrix);

signals:
	void matrixChanged(const Eigen::Matrix4d& matrix);

private:
	void showMatrix();
	void fieldEdited(int index);
	void paste();
	bool acceptable(const Eigen::Matrix4d& matrix) const;

	Eigen::Matrix4d m_matrix;
	Pose::TransformationConvention m_convention;
	Flags<Type> m_types;
	Flags<Option> m_options;
	QString m_first;
	QString m_second;
	bool m_readOnly = false;
	QVBoxLayout* m_layout = nullptr;
	QLabel* m_framesLabel = nullptr;
	QLabel* m_parametersLabel = nullptr;
	std::array<QLineEdit*, 16> m_fields{};
	QPushButton* m_pasteButton = nullptr;
	QPushButton* m_identityButton = nullptr;
};

}    // namespace Talvoren
