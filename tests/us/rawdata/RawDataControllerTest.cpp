// The raw-data panel: its table and the two views, frames in step, mirrored
// annotations, exports, the hand-over to segmentation and the deletion of the
// data it shows, on small sets made here and on the demo's GE file.
#include "sdk/display/AnnotationModel.h"
#include "sdk/display/GlAnnotation.h"
#include "sdk/display/ImageView2D.h"
#include "sdk/display/InteractiveObject.h"
#include "sdk/display/InteractiveOverlay.h"
#include "sdk/gui/DataModel.h"
#include "sdk/gui/DisplayWidgetMulti.h"
#include "sdk/gui/PlainMainWindow.h"
#include "sdk/lib/AlgorithmController.h"
#include "sdk/lib/AlgorithmControllerFactory.h"
#include "sdk/lib/AlgorithmFactory.h"
#include "sdk/lib/FactoryRegistry.h"
#include "sdk/lib/OwningDataList.h"
#include "sdk/seg/Seg.h"
#include "tests/sdk/gl/GlTest.h"
#include "tests/sdk/gui/GuiTestSupport.h"
#include "tests/support/TestSupport.h"
#include "tests/us/rawdata/GeFileSupport.h"
#include "tests/us/rawdata/RawDataFixtures.h"
#include "tests/us/rawdata/RawDataTestSupport.h"
#include "tests/us/sweep/PluginShaderSources.h"
#include "us/display/GlFanGeometry.h"
#include "us/rawdata/RawDataAlgorithm.h"
#include "us/rawdata/RawDataController.h"

#include <QCheckBox>
#include <QGroupBox>
#include <QPushButton>
#include <QTableWidget>

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

using namespace Talvoren;
using namespace Talvoren::US;
using namespace Talvoren::US::Test;

namespace {

/// Stands in for the segmentation plug-in's algorithm: it keeps the image and
/// the label map it was made for.
class StandInSegmentation : public Algorithm
{
public:
	// Both pointers are kept without ownership, so the sets must outlive the algorithm. The tests
	// compare them by address to see which data reached the segmentation.
	StandInSegmentation(SharedImageSet* image, SharedImageSet* labels) : image(image), labels(labels) {}
	// Serves both as a test and as a maker: with a null `out` it just answers whether the data
	// fits, otherwise it also builds the algorithm. The order of the selection counts: the image
	// comes first and the label map second.
	static bool createCompatible(const DataList& data, Algorithm** out)
	{
		const std::vector<SharedImageSet*> sets = data.getImages();
		// The size checks come first so that `sets[1]` is read only when it exists. The selection
		// {B-mode, label map} passes, while the B-mode set alone or the two in reverse order are
		// refused.
		if (data.size() != 2 || sets.size() != 2 || sets[1]->modality() != Data::Label)
			return false;
		if (out)
			*out = new StandInSegmentation(sets[0], sets[1]);
		return true;
	}
	void compute() override { setStatus(Success); }

	SharedImageSet* image;
	SharedImageSet* labels;
};

/// Its panel: a stroke paints label 1 into the first frame and says so, as
/// the real panel does after every edit.
class StandInSegmentationPanel : public QWidget, public AlgorithmController
{
	Q_OBJECT

public:
	explicit StandInSegmentationPanel(Algorithm* algorithm) : AlgorithmController(algorithm) {}

