/*
 * Edits one ultrasound fan geometry in a form and reports changes through frameGeometryChanged. A
 * geometry set from outside, pasted, or made by a kind button passes through setFrameGeometry to
 * install, which binds it to the page of its kind, takes ownership, fills the fields and emits the
 * signal. An edit runs the other way: a slot writes straight into m_geometry, to which the current
 * page holds a second, non-owning pointer, and emits without refilling the fields. Whoever
 * replaces m_geometry must therefore renew the page's pointer as well. Copy and Paste use text
 * written and read by a FrameGeometryMetadata component.
 */
#include "us/display/FrameGeometryWidget.h"

#include "sdk/core/Log.h"
#include "sdk/core/Properties.h"
#include "sdk/core/PropertiesIO.h"
#include "sdk/gui/FlowLayout.h"
#include "sdk/gui/QtHelpers.h"
#include "us/sweep/FrameGeometryCircular.h"
#include "us/sweep/FrameGeometryConvex.h"
#include "us/sweep/FrameGeometryLinear.h"
#include "us/sweep/FrameGeometryMetadata.h"
#include "us/sweep/FrameGeometrySector.h"
#include "us/sweep/FrameGeometryUtils.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QClipboard>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QSlider>
#include <QStackedWidget>
#include <QVBoxLayout>

#include <vector>

#include <cmath>

namespace Talvoren::US {

namespace {

const char* const deserializeMessage = "Could not deserialize ultrasound frame geometry from clipboard content";
const char* const serializeMessage = "Could not serialize ultrasound frame geometry to the clipboard";
/// The form's angle suffix (masculine ordinal indicator) and the degree sign
/// that the convex and sector pages put in its place once filled.
const QString ordinalSuffix = QString::fromUtf8("\u00BA");
const QString degreeSuffix = QString::fromUtf8("\u00B0");

/// Moves v onto the grid base + k·step unless it lies within 0.01 of it;
/// the remainder's quotient rounds half to even.
double snap(double v, double step, double base)
{
	// snap(12.3, 1.0, 0.5) takes the remainder of 11.8, which is -0.2, and returns 12.5. A tie
	// goes to the even multiple: on the whole-number grid 12.5 becomes 12 and 13.5 becomes 14. A
	// value within the tolerance comes back unchanged, so callers may compare result and input
	// with == to ask whether it was already on the grid.
	const double r = std::remainder(v - base, step);
	return std::abs(r) > 0.01 ? v - r : v;
}

// The box is created without a parent, like those of the helpers below; it gets its owner once its
// layout belongs to a widget. The range also clamps values written by code, and the decimals round
// them.
QDoubleSpinBox* spinBox(const char* name, double minimum, double maximum, int decimals = 2)
{
	auto* box = new QDoubleSpinBox;
	box->setObjectName(name);
	box->setRange(minimum, maximum);
	box->setDecimals(decimals);
	box->setSingleStep(1.0);
	return box;
}

QLabel* label(const char* name, const QString& text)
{
	auto* l = new QLabel(text);
	l->setObjectName(name);
	return l;
}

QGroupBox* group(const char* name, const QString& title)
{
	auto* box = new QGroupBox(title);
	box->setObjectName(name);
	return box;
}

QPushButton* checkableButton(const char* name, const QString& text)
{
	auto* button = new QPushButton(text);
	button->setObjectName(name);
	button->setCheckable(true);
	return button;
}

// Appends below the last row. An empty QGridLayout already reports one row, so the first pair
// lands in row 1 and row 0 stays empty.
void addRow(QGridLayout* grid, QLabel* l, QWidget* field)
{
	const int row = grid->rowCount();
	grid->addWidget(l, row, 0);
	grid->addWidget(field, row, 1);
}

QString lengthSuffix(const FrameGeometry& geometry)
{
	return geometry.coordinateSystem() == CoordinateSystem::Image ? " mm" : " px";
}

}    // namespace

/// The widgets of the editor, built in code in the layout of its form.
struct FrameGeometryWidget::Form
{
	// These pointers are null until setupUi has run and own nothing: the widgets belong to the Qt
	// parent tree under the owner, so Form has nothing to delete.
	QPushButton* linearButton = nullptr;
	QPushButton* convexButton = nullptr;
	QPushButton* sectorButton = nullptr;
	QPushButton* circularButton = nullptr;
	QPushButton* customButton = nullptr;
	QButtonGroup* geometryTypeButtons = nullptr;
	QComboBox* comboBoxCoordSys = nullptr;
	QDoubleSpinBox* offsetXSpin = nullptr;
	QDoubleSpinBox* offsetYSpin = nullptr;
	QPushButton* topDown = nullptr;
	QPushButton* bottomUp = nullptr;
	QButtonGroup* orientationButtons = nullptr;
	QStackedWidget* stackedWidget = nullptr;
	QDoubleSpinBox* linearWidthSpin = nullptr;
	QDoubleSpinBox* linearDepthSpin = nullptr;
	QDoubleSpinBox* linearSteeringAngleSpin = nullptr;
	QCheckBox* linearLockToGridCheckBox = nullptr;
	QDoubleSpinBox* convexOpeningAngleSpin = nullptr;
	QDoubleSpinBox* convexShortRadiusSpin = nullptr;
	QDoubleSpinBox* convexLongRadiusSpin = nullptr;
	QDoubleSpinBox* sectorOpeningAngleSpin = nullptr;
	QDoubleSpinBox* sectorShortRadiusSpin = nullptr;
	QDoubleSpinBox* sectorLongRadiusSpin = nullptr;
	QSlider* sectorBottomCurvatureSlider = nullptr;
	QDoubleSpinBox* circularShortRadiusSpin = nullptr;
	QDoubleSpinBox* circularLongRadiusSpin = nullptr;
	QPushButton* pushButtonCopy = nullptr;
	QPushButton* pushButtonPaste = nullptr;
	QLabel* unsupportedLabel = nullptr;

