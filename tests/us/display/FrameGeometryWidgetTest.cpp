/*
 * Operates the frame geometry editor through its real child controls, found by object name, and
 * checks what it then holds and what it emits. A typical test installs a fan, clears the recorded
 * emissions, works one control and compares the widget's geometry with the expected one. The
 * clearing has to come after the set-up, or the counts of exactly one emission could include it.
 * The clipboard is shared by the whole process, so tests that paste first put their own content
 * there.
 */
#include "sdk/core/Log.h"
#include "tests/sdk/gui/GuiTestSupport.h"
#include "tests/us/display/FanGeometries.h"
#include "us/display/FrameGeometryWidget.h"

#include <QCheckBox>
#include <QClipboard>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QGuiApplication>
#include <QLabel>
#include <QPushButton>
#include <QSlider>
#include <QStackedWidget>

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace Talvoren;
using namespace Talvoren::US;
using namespace Talvoren::US::Test;

namespace {

const char* const pasteMessage = "Could not deserialize ultrasound frame geometry from clipboard content";

/// An editor with every emission recorded as a copy.
struct FrameGeometryWidgetEditor
{
	// The application object has to exist before the widget, since Qt cannot construct a QWidget
	// without one. The connection captures this, so the editor has to stay at one address.
	FrameGeometryWidgetEditor()
	{
		Talvoren::Test::guiApplication();
		widget = std::make_unique<FrameGeometryWidget>();
		QObject::connect(widget.get(), &FrameGeometryWidget::frameGeometryChanged,
		                 [this](const FrameGeometry& g) { emitted.push_back(g.clone()); });
	}

	template <typename T = QDoubleSpinBox>
	T* field(const char* name) const
	{
		T* found = widget->findChild<T*>(name);
		EXPECT_NE(found, nullptr) << name;
		return found;
	}

	const FrameGeometryLinear& linear() const
	{
		// The widget hands out an owning pointer, so held keeps the geometry alive behind the
		// returned reference. The next call replaces it and ends the life of the earlier
		// reference. The geometry has to be linear, or asLinear() gives null.
		held = widget->frameGeometry();
		return *held->asLinear();
	}

	std::unique_ptr<FrameGeometryWidget> widget;
	std::vector<std::unique_ptr<FrameGeometry>> emitted;
	mutable std::unique_ptr<FrameGeometry> held;
};

/// A linear fan in pixels of a 64 x 48 frame.
std::unique_ptr<FrameGeometryLinear> pixelLinear(double x, double width, double y = 0.0)
{
	auto g = std::make_unique<FrameGeometryLinear>(CoordinateSystem::Pixel);
	g->setImgDesc(frameDescriptor(64, 48, Eigen::Vector2d(0.5, 0.5)));
	g->setOffset({x, y});
	g->setWidth(width);
	g->setDepth(30.0);
	return g;
}

}    // namespace

TEST(FrameGeometryWidgetTest, NewWidgetShowsALinearPixelGeometry)
{
	FrameGeometryWidgetEditor e;
	const std::unique_ptr<FrameGeometry> g = e.widget->frameGeometry();
	ASSERT_TRUE(g->isLinear());
	EXPECT_EQ(g->coordinateSystem(), CoordinateSystem::Pixel);
	EXPECT_EQ(e.field<QStackedWidget>("stackedWidget")->currentIndex(), 0);
	EXPECT_TRUE(e.field<QPushButton>("linearButton")->isChecked());
	EXPECT_FALSE(e.field<QPushButton>("customButton")->isEnabled());
	QComboBox* combo = e.field<QComboBox>("comboBoxCoordSys");
	ASSERT_EQ(combo->count(), 2);
	EXPECT_EQ(combo->currentIndex(), 0);
	EXPECT_EQ(combo->itemText(1), "Image");
	EXPECT_EQ(e.field("offsetXSpin")->suffix(), " px");
	EXPECT_EQ(e.field("linearWidthSpin")->suffix(), " px");
	// The suffix here is U+00BA, while the sector angle in the next test ends in the similar
	// looking U+00B0; the comparison is by exact character.
	EXPECT_EQ(e.field("linearSteeringAngleSpin")->suffix(), QString::fromUtf8("\u00BA"));
	EXPECT_TRUE(e.field<QCheckBox>("linearLockToGridCheckBox")->isChecked());
	EXPECT_TRUE(e.widget->lockToGrid());
	EXPECT_EQ(e.widget->objectName(), "FrameGeometryWidget");
}