	// Fills a rectangle whose corners are both included, in pixels of the first frame: paint(30,
	// 40, 66, 70) sets 37 x 31 = 1147 pixels to 1. The corners are not clipped, so the caller has
	// to keep them inside the frame.
	void paint(int x0, int y0, int x1, int y1)
	{
		auto* segmentation = static_cast<StandInSegmentation*>(algorithm());
		MemImage* labels = segmentation->labels->mem(0);
		for (int y = y0; y <= y1; ++y)
			for (int x = x0; x <= x1; ++x)
				labels->setValueFromDouble(1.0, x, y);
		// The values were written straight into the memory image, so the change is reported to the
		// frame before the signal goes out. A listener that reads the labels on the signal then
		// finds the finished edit.
		segmentation->labels->get(0)->setDirtyMem();
		emit labelContentChanged();
	}

signals:
	// The tests connect nothing to this signal themselves; they check its effect through the raw
	// copy of the label map. As the class with Q_OBJECT sits in a source file, the signal's body
	// comes from the .moc include at the very end, without which linking fails.
	void labelContentChanged();
};

struct StandInAlgorithms : AlgorithmFactory
{
	// The factory name and the first argument together form the key "AS.SegmentationPanel", under
	// which the tests ask the window for the panel.
	StandInAlgorithms() : AlgorithmFactory("AS") { registerAlgorithm<StandInSegmentation>("SegmentationPanel", "Segmentation;Segmentation Panel"); }
};

struct StandInPanels : AlgorithmControllerFactory
{
	StandInPanels() : AlgorithmControllerFactory("AS") {}
	std::unique_ptr<AlgorithmController> create(Algorithm* algorithm) const override
	{
		if (dynamic_cast<StandInSegmentation*>(algorithm))
			return std::make_unique<StandInSegmentationPanel>(algorithm);
		return nullptr;
	}
};

struct RawDataPanels : AlgorithmControllerFactory
{
	// The tests find this panel under "Ultrasound Raw Data", the part of the string after the
	// semicolon.
	RawDataPanels() : AlgorithmControllerFactory("US") { registerDataController<RawDataController>("Ultrasound;Ultrasound Raw Data"); }
};

/// Registers the raw-data panel and, with `segmentation`, the stand-in
/// segmentation plug-in, for the life of the object.
class Registrations
{
public:
	// The registry takes the factories over, so their addresses are noted before each move;
	// afterwards the unique pointers are empty and the destructor could not name what to remove.
	explicit Registrations(bool segmentation)
	{
		auto panels = std::make_unique<RawDataPanels>();
		m_panels = panels.get();
		FactoryRegistry::get().registerFactories(nullptr, std::move(panels));
		if (!segmentation)
			return;
		auto algorithms = std::make_unique<StandInAlgorithms>();
		auto standInPanels = std::make_unique<StandInPanels>();
		m_algorithms = algorithms.get();
		m_standInPanels = standInPanels.get();
		FactoryRegistry::get().registerFactories(std::move(algorithms), std::move(standInPanels));
	}
	// Takes out exactly what the constructor put in, so that one test's factories do not show up
	// in the next. The tests declare this object before the window: locals are destroyed in
	// reverse order, so the window goes while the factories are still registered.
	~Registrations()
	{
		FactoryRegistry::get().removeAlgorithmControllerFactory(m_panels);
		if (m_algorithms)
			FactoryRegistry::get().removeAlgorithmFactory(m_algorithms);
		if (m_standInPanels)
			FactoryRegistry::get().removeAlgorithmControllerFactory(m_standInPanels);
	}

private:
	// These pointers do not own anything; they are the handles for removal. The last two stay null
	// when no segmentation was asked for, which is what the destructor tests.
	const AlgorithmControllerFactory* m_panels = nullptr;
	const AlgorithmFactory* m_algorithms = nullptr;
	const AlgorithmControllerFactory* m_standInPanels = nullptr;
};

class RawDataControllerTest : public Talvoren::Test::GlTest
{
protected:
	void SetUp() override
	{
		GlTest::SetUp();
		// Qt widgets need an application object before the first one is constructed, and the test
		// bodies build displays, panels and windows right after this.
		Talvoren::Test::guiApplication();
	}

	// Widgets are found by object name, so the names in these helpers must be kept equal to those
	// the panel gives its widgets.
	static QTableWidget& table(RawDataController& panel) { return *panel.findChild<QTableWidget*>("tableWidgetData"); }
	static QPushButton& button(RawDataController& panel, const char* name) { return *panel.findChild<QPushButton*>(name); }
	static bool groupsEnabled(RawDataController& panel)
	{
		return panel.findChild<QGroupBox*>("groupBoxVisualization")->isEnabled() && panel.findChild<QGroupBox*>("groupBoxActions")->isEnabled();
	}
	// Changing the item makes the table emit its change signal, so the panel reacts as it would to
	// a click by the user. Column 0 is "B-Mode", column 1 is "Raw"; column 2 holds the name.
	static void check(RawDataController& panel, int row, int column, bool checked)
	{
		table(panel).item(row, column)->setCheckState(checked ? Qt::Checked : Qt::Unchecked);
	}
	/// The check boxes of the table, row by row: "B-Mode" then "Raw".
	static std::vector<std::pair<bool, bool>> checks(RawDataController& panel)
	{
		std::vector<std::pair<bool, bool>> result;
		for (int row = 0; row < table(panel).rowCount(); ++row)
			result.emplace_back(table(panel).item(row, 0)->checkState() == Qt::Checked, table(panel).item(row, 1)->checkState() == Qt::Checked);
		return result;
	}
	// A missing view counts as one that shows nothing.
	static std::vector<Data*> shown(GUI::ImageView2D* view) { return view ? view->visibleData() : std::vector<Data*>{}; }
	// Looks through all frames, starting from 0, so the result is never below 0. For a label map,
	// 0 means that nothing has been painted.
	static double maxValue(SharedImageSet& set)
	{
		double best = 0.0;
		for (int i = 0; i < set.size(); ++i)
			for (int y = 0; y < set.mem(i)->height(); ++y)
				for (int x = 0; x < set.mem(i)->width(); ++x)
					best = std::max(best, set.mem(i)->valueAsDouble(x, y));
		return best;
	}
	// An ultrasound set with no raw data component attached, which is what tells it apart from the
	// sets of bmodeWithRaw().
	static std::unique_ptr<SharedImageSet> plainUltrasound()
	{
		auto plain = std::make_unique<SharedImageSet>();
		plain->add(frame(UByte, kWidth, kHeight, 1, Eigen::Vector3d(0.5, 0.5, 1), [](int, int, int) { return 0; }));
		plain->setModality(Data::Ultrasound);
		return plain;
	}

	Talvoren::Test::PluginShaderSources m_sources;
};

}    // namespace