	// Has to run once, before any page is built, because the page constructors connect to these
	// widgets and read the lock check box.
	void setupUi(QWidget* owner);
	/// Everything that edits or copies the geometry; Paste is not among them.
	std::vector<QWidget*> editingWidgets() const
	{
		// customButton is left out on purpose of the list: setFrameGeometry enables every widget
		// in it, which would undo the constructor's disabling of that button.
		return {linearButton, convexButton, sectorButton, circularButton, comboBoxCoordSys, offsetXSpin, offsetYSpin, topDown, bottomUp,
		        stackedWidget, pushButtonCopy};
	}
};

// Only builds and arranges the widgets. The signals are connected in the constructor and in the
// pages, so initial values set here reach no slot of the editor.
void FrameGeometryWidget::Form::setupUi(QWidget* owner)
{
	owner->setObjectName("FrameGeometryWidget");
	owner->setWindowTitle("Form");
	auto* layout = new QVBoxLayout(owner);

	// The kinds wrap onto a second row in a narrow panel column rather than widen it.
	auto* types = new QWidget(owner);
	types->setObjectName("geometryTypes");
	auto* typeRow = new FlowLayout(types, 6, 6);
	typeRow->setContentsMargins(0, 0, 0, 0);
	linearButton = checkableButton("linearButton", "Linear");
	convexButton = checkableButton("convexButton", "Convex");
	sectorButton = checkableButton("sectorButton", "Sector");
	circularButton = checkableButton("circularButton", "Circular");
	customButton = checkableButton("customButton", "Custom");
	geometryTypeButtons = new QButtonGroup(owner);
	geometryTypeButtons->setObjectName("geometryTypeButtons");
	// Exclusive means that checking one kind releases the previous one, so a click yields two
	// toggled signals, one with false and one with true.
	geometryTypeButtons->setExclusive(true);
	for (QPushButton* b : {linearButton, convexButton, sectorButton, circularButton, customButton})
	{
		geometryTypeButtons->addButton(b);
		typeRow->addWidget(b);
	}
	layout->addWidget(types);

	auto* coordSys = group("groupBoxCoordSys", "Coordinate System");
	auto* coordLayout = new QHBoxLayout(coordSys);
	comboBoxCoordSys = new QComboBox;
	comboBoxCoordSys->setObjectName("comboBoxCoordSys");
	coordLayout->addWidget(comboBoxCoordSys);
	layout->addWidget(coordSys);

	auto* commonRow = new QHBoxLayout;
	auto* center = group("groupBoxCenter", "Origin");
	auto* centerGrid = new QGridLayout(center);
	// One decimal is enough to show the half-pixel origins that the linear page's snapping
	// produces; finer coordinates appear rounded.
	offsetXSpin = spinBox("offsetXSpin", -999.9, 9999.9, 1);
	offsetYSpin = spinBox("offsetYSpin", -999.9, 9999.9, 1);
	addRow(centerGrid, label("labelCenterX", "X"), offsetXSpin);
	addRow(centerGrid, label("labelCenterY", "Y"), offsetYSpin);
	commonRow->addWidget(center);

	auto* orientation = group("groupBox", "Orientation");
	auto* orientationLayout = new QVBoxLayout(orientation);
	topDown = checkableButton("topDown", QString());
	bottomUp = checkableButton("bottomUp", QString());
	// The plug-in's own pictures (SVG, drawn by Qt's image-format plugin).
	topDown->setIcon(QtHelpers::generateMultiSizeIcon("IconArrowDown.svg"));
	bottomUp->setIcon(QtHelpers::generateMultiSizeIcon("IconArrowUp.svg"));
	topDown->setToolTip("Top down");
	bottomUp->setToolTip("Bottom up");
	orientationButtons = new QButtonGroup(owner);
	orientationButtons->setObjectName("orientationButtons");
	orientationButtons->setExclusive(true);
	orientationButtons->addButton(topDown);
	orientationButtons->addButton(bottomUp);
	orientationLayout->addWidget(topDown);
	orientationLayout->addWidget(bottomUp);
	commonRow->addWidget(orientation);
	layout->addLayout(commonRow);

	stackedWidget = new QStackedWidget;
	stackedWidget->setObjectName("stackedWidget");

	auto* linearPage = new QWidget;
	linearPage->setObjectName("linear");
	auto* linearGroup = group("groupBox_3", "Linear Geometry");
	auto* linearGrid = new QGridLayout(linearGroup);
	linearWidthSpin = spinBox("linearWidthSpin", 0.0, 999999.0);
	linearDepthSpin = spinBox("linearDepthSpin", 0.0, 999999.0);
	linearSteeringAngleSpin = spinBox("linearSteeringAngleSpin", -180.0, 180.0);
	linearSteeringAngleSpin->setSuffix(ordinalSuffix);
	linearLockToGridCheckBox = new QCheckBox;
	linearLockToGridCheckBox->setObjectName("linearLockToGridCheckBox");
	// Set before the first LinearWidget exists, since that copies the state in its constructor; a
	// new editor thus starts with snapping on.
	linearLockToGridCheckBox->setChecked(true);
	addRow(linearGrid, label("widthLabel", "Width"), linearWidthSpin);
	addRow(linearGrid, label("depthLabel", "Depth"), linearDepthSpin);
	addRow(linearGrid, label("steeringAngleLabel", "Steering Angle"), linearSteeringAngleSpin);
	addRow(linearGrid, label("labelLockToGrid", "Lock to Grid"), linearLockToGridCheckBox);
	(new QVBoxLayout(linearPage))->addWidget(linearGroup);

	auto* convexPage = new QWidget;
	convexPage->setObjectName("convex");
	auto* convexGroup = group("groupBox_4", "Convex Geometry");
	auto* convexGrid = new QGridLayout(convexGroup);
	convexOpeningAngleSpin = spinBox("convexOpeningAngleSpin", 0.0, 180.0);
	convexOpeningAngleSpin->setSuffix(ordinalSuffix);
	convexShortRadiusSpin = spinBox("convexShortRadiusSpin", 0.0, 999999.0);
	convexLongRadiusSpin = spinBox("convexLongRadiusSpin", 0.0, 999999.0);
	addRow(convexGrid, label("steeringAngleLabel_5", "Opening Angle"), convexOpeningAngleSpin);
	addRow(convexGrid, label("widthLabel_5", "Short Radius"), convexShortRadiusSpin);
	addRow(convexGrid, label("depthLabel_5", "Long Radius"), convexLongRadiusSpin);
	(new QVBoxLayout(convexPage))->addWidget(convexGroup);

	auto* sectorPage = new QWidget;
	sectorPage->setObjectName("sector");
	auto* sectorGroup = group("groupBox_5", "Sector Geometry");
	auto* sectorGrid = new QGridLayout(sectorGroup);
	sectorOpeningAngleSpin = spinBox("sectorOpeningAngleSpin", 0.0, 180.0);
	sectorOpeningAngleSpin->setSuffix(ordinalSuffix);
	sectorShortRadiusSpin = spinBox("sectorShortRadiusSpin", 0.0, 999999.0);
	sectorLongRadiusSpin = spinBox("sectorLongRadiusSpin", 0.0, 999999.0);
	sectorBottomCurvatureSlider = new QSlider(Qt::Horizontal);
	sectorBottomCurvatureSlider->setObjectName("sectorBottomCurvatureSlider");
	addRow(sectorGrid, label("steeringAngleLabel_6", "Opening Angle"), sectorOpeningAngleSpin);
	addRow(sectorGrid, label("widthLabel_6", "Short Radius"), sectorShortRadiusSpin);
	addRow(sectorGrid, label("depthLabel_6", "Long Radius"), sectorLongRadiusSpin);
	addRow(sectorGrid, label("steeringAngleLabel_7", "Bottom Curvature"), sectorBottomCurvatureSlider);
	(new QVBoxLayout(sectorPage))->addWidget(sectorGroup);

	auto* circularPage = new QWidget;
	circularPage->setObjectName("circular");
	auto* circularGroup = group("groupBox_2", "Circular Geometry");
	auto* circularGrid = new QGridLayout(circularGroup);
	circularShortRadiusSpin = spinBox("circularShortRadiusSpin", 0.0, 999999.0);
	circularLongRadiusSpin = spinBox("circularLongRadiusSpin", 0.0, 999999.0);
	addRow(circularGrid, label("widthLabel_7", "Short Radius"), circularShortRadiusSpin);
	addRow(circularGrid, label("depthLabel_7", "Long Radius"), circularLongRadiusSpin);
	(new QVBoxLayout(circularPage))->addWidget(circularGroup);

	auto* customPage = new QWidget;
	customPage->setObjectName("custom");
	// The order fixes the page indices: linear 0, convex 1, sector 2, circular 3, custom 4. The
	// set...Geometry methods pass the first four to install as plain numbers, so a reordering here
	// has to be repeated there.
	for (QWidget* page : {linearPage, convexPage, sectorPage, circularPage, customPage})
		stackedWidget->addWidget(page);
	stackedWidget->setCurrentIndex(0);
	layout->addWidget(stackedWidget);

	auto* clipboardRow = new QHBoxLayout;
	pushButtonCopy = new QPushButton("Copy");
	pushButtonCopy->setObjectName("pushButtonCopy");
	pushButtonPaste = new QPushButton("Paste");
	pushButtonPaste->setObjectName("pushButtonPaste");
	clipboardRow->addWidget(pushButtonCopy);
	clipboardRow->addWidget(pushButtonPaste);
	layout->addLayout(clipboardRow);

	unsupportedLabel = new QLabel;
	unsupportedLabel->setObjectName("unsupportedLabel");
	unsupportedLabel->setWordWrap(true);
	// Hidden explicitly so that showing the form does not bring it up. Its visibility is also the
	// state that isEditable reads; there is no separate flag.
	unsupportedLabel->hide();
	layout->addWidget(unsupportedLabel);
}

/// One page per kind: it works on the owner's geometry (as its kind) and
/// uses the owner's form widgets; connections made with the page as context
/// end when the page is deleted.
class FrameGeometryWidget::TypeWidget : public QWidget
{
public:
	// Both references must outlive the page. The page has no parent and is never put in a layout:
	// the visible fields sit in the form's stacked widget, and this object only carries the
	// connections and the kind-specific logic.
	TypeWidget(Form& form, FrameGeometryWidget& owner)
	    : m_form(form)
	    , m_owner(owner)
	{
	}