TEST(FrameGeometryWidgetTest, ChoosingAKindBuildsItFromTheCurrentGeometryAndEmitsOnce)
{
	FrameGeometryWidgetEditor e;
	e.widget->setFrameGeometry(linearFan());
	e.emitted.clear();
	e.field<QPushButton>("sectorButton")->click();
	ASSERT_EQ(e.emitted.size(), 1u);
	const std::unique_ptr<FrameGeometry> g = e.widget->frameGeometry();
	ASSERT_TRUE(g->isSector());
	EXPECT_EQ(g->coordinateSystem(), CoordinateSystem::Image);
	EXPECT_EQ(g->imgDesc(), linearFan()->imgDesc());
	EXPECT_EQ(*e.emitted.front(), *g);
	EXPECT_EQ(e.field<QStackedWidget>("stackedWidget")->currentIndex(), 2);
	EXPECT_EQ(e.field("sectorOpeningAngleSpin")->suffix(), QString::fromUtf8("\u00B0"));
	EXPECT_EQ(e.field("sectorShortRadiusSpin")->suffix(), " mm");
	EXPECT_FALSE(e.widget->lockToGrid());
}

// A steered convex fan, installed or pasted, cannot be edited here: the old
// fan stays, the form says why, its fields and Copy are off, and Paste stays
// usable to bring in a fan it can edit.
TEST(FrameGeometryWidgetTest, ASteeredConvexFanIsExplainedAndPasteStaysUsable)
{
	FrameGeometryWidgetEditor e;
	e.widget->setFrameGeometry(convexFan());
	e.emitted.clear();
	QGuiApplication::clipboard()->setText(QString::fromStdString(FrameGeometryWidget::geometryToText(*convexFan<FrameGeometryConvexSteered>())));
	e.field<QPushButton>("pushButtonPaste")->click();
	EXPECT_TRUE(e.emitted.empty());
	EXPECT_EQ(*e.widget->frameGeometry(), *convexFan());
	EXPECT_FALSE(e.widget->isEditable());
	auto* label = e.widget->findChild<QLabel*>("unsupportedLabel");
	ASSERT_NE(label, nullptr);
	// The widget is not shown in this test, so isVisible() would be false whatever the label's
	// state; isHidden() reads the flag set on the label itself.
	EXPECT_FALSE(label->isHidden());
	EXPECT_NE(label->text().indexOf("steered convex"), -1) << label->text().toStdString();
	for (const char* name : {"convexOpeningAngleSpin", "offsetXSpin", "comboBoxCoordSys", "linearButton", "pushButtonCopy"})
	{
		EXPECT_FALSE(e.widget->findChild<QWidget*>(name)->isEnabled()) << name << " can still edit";
	}
	// Qt disables the children of a disabled parent, so the form has to switch off its controls
	// separately; disabling the whole widget would take Paste with it.
	EXPECT_TRUE(e.widget->isEnabled());
	EXPECT_TRUE(e.field<QPushButton>("pushButtonPaste")->isEnabled());

	QGuiApplication::clipboard()->setText(QString::fromStdString(FrameGeometryWidget::geometryToText(*linearFan())));
	e.field<QPushButton>("pushButtonPaste")->click();
	EXPECT_TRUE(e.widget->frameGeometry()->isLinear());
	EXPECT_EQ(e.emitted.size(), 1u);
	EXPECT_TRUE(e.widget->isEditable());
	EXPECT_TRUE(label->isHidden());
	for (const char* name : {"linearWidthSpin", "offsetXSpin", "comboBoxCoordSys", "convexButton", "pushButtonCopy"})
	{
		EXPECT_TRUE(e.widget->findChild<QWidget*>(name)->isEnabled()) << name;
	}
}