TEST_F(RawDataControllerTest, TheChecksChooseWhatEachViewShowsConvertingOnDemand)
{
	// The display is declared before the panel so that it is destroyed after it; the panel keeps
	// using the display it was given.
	GUI::DisplayWidgetMulti display;
	RawDataController panel;
	panel.setDisplay(&display);
	// Without a main window there is nothing to export or segment into.
	EXPECT_TRUE(panel.findChild<QGroupBox*>("groupBoxActions")->isHidden());
	EXPECT_EQ(panel.findChild<QGroupBox*>("groupBoxVisualization")->title(), "Raw Data");
	ASSERT_NE(panel.rawView(), nullptr);
	ASSERT_NE(panel.bModeView(), nullptr);
	EXPECT_TRUE(panel.viewNameOverlay()->property("View name").toBool());
	EXPECT_EQ(panel.viewNameOverlay()->text(), "Raw View");

	auto bmode = bmodeWithRaw({{"Tissue", UByte, 1}, {"Tissue 2", UByte, 1}});
	RawDataComponent& raw = *bmode->components().get<RawDataComponent>();
	panel.onSelectedDataChanged(DataList{bmode.get()});
	ASSERT_NE(panel.algorithm(), nullptr);
	EXPECT_TRUE(groupsEnabled(panel));
	ASSERT_EQ(table(panel).rowCount(), 3);
	// The starting state: the B-mode set is checked for the B-mode view and the first raw set for
	// the raw view. Row 0 is the B-mode set and the raw sets follow, so raw[0] is row 1.
	EXPECT_EQ(checks(panel), (std::vector<std::pair<bool, bool>>{{true, false}, {false, true}, {false, false}}));
	for (int row = 0; row < 3; ++row)
		EXPECT_EQ(table(panel).item(row, 2)->text().toStdString(), (std::vector<std::string>{"B-mode", "Tissue", "Tissue 2"})[row]);
	EXPECT_TRUE(panel.rawView()->isVisible());
	EXPECT_EQ(shown(panel.rawView()), std::vector<Data*>{&raw[0]});
	ASSERT_NE(panel.fanOverlay(), nullptr);

	// "Raw" on row 0: the B-mode set in the raw layout.
	check(panel, 0, 1, true);
	EXPECT_EQ(panel.rawRow(), 0);
	// Image rows exclude each other within a column: checking "Raw" on row 0 has cleared it on row
	// 1, whose "B-Mode" cell was clear already.
	EXPECT_EQ(checks(panel)[1], std::make_pair(false, false));
	// Converted sets are asked for by table row, not by index into the raw data. Here row 0 is the
	// B-mode set, and its conversion takes the frame size of the first raw set.
	SharedImageSet* rawLayout = panel.convertedSet(0);
	ASSERT_NE(rawLayout, nullptr);
	EXPECT_EQ(rawLayout->name(), "B-mode Raw");
	EXPECT_EQ(rawLayout->get(0)->dimensions(), raw[0].get(0)->dimensions());
	EXPECT_EQ(shown(panel.rawView()), std::vector<Data*>{rawLayout});

	// "B-Mode" on row 2: the second raw set in the B-mode layout.
	check(panel, 2, 0, true);
	EXPECT_EQ(panel.bModeRow(), 2);
	EXPECT_FALSE(checks(panel)[0].first);
	// Row 2 is raw[1]. The suffix tells the direction of a conversion: "Ren." for a raw set
	// brought into the B-mode layout, "Raw" for the opposite way.
	SharedImageSet* rendered = panel.convertedSet(2);
	ASSERT_NE(rendered, nullptr);
	EXPECT_EQ(rendered->name(), "Tissue 2 Ren.");
	EXPECT_EQ(rendered->get(0)->dimensions(), Eigen::Vector3i(kWidth, kHeight, 1));
	EXPECT_EQ(shown(panel.bModeView()), std::vector<Data*>{rendered});

	// The same selection again keeps the algorithm, the table and the conversions.
	RawDataAlgorithm* algorithm = panel.algorithm();
	// The pointers are compared, not just the contents: a repeated selection must not rebuild
	// anything, or the views would lose the converted sets they show and the user's checks would
	// be reset.
	panel.onSelectedDataChanged(DataList{bmode.get()});
	EXPECT_EQ(panel.algorithm(), algorithm);
	EXPECT_EQ(panel.convertedSet(0), rawLayout);
	EXPECT_EQ(panel.convertedSet(2), rendered);
	EXPECT_EQ(panel.bModeRow(), 2);

	// Unchecking the only "Raw" cell empties and hides the raw view.
	check(panel, 0, 1, false);
	// -1 stands for no checked row in the column.
	EXPECT_EQ(panel.rawRow(), -1);
	EXPECT_FALSE(panel.rawView()->isVisible());
	EXPECT_TRUE(shown(panel.rawView()).empty());

	// A sweep without raw data: no algorithm, no raw view; the rows stay, disabled.
	auto plain = plainUltrasound();
	panel.onSelectedDataChanged(DataList{plain.get()});
	EXPECT_EQ(panel.algorithm(), nullptr);
	EXPECT_FALSE(panel.rawView()->isVisible());
	EXPECT_EQ(panel.fanOverlay(), nullptr);
	// The old B-mode set still exists here, so its rows may stay as long as they cannot be used.
	// When the shown data is deleted instead, the table has to be emptied.
	EXPECT_EQ(table(panel).rowCount(), 3);
	EXPECT_FALSE(groupsEnabled(panel));
}