	/// Writes the geometry's values and units into the page's fields.
	virtual void updateFields() = 0;
	// Binds the page to a geometry it does not own, or unbinds it with null. Must be called again
	// whenever the owner's geometry object is replaced, otherwise the page keeps a dangling
	// pointer.
	virtual void setPageGeometry(FrameGeometry* geometry) = 0;

protected:
	// Wires one field to the geometry: apply writes the value, then the owner announces the
	// change. The signal's argument type follows from value(), double for the spin boxes and int
	// for the slider, which also selects the right valueChanged overload.
	template <typename Box, typename Apply>
	void onEdit(Box* box, Apply apply)
	{
		using Value = decltype(box->value());
		// The geometry is tested first because the apply functions dereference it unchecked. A
		// slot of the signal may set a geometry of the same kind from in here: install then reuses
		// this page rather than deleting it while its lambda is still running.
		connect(box, qOverload<Value>(&Box::valueChanged), this, [this, apply](Value value) {
			if (!hasGeometry())
				return;
			apply(value);
			m_owner.emitChanged();
		});
	}
	virtual bool hasGeometry() const = 0;

	Form& m_form;
	FrameGeometryWidget& m_owner;
};

// The page for linear fans, the only kind with snapping. Origin x and width depend on each other,
// so an edit of one may adjust the other; the field being edited wins.
class FrameGeometryWidget::LinearWidget : public TypeWidget
{
public:
	// The lock state is read back from the check box because the page is deleted when another kind
	// is installed; the user's choice survives in the form.
	LinearWidget(Form& form, FrameGeometryWidget& owner)
	    : TypeWidget(form, owner)
	    , lockToGrid(form.linearLockToGridCheckBox->isChecked())
	{
		onEdit(form.linearWidthSpin, [this](double v) {
			m_geometry->setWidth(v);
			snapWidth();
		});
		onEdit(form.linearDepthSpin, [this](double v) {
			m_geometry->setDepth(v);
			snapDepth();
		});
		onEdit(form.linearSteeringAngleSpin, [this](double v) { m_geometry->setSteeringAngle(v); });
		// Connected without onEdit since the change concerns the lock and not a geometry value;
		// snapAll does its own null test through locked(). Unlocking leaves the numbers as they
		// are but still emits, so listeners can query lockToGrid() again.
		connect(form.linearLockToGridCheckBox, &QCheckBox::stateChanged, this, [this](int state) {
			lockToGrid = state == Qt::Checked;
			snapAll();
			m_owner.emitChanged();
		});
	}