TEST(FrameGeometryWidgetTest, LockToGridSnapsPixelGeometriesOnly)
{
	struct Case
	{
		const char* what;
		CoordinateSystem system;
		double x, width, y;         // installed
		const char* field;          // edited
		double entered;
		double wantX, wantWidth, wantY;
	};
	// Snapping puts x minus and plus half the width on half pixels: width 10.2 becomes 10, x moves
	// from 5.0 to 4.5, and the edges are -0.5 and 9.5. An entered x of 5.26 goes to 5.5 and needs
	// an even width: 9 becomes 8 and 11 becomes 12, as the halves 4.5 and 5.5 go to the even 4 and
	// 6.
	const Case cases[] = {
	    {"width at a whole x", CoordinateSystem::Pixel, 5.0, 9.0, 0.5, "linearWidthSpin", 10.2, 4.5, 10.0, 0.5},
	    {"x with an odd width", CoordinateSystem::Pixel, 5.0, 9.0, 0.5, "offsetXSpin", 5.26, 5.5, 8.0, 0.5},
	    {"x with a width of 11", CoordinateSystem::Pixel, 5.0, 11.0, 0.5, "offsetXSpin", 5.26, 5.5, 12.0, 0.5},
	    {"y off the grid", CoordinateSystem::Pixel, 5.0, 9.0, 0.5, "offsetYSpin", 3.2, 5.0, 9.0, 3.5},
	    {"y on the whole pixel", CoordinateSystem::Pixel, 5.0, 9.0, 0.5, "offsetYSpin", 3.0, 5.0, 9.0, 2.5},
	    {"width within the tolerance", CoordinateSystem::Pixel, 5.0, 9.0, 0.5, "linearWidthSpin", 9.005, 5.0, 9.005, 0.5},
	    {"width in millimetres", CoordinateSystem::Image, 5.0, 9.0, 0.5, "linearWidthSpin", 10.2, 5.0, 10.2, 0.5},
	    {"x in millimetres", CoordinateSystem::Image, 5.0, 9.0, 0.5, "offsetXSpin", 5.3, 5.3, 9.0, 0.5},
	    {"y in millimetres", CoordinateSystem::Image, 5.0, 9.0, 0.5, "offsetYSpin", 3.2, 5.0, 9.0, 3.2},
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.what);
		FrameGeometryWidgetEditor e;
		std::unique_ptr<FrameGeometry> g = pixelLinear(c.x, c.width, c.y);
		if (c.system == CoordinateSystem::Image)
		{
			// Conversion changes the numbers of the fan, so offset and width are set again to give
			// it the row's own figures in millimetres.
			g = g->convertTo(CoordinateSystem::Image);
			g->setOffset({c.x, c.y});
			g->asLinear()->setWidth(c.width);
		}
		e.widget->setFrameGeometry(std::move(g));
		QDoubleSpinBox* box = e.field(c.field);
		// A spin box rounds to its number of decimals, two by default in Qt, and would not hold
		// 9.005. This comes before the clear so that its own effects are not counted.
		box->setDecimals(3);
		e.emitted.clear();
		box->setValue(c.entered);
		ASSERT_EQ(e.emitted.size(), 1u);
		EXPECT_DOUBLE_EQ(e.linear().offset().x(), c.wantX);
		EXPECT_DOUBLE_EQ(e.linear().width(), c.wantWidth);
		EXPECT_DOUBLE_EQ(e.linear().offset().y(), c.wantY);
	}
}

TEST(FrameGeometryWidgetTest, LockToGridSnapsAtOnceWhenSwitchedOn)
{
	FrameGeometryWidgetEditor e;
	QCheckBox* lock = e.field<QCheckBox>("linearLockToGridCheckBox");
	// With the lock on, as it is in a new widget, the fan could be snapped before the switch under
	// test; with it off, the width of 9.4 stays as installed.
	lock->setChecked(false);
	e.widget->setFrameGeometry(pixelLinear(5.3, 9.4, 2.0));
	EXPECT_DOUBLE_EQ(e.linear().width(), 9.4);
	e.emitted.clear();
	lock->setChecked(true);
	EXPECT_EQ(e.emitted.size(), 1u);
	EXPECT_TRUE(e.widget->lockToGrid());
	// x to 5.5 makes the width even (10), then the width keeps x on the half pixel.
	EXPECT_DOUBLE_EQ(e.linear().offset().x(), 5.5);
	EXPECT_DOUBLE_EQ(e.linear().width(), 10.0);
	// 2.0 lies between 1.5 and 2.5 and goes up, while 3.0 in the table above goes down to 2.5: a
	// tie goes to the half pixel whose whole part is even.
	EXPECT_DOUBLE_EQ(e.linear().offset().y(), 2.5);
}

TEST(FrameGeometryWidgetTest, BottomCurvatureSliderMapsOntoNinetyNineSteps)
{
	FrameGeometryWidgetEditor e;
	auto sector = sectorFan();
	sector->asSector()->setBottomCurvature(0.505);
	e.widget->setFrameGeometry(std::move(sector));
	QSlider* slider = e.field<QSlider>("sectorBottomCurvatureSlider");
	// 0.505 times 99 is 49.995, and the expected position is the whole part, 49, not the nearest
	// step. At the other end, step 99 has to give exactly 1.0.
	EXPECT_EQ(slider->value(), 49);
	e.emitted.clear();
	slider->setValue(99);
	ASSERT_EQ(e.emitted.size(), 1u);
	EXPECT_DOUBLE_EQ(e.emitted.back()->asSector()->bottomCurvature(), 1.0);
}