TEST_F(RawDataControllerTest, AConversionThatCannotBeDoneIsLoggedAndChangesNoView)
{
	GUI::DisplayWidgetMulti display;
	RawDataController panel;
	panel.setDisplay(&display);
	// A linear geometry has no fan to convert along.
	auto bmode = bmodeWithRaw({{"Tissue", UByte, 1}},
	                          FrameGeometryUtils::createLinear(CoordinateSystem::Pixel, bmodeDescriptor(), Eigen::Vector2d(48, 10), 40.0, 30.0, 0.0, true));
	panel.onSelectedDataChanged(DataList{bmode.get()});
	ASSERT_NE(panel.algorithm(), nullptr);
	// Taken before the check, as the failed conversion must leave the raw view with the set it
	// had, not empty it.
	const std::vector<Data*> before = shown(panel.rawView());
	// Has to exist before the box is checked, since the message is logged during that call.
	LogCapture log;
	check(panel, 0, 1, true);
	EXPECT_TRUE(log.has(4, "Cannot perform scan conversion. Possibly the frame geometry is falsely detected."));
	EXPECT_EQ(panel.convertedSet(0), nullptr);
	EXPECT_EQ(shown(panel.rawView()), before);
}

// Moves the focus of the B-mode set back and forth and compares the focus of each raw set with a
// fixed expectation.
TEST_F(RawDataControllerTest, RawFramesFollowTheFocusOfTheBmodeSet)
{
	GUI::DisplayWidgetMulti display;
	RawDataController panel;
	panel.setDisplay(&display);
	// Two sets of 11 frames (one per 10 B-mode frames) and one of 60 (too
	// many to step with the B-mode set: it keeps its focus).
	auto bmode = bmodeWithRaw({{"A", UByte, 1, 11}, {"B", UByte, 1, 11}, {"C", UByte, 1, 60}}, convexFan(), 100);
	RawDataComponent& raw = *bmode->components().get<RawDataComponent>();
	panel.onSelectedDataChanged(DataList{bmode.get()});
	ASSERT_NE(panel.algorithm(), nullptr);
	struct Case
	{
		int focus, a, b;
	};
	// With 100 B-mode frames for 11 raw ones, focus 57 gives raw frame 5 and focus 99 gives 9, so
	// the last raw frame, 10, is not reached. Focus 10 lies on a step: the first set is already at
	// 1 while the second is still at 0, so the two columns are not interchangeable.
	for (const Case& c : {Case{57, 5, 5}, Case{10, 1, 0}, Case{0, 0, 0}, Case{99, 9, 9}})
	{
		// This is a copy, so moving its focus alone does nothing; the raw sets follow once it is
		// set back on the B-mode set.
		Selection selection = bmode->selection();
		selection.setFocus(c.focus);
		bmode->setSelection(selection);
		EXPECT_EQ(raw[0].focus(), c.a) << c.focus;
		EXPECT_EQ(raw[1].focus(), c.b) << c.focus;
		EXPECT_EQ(raw[2].focus(), 0) << c.focus;
	}
}

TEST_F(RawDataControllerTest, DeletingTheShownDataLeavesThePanelDisabledAndTheViewsClean)
{
	// Either item of the selection may go first. Each pass builds its own display, panel and data,
	// as the first deletion leaves the panel without an algorithm.
	for (const bool deleteLabels : {false, true})
	{
		SCOPED_TRACE(deleteLabels ? "label map deleted" : "B-mode set deleted");
		GUI::DisplayWidgetMulti display;
		RawDataController panel;
		panel.setDisplay(&display);
		auto bmode = bmodeWithRaw({{"Tissue", UByte, 1}, {"Tissue 2", UByte, 1}});
		std::unique_ptr<SharedImageSet> labels = Seg::createCompatibleLabelMap(*bmode);
		panel.onSelectedDataChanged(DataList{bmode.get(), labels.get()});
		ASSERT_NE(panel.algorithm(), nullptr);
		// One B-mode row, two raw rows and the label map, which is therefore row 3.
		ASSERT_EQ(table(panel).rowCount(), 4);
		// The label map's raw copy is shown at once; converted sets fill both views.
		ASSERT_NE(panel.convertedSet(3), nullptr);
		// Both views now show sets that the panel converted itself. Deleting a source must take
		// these out of the views too, not just the deleted set.
		check(panel, 0, 1, true);
		check(panel, 2, 0, true);
		ASSERT_NE(panel.convertedSet(0), nullptr);
		ASSERT_NE(panel.convertedSet(2), nullptr);

		if (deleteLabels)
			labels.reset();
		else
			bmode.reset();
		// No events are processed between the deletion and these checks, so the panel has to let
		// go of the data while the set is being destroyed.
		EXPECT_EQ(panel.algorithm(), nullptr);
		EXPECT_FALSE(groupsEnabled(panel));
		EXPECT_EQ(table(panel).rowCount(), 0);
		EXPECT_FALSE(panel.rawView()->isVisible());
		EXPECT_EQ(panel.fanOverlay(), nullptr);
		EXPECT_EQ(panel.convertedSet(0), nullptr);
		EXPECT_TRUE(shown(panel.rawView()).empty());
		EXPECT_TRUE(shown(panel.bModeView()).empty());
		// Drawing touches everything the views still refer to.
		panel.bModeView()->render(QSize(48, 40));
		// The raw view was hidden by the deletion and is shown again so that it can be drawn as
		// well.
		panel.rawView()->setVisible(true);
		panel.rawView()->render(QSize(48, 40));
	}
}

