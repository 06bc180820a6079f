/*
 * Opens the fan panel in a real application window, drives it through its fields, buttons and
 * mouse events, and checks that the stored fan, the editor and the outlines agree. An edit goes
 * from the editor or the dragged outline into the first set's component, which holds the fan in
 * pixels, and on to the 2D and 3D outlines, which use millimetres. Fitting, masking and cropping
 * reach all sets of the panel, while field edits stay with the first. The window owns the sweeps
 * and the tests keep plain pointers to them. The .moc include at the end is needed because a
 * Q_OBJECT class is defined in this source file.
 */
#include "sdk/display/GlView.h"
#include "sdk/display/ImageView2D.h"
#include "sdk/display/ImageView3D.h"
#include "sdk/gui/DataModel.h"
#include "sdk/gui/DisplayWidgetMulti.h"
#include "sdk/gui/PlainMainWindow.h"
#include "sdk/lib/AlgorithmControllerFactory.h"
#include "sdk/lib/FactoryRegistry.h"
#include "sdk/lib/SharedImageSet.h"
#include "tests/sdk/gui/ViewFixture.h"
#include "tests/us/sweep/GeometryTestSupport.h"
#include "tests/us/sweep/SweepTestSupport.h"
#include "us/display/FrameGeometryPropertiesAlgorithm.h"
#include "us/display/FrameGeometryPropertiesController.h"
#include "us/display/FrameGeometryWidget.h"
#include "us/display/InteractiveFanAnnotation.h"
#include "us/display/SweepDisplayDataController.h"
#include "us/sweep/FrameGeometryConvex.h"
#include "us/sweep/FrameGeometryLinear.h"
#include "us/sweep/FrameGeometryMetadata.h"
#include "us/sweep/FrameGeometryUtils.h"
#include "us/sweep/UltrasoundSweep.h"

#include <QDoubleSpinBox>
#include <QMouseEvent>
#include <QPushButton>

#include <gtest/gtest.h>

#include <algorithm>

using namespace Talvoren;
using namespace Talvoren::US;
using namespace Talvoren::US::Test;

namespace {

FrameGeometryMetadata& componentOf(SharedImageSet& set)
{
	return set.components().getOrCreate<FrameGeometryMetadata>();
}

// Creates the component if it is missing, hence the non-const set. The result is null as long as
// no fan is stored.
const FrameGeometry* frameGeometryPropertiesPanelGeometryOf(SharedImageSet& set)
{
	return componentOf(set).frameGeometry();
}

/// A linear fan in millimetres over part of the frame.
std::unique_ptr<FrameGeometryLinear> millimetreFan(const ImageDescriptor& desc)
{
	auto g = std::make_unique<FrameGeometryLinear>(CoordinateSystem::Image);
	g->setImgDesc(desc);
	// Millimetres count from the middle of the frame. With 0.25 mm pixels on a 64 x 48 frame the
	// middle is pixel (31.5, 23.5), so the top edge is centred on (31.5 + 2, 23.5 - 16) = (33.5,
	// 7.5).
	g->setOffset({0.5, -4.0});
	g->setWidth(10.0);
	g->setDepth(7.0);
	return g;
}

/// The panel open in an application window on sweeps of the given sizes.
struct FrameGeometryPropertiesPanelPanel
{
	// Needs at least one size, since the first set is selected and edited. Sets beyond the given
	// names stay unnamed.
	explicit FrameGeometryPropertiesPanelPanel(const std::vector<std::pair<int, int>>& sizes, const std::vector<std::string>& names = {"first", "second"},
	               bool withGeometry = true)
	{
		for (size_t i = 0; i < sizes.size(); ++i)
		{
			auto sweep = makeSweep(2, sizes[i].first, sizes[i].second, Eigen::Vector3d(0.25, 0.25, 1.0));
			sweep->setName(i < names.size() ? names[i] : std::string());
			if (withGeometry)
				componentOf(*sweep).setFrameGeometry(millimetreFan(sweep->get(0)->descriptor()));
			// The data model takes over the sweep and hands back a pointer, which stays usable
			// while the window holds the data.
			sets.push_back(static_cast<SharedImageSet*>(window.dataModel().add(std::move(sweep))));
		}
		// The first set is selected before the panel opens, so it is already the shown data when
		// init() runs.
		window.selectData(DataList({sets.front()}));
		algorithm = std::make_unique<FrameGeometryPropertiesAlgorithm>(sets);
		panel = new FrameGeometryPropertiesController(algorithm.get());
		window.addController(panel);
		panel->init();
	}
	// Members are destroyed in reverse order, so the algorithm would go before the window. The
	// controller works on that algorithm and has to leave the window first.
	~FrameGeometryPropertiesPanelPanel() { window.removeController(panel); }