TEST(FrameGeometryWidgetTest, CopyThenPasteRoundTripsEveryKind)
{
	std::vector<std::unique_ptr<FrameGeometry>> kinds;
	kinds.push_back(linearFan());
	kinds.push_back(convexFan());
	kinds.push_back(sectorFan());
	kinds.push_back(circularFan());
	// Already on the grid, with edges at 0.5 and 10.5, so the lock that is on in a new widget has
	// nothing to move and the fan can come back equal.
	kinds.push_back(pixelLinear(5.5, 10.0, 0.5));
	for (const auto& geometry : kinds)
	{
		FrameGeometryWidgetEditor from;
		// A second editor makes the clipboard the one link between the two, so equality shows that
		// the text carries the whole geometry.
		FrameGeometryWidgetEditor to;
		from.widget->setFrameGeometry(*geometry);
		from.field<QPushButton>("pushButtonCopy")->click();
		to.emitted.clear();
		to.field<QPushButton>("pushButtonPaste")->click();
		ASSERT_EQ(to.emitted.size(), 1u);
		EXPECT_EQ(*to.widget->frameGeometry(), *geometry);
		EXPECT_EQ(*to.emitted.front(), *geometry);
	}
}

TEST(FrameGeometryWidgetTest, PastingAnythingElseLogsAndChangesNothing)
{
	const std::string withoutGeometry = "{\n\tsomeKey = 3\n\tnotAGeometry {\n\t\twidth = 12\n\t}\n}\n";
	// A valid geometry follows the spaces, so it is the length of this text that has to get it
	// refused.
	const std::string tooLong = std::string(FrameGeometryWidget::maxClipboardBytes, ' ') + FrameGeometryWidget::geometryToText(*linearFan());
	const std::string texts[] = {"", "just words on the clipboard", "<xml>not the text form</xml>", withoutGeometry, tooLong,
	                             "{\n\tFrameGeometryLinear {\n\t\twidth = 12\n"};
	for (const std::string& text : texts)
	{
		SCOPED_TRACE(text.substr(0, 40));
		FrameGeometryWidgetEditor e;
		e.widget->setFrameGeometry(convexFan());
		e.emitted.clear();
		QGuiApplication::clipboard()->setText(QString::fromStdString(text));
		Log::CaptureSink log(Log::Error);
		e.widget->pasteFrameGeometry();
		EXPECT_TRUE(e.emitted.empty());
		EXPECT_EQ(*e.widget->frameGeometry(), *convexFan());
		const auto entries = log.entries(Log::Error, "");
		// A failed paste has to log one error in total; a parser that reported its own as well
		// would make this two.
		ASSERT_EQ(entries.size(), 1u);
		EXPECT_EQ(entries.front().message, pasteMessage);
	}
}

TEST(FrameGeometryWidgetTest, ChoosingImageConvertsAndEmitsOnce)
{
	FrameGeometryWidgetEditor e;
	e.widget->setFrameGeometry(pixelLinear(31.5, 40.0, -0.5));
	QComboBox* combo = e.field<QComboBox>("comboBoxCoordSys");
	e.emitted.clear();
	// Index 0 is already selected, and Qt signals no change when the current index is chosen
	// again, so nothing is emitted.
	combo->setCurrentIndex(0);
	EXPECT_TRUE(e.emitted.empty());
	combo->setCurrentIndex(1);
	ASSERT_EQ(e.emitted.size(), 1u);
	EXPECT_EQ(e.emitted.front()->coordinateSystem(), CoordinateSystem::Image);
	EXPECT_EQ(*e.widget->frameGeometry(), *pixelLinear(31.5, 40.0, -0.5)->convertTo(CoordinateSystem::Image));
	// Later edits work on the converted geometry.
	e.field("linearDepthSpin")->setValue(7.25);
	EXPECT_DOUBLE_EQ(e.widget->frameGeometry()->depth(), 7.25);
	EXPECT_EQ(e.widget->frameGeometry()->coordinateSystem(), CoordinateSystem::Image);
}

TEST(FrameGeometryWidgetTest, AGeometryWithoutImageStaysInPixels)
{
	FrameGeometryWidgetEditor e;
	e.emitted.clear();
	e.field<QComboBox>("comboBoxCoordSys")->setCurrentIndex(1);
	EXPECT_TRUE(e.emitted.empty());
	// The refused choice has to put the combo box back as well, or it would show Image over a
	// geometry still in pixels.
	EXPECT_EQ(e.field<QComboBox>("comboBoxCoordSys")->currentIndex(), 0);
	EXPECT_EQ(e.widget->frameGeometry()->coordinateSystem(), CoordinateSystem::Pixel);
}