TEST_F(RawDataControllerTest, ExportsInBothLayoutsGoIntoTheDataModel)
{
	Registrations registrations(false);
	PlainMainWindow window;
	// The data model takes ownership; the returned pointer stays usable for as long as the set is
	// in the model.
	auto* bmode = static_cast<SharedImageSet*>(window.dataModel().add(bmodeWithRaw({{"Tissue", UByte, 1}, {"Tissue 2", UByte, 1}})));
	window.selectData(DataList{bmode});
	auto* panel = dynamic_cast<RawDataController*>(window.dataController("Ultrasound Raw Data"));
	ASSERT_NE(panel, nullptr);
	EXPECT_FALSE(button(*panel, "pushButtonExportSelectionBMode").isEnabled());
	// Exports go by the selected rows, not by the check boxes, and the button stays disabled until
	// a row is selected.
	table(*panel).item(0, 2)->setSelected(true);
	table(*panel).item(1, 2)->setSelected(true);
	EXPECT_TRUE(button(*panel, "pushButtonExportSelectionBMode").isEnabled());

	struct Expected
	{
		std::string name;
		Eigen::Vector3i size;
	};
	// Clicks an export button and collects what was appended to the data model, as name and frame
	// size. The data before the click is skipped by count, so new sets must come at the end. The
	// map makes the order of the exports irrelevant.
	const auto exported = [&](const char* which) {
		const int before = window.dataModel().size();
		button(*panel, which).click();
		std::map<std::string, Eigen::Vector3i> result;
		const std::vector<Data*> all = window.dataModel().data();
		for (size_t i = static_cast<size_t>(before); i < all.size(); ++i)
		{
			auto* set = dynamic_cast<SharedImageSet*>(all[i]);
			// An exported set is a plain image set: it must not carry the raw data along.
			EXPECT_EQ(set->components().get<RawDataComponent>(), nullptr) << set->name();
			result[set->name()] = set->get(0)->dimensions();
		}
		return result;
	};
	const Eigen::Vector3i bmodeSize(kWidth, kHeight, 1), rawSize(32, 60, 1);
	// Each selected row is exported once per layout, converted only where it is not in that layout
	// already: the B-mode set keeps its name here while the raw set becomes "Tissue Ren.". The
	// next export relies on both rows still being selected.
	EXPECT_EQ(exported("pushButtonExportSelectionBMode"),
	          (std::map<std::string, Eigen::Vector3i>{{"B-mode", bmodeSize}, {"Tissue Ren.", bmodeSize}}));
	EXPECT_EQ(exported("pushButtonExportSelectionRaw"), (std::map<std::string, Eigen::Vector3i>{{"B-mode Raw", rawSize}, {"Tissue", rawSize}}));
	// The original keeps its raw data.
	EXPECT_NE(bmode->components().get<RawDataComponent>(), nullptr);

	// With only an IQ set there is no raw layout: the B-mode row exports nothing in it.
	auto* iqOnly = static_cast<SharedImageSet*>(window.dataModel().add(bmodeWithRaw({{"IQ", Float, 2}})));
	window.selectData(DataList{iqOnly});
	// The window keeps the same panel for the new selection, so the pointer from above remains
	// usable.
	ASSERT_EQ(panel, window.dataController("Ultrasound Raw Data"));
	// The new data has its own rows, so the B-mode row is selected again before exporting.
	table(*panel).item(0, 2)->setSelected(true);
	EXPECT_TRUE(exported("pushButtonExportSelectionRaw").empty());
	EXPECT_EQ(exported("pushButtonExportSelectionBMode").size(), 1u);
}