	GUI::ImageView2D& view() { return *window.display().view2D(0); }
	// Looks for the panel's own annotation object by address, so other objects in the view do not
	// count.
	bool outlineShown()
	{
		const auto& objects = window.display().view2D(0)->glView().objects();
		return std::find(objects.begin(), objects.end(), panel->interactiveAnnotation()) != objects.end();
	}
	// Null for an unknown name. The callers use the result directly, so the names must match the
	// editor's object names.
	QDoubleSpinBox* field(const char* name) const { return panel->editor()->findChild<QDoubleSpinBox*>(name); }

	// Declared first and so destroyed last, because the sets that the algorithm points to live in
	// its data model.
	PlainMainWindow window;
	std::vector<SharedImageSet*> sets;
	std::unique_ptr<FrameGeometryPropertiesAlgorithm> algorithm;
	FrameGeometryPropertiesController* panel = nullptr;
};

/// The "Sweep Display" panel, counting the refreshes other panels ask of it.
class CountingSweepDisplay : public SweepDisplayDataController
{
	Q_OBJECT

public:
	using SweepDisplayDataController::SweepDisplayDataController;

	static bool createCompatible(const DataList& data, DataController** out)
	{
		// Passing null only asks the real panel whether the data suits it. Without this check and
		// the creation below, the factory would make the plain panel and nothing would be counted.
		if (!SweepDisplayDataController::createCompatible(data, nullptr))
			return false;
		if (out)
			*out = new CountingSweepDisplay(data);
		return true;
	}

	// Static because the window creates the panel through the factory. A test resets it just
	// before the step it wants to measure.
	static inline int refreshes = 0;

public slots:
	void onSelectionChanged()
	{
		++refreshes;
		// Passes the call on, so the panel still refreshes as the real one does.
		SweepDisplayDataController::onSelectionChanged();
	}
};

/// Offers the counting panel under the real panel's name while it lives.
class CountingPanels : public AlgorithmControllerFactory
{
public:
	CountingPanels()
	    : AlgorithmControllerFactory("FrameGeometryPanelTestPanels")
	{
		// This name must equal the one used to look up the panel in the window.
		registerDataController<CountingSweepDisplay>("Ultrasound;Sweep Display");
	}
};

void frameGeometryPropertiesPanelSend(GUI::View& view, QEvent::Type type, const Eigen::Vector2d& at)
{
	const Qt::MouseButton button = type == QEvent::MouseMove ? Qt::NoButton : Qt::LeftButton;
	// Qt reports the state after the event here: a release names the left button as its cause but
	// no longer as held.
	const Qt::MouseButtons held = type == QEvent::MouseButtonRelease || type == QEvent::MouseMove ? Qt::NoButton : Qt::LeftButton;
	QMouseEvent event(type, QPointF(at.x(), at.y()), QPointF(at.x(), at.y()), button, held, Qt::NoModifier);
	view.dispatchEvent(&event);
}

}    // namespace

using FrameGeometryPropertiesPanelTest = Talvoren::Test::ViewFixture;