	void setPageGeometry(FrameGeometry* geometry) override { m_geometry = geometry ? geometry->asLinear() : nullptr; }

	void updateFields() override
	{
		// Showing a geometry can change it: with the lock on, a pixel geometry is snapped before
		// its size is displayed. install emits after this step, so listeners receive the snapped
		// values.
		snapAll();
		QtHelpers::setSilent(m_form.linearWidthSpin, m_geometry->width());
		QtHelpers::setSilent(m_form.linearDepthSpin, m_geometry->depth());
		QtHelpers::setSilent(m_form.linearSteeringAngleSpin, m_geometry->steeringAngle());
		m_form.linearWidthSpin->setSuffix(lengthSuffix(*m_geometry));
		m_form.linearDepthSpin->setSuffix(lengthSuffix(*m_geometry));
	}

	// Keeps y, but the snapping that follows may change the width by up to one pixel to match the
	// parity of the new x.
	void setOffsetX(double x)
	{
		m_geometry->setOffset({x, m_geometry->offset().y()});
		snapOffsetX();
	}

	void setOffsetY(double y)
	{
		m_geometry->setOffset({m_geometry->offset().x(), y});
		snapOffsetY();
	}

	bool lockToGrid;

private:
	bool hasGeometry() const override { return m_geometry != nullptr; }
	/// Snapping is a pixel notion: whole pixels for the fan's borders.
	bool locked() const { return m_geometry && m_geometry->coordinateSystem() == CoordinateSystem::Pixel && lockToGrid; }

	void setOffset(double x, double y) { m_geometry->setOffset({x, y}); }

	// The origin goes first and so takes precedence over the width. With x = 100.5 and width 61,
	// snapOffsetX makes the width 60 and snapWidth then finds nothing to move; in the reverse
	// order x would shift to 100 and the width would stay 61.
	void snapAll()
	{
		snapOffsetX();
		snapOffsetY();
		snapWidth();
		snapDepth();
	}