TEST_F(RawDataControllerTest, SegmentCreatesALabelMapAndFollowsItsEdits)
{
	Registrations registrations(true);
	PlainMainWindow window;
	// Another bit of the flag word must come back as it was, too.
	const int flags = window.flags() | 0x10;
	window.setFlags(flags);
	auto* bmode = static_cast<SharedImageSet*>(window.dataModel().add(bmodeWithRaw({{"Tissue", UByte, 1}})));
	window.selectData(DataList{bmode});
	auto* panel = dynamic_cast<RawDataController*>(window.dataController("Ultrasound Raw Data"));
	ASSERT_NE(panel, nullptr);
	QPushButton& segment = button(*panel, "pushButtonSegment");
	EXPECT_FALSE(segment.isHidden());
	EXPECT_EQ(segment.text(), "Segment");

	{
		LogCapture log;
		// With no row checked for the B-mode view there is nothing to segment. The click must then
		// log and stop before a label map is added or a segmentation panel is opened; the box is
		// checked again for the real run.
		check(*panel, 0, 0, false);
		EXPECT_EQ(panel->bModeRow(), -1);
		segment.click();
		EXPECT_TRUE(log.has(3, "Please select visible data for the b-mode view to segment."));
		EXPECT_EQ(window.dataModel().size(), 1);
		EXPECT_EQ(window.algorithmController("AS.SegmentationPanel"), nullptr);
		check(*panel, 0, 0, true);
	}

	segment.click();
	// Compares the whole flag word, so whatever segmenting changes in it for the hand-over has to
	// be undone by the time the click returns.
	EXPECT_EQ(window.flags(), flags);
	ASSERT_EQ(window.dataModel().size(), 2);
	auto* labels = dynamic_cast<SharedImageSet*>(window.dataModel().data()[1]);
	ASSERT_NE(labels, nullptr);
	EXPECT_EQ(labels->name(), "B-mode Segmentation");
	EXPECT_EQ(labels->modality(), Data::Label);
	// The image has to stand before the label map, which is the order the segmentation algorithm
	// accepts.
	EXPECT_EQ(window.selectedData().items(), (std::vector<Data*>{bmode, labels}));
	// The panel has to survive the change of selection that its own button caused; the reference
	// to the button would otherwise be left behind too.
	ASSERT_EQ(window.dataController("Ultrasound Raw Data"), panel);
	ASSERT_NE(panel->algorithm(), nullptr);
	EXPECT_EQ(panel->algorithm()->labelImage(), labels);
	EXPECT_EQ(segment.text(), "Edit Segmentation");
	ASSERT_EQ(table(*panel).rowCount(), 3);
	EXPECT_EQ(table(*panel).item(2, 2)->text(), "Segmentation");
	// Unlike an image row, the label map is checked in both columns next to the image shown there,
	// as it is laid over it.
	EXPECT_EQ(checks(*panel)[2], std::make_pair(true, true));

	auto* standIn = dynamic_cast<StandInSegmentationPanel*>(window.algorithmController("AS.SegmentationPanel"));
	ASSERT_NE(standIn, nullptr);
	auto* segmentation = static_cast<StandInSegmentation*>(standIn->algorithm());
	EXPECT_EQ(segmentation->image, bmode);
	EXPECT_EQ(segmentation->labels, labels);

	// An edit of the label map reaches its raw copy in the raw view.
	ASSERT_NE(panel->convertedSet(2), nullptr);
	// The copy starts out blank, so a value above 0 later can only come from the stroke.
	EXPECT_EQ(maxValue(*panel->convertedSet(2)), 0.0);
	standIn->paint(30, 40, 66, 70);
	// Asked for again after the edit, since the panel may have replaced the copy with a new set;
	// the old pointer is not relied on.
	SharedImageSet* copy = panel->convertedSet(2);
	ASSERT_NE(copy, nullptr);
	EXPECT_GT(maxValue(*copy), 0.0);
	const std::vector<Data*> raw = shown(panel->rawView());
	EXPECT_NE(std::find(raw.begin(), raw.end(), copy), raw.end());
}

TEST_F(RawDataControllerTest, SegmentingARawSetShownInTheBmodeViewHandsOverOnlyLiveData)
{
	// The label map is made for the rendered raw set; selecting it builds a new
	// table, which releases that rendering: what goes to the segmentation
	// panel is what the B-mode view shows then, the B-mode set.
	Registrations registrations(true);
	PlainMainWindow window;
	auto* bmode = static_cast<SharedImageSet*>(window.dataModel().add(bmodeWithRaw({{"Tissue", UByte, 1}})));
	window.selectData(DataList{bmode});
	auto* panel = dynamic_cast<RawDataController*>(window.dataController("Ultrasound Raw Data"));
	ASSERT_NE(panel, nullptr);
	// Puts a set that the panel converted, and that is not in the data model, into the B-mode view
	// before segmenting.
	check(*panel, 1, 0, true);
	ASSERT_NE(panel->convertedSet(1), nullptr);
	button(*panel, "pushButtonSegment").click();
	ASSERT_EQ(window.dataModel().size(), 2);
	EXPECT_EQ(window.dataModel().data()[1]->name(), "Tissue Ren. Segmentation");
	// The new table is back at its starting state with the B-mode set checked, although row 1 was
	// checked before the click.
	EXPECT_EQ(panel->bModeRow(), 0);
	auto* standIn = dynamic_cast<StandInSegmentationPanel*>(window.algorithmController("AS.SegmentationPanel"));
	ASSERT_NE(standIn, nullptr);
	EXPECT_EQ(static_cast<StandInSegmentation*>(standIn->algorithm())->image, bmode);
}