TEST_F(FrameGeometryPropertiesPanelTest, TitleNamesTheOnlyNamedSet)
{
	struct Case
	{
		std::vector<std::pair<int, int>> sizes;
		std::vector<std::string> names;
		QString title;
	};
	// The title needs exactly one set, and that set needs a name. An empty name, or two sets even
	// if both are named, leaves the form's default title.
	const Case cases[] = {
	    {{{32, 24}}, {"liver"}, "Frame geometry properties of liver"},
	    {{{32, 24}}, {""}, "Form"},
	    {{{32, 24}, {32, 24}}, {"liver", "kidney"}, "Form"},
	};
	for (const Case& c : cases)
	{
		FrameGeometryPropertiesPanelPanel p(c.sizes, c.names);
		EXPECT_EQ(p.panel->windowTitle(), c.title);
		EXPECT_EQ(p.panel->objectName(), "SweepProperties");
	}
	// A tool window until the application places it.
	auto sweep = makeSweep(1, 8, 8);
	FrameGeometryPropertiesAlgorithm algorithm({sweep.get()});
	// Never added to a window, so it shows the flags the controller starts with. It is declared
	// after its algorithm and therefore destroyed before it.
	FrameGeometryPropertiesController alone(&algorithm);
	EXPECT_EQ(alone.windowFlags() & Qt::Tool, Qt::Tool);
}

// Opening alone already rewrites the first set's fan from millimetres to pixels. The shape must
// survive this, as the comparison with the original fan shows.
TEST_F(FrameGeometryPropertiesPanelTest, OpeningHoldsTheFanInPixels)
{
	FrameGeometryPropertiesPanelPanel p({{32, 24}, {40, 30}});
	const FrameGeometry* stored = frameGeometryPropertiesPanelGeometryOf(*p.sets[0]);
	ASSERT_NE(stored, nullptr);
	EXPECT_EQ(stored->coordinateSystem(), CoordinateSystem::Pixel);
	// The same fan: 10 mm of 0.25 mm pixels are 40 pixels.
	EXPECT_NEAR(stored->asLinear()->width(), 40.0, 1e-9);
	// Likewise, 7 mm / 0.25 mm = 28 pixels.
	EXPECT_NEAR(stored->asLinear()->depth(), 28.0, 1e-9);
	EXPECT_EQ(frameGeometryPropertiesPanelGeometryOf(*p.sets[1])->coordinateSystem(), CoordinateSystem::Image) << "only the first set is edited";
	EXPECT_EQ(p.field("linearWidthSpin")->suffix(), " px");
	ASSERT_TRUE(p.outlineShown());
	EXPECT_TRUE(p.panel->interactiveAnnotation()->gl()->geometry().isSimilar(millimetreFan(p.sets[0]->get(0)->descriptor()).get(), false, 1e-9));
	// The 3D view shows a separate object, fan3d(), not the editable annotation.
	const auto& objects3d = p.window.display().view3D(0)->glView().objects();
	EXPECT_NE(std::find(objects3d.begin(), objects3d.end(), p.panel->fan3d()), objects3d.end());
}

TEST_F(FrameGeometryPropertiesPanelTest, AFieldEditChangesTheFirstSetOnly)
{
	FrameGeometryPropertiesPanelPanel p({{32, 24}, {32, 24}});
	const auto secondBefore = frameGeometryPropertiesPanelGeometryOf(*p.sets[1])->clone();
	// A spin box signals only a real change. The depth was 28 after opening, so 20 does reach the
	// panel.
	p.field("linearDepthSpin")->setValue(20.0);
	EXPECT_DOUBLE_EQ(frameGeometryPropertiesPanelGeometryOf(*p.sets[0])->depth(), 20.0);
	// Compared with a clone made before the edit, which also shows that the second fan was not
	// converted.
	EXPECT_EQ(*frameGeometryPropertiesPanelGeometryOf(*p.sets[1]), *secondBefore);
	// The outlines follow, in millimetres.
	EXPECT_NEAR(p.panel->fan3d()->geometry().depth(), 5.0, 1e-9);
	EXPECT_NEAR(p.panel->interactiveAnnotation()->gl()->geometry().depth(), 5.0, 1e-9);
}

