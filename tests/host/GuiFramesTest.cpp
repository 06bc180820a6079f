// Sweeps in the application's views as a user looks at them: which frame
// the frame view shows, the wheel in the frame view and in the linked views,
// the linked views centred on the sweep, the ruler beside the view's name,
// and a sweep over a CT drawing its fan alone.
#include "host/DataFiles.h"
#include "host/MainWindow.h"
#include "sdk/display/GlObject.h"
#include "sdk/display/ImageView2D.h"
#include "sdk/display/ImageView3D.h"
#include "sdk/gui/DisplayWidgetMulti.h"
#include "sdk/gui/ViewGroup.h"
#include "sdk/gui/ViewWidget.h"
#include "sdk/lib/DataController.h"
#include "sdk/lib/MemImage.h"
#include "sdk/lib/OwningDataList.h"
#include "sdk/lib/Selection.h"
#include "sdk/lib/SharedImage.h"
#include "sdk/lib/SharedImageSet.h"
#include "sdk/lib/TrackedSharedImageSet.h"
#include "tests/host/GuiWindowFixture.h"

#include <QAbstractButton>
#include <QApplication>
#include <QElapsedTimer>
#include <QFontMetrics>
#include <QWheelEvent>

#include <Eigen/LU>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

using namespace Talvoren;
using namespace Talvoren::Test;
using Talvoren::Host::MainWindow;