TEST_F(RawDataControllerTest, WithoutTheSegmentationPlugInSegmentLogsAndRestoresTheFlags)
{
	Registrations registrations(false);
	PlainMainWindow window;
	const int flags = window.flags();
	auto* bmode = static_cast<SharedImageSet*>(window.dataModel().add(bmodeWithRaw({{"Tissue", UByte, 1}})));
	window.selectData(DataList{bmode});
	auto* panel = dynamic_cast<RawDataController*>(window.dataController("Ultrasound Raw Data"));
	ASSERT_NE(panel, nullptr);
	EXPECT_TRUE(button(*panel, "pushButtonSegment").isHidden());
	LogCapture log;
	// The button is hidden without the plug-in, so the slot is called by name. This needs
	// onSegment to stay a slot or an invokable method; otherwise invokeMethod returns false.
	ASSERT_TRUE(QMetaObject::invokeMethod(panel, "onSegment"));
	EXPECT_TRUE(log.has(4, "The annotation plugin seems to be missing."));
	EXPECT_EQ(window.flags(), flags);
	// The label map is made before the panel is asked for, so it stays in the data model even
	// though no panel could be opened.
	EXPECT_EQ(window.dataModel().size(), 2);
}

TEST_F(RawDataControllerTest, DeletingTheSelectedSweepWithTheMainWindow)
{
	// The flag decides whether the window closes the panel along with its data or leaves it open
	// and empty; both ways are run with a converted set and a mirrored annotation in place.
	for (const bool panelsFollow : {true, false})
	{
		SCOPED_TRACE(panelsFollow ? "the panel closes" : "the panel stays");
		Registrations registrations(false);
		PlainMainWindow window;
		auto* bmode = static_cast<SharedImageSet*>(window.dataModel().add(bmodeWithRaw({{"Tissue", UByte, 1}})));
		window.selectData(DataList{bmode});
		auto* panel = dynamic_cast<RawDataController*>(window.dataController("Ultrasound Raw Data"));
		ASSERT_NE(panel, nullptr);
		check(*panel, 1, 0, true);
		window.annotationModel().add(std::make_unique<InteractiveObject>(new GlPoint(Eigen::Vector3d(1, 8, 0))), bmode);
		EXPECT_EQ(panel->annotationMirrors().size(), 1u);
		if (!panelsFollow)
			window.setFlags(window.flags() & ~MainWindowBase::DataPanelsFollowSelection);
		// The annotation is attached to the sweep and has to go with it, and its mirror in the raw
		// view as well.
		window.dataModel().remove(bmode);
		EXPECT_TRUE(window.annotationModel().annotations().empty());
		if (panelsFollow)
		{
			// The panel has been closed here, so `panel` must not be used any more; the loop goes
			// on before the checks that read it.
			EXPECT_EQ(window.dataController("Ultrasound Raw Data"), nullptr);
			continue;
		}
		ASSERT_EQ(window.dataController("Ultrasound Raw Data"), panel);
		EXPECT_EQ(panel->algorithm(), nullptr);
		EXPECT_FALSE(groupsEnabled(*panel));
		EXPECT_TRUE(panel->annotationMirrors().empty());
		// Drawing every 2D view brings out anything that still refers to the removed sweep, its
		// conversions or the mirrored annotation.
		for (GUI::ImageView2D* view : window.display().views2d())
			view->render(QSize(48, 40));
	}
}

namespace {

class RawDataControllerGeFileTest : public RawDataControllerTest
{
protected:
	// The file is written once for the whole suite, and each call of load() reads a set of its own
	// from it. The folder is static because these suite functions are.
	static void SetUpTestSuite()
	{
		s_folder = std::make_unique<Talvoren::Test::TemporaryDirectory>();
		writeGeFile(s_folder->path());
	}
	static void TearDownTestSuite() { s_folder.reset(); }

	static std::unique_ptr<SharedImageSet> load() { return loadGeBmode(s_folder->path() / "ge.dcm"); }

	static std::unique_ptr<Talvoren::Test::TemporaryDirectory> s_folder;
};

std::unique_ptr<Talvoren::Test::TemporaryDirectory> RawDataControllerGeFileTest::s_folder;

/// How many pixels of the picture are not black.
int litPixels(const QImage& picture)
{
	// The mask drops the alpha byte, since an opaque black pixel is 0xFF000000 and would otherwise
	// count as lit. The comparison adds 1 or 0 per pixel.
	int lit = 0;
	for (int y = 0; y < picture.height(); ++y)
		for (int x = 0; x < picture.width(); ++x)
			lit += (picture.pixel(x, y) & 0xFFFFFF) != 0;
	return lit;
}

}    // namespace