TEST_F(FrameGeometryPropertiesPanelTest, InitializeFitsEverySetToTheFirstFrame)
{
	// The sizes differ so that a fit to each set's own frame would give another result for the
	// second set.
	FrameGeometryPropertiesPanelPanel p({{32, 24}, {48, 40}});
	p.panel->initializeButton()->click();
	// Repeats what the button is expected to do: start from the pixel form that the first set has
	// after opening, then fit it to the first frame.
	auto fitted = millimetreFan(p.sets[0]->get(0)->descriptor())->convertTo(CoordinateSystem::Pixel);
	FrameGeometryUtils::initialize(*fitted, p.sets[0]->get(0)->descriptor());
	ASSERT_NE(frameGeometryPropertiesPanelGeometryOf(*p.sets[1]), nullptr);
	EXPECT_EQ(*frameGeometryPropertiesPanelGeometryOf(*p.sets[1]), *fitted) << "the second set's own frame plays no part";
	// The first set's copy went through the editor once more, which keeps
	// pixel fans on the grid (at most half a pixel and one pixel of width off).
	EXPECT_EQ(frameGeometryPropertiesPanelGeometryOf(*p.sets[0])->imgDesc(), p.sets[0]->get(0)->descriptor());
	EXPECT_TRUE(frameGeometryPropertiesPanelGeometryOf(*p.sets[0])->isSimilar(fitted.get(), false, 1.0 + 1e-9));
}

// The mask is switched on and off again before the crop, so the crop starts from unmasked frames.
// The second set's fan is still in millimetres here, and both forms must lead to the same cut.
TEST_F(FrameGeometryPropertiesPanelTest, MaskAndCropActOnEverySet)
{
	FrameGeometryPropertiesPanelPanel p({{64, 48}, {64, 48}});
	p.panel->maskFan();
	for (SharedImageSet* set : p.sets)
		EXPECT_NE(set->mask(0), nullptr);
	p.panel->maskFan();
	for (SharedImageSet* set : p.sets)
		EXPECT_EQ(set->mask(0), nullptr);
	// The fan spans pixels 13.5 .. 53.5 across and 7.5 .. 35.5 down: the
	// pixels whose centres lie inside are 14 .. 53 and 8 .. 35.
	p.panel->cropButton()->click();
	for (SharedImageSet* set : p.sets)
		EXPECT_EQ(set->get(0)->dimensions(), Eigen::Vector3i(40, 28, 1)) << set->name();
	// The editor shows the moved geometry of the first set.
	EXPECT_NEAR(p.field("offsetXSpin")->value(), 19.5, 1e-9);
	EXPECT_NEAR(frameGeometryPropertiesPanelGeometryOf(*p.sets[0])->offset().x(), 19.5, 1e-9);
}

TEST_F(FrameGeometryPropertiesPanelTest, AnEmptyComponentShowsTheWholeFrame)
{
	// The last argument leaves the component without a fan, so the editor has to supply one from
	// the frame itself.
	FrameGeometryPropertiesPanelPanel p({{32, 24}}, {"plain"}, false);
	const auto shown = p.panel->editor()->frameGeometry();
	ASSERT_TRUE(shown->isLinear());
	EXPECT_EQ(*shown, *FrameGeometryUtils::entireImage(p.sets[0]->get(0)->descriptor()));
	ASSERT_NE(frameGeometryPropertiesPanelGeometryOf(*p.sets[0]), nullptr) << "opening stores it";
	// An edit afterwards must work on the stored fan just as it does for a set that came with one.
	p.field("linearDepthSpin")->setValue(12.0);
	EXPECT_DOUBLE_EQ(frameGeometryPropertiesPanelGeometryOf(*p.sets[0])->depth(), 12.0);
}

