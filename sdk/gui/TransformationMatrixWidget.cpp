/*
 * Shows a 4×4 matrix in text fields and reports typed, pasted and reset values as one signal with
 * the whole matrix. `m_matrix` holds the exact value; the fields and the parameter line are a
 * rounded view that `showMatrix` rewrites after every change. A typed entry goes through
 * `fieldEdited`, a paste through `fromText` and `acceptable`, and both end in `matrixChanged`.
 * `setMatrixSilent` leaves that signal out.
 */
#include "sdk/gui/TransformationMatrixWidget.h"

#include <Eigen/Geometry>
#include <QApplication>
#include <QClipboard>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QSignalBlocker>
#include <QVBoxLayout>

#include <cmath>

namespace Talvoren {

TransformationMatrixWidget::TransformationMatrixWidget(const Eigen::Matrix4d& matrix, QWidget* parent, Pose::TransformationConvention convention,
	const QString& fromFrame, const QString& toFrame, Flags<Type> types, Flags<Option> options)
	: QWidget(parent), m_matrix(matrix), m_convention(convention), m_types(types), m_options(options), m_first(fromFrame), m_second(toFrame)
{
	m_layout = new QVBoxLayout(this);
	m_layout->setContentsMargins(0, 0, 0, 0);
	m_framesLabel = new QLabel(this);
	m_framesLabel->setObjectName("labelCoordinateFrames");
	// The widget stands in panel columns: its lines wrap rather than widen them.
	m_framesLabel->setWordWrap(true);
	m_layout->addWidget(m_framesLabel);

	auto* grid = new QGridLayout;
	// Field i stands for row i / 4 and column i % 4: field 6 is row 1, column 2, and is named
	// "field12".
	for (int i = 0; i < 16; ++i)
	{
		auto* field = new QLineEdit(this);
		field->setObjectName(QString("field%1%2").arg(i / 4).arg(i % 4));
		field->setAlignment(Qt::AlignRight);
		// The bottom row of a transformation is fixed.
		if (i >= 12)
			field->setReadOnly(true);
		connect(field, &QLineEdit::editingFinished, this, [this, i] { fieldEdited(i); });
		grid->addWidget(field, i / 4, i % 4);
		// Hidden rather than left out, because `showMatrix` and `setReadOnly` use the fields
		// without a null check.
		field->setVisible(options.test(ShowMatrix));
		m_fields[static_cast<size_t>(i)] = field;
	}
	m_layout->addLayout(grid);

	m_parametersLabel = new QLabel(this);
	m_parametersLabel->setObjectName("labelParameters");
	m_parametersLabel->setWordWrap(true);
	m_parametersLabel->setVisible(options.test(ShowParameters));
	m_layout->addWidget(m_parametersLabel);

	auto* buttons = new QHBoxLayout;
	if (options.test(ShowCopyPaste))
	{
		auto* copy = new QPushButton(tr("Copy"), this);
		copy->setObjectName("pushButtonCopy");
		connect(copy, &QPushButton::clicked, this, [this] { QApplication::clipboard()->setText(toText(m_matrix)); });
		m_pasteButton = new QPushButton(tr("Paste"), this);
		m_pasteButton->setObjectName("pushButtonPaste");
		connect(m_pasteButton, &QPushButton::clicked, this, &TransformationMatrixWidget::paste);
		buttons->addWidget(copy);
		buttons->addWidget(m_pasteButton);
	}
	// A button that is left out keeps its null pointer, which `setReadOnly` tests.
	if (options.test(ShowIdentity))
	{
		m_identityButton = new QPushButton(tr("Identity"), this);
		m_identityButton->setObjectName("pushButtonIdentity");
		connect(m_identityButton, &QPushButton::clicked, this, [this] { setMatrix(Eigen::Matrix4d::Identity()); });
		buttons->addWidget(m_identityButton);
	}
	m_layout->addLayout(buttons);
	setCoordinateFrameNames(fromFrame, toFrame);
	showMatrix();
}

TransformationMatrixWidget::~TransformationMatrixWidget() = default;

// Works on a read-only widget too: that state stops the user's input, not the caller's.
void TransformationMatrixWidget::setMatrix(const Eigen::Matrix4d& matrix)
{
	m_matrix = matrix;
	showMatrix();
	emit matrixChanged(m_matrix);
}

void TransformationMatrixWidget::setMatrixSilent(const Eigen::Matrix4d& matrix)
{
	m_matrix = matrix;
	showMatrix();
}

void TransformationMatrixWidget::setReadOnly(bool readOnly)
{
	m_readOnly = readOnly;
	// Only the first twelve fields: the bottom row is read-only from the constructor on and must
	// stay so when editing is allowed again.
	for (int i = 0; i < 12; ++i)
		m_fields[static_cast<size_t>(i)]->setReadOnly(readOnly);
	if (m_pasteButton)
		m_pasteButton->setEnabled(!readOnly);
	if (m_identityButton)
		m_identityButton->setEnabled(!readOnly);
}

void TransformationMatrixWidget::setCoordinateFrameNames(const QString& first, const QString& second)
{
	m_first = first;
	m_second = second;
	if (first.isEmpty() || second.isEmpty())
	{
		m_framesLabel->setText(tr("Transformation"));
		return;
	}
	// With `LocalToWorld` the matrix leads out of the second frame: "World" and "Tracker" give
	// "Tracker to World". Any other convention gives "World to Tracker".
	const QString direction = m_convention == Pose::LocalToWorld ? QString("%1 to %2").arg(second, first) : QString("%1 to %2").arg(first, second);
	m_framesLabel->setText(tr("Transformation from %1").arg(direction));
}

QString TransformationMatrixWidget::toText(const Eigen::Matrix4d& matrix)
{
	QStringList numbers;
	// Seventeen significant digits restore a double exactly, so copying and pasting loses nothing,
	// unlike the six digits in the fields.
	for (int r = 0; r < 4; ++r)
		for (int c = 0; c < 4; ++c)
			numbers << QString::number(matrix(r, c), 'g', 17);
	return numbers.join(' ');
}

bool TransformationMatrixWidget::fromText(const QString& text, Eigen::Matrix4d& matrix)
{
	// Empty parts are skipped, as a trailing line break would otherwise count as a seventeenth
	// part and the text would be refused.
	const QStringList parts = text.split(QRegularExpression("[\\s,;]+"), Qt::SkipEmptyParts);
	if (parts.size() != 16)
		return false;
	Eigen::Matrix4d read;
	for (int i = 0; i < 16; ++i)
	{
		bool ok = false;
		const double v = parts[i].toDouble(&ok);
		if (!ok || !std::isfinite(v))
			return false;
		read(i / 4, i % 4) = v;
	}
	// Assigned only after all sixteen numbers were read; on failure the caller's matrix is
	// unchanged.
	matrix = read;
	return true;
}

void TransformationMatrixWidget::showMatrix()
{
	for (int i = 0; i < 16; ++i)
	{
		QLineEdit* field = m_fields[static_cast<size_t>(i)];
		// Keeps the refresh from reaching anyone who listens to a field's `textChanged`.
		const QSignalBlocker blocker(field);
		field->setText(QString::number(m_matrix(i / 4, i % 4), 'g', 6));
	}
	const Eigen::Vector3d t = m_matrix.block<3, 1>(0, 3);
	const Eigen::Vector3d angles = Pose::matToEuler(Eigen::Matrix3d(m_matrix.block<3, 3>(0, 0)));
	m_parametersLabel->setText(tr("Translation (%1, %2, %3) mm, rotation (%4°, %5°, %6°)")
								   .arg(t.x(), 0, 'f', 2)
								   .arg(t.y(), 0, 'f', 2)
								   .arg(t.z(), 0, 'f', 2)
								   .arg(angles.x(), 0, 'f', 2)
								   .arg(angles.y(), 0, 'f', 2)
								   .arg(angles.z(), 0, 'f', 2));
}

bool TransformationMatrixWidget::acceptable(const Eigen::Matrix4d& matrix) const
{
	if (!matrix.allFinite() || !matrix.row(3).isApprox(Eigen::RowVector4d(0, 0, 0, 1)))
		return false;
	const Eigen::Matrix3d r = matrix.block<3, 3>(0, 0);
	// When both types are allowed, this weaker test decides. Scaling by 2 has determinant 8 and
	// passes here, but would fail the rigid test below.
	if (m_types.test(Affine))
		return std::abs(r.determinant()) > 1e-12;
	// A rotation times its transpose is the identity. The mirror diag(1, 1, -1) meets that too,
	// but its determinant of -1 rules it out.
	return (r * r.transpose()).isApprox(Eigen::Matrix3d::Identity(), 1e-6) && r.determinant() > 0.0;
}

void TransformationMatrixWidget::fieldEdited(int index)
{
	if (m_readOnly)
		return;
	QLineEdit* field = m_fields[static_cast<size_t>(index)];
	bool ok = false;
	const double value = field->text().toDouble(&ok);
	const int row = index / 4;
	const int column = index % 4;
	// Only a real change counts: leaving a field unchanged must not round the
	// matrix to the shown digits.
	if (!ok || !std::isfinite(value) || field->text() == QString::number(m_matrix(row, column), 'g', 6))
	{
		// Puts the stored value back over text that is not a finite number.
		showMatrix();
		return;
	}
	// The other fifteen entries keep their full precision, as they are not read back from the
	// fields.
	m_matrix(row, column) = value;
	showMatrix();
	emit matrixChanged(m_matrix);
}

void TransformationMatrixWidget::paste()
{
	// Filled by `fromText` before `acceptable` reads it, so the order of the conditions matters. A
	// refused paste changes nothing and emits nothing.
	Eigen::Matrix4d pasted;
	if (m_readOnly || !fromText(QApplication::clipboard()->text(), pasted) || !acceptable(pasted))
		return;
	setMatrix(pasted);
}

}    // namespace Talvoren