TEST_F(RawDataControllerGeFileTest, AnnotationsAreMirroredAndBothViewsAreDrawn)
{
	Registrations registrations(false);
	PlainMainWindow window;
	auto* bmode = static_cast<SharedImageSet*>(window.dataModel().add(load()));
	ASSERT_NE(bmode, nullptr);
	window.selectData(DataList{bmode});
	auto* panel = dynamic_cast<RawDataController*>(window.dataController("Ultrasound Raw Data"));
	ASSERT_NE(panel, nullptr);
	ASSERT_NE(panel->algorithm(), nullptr);
	// The IQ set was turned into log magnitude and phase at once.
	const auto names = bmode->components().get<RawDataComponent>()->getNames();
	EXPECT_EQ(names, (std::vector<std::string>{"Tissue 0 deg", "IQ", "IQ Log Magnitude", "IQ Phase"}));
	// The B-mode set plus the four raw sets named above.
	EXPECT_EQ(table(*panel).rowCount(), 5);

	// A point, a line and a polyline of the B-mode set appear in the raw view
	// where the algorithm puts their points.
	const RawDataAlgorithm& algorithm = *panel->algorithm();
	const std::vector<Eigen::Vector3d> points{{2.0, 20.0, 0.0}, {-6.0, 30.0, 0.0}, {5.0, 35.0, 0.0}};
	AnnotationModel& annotations = window.annotationModel();
	// The interactive objects take the annotations over; the plain pointers are kept to read the
	// points later and to move one of them.
	auto* point = new GlPoint(points[0]);
	auto* line = new GlLine(points[0], points[1]);
	auto* polyLine = new GlPolyLine(points, true);
	InteractiveObject* pointObject = annotations.add(std::make_unique<InteractiveObject>(point), bmode);
	annotations.add(std::make_unique<InteractiveObject>(line), bmode);
	annotations.add(std::make_unique<InteractiveObject>(polyLine), bmode);
	// Annotations of other data are not mirrored.
	auto other = plainUltrasound();
	annotations.add(std::make_unique<InteractiveObject>(new GlPoint(points[0])), other.get());
	const std::vector<InteractiveObject*> mirrors = panel->annotationMirrors();
	ASSERT_EQ(mirrors.size(), 3u);
	// Compares point by point with what the algorithm's own conversion gives, so the test needs no
	// fixed raw coordinates. An ASSERT in here leaves just the lambda, not the test.
	const auto expectMirrored = [&](const GlAnnotation& source, const InteractiveObject* mirror) {
		const auto& copied = static_cast<const GlAnnotation*>(mirror->object())->points();
		ASSERT_EQ(copied.size(), source.points().size());
		for (size_t i = 0; i < copied.size(); ++i)
			EXPECT_LT((copied[i] - algorithm.convert(source.points()[i], true)).norm(), 1e-9) << source.typeName() << " " << i;
	};
	expectMirrored(*point, mirrors[0]);
	expectMirrored(*line, mirrors[1]);
	expectMirrored(*polyLine, mirrors[2]);
	EXPECT_TRUE(static_cast<GlPolyLine*>(mirrors[2]->object())->closed());
	// Guards the checks above: if the conversion returned its input, mere copies would pass them.
	// This point has to end up more than 1 away from where it was.
	EXPECT_GT((static_cast<GlAnnotation*>(mirrors[0]->object())->points()[0] - points[0]).norm(), 1.0);

	// It follows moves and goes with its source.
	point->setPoints({Eigen::Vector3d(-3.0, 25.0, 0.0)});
	// The same mirror object is read again, so a move has to update it in place and not replace
	// it.
	expectMirrored(*point, mirrors[0]);
	// From here on neither `point` nor mirrors[0] is used, as both belong to the removed
	// annotation.
	annotations.remove(pointObject);
	EXPECT_EQ(panel->annotationMirrors().size(), 2u);

	// The fan is shown and hidden.
	auto* showFan = panel->findChild<QCheckBox*>("checkBoxShowFrameGeometry");
	ASSERT_NE(panel->fanOverlay(), nullptr);
	const auto& objects = [&] { return panel->bModeView()->glView().objects(); };
	EXPECT_NE(std::find(objects().begin(), objects().end(), panel->fanOverlay()), objects().end());
	// Hiding the fan takes the overlay away altogether, so the pointer is null and has to be
	// fetched anew after it is shown again.
	showFan->setChecked(false);
	EXPECT_EQ(panel->fanOverlay(), nullptr);
	const QImage withoutFan = panel->bModeView()->render(QSize(320, 240));
	showFan->setChecked(true);
	ASSERT_NE(panel->fanOverlay(), nullptr);
	const QImage withFan = panel->bModeView()->render(QSize(320, 240));
	EXPECT_NE(withFan, withoutFan);

	// Both views drawn offscreen: the B-mode frame, and the tissue scan lines
	// with the view's title and the mirrored annotations.
	ASSERT_TRUE(panel->rawView()->isVisible());
	const QImage rawPicture = panel->rawView()->render(QSize(320, 240));
	// At least a tenth of the picture, 7680 of 76800 pixels, has to be lit. Title, fan and
	// annotations alone should not reach that, so this shows that the image itself was drawn.
	EXPECT_GT(litPixels(withFan), 320 * 240 / 10);
	EXPECT_GT(litPixels(rawPicture), 320 * 240 / 10);
	// If the picture changes once the title is hidden, the title was part of the first one.
	panel->viewNameOverlay()->setVisible(false);
	EXPECT_NE(panel->rawView()->render(QSize(320, 240)), rawPicture);
}

#include "RawDataControllerTest.moc"