	// A whole x goes with an odd width and a half-integer x with an even one,
	// so that both borders fall on pixel edges.
	void snapOffsetX()
	{
		if (!locked())
			return;
		// For x = 100.3 and width 61, x becomes 100.5, which is not whole, so the width goes to
		// the even 60 and the borders lie at 70.5 and 130.5.
		const double x = snap(m_geometry->offset().x(), 0.5, 0.0);
		setOffset(x, m_geometry->offset().y());
		// The exact comparison is sound because snap returns its argument untouched when it is
		// already on the grid.
		const bool whole = snap(x, 1.0, 0.0) == x;
		m_geometry->setWidth(snap(m_geometry->width(), 2.0, whole ? 1.0 : 0.0));
	}

	void snapOffsetY()
	{
		if (!locked())
			return;
		setOffset(m_geometry->offset().x(), snap(m_geometry->offset().y(), 1.0, 0.5));
	}

	void snapWidth()
	{
		if (!locked())
			return;
		// The counterpart of snapOffsetX, with the width leading. A width of 61.4 becomes 61,
		// which is odd, so x = 100.5 moves to 100 and the borders lie at 69.5 and 130.5.
		const double width = snap(m_geometry->width(), 1.0, 0.0);
		m_geometry->setWidth(width);
		const bool odd = snap(width, 2.0, 0.0) != width;
		setOffset(snap(m_geometry->offset().x(), 1.0, odd ? 0.0 : 0.5), m_geometry->offset().y());
	}

	void snapDepth()
	{
		if (!locked())
			return;
		// No parity rule is needed here: y sits on a half-integer, and adding a whole depth gives
		// a half-integer again, as in 10.5 + 200 = 210.5.
		m_geometry->setDepth(snap(m_geometry->depth(), 1.0, 0.0));
	}

	FrameGeometryLinear* m_geometry = nullptr;
};

// The page for convex fans. Values are stored as typed, with no snapping, and the two radii are
// not checked against each other here.
class FrameGeometryWidget::ConvexWidget : public TypeWidget
{
public:
	ConvexWidget(Form& form, FrameGeometryWidget& owner)
	    : TypeWidget(form, owner)
	{
		onEdit(form.convexOpeningAngleSpin, [this](double v) { m_geometry->setOpeningAngle(v); });
		onEdit(form.convexShortRadiusSpin, [this](double v) { m_geometry->setShortRadius(v); });
		onEdit(form.convexLongRadiusSpin, [this](double v) { m_geometry->setLongRadius(v); });
	}

	void setPageGeometry(FrameGeometry* geometry) override { m_geometry = geometry ? geometry->asConvex() : nullptr; }

	void updateFields() override
	{
		QtHelpers::setSilent(m_form.convexShortRadiusSpin, m_geometry->shortRadius());
		QtHelpers::setSilent(m_form.convexLongRadiusSpin, m_geometry->longRadius());
		QtHelpers::setSilent(m_form.convexOpeningAngleSpin, m_geometry->openingAngle());
		m_form.convexShortRadiusSpin->setSuffix(lengthSuffix(*m_geometry));
		m_form.convexLongRadiusSpin->setSuffix(lengthSuffix(*m_geometry));
		m_form.convexOpeningAngleSpin->setSuffix(degreeSuffix);
	}

private:
	bool hasGeometry() const override { return m_geometry != nullptr; }
	FrameGeometryConvex* m_geometry = nullptr;
};

class FrameGeometryWidget::SectorWidget : public TypeWidget
{
public:
	SectorWidget(Form& form, FrameGeometryWidget& owner)
	    : TypeWidget(form, owner)
	{
		onEdit(form.sectorOpeningAngleSpin, [this](double v) { m_geometry->setOpeningAngle(v); });
		onEdit(form.sectorShortRadiusSpin, [this](double v) { m_geometry->setShortRadius(v); });
		onEdit(form.sectorLongRadiusSpin, [this](double v) { m_geometry->setLongRadius(v); });
		// A QSlider runs from 0 to 99 by default and setupUi leaves that range alone, so dividing
		// by 99 maps it onto a curvature of 0 to 1.
		onEdit(form.sectorBottomCurvatureSlider, [this](int v) { m_geometry->setBottomCurvature(v / 99.0); });
	}

	void setPageGeometry(FrameGeometry* geometry) override { m_geometry = geometry ? geometry->asSector() : nullptr; }

	void updateFields() override
	{
		QtHelpers::setSilent(m_form.sectorShortRadiusSpin, m_geometry->shortRadius());
		QtHelpers::setSilent(m_form.sectorLongRadiusSpin, m_geometry->longRadius());
		QtHelpers::setSilent(m_form.sectorOpeningAngleSpin, m_geometry->openingAngle());
		// The slider has only 100 positions, so the display is coarser than the geometry: 0.5
		// gives 49.5 and shows as 49, whereas moving the slider to 49 stores 49/99, about 0.495.
		// The exact value stays in the geometry until the slider is moved.
		QtHelpers::setSilent(m_form.sectorBottomCurvatureSlider, static_cast<int>(std::trunc(m_geometry->bottomCurvature() * 99.0)));
		m_form.sectorShortRadiusSpin->setSuffix(lengthSuffix(*m_geometry));
		m_form.sectorLongRadiusSpin->setSuffix(lengthSuffix(*m_geometry));
		m_form.sectorOpeningAngleSpin->setSuffix(degreeSuffix);
	}

private:
	bool hasGeometry() const override { return m_geometry != nullptr; }
	FrameGeometrySector* m_geometry = nullptr;
};

class FrameGeometryWidget::CircularWidget : public TypeWidget
{
public:
	CircularWidget(Form& form, FrameGeometryWidget& owner)
	    : TypeWidget(form, owner)
	{
		onEdit(form.circularShortRadiusSpin, [this](double v) { m_geometry->setShortRadius(v); });
		onEdit(form.circularLongRadiusSpin, [this](double v) { m_geometry->setLongRadius(v); });
	}