namespace {

void framesSpin(int ms)
{
	QElapsedTimer clock;
	clock.start();
	while (clock.elapsed() < ms)
		QApplication::processEvents(QEventLoop::AllEvents, 10);
}

/// The widget's picture as the user sees it: the view and the name in its corner.
QImage framesShown(GUI::ViewWidget& widget)
{
	framesSpin(50);
	return widget.grab().toImage().convertToFormat(QImage::Format_RGB888);
}

void framesWheel(GUI::ViewWidget& widget, int notches)
{
	const QPointF at(widget.width() / 2.0, widget.height() / 2.0);
	QWheelEvent event(at, widget.mapToGlobal(at.toPoint()), QPoint(), QPoint(0, 120 * notches), Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
	QApplication::sendEvent(&widget, &event);
}

QAbstractButton* framesButton(MainWindow& window, const char* name)
{
	DataController* panel = window.dataController("Sweep Display");
	return panel ? dynamic_cast<QWidget*>(panel)->findChild<QAbstractButton*>(name) : nullptr;
}

bool framesOnFramePlane(const Eigen::Matrix4d& view, const Eigen::Matrix4d& frame)
{
	const Eigen::Vector3d normal = frame.block<3, 1>(0, 2).normalized();
	return std::abs(std::abs(view.block<3, 1>(0, 2).normalized().dot(normal)) - 1.0) < 1e-6 &&
	       std::abs(normal.dot(view.block<3, 1>(0, 3) - frame.block<3, 1>(0, 3))) < 1e-4;
}

/// The box of the pixels that differ between two pictures of one size.
QRect framesChanged(const QImage& before, const QImage& after)
{
	QRect box;
	for (int y = 0; y < before.height(); ++y)
		for (int x = 0; x < before.width(); ++x)
			if (before.pixel(x, y) != after.pixel(x, y))
				box |= QRect(x, y, 1, 1);
	return box;
}

/// The box of the pixels unlike the picture's corner (the background),
/// but for those in `apart` (where the view writes its zoom).
QRect framesCovered(const QImage& picture, const QRect& apart)
{
	const QRgb background = picture.pixel(0, 0);
	QRect box;
	for (int y = 0; y < picture.height(); ++y)
		for (int x = 0; x < picture.width(); ++x)
			if (picture.pixel(x, y) != background && !apart.contains(x, y))
				box |= QRect(x, y, 1, 1);
	return box;
}

void framesSave(const QImage& picture, const std::string& name)
{
	if (const char* folder = std::getenv("TALVOREN_TEST_PICTURES"); folder && *folder)
		picture.save(QString::fromStdString((std::filesystem::path(folder) / (name + ".png")).string()), "PNG");
}

}    // namespace

// The frame view names the focus frame and the count; the wheel turns the
// same way through the frames there and in the linked axial view (towards
// the user forward), and the frame view's corner follows either.
TEST_F(GuiWindowTest, TheFrameViewNumbersItsFrameAndTheWheelTurnsOneWayInBothViews)
{
	MainWindow window;
	ASSERT_TRUE(window.openFile(guiData().sweep));
	window.show();
	ASSERT_TRUE(window.waitForFirstPaint(60000));
	auto* sweep = dynamic_cast<SharedImageSet*>(window.dataModel().data().front());
	ASSERT_NE(sweep, nullptr);
	const int frames = sweep->size();
	ASSERT_GE(frames, 6);
	Selection selection = sweep->selection();
	selection.setFocus(2);
	sweep->setSelection(selection);
	GUI::ViewGroup& group = *window.display().viewGroup(0);
	GUI::ViewWidget& frameView = *group.viewWidget(window.display().view2D(0));
	GUI::ViewWidget& axial = *group.viewWidget(group.mprViews().front());
	const auto caption = [&](int focus) { return QString("2D \u00b7 frame %1 / %2").arg(focus + 1).arg(frames); };
	EXPECT_EQ(frameView.caption(), caption(2));
	const QImage third = framesShown(frameView);

	// Towards the user one frame forward, away one back; the corner says so.
	framesWheel(frameView, -1);
	EXPECT_EQ(sweep->focus(), 3);
	EXPECT_EQ(frameView.caption(), caption(3));
	const QImage fourth = framesShown(frameView);
	const QRect changed = framesChanged(third, fourth);
	EXPECT_FALSE(changed.isEmpty()) << "the frame view looks as it did";
	framesSave(fourth, "frames-frame-view");
	framesWheel(frameView, 1);
	EXPECT_EQ(sweep->focus(), 2);

	// The linked axial view turns the same way, and the frame view follows.
	QAbstractButton* link = framesButton(window, "linkButton");
	ASSERT_NE(link, nullptr);
	link->click();
	ASSERT_TRUE(link->isChecked());
	framesWheel(axial, -1);
	EXPECT_EQ(sweep->focus(), 3) << "the linked view turns the other way";
	framesWheel(axial, -2);
	EXPECT_EQ(sweep->focus(), 5);
	framesWheel(axial, 1);
	EXPECT_EQ(sweep->focus(), 4);
	EXPECT_EQ(frameView.caption(), caption(4));
	const QImage fifth = framesShown(frameView);
	EXPECT_NE(fifth, fourth);
	framesWheel(frameView, -1);
	EXPECT_EQ(sweep->focus(), 5);
	EXPECT_TRUE(framesOnFramePlane(group.mprViews().front()->sliceView().matrix(), sweep->matrix(-1))) << "the axial view left the frame";
	// At the ends the focus stays.
	framesWheel(frameView, 100);
	EXPECT_EQ(sweep->focus(), 0);
	EXPECT_EQ(frameView.caption(), caption(0));
	framesWheel(axial, -100);
	EXPECT_EQ(sweep->focus(), frames - 1);
	EXPECT_EQ(frameView.caption(), caption(frames - 1));
}

// The wheel in the frame view moves the focus alone: the frame view is
// drawn again; the MPR views (which reconstruct their planes from the
// selected frames, whatever the focus) and the 3D view are not, and what
// they show is what a new drawing gives. The 3D view with the probe at the
// focus frame's pose, the MPR views linked to the frame or after other
// frames were selected, are drawn again.
TEST_F(GuiWindowTest, MovingTheFocusRedrawsOnlyTheViewsThatShowIt)
{
	MainWindow window;
	ASSERT_TRUE(window.openFile(guiData().sweep));
	window.show();
	ASSERT_TRUE(window.waitForFirstPaint(60000));
	auto* sweep = dynamic_cast<SharedImageSet*>(window.dataModel().data().front());
	ASSERT_NE(sweep, nullptr);
	ASSERT_GE(sweep->size(), 6);
	GUI::ViewGroup& group = *window.display().viewGroup(0);
	GUI::ViewWidget& frameView = *group.viewWidget(window.display().view2D(0));
	ASSERT_FALSE(group.volumeViews().empty());
	GUI::ViewWidget& volumeView = *group.viewWidget(group.volumeViews().front());
	std::vector<GUI::ViewWidget*> mprs;
	for (GUI::ImageView2D* view : group.mprViews())
		mprs.push_back(group.viewWidget(view));
	ASSERT_GE(mprs.size(), 3u);
	mprs.push_back(&volumeView);    // drawn with them: nothing of the focus in it
	QAbstractButton* probe = framesButton(window, "probeButton");
	ASSERT_NE(probe, nullptr);
	ASSERT_FALSE(probe->isChecked());
	QAbstractButton* link = framesButton(window, "linkButton");
	ASSERT_NE(link, nullptr);
	ASSERT_FALSE(link->isChecked());
	const auto drawings = [&] {
		std::vector<int> counts;
		for (GUI::ViewWidget* widget : mprs)
		{
			framesShown(*widget);
			counts.push_back(widget->renderCount());
		}
		return counts;
	};

	const std::vector<int> before = drawings();
	const int frameDrawings = frameView.renderCount();
	std::vector<QImage> shown;
	for (GUI::ViewWidget* widget : mprs)
		shown.push_back(framesShown(*widget));
	for (int step = 0; step < 3; ++step)
	{
		framesWheel(frameView, -1);
		framesShown(frameView);
	}
	EXPECT_EQ(sweep->focus(), 3);
	EXPECT_GT(frameView.renderCount(), frameDrawings) << "the frame view was not drawn again";
	EXPECT_EQ(drawings(), before) << "the MPR and 3D views were drawn again for a move of the focus";
	for (size_t v = 0; v < mprs.size(); ++v)
	{
		mprs[v]->requestRender();
		EXPECT_EQ(framesShown(*mprs[v]), shown[v]) << mprs[v]->label().toStdString() << " shows other than a new drawing";
	}

	// The probe stands at the focus frame's pose in the 3D view.
	probe->click();
	ASSERT_TRUE(probe->isChecked());
	const int withProbe = drawings().back();
	framesWheel(frameView, 1);
	EXPECT_GT(drawings().back(), withProbe) << "the 3D view did not follow the probe";
	probe->click();

	// Fewer frames selected: the planes change.
	const std::vector<int> drawn = drawings();
	sweep->setSelection(Selection(std::vector<int>{0, 1, 2, 3}, sweep->focus()));
	const std::vector<int> afterSelecting = drawings();
	for (size_t v = 0; v < mprs.size(); ++v)
		EXPECT_GT(afterSelecting[v], drawn[v]) << mprs[v]->label().toStdString() << " not drawn again for other frames";

	// Linked, the first MPR view lies on the focus frame and follows it.
	link->click();
	ASSERT_TRUE(link->isChecked());
	const std::vector<int> linked = drawings();
	framesWheel(frameView, 1);
	EXPECT_EQ(sweep->focus(), 1);
	EXPECT_GT(drawings()[0], linked[0]) << "the linked view did not follow the focus";
}

// A sweep opened in the window is held once: its frames leave memory as the
// views across them take them into their arrays, and neither choosing the
// frames' display, drawing the frame view and its name, nor the wheel in the
// frame view and in the views across brings any of them back.
TEST_F(GuiWindowTest, AnOpenedSweepsFramesStayOutOfMemoryWhileScrolled)
{
	MainWindow window;
	ASSERT_TRUE(window.openFile(guiData().sweep));
	auto* sweep = dynamic_cast<SharedImageSet*>(window.dataModel().data().front());
	ASSERT_NE(sweep, nullptr);
	ASSERT_GE(sweep->size(), 6);
	// Read one by one as the views take them, never all at once.
	for (int f = 0; f < sweep->size(); ++f)
		EXPECT_TRUE(sweep->get(f)->isMemPending()) << "frame " << f << " was read at opening";
	window.show();
	ASSERT_TRUE(window.waitForFirstPaint(60000));
	GUI::ViewGroup& group = *window.display().viewGroup(0);
	GUI::ViewWidget& frameView = *group.viewWidget(window.display().view2D(0));
	GUI::ViewWidget& axial = *group.viewWidget(group.mprViews().front());
	const auto framesInMemory = [&] {
		std::string held;
		for (int f = 0; f < sweep->size(); ++f)
			if (sweep->get(f)->hasMem())
				held += " " + std::to_string(f);
		return held;
	};
	framesSpin(200);
	EXPECT_EQ(framesInMemory(), "") << "frames held in memory beside the views' arrays once opened";

	const QImage first = framesShown(frameView);
	for (int step = 0; step < 4; ++step)
	{
		framesWheel(frameView, -1);
		framesShown(frameView);
		framesShown(axial);
	}
	EXPECT_EQ(sweep->focus(), 4);
	EXPECT_NE(framesShown(frameView), first) << "the frame view did not turn: the check shows nothing";
	framesWheel(axial, 2);
	framesShown(axial);
	framesShown(frameView);
	EXPECT_EQ(framesInMemory(), "") << "frames read back into memory by the scrolling";
	EXPECT_EQ(window.unsavedData().size(), 0u) << "looking at the frames changed them";

	// A save reads the frames back from their layers to write them, and
	// lets them go again: every pixel in the file, none left in memory.
	const std::filesystem::path saved = std::filesystem::temp_directory_path() / "talvoren-frames-saved-from-layers.tvf";
	std::filesystem::remove(saved);
	window.selectData(DataList({sweep}));
	ASSERT_TRUE(window.saveSelection(saved.string()));
	EXPECT_EQ(framesInMemory(), "") << "frames read back for the save stayed in memory";
	const OwningDataList original = Host::DataFiles::load(guiData().sweep);
	const OwningDataList written = Host::DataFiles::load(saved);
	std::filesystem::remove(saved);
	const auto* from = dynamic_cast<const SharedImageSet*>(original[0]);
	const auto* back = dynamic_cast<const SharedImageSet*>(written[0]);
	ASSERT_TRUE(from && back);
	ASSERT_EQ(back->size(), from->size());
	for (int f = 0; f < from->size(); ++f)
	{
		const MemImage* a = from->mem(f);
		const MemImage* b = back->mem(f);
		ASSERT_TRUE(a && b);
		ASSERT_EQ(a->descriptor().byteSize(), b->descriptor().byteSize());
		EXPECT_EQ(std::memcmp(a->data(), b->data(), a->descriptor().byteSize()), 0) << "frame " << f << " saved with other pixels";
	}
}

// A sweep's frames are left in the file at opening, for the views to take
// one by one; what no view took is read once the views have drawn, so
// that the window no longer depends on the file. A file written into
// before that gives a message naming the data, not other pixels, and no
// crash, even where a view reads a frame whole to choose its window
// (16-bit frames). Other images (a label map, whose window is chosen from
// its pixels) are read whole at opening.
TEST_F(GuiWindowTest, PixelsNoViewTakesAreReadSoonAfterOpening)
{
	struct Case
	{
		const char* name;
		bool sweep;
		int pixelType;
	};
	for (const Case& c : {Case{"16-bit tracked ultrasound frames", true, UShort}, Case{"a label map", false, UByte}})
	{
		SCOPED_TRACE(c.name);
		TemporaryDirectory dir;
		const std::filesystem::path path = dir / "frames.tvf";
		{
			OwningDataList list;
			std::unique_ptr<SharedImageSet> set = c.sweep ? std::make_unique<TrackedSharedImageSet>() : std::make_unique<SharedImageSet>();
			set->setName("three frames");
			set->setModality(c.sweep ? Data::Ultrasound : Data::Label);
			for (int f = 0; f < 3; ++f)
			{
				auto mem = MemImage::create(ImageDescriptor(c.pixelType, 256, 256));
				for (int i = 0; i < 256 * 256; ++i)
					mem->setValueFromDouble((i * (f + 3) / 7) % 200, i % 256, i / 256);
				set->add(std::make_shared<SharedImage>(std::shared_ptr<MemImage>(std::move(mem))));
			}
			list.add(std::move(set));
			Host::DataFiles::save(list, path);
		}
		const OwningDataList original = Host::DataFiles::load(path);
		const auto* expected = dynamic_cast<const SharedImageSet*>(original[0]);
		ASSERT_NE(expected, nullptr);
		std::string bytes;
		{
			std::ifstream in(path, std::ios::binary);
			bytes.assign(std::istreambuf_iterator<char>(in), {});
		}
		const auto rewrite = [&](const std::string& with) {
			std::ofstream(path, std::ios::binary | std::ios::trunc).write(with.data(), static_cast<std::streamsize>(with.size()));
		};

		for (bool writtenInto : {false, true})
		{
			SCOPED_TRACE(writtenInto ? "the file written into before the views drew" : "the file left alone");
			rewrite(bytes);
			// File > Open's steps, with the file written into between the
			// reading and the views' first look.
			MainWindow window;
			OwningDataList loaded = Host::DataFiles::loadForViews(path);
			auto* set = dynamic_cast<SharedImageSet*>(loaded[0]);
			ASSERT_NE(set, nullptr);
			ASSERT_EQ(set->size(), 3);
			for (int f = 0; f < 3; ++f)
				EXPECT_EQ(set->get(f)->isMemPending(), c.sweep) << "frame " << f << (c.sweep ? " read at opening" : " left in the file at opening");
			if (writtenInto)
			{
				// Past the clock's step, so that the file's time of change moves.
				std::this_thread::sleep_for(std::chrono::milliseconds(30));
				std::string other = bytes;
				other[other.size() / 2] = static_cast<char>(other[other.size() / 2] ^ 0x55);
				rewrite(other);
			}
			window.addData(std::move(loaded), {}, {});
			window.readPixelsLeftInFiles({set});
			window.show();
			ASSERT_TRUE(window.waitForFirstPaint(60000));
			framesSpin(400);
			for (int f = 0; f < 3; ++f)
				EXPECT_FALSE(set->get(f)->isMemPending()) << "frame " << f << " still waits for its file";
			std::string messages;
			for (const std::string& m : window.messages())
				messages += m + "\n";
			if (writtenInto && c.sweep)
			{
				EXPECT_NE(messages.find("images of \"three frames\" could not be read: their file changed"), std::string::npos) << messages;
				// A save names the data whose file changed, not the file it
				// would write, and writes nothing.
				const std::filesystem::path copy = dir / "copy.tvf";
				window.selectData(DataList({set}));
				EXPECT_FALSE(window.saveSelection(copy.string()));
				EXPECT_FALSE(std::filesystem::exists(copy));
				ASSERT_FALSE(window.messages().empty());
				const std::string refusal = window.messages().back();
				EXPECT_EQ(refusal.rfind("Not saved: ", 0), 0u) << refusal;
				EXPECT_NE(refusal.find("images of \"three frames\" could not be read: their file changed"), std::string::npos) << refusal;
				EXPECT_EQ(refusal.find(copy.string()), std::string::npos) << refusal;
				continue;
			}
			EXPECT_EQ(messages.find("could not be read"), std::string::npos) << messages;
			rewrite(std::string(bytes.size(), '\0'));    // the window holds its own pixels now
			for (int f = 0; f < 3; ++f)
			{
				const MemImage* a = expected->mem(f);
				const MemImage* b = set->mem(f);
				ASSERT_TRUE(a && b);
				EXPECT_EQ(std::memcmp(a->data(), b->data(), a->descriptor().byteSize()), 0) << "frame " << f;
			}
		}
	}
}

// The ruler's marks and numbers keep out of the corner where the frame
// view and the first MPR view name themselves: the pictures with and
// without the ruler differ nowhere under the name.
TEST_F(GuiWindowTest, TheRulerKeepsOutOfTheViewsName)
{
	MainWindow window;
	ASSERT_TRUE(window.openFile(guiData().sweep));
	window.show();
	ASSERT_TRUE(window.waitForFirstPaint(60000));
	QAbstractButton* ruler = framesButton(window, "rulerButton");
	ASSERT_NE(ruler, nullptr);
	ASSERT_TRUE(ruler->isChecked());
	GUI::ViewGroup& group = *window.display().viewGroup(0);
	framesButton(window, "linkButton")->click();
	for (GUI::ImageView2D* view : {window.display().view2D(0), group.mprViews().front()})
	{
		GUI::ViewWidget& widget = *group.viewWidget(view);
		SCOPED_TRACE(widget.label().toStdString());
		const QImage with = framesShown(widget);
		ruler->click();
		const QImage without = framesShown(widget);
		ruler->click();
		ASSERT_NE(with, without) << "no ruler in the view";
		framesSave(with, "frames-ruler-" + widget.label().toStdString());
		// The name's box: its text and a margin, where the widget paints it.
		const QFontMetrics metrics(widget.font());
		const QRect name(0, 0, metrics.horizontalAdvance(widget.caption()) + 16, metrics.height() + 10);
		for (int y = name.top(); y <= name.bottom(); ++y)
			for (int x = name.left(); x <= name.right(); ++x)
				ASSERT_EQ(with.pixel(x, y), without.pixel(x, y)) << "the ruler draws under the name at " << x << ", " << y;
	}
}

// In a short frame view (at 1280 x 800, made shorter) the frame, the ruler's
// numbers and what stands above the frame keep below the view's name: the
// view's own picture is empty under the name's box.
TEST_F(GuiWindowTest, AShortFrameViewKeepsTheFrameBelowItsName)
{
	MainWindow window;
	ASSERT_TRUE(window.openFile(guiData().sweep));
	window.resize(1280, 800);
	window.show();
	ASSERT_TRUE(window.waitForFirstPaint(60000));
	QAbstractButton* ruler = framesButton(window, "rulerButton");
	ASSERT_NE(ruler, nullptr);
	ASSERT_TRUE(ruler->isChecked());
	GUI::ViewGroup& group = *window.display().viewGroup(0);
	GUI::ViewWidget& widget = *group.viewWidget(window.display().view2D(0));
	ASSERT_TRUE(widget.showsLabel());
	// Shorter than the frame is deep for its width: the height limits the fit.
	widget.setFixedHeight(widget.width() * 3 / 5);
	framesSpin(100);
	const QImage shown = framesShown(widget);
	framesSave(shown, "frames-short-frame-view");
	ASSERT_LT(widget.height(), widget.width()) << "the frame view is not short";
	const QImage picture = widget.picture().convertToFormat(QImage::Format_RGB888);
	ASSERT_EQ(picture.size(), widget.size());
	const QFontMetrics metrics(widget.font());
	const QRect name(0, 0, metrics.horizontalAdvance(widget.caption()) + 16, metrics.height() + 10);
	const QRgb background = picture.pixel(0, 0);
	ASSERT_EQ(picture.pixel(picture.width() - 1, 0), background) << "the view's top is not empty";
	const QRect covered = framesCovered(picture, QRect());
	ASSERT_FALSE(covered.isEmpty()) << "no frame in the view";
	EXPECT_GT(covered.top(), name.bottom()) << "the frame or the ruler reaches into the name's band";
	for (int y = name.top(); y <= name.bottom(); ++y)
		for (int x = name.left(); x <= name.right(); ++x)
			ASSERT_EQ(picture.pixel(x, y), background) << "drawn under the name at " << x << ", " << y;
	// The frame still fills the view's height below the band: not shrunk away.
	EXPECT_GT(covered.height(), (widget.height() - name.height()) / 2);
}

// "Link MPRs" shows the sweep whole and centred in the views across the
// frame; "Center" while linked keeps the first view on the focus frame and
// the others centred.
TEST_F(GuiWindowTest, LinkedViewsAcrossTheFrameShowTheSweepWholeAndCenterKeepsTheFrame)
{
	MainWindow window;
	ASSERT_TRUE(window.openFile(guiData().sweep));
	window.show();
	ASSERT_TRUE(window.waitForFirstPaint(60000));
	auto* sweep = dynamic_cast<SharedImageSet*>(window.dataModel().data().front());
	ASSERT_NE(sweep, nullptr);
	Selection selection = sweep->selection();
	selection.setFocus(0);
	sweep->setSelection(selection);
	GUI::ViewGroup& group = *window.display().viewGroup(0);
	const std::vector<GUI::ImageView2D*> mpr = group.mprViews();
	ASSERT_EQ(mpr.size(), 3u);
	// Whole and centred: the sweep's pixels keep off the border, about as
	// far from the left as from the right, and from the top as from the bottom.
	const auto expectWholeAndCentred = [&](const std::string& when) {
		for (size_t i = 1; i < mpr.size(); ++i)
		{
			GUI::ViewWidget& widget = *group.viewWidget(mpr[i]);
			framesSpin(50);
			const QImage picture = widget.picture().convertToFormat(QImage::Format_RGB888);
			framesSave(picture, "frames-linked-" + std::to_string(i) + "-" + when);
			// A linked view writes its zoom ("1.00x") in the lower right corner.
			const QRect drawn = framesCovered(picture, QRect(picture.width() - 60, picture.height() - 24, 60, 24));
			SCOPED_TRACE(when + ", view " + std::to_string(i));
			ASSERT_FALSE(drawn.isEmpty()) << "the view shows nothing";
			EXPECT_GT(drawn.left(), 0);
			EXPECT_GT(drawn.top(), 0);
			EXPECT_LT(drawn.right(), picture.width() - 1);
			EXPECT_LT(drawn.bottom(), picture.height() - 1);
			const int across = std::abs(drawn.left() - (picture.width() - 1 - drawn.right()));
			const int down = std::abs(drawn.top() - (picture.height() - 1 - drawn.bottom()));
			EXPECT_LE(across, std::max(8, picture.width() / 15)) << "off centre across: " << drawn.left() << " .. " << drawn.right();
			EXPECT_LE(down, std::max(8, picture.height() / 15)) << "off centre down: " << drawn.top() << " .. " << drawn.bottom();
		}
	};

	framesButton(window, "rulerButton")->click();    // the ruler's marks stand beside the sweep
	framesButton(window, "linkButton")->click();
	ASSERT_TRUE(window.waitForFirstPaint(60000));
	EXPECT_TRUE(framesOnFramePlane(mpr[0]->sliceView().matrix(), sweep->matrix(-1)));
	expectWholeAndCentred("linked");

	// At another frame, "Center" centres the views again.
	selection.setFocus(sweep->size() - 1);
	sweep->setSelection(selection);
	EXPECT_TRUE(framesOnFramePlane(mpr[0]->sliceView().matrix(), sweep->matrix(-1)));
	framesButton(window, "centerButton")->click();
	EXPECT_TRUE(framesOnFramePlane(mpr[0]->sliceView().matrix(), sweep->matrix(-1))) << "Center moved the axial view off the focus frame";
	expectWholeAndCentred("centred");
}

namespace {

/// The recording with every echo made white: the fan is white, what lies
/// around it black, as the frames store it.
OwningDataList framesWhiteFan()
{
	OwningDataList loaded = Host::DataFiles::load(guiData().sweep);
	auto* set = dynamic_cast<SharedImageSet*>(loaded[0]);
	EXPECT_NE(set, nullptr);
	if (!set)
		return loaded;
	for (int i = 0; i < set->size(); ++i)
	{
		MemImage* pixels = set->get(i)->mem();
		auto* value = static_cast<unsigned char*>(pixels->data());
		EXPECT_EQ(pixels->descriptor().pixelType(), UByte);
		for (uint64_t k = 0; k < uint64_t(pixels->descriptor().numberOfValues()); ++k)
			value[k] = value[k] > 0 ? 255 : 0;
		set->get(i)->setDirtyMem();
	}
	return loaded;
}

/// Pixels of `after` darker than in `before` (by more than a rounding), and brighter.
std::pair<int, int> framesDarkerAndBrighter(const QImage& before, const QImage& after)
{
	int darker = 0, brighter = 0;
	for (int y = 0; y < before.height(); ++y)
		for (int x = 0; x < before.width(); ++x)
		{
			const int b = qGray(before.pixel(x, y)), a = qGray(after.pixel(x, y));
			darker += a < b - 12;
			brighter += a > b + 12;
		}
	return {darker, brighter};
}

}    // namespace

// A sweep shown over its CT draws its fan alone in every MPR view, linked
// or not: compared with the CT alone, the views grow brighter where the
// white fan lies and nowhere darker, where the black around the fan would
// have covered the CT.
TEST_F(GuiWindowTest, OverACtASweepDrawsItsFanAlone)
{
	const std::string ct = (std::filesystem::path(guiData().sweep).parent_path() / "scan" / "ct.mha").string();
	MainWindow window;
	ASSERT_TRUE(window.openFile(ct));
	Data* volume = window.dataModel().data().front();
	window.addData(framesWhiteFan(), {}, {});
	ASSERT_EQ(dataCount(window), 2);
	Data* sweep = window.dataModel().data().back();
	window.selectData(DataList({volume, sweep}));
	window.show();
	ASSERT_TRUE(window.waitForFirstPaint(60000));
	GUI::ViewGroup& group = *window.display().viewGroup(0);
	QAbstractButton* show = framesButton(window, "showButton");
	ASSERT_NE(show, nullptr);
	framesButton(window, "rulerButton")->click();    // the ruler's marks are no part of the fan

	for (const bool linked : {false, true})
	{
		if (linked)
			framesButton(window, "linkButton")->click();
		ASSERT_TRUE(window.waitForFirstPaint(60000));
		ASSERT_TRUE(show->isChecked());
		for (GUI::ImageView2D* view : group.mprViews())
		{
			GUI::ViewWidget& widget = *group.viewWidget(view);
			const std::string name = widget.label().toStdString() + (linked ? " linked" : "");
			SCOPED_TRACE(name);
			framesSpin(50);
			const QImage both = widget.picture().convertToFormat(QImage::Format_RGB888);
			show->click();
			framesSpin(50);
			const QImage alone = widget.picture().convertToFormat(QImage::Format_RGB888);
			show->click();
			framesSave(both, "frames-over-ct-" + name);
			framesSave(alone, "frames-ct-" + name);
			const auto [darker, brighter] = framesDarkerAndBrighter(alone, both);
			const int pixels = both.width() * both.height();
			EXPECT_GT(brighter, pixels / 100) << "the fan is not drawn";
			// The fan's rim, blended between the fan and what lies around it, may come out darker.
			EXPECT_LT(darker, pixels / 200) << "pixels around the fan cover the CT";
		}
	}
}