TEST_F(FrameGeometryPropertiesPanelTest, DraggingTheFanUpdatesSetEditorAndOutlines)
{
	auto factory = std::make_unique<CountingPanels>();
	const AlgorithmControllerFactory* registered = factory.get();
	// Has to happen before the window exists, since the window picks its panels from the
	// registered factories. The raw pointer is kept because the factory itself is moved away, yet
	// is needed to remove it again.
	FactoryRegistry::get().registerFactories(nullptr, std::move(factory));
	// Declared before the window, so it runs after the window and its counting panel are gone. As
	// a destructor it also runs when a fatal check leaves the test early.
	struct Unregister
	{
		const AlgorithmControllerFactory* factory;
		~Unregister() { FactoryRegistry::get().removeAlgorithmControllerFactory(factory); }
	} unregister{registered};
	FrameGeometryPropertiesPanelPanel p({{64, 48}});
	// Makes sure the counting panel really took the place of the normal one. Otherwise the counter
	// would say nothing.
	ASSERT_NE(dynamic_cast<CountingSweepDisplay*>(p.window.dataController("Ultrasound;Sweep Display")), nullptr);
	// Rendered at a fixed size before the view state is read, so that the projected mouse
	// positions fit this picture.
	p.view().render(QSize(256, 192));
	const GL::ViewState state = p.view().glView().viewState();
	const FrameGeometry::Fan& fan = p.panel->interactiveAnnotation()->gl()->fan();
	// The right edge (fourth), at its middle.
	ASSERT_EQ(fan.edges.size(), 4u);
	const auto& right = fan.edges[3].points;
	const Eigen::Vector3d middle = (right.front() + right.back()) / 2;
	const Eigen::Vector2d at = state.project(middle).head<2>();
	// The window distance that matches one image pixel: 0.25 mm along x, projected and taken
	// relative to the start point.
	const Eigen::Vector2d onePixel = state.project(middle + Eigen::Vector3d(0.25, 0, 0)).head<2>() - at;
	// Kept as a number, because the drag changes the stored fan.
	const double widthBefore = frameGeometryPropertiesPanelGeometryOf(*p.sets[0])->asLinear()->width();

	frameGeometryPropertiesPanelSend(p.view(), QEvent::MouseMove, at);
	frameGeometryPropertiesPanelSend(p.view(), QEvent::MouseButtonPress, at);
	// Reset after the press, so that only the refreshes caused by the following move are counted.
	CountingSweepDisplay::refreshes = 0;
	frameGeometryPropertiesPanelSend(p.view(), QEvent::MouseMove, at + 6.0 * onePixel);
	EXPECT_EQ(CountingSweepDisplay::refreshes, 1) << "one refresh of the sweep display for one step of the drag";
	frameGeometryPropertiesPanelSend(p.view(), QEvent::MouseButtonRelease, at + 6.0 * onePixel);

	const FrameGeometry* stored = frameGeometryPropertiesPanelGeometryOf(*p.sets[0]);
	EXPECT_EQ(stored->coordinateSystem(), CoordinateSystem::Pixel);
	// From 40 pixels the width should reach 46, as only the right edge moves. The tolerance of
	// 0.51 leaves room for rounding to the pixel grid.
	EXPECT_NEAR(stored->asLinear()->width(), widthBefore + 6.0, 0.51);
	EXPECT_DOUBLE_EQ(p.field("linearWidthSpin")->value(), stored->asLinear()->width());
	// The outline works in millimetres, so the stored pixel fan is converted before the two are
	// compared.
	EXPECT_TRUE(p.panel->fan3d()->geometry().isSimilar(stored->convertTo(CoordinateSystem::Image).get(), false, 1e-9));
}

// The outline belongs to the first set, the one being edited. It leaves the 2D view when that set
// is not selected, and returns once the set is part of the selection, even if it is not in front.
TEST_F(FrameGeometryPropertiesPanelTest, TheEditableOutlineFollowsTheSelection)
{
	FrameGeometryPropertiesPanelPanel p({{32, 24}, {32, 24}});
	ASSERT_TRUE(p.outlineShown());
	p.window.selectData(DataList({p.sets[1]}));
	EXPECT_FALSE(p.outlineShown());
	p.window.selectData(DataList({p.sets[1], p.sets[0]}));
	EXPECT_TRUE(p.outlineShown());
}

#include "FrameGeometryPropertiesPanelTest.moc"