	void setPageGeometry(FrameGeometry* geometry) override { m_geometry = geometry ? geometry->asCircular() : nullptr; }

	void updateFields() override
	{
		QtHelpers::setSilent(m_form.circularShortRadiusSpin, m_geometry->shortRadius());
		QtHelpers::setSilent(m_form.circularLongRadiusSpin, m_geometry->longRadius());
		m_form.circularShortRadiusSpin->setSuffix(lengthSuffix(*m_geometry));
		m_form.circularLongRadiusSpin->setSuffix(lengthSuffix(*m_geometry));
	}

private:
	bool hasGeometry() const override { return m_geometry != nullptr; }
	FrameGeometryCircular* m_geometry = nullptr;
};

// The order matters: the form first, then the connections of the kind buttons, then the toggle
// that creates the first geometry through them, and last the coordinate system combo, which needs
// that geometry.
FrameGeometryWidget::FrameGeometryWidget(QWidget* parent)
    : QWidget(parent)
    , m_form(std::make_unique<Form>())
{
	Form& f = *m_form;
	f.setupUi(this);
	// Custom has a button and a page but no geometry kind in onKindChosen, so it cannot be
	// selected.
	f.customButton->setEnabled(false);

	const std::pair<QPushButton*, int> kinds[] = {{f.linearButton, 0}, {f.convexButton, 1}, {f.sectorButton, 2}, {f.circularButton, 3}};
	for (auto [button, kind] : kinds)
		connect(button, &QPushButton::toggled, this, [this, kind = kind](bool checked) {
			// The button that is being released also reports a toggle; without this test one click
			// would create geometries for both the old and the new kind.
			if (checked)
				onKindChosen(kind);
		});
	connect(f.offsetXSpin, qOverload<double>(&QDoubleSpinBox::valueChanged), this, [this](double v) { onOffsetEdited(0, v); });
	connect(f.offsetYSpin, qOverload<double>(&QDoubleSpinBox::valueChanged), this, [this](double v) { onOffsetEdited(1, v); });
	connect(f.topDown, &QPushButton::toggled, this, [this](bool checked) {
		if (checked)
			onOrientationChosen(true);
	});
	connect(f.bottomUp, &QPushButton::toggled, this, [this](bool checked) {
		if (checked)
			onOrientationChosen(false);
	});
	connect(f.pushButtonCopy, &QPushButton::released, this, &FrameGeometryWidget::copyFrameGeometry);
	connect(f.pushButtonPaste, &QPushButton::released, this, &FrameGeometryWidget::pasteFrameGeometry);

	// Runs onKindChosen(0) while m_geometry is still null, which installs a linear geometry in
	// pixels. From here on m_geometry is never null, and the other methods dereference it without
	// a test.
	f.linearButton->toggle();

	f.comboBoxCoordSys->addItem("Pixels");
	f.comboBoxCoordSys->addItem("Image");
	// Connected only after the items are in and the index is set, because adding the first item to
	// an empty combo box already changes its current index.
	f.comboBoxCoordSys->setCurrentIndex(m_geometry->coordinateSystem() == CoordinateSystem::Image ? 1 : 0);
	connect(f.comboBoxCoordSys, qOverload<int>(&QComboBox::currentIndexChanged), this, &FrameGeometryWidget::onCoordinateSystemChosen);
}

FrameGeometryWidget::~FrameGeometryWidget()
{
	// Pages first: they point into the geometry and the form.
	clearTypeWidgets();
}

// Takes ownership and picks the page by kind; null is ignored. An unsupported kind is discarded
// and disables the editing widgets, and the next supported geometry enables them again.
void FrameGeometryWidget::setFrameGeometry(std::unique_ptr<FrameGeometry> geometry)
{
	if (!geometry)
		return;
	bool shown = true;
	if (geometry->isLinear())
		setLinearGeometry(std::move(geometry));
	else if (geometry->isConvex())
		setConvexGeometry(std::move(geometry));
	else if (geometry->isSector())
		setSectorGeometry(std::move(geometry));
	else if (geometry->isCircular())
		setCircularGeometry(std::move(geometry));
	else
		shown = false;    // dropped with `geometry`; the previous one stays
	setTypeWidgetsEnabled(shown);
	// The form says why it cannot edit, and Paste stays to bring in a fan it can.
	for (QWidget* widget : m_form->editingWidgets())
		widget->setEnabled(shown);
	m_form->pushButtonPaste->setEnabled(true);
	m_form->unsupportedLabel->setText(shown ? QString()
	                                        : tr("A steered convex fan cannot be edited here; the fields show the fan before it. "
	                                             "Paste or choose a linear, convex, sector or circular fan to edit one."));
	m_form->unsupportedLabel->setVisible(!shown);
}

bool FrameGeometryWidget::isEditable() const
{
	// isVisibleTo rather than isVisible: the latter is false whenever a parent is hidden, which
	// would make an editor in a closed panel claim to be editable.
	return !m_form->unsupportedLabel->isVisibleTo(this);
}

QString FrameGeometryWidget::unsupportedMessage() const
{
	return m_form->unsupportedLabel->text();
}

void FrameGeometryWidget::setFrameGeometry(const FrameGeometry& geometry)
{
	// Works on a copy because the pages edit their geometry in place; the caller's object stays
	// untouched.
	setFrameGeometry(geometry.clone());
}

std::unique_ptr<FrameGeometry> FrameGeometryWidget::frameGeometry() const
{
	return m_geometry->clone();
}

bool FrameGeometryWidget::lockToGrid() const
{
	// False for the other kinds whatever the check box says, as only the linear page snaps. It
	// reports the setting even for an image geometry, where snapping is not applied.
	return m_linear && m_currentPage == m_linear.get() && m_linear->lockToGrid;
}

template <typename Page>
void FrameGeometryWidget::install(std::unique_ptr<FrameGeometry> geometry, std::unique_ptr<Page>& page, int index, QWidget* button)
{
	// At most one page exists at a time. A missing page means that the kind has changed, so the
	// old page goes first and takes its connections along; for the same kind the page is reused.
	if (!page)
	{
		clearTypeWidgets();
		page = std::make_unique<Page>(*m_form, *this);
	}
	// The page is moved to the new object before the assignment below destroys the old one. Moving
	// the unique_ptr does not move the object, so the page's pointer stays valid.
	page->setPageGeometry(geometry.get());
	m_currentPage = page.get();
	m_geometry = std::move(geometry);
	m_form->stackedWidget->setCurrentIndex(index);
	// Done through setSilent because a toggled(true) would run onKindChosen, which would put a
	// newly made geometry in place of the one just installed. The cast requires callers to pass a
	// button.
	QtHelpers::setSilent(static_cast<QAbstractButton*>(button), true);
	updateCommonFields();
	emit frameGeometryChanged(*m_geometry);
}

void FrameGeometryWidget::setLinearGeometry(std::unique_ptr<FrameGeometry> geometry)
{
	install(std::move(geometry), m_linear, 0, m_form->linearButton);
}

void FrameGeometryWidget::setConvexGeometry(std::unique_ptr<FrameGeometry> geometry)
{
	install(std::move(geometry), m_convex, 1, m_form->convexButton);
}

void FrameGeometryWidget::setSectorGeometry(std::unique_ptr<FrameGeometry> geometry)
{
	install(std::move(geometry), m_sector, 2, m_form->sectorButton);
}

void FrameGeometryWidget::setCircularGeometry(std::unique_ptr<FrameGeometry> geometry)
{
	install(std::move(geometry), m_circular, 3, m_form->circularButton);
}

// Brings the form in line with m_geometry. Only install calls it, so after an edit the fields keep
// what was typed until a geometry is set again.
void FrameGeometryWidget::updateCommonFields()
{
	Form& f = *m_form;
	const bool image = m_geometry->coordinateSystem() == CoordinateSystem::Image;
	QtHelpers::setSilent(f.comboBoxCoordSys, image ? 1 : 0);
	QtHelpers::setSilent(f.offsetXSpin, m_geometry->offset().x());
	QtHelpers::setSilent(f.offsetYSpin, m_geometry->offset().y());
	f.offsetXSpin->setSuffix(lengthSuffix(*m_geometry));
	f.offsetYSpin->setSuffix(lengthSuffix(*m_geometry));
	// Both buttons are written because an exclusive group does not let its checked button be
	// unchecked directly. On a change to bottom-up the first call has no effect, and the second
	// checks bottomUp, which releases topDown.
	QtHelpers::setSilent(f.topDown, m_geometry->isTopDown());
	QtHelpers::setSilent(f.bottomUp, !m_geometry->isTopDown());
	if (m_currentPage)
		m_currentPage->updateFields();
}

void FrameGeometryWidget::clearTypeWidgets()
{
	// Cleared first, so that it does not point at a deleted page while the pages go.
	m_currentPage = nullptr;
	m_linear.reset();
	m_circular.reset();
	m_convex.reset();
	m_sector.reset();
}

void FrameGeometryWidget::setTypeWidgetsEnabled(bool enabled)
{
	// The casts give the list a single element type. Pages that do not exist are null and are
	// skipped.
	for (QWidget* page : {static_cast<QWidget*>(m_linear.get()), static_cast<QWidget*>(m_convex.get()), static_cast<QWidget*>(m_sector.get()),
	                      static_cast<QWidget*>(m_circular.get())})
		if (page)
			page->setEnabled(enabled);
}

// Replaces the geometry by a new one of the chosen kind in the same coordinate system, initialized
// from the current one. That has to happen before setFrameGeometry, which destroys the current
// geometry.
void FrameGeometryWidget::onKindChosen(int kind)
{
	const CoordinateSystem system = m_geometry ? m_geometry->coordinateSystem() : CoordinateSystem::Pixel;
	std::unique_ptr<FrameGeometry> geometry;
	switch (kind)
	{
	case 0: geometry = std::make_unique<FrameGeometryLinear>(system); break;
	case 1: geometry = std::make_unique<FrameGeometryConvex>(system); break;
	case 2: geometry = std::make_unique<FrameGeometrySector>(system); break;
	default: geometry = std::make_unique<FrameGeometryCircular>(system); break;
	}
	if (m_geometry)
		FrameGeometryUtils::initialize(*geometry, *m_geometry);
	setFrameGeometry(std::move(geometry));
}

void FrameGeometryWidget::onCoordinateSystemChosen(int index)
{
	const CoordinateSystem target = index == 1 ? CoordinateSystem::Image : CoordinateSystem::Pixel;
	// Choosing the system already in use neither converts nor emits.
	if (target == m_geometry->coordinateSystem())
		return;
	std::unique_ptr<FrameGeometry> converted;
	try
	{
		converted = m_geometry->convertTo(target);
	}
	catch (const std::exception& e)
	{
		// Without a valid image descriptor there are no millimetres to go to;
		// the combo goes back to the geometry's own system.
		Log::logf(Log::Warning, "", "The frame geometry cannot change its coordinate system: {}", e.what());
		QtHelpers::setSilent(m_form->comboBoxCoordSys, m_geometry->coordinateSystem() == CoordinateSystem::Image ? 1 : 0);
		return;
	}
	// The old geometry dies here while the page still points to it, so nothing that could reach
	// the page may come between this and the rebinding below.
	m_geometry = std::move(converted);
	if (m_currentPage)
		m_currentPage->setPageGeometry(m_geometry.get());
	emitChanged();
}

void FrameGeometryWidget::onOffsetEdited(int axis, double value)
{
	// The null test matters: without a linear page m_linear.get() is null, and a null
	// m_currentPage would compare equal to it. Linear fans go through their page so that the
	// origin is snapped and the width follows.
	if (m_currentPage && m_currentPage == m_linear.get())
	{
		if (axis == 0)
			m_linear->setOffsetX(value);
		else
			m_linear->setOffsetY(value);
	}
	else
	{
		Eigen::Vector2d offset = m_geometry->offset();
		// Axis 0 is x and 1 is y, as passed by the two connections in the constructor; the other
		// coordinate is kept.
		offset[axis] = value;
		m_geometry->setOffset(offset);
	}
	emitChanged();
}

void FrameGeometryWidget::onOrientationChosen(bool topDown)
{
	m_geometry->setTopDown(topDown);
	emitChanged();
}

void FrameGeometryWidget::emitChanged()
{
	// Listeners get a reference to the live object, not a copy. A slot that calls setFrameGeometry
	// destroys that object, so it must not use the reference afterwards.
	emit frameGeometryChanged(*m_geometry);
}

// Uses the component's own configuration as the text format, so that geometryFromText can read it
// back with configure. Returns an empty string when the component writes nothing.
std::string FrameGeometryWidget::geometryToText(const FrameGeometry& geometry)
{
	FrameGeometryMetadata component;
	component.setFrameGeometry(geometry.clone());
	Properties root;
	component.configuration(&root);
	if (root.isEmpty())
		return {};
	return PropertiesIO::write(root, PropertiesIO::Format::Text);
}

std::unique_ptr<FrameGeometry> FrameGeometryWidget::geometryFromText(std::string_view text)
{
	// Returns null for empty or oversized text, for text that cannot be parsed and for a
	// configuration without a geometry; callers need not tell these cases apart.
	if (text.empty() || text.size() > maxClipboardBytes)
		return nullptr;
	PropertiesIO::Limits limits;
	// Clipboard content may come from any program, so size, nesting and number of entries are all
	// bounded before parsing.
	limits.maxInputBytes = maxClipboardBytes;
	limits.maxDepth = 8;
	limits.maxEntries = 10'000;
	std::unique_ptr<Properties> root = PropertiesIO::readText(text, nullptr, limits);
	if (!root)
		return nullptr;
	FrameGeometryMetadata component;
	component.configure(root.get());
	// Cloned because the component is a local and is gone when the function returns.
	return component.frameGeometry() ? component.frameGeometry()->clone() : nullptr;
}

void FrameGeometryWidget::copyFrameGeometry()
{
	// On failure the clipboard keeps its previous content.
	const std::string text = geometryToText(*m_geometry);
	if (text.empty())
	{
		Log::log(Log::Error, "", serializeMessage);
		return;
	}
	QGuiApplication::clipboard()->setText(QString::fromStdString(text), QClipboard::Clipboard);
}

void FrameGeometryWidget::pasteFrameGeometry()
{
	const QString text = QGuiApplication::clipboard()->text(QClipboard::Clipboard);
	// Counted in characters first, so that a huge clipboard is not converted
	// before being refused; UTF-8 takes at least one byte per character.
	std::unique_ptr<FrameGeometry> geometry;
	// The character count alone is not enough, since non-ASCII text grows in UTF-8;
	// geometryFromText therefore checks the byte length again. Text refused here leaves geometry
	// null and ends in the same error message as unreadable text.
	if (static_cast<size_t>(text.size()) <= maxClipboardBytes)
		geometry = geometryFromText(text.toStdString());
	if (!geometry)
	{
		Log::log(Log::Error, "", deserializeMessage);
		return;
	}
	// The pasted geometry keeps its own kind and coordinate system, and the form switches to them.
	// If its kind is unsupported, the previous geometry stays and the notice appears.
	setFrameGeometry(std::move(geometry));
}

}    // namespace Talvoren::US
