/*
 * Checks how the sweep display handler puts sweeps into 2D and 3D views and takes them out again.
 * A 2D view gets a pair of sweep and display options in its slice, while the 3D views share one
 * renderer per sweep, which the handler hands out through renderer3d. Showing, hiding and deleting
 * a sweep are followed by looking into the views' own object lists. The options widgets are tested
 * through the component stored on the sweep and a display that counts its refreshes.
 */
#include "tests/us/display/SweepDisplayTestSupport.h"

#include "sdk/display/DisplayBase.h"
#include "sdk/display/GlSlice.h"
#include "sdk/display/ImageView2D.h"
#include "sdk/display/ImageView3D.h"
#include "sdk/gui/DisplayOptions2dWidget.h"
#include "sdk/gui/DisplayOptions3dWidget.h"
#include "tests/sdk/gui/GuiTestSupport.h"
#include "us/display/GlSweep3D.h"
#include "us/display/SweepDisplayOptions.h"
#include "us/display/SweepDisplayOptions3dWidget.h"

#include <QComboBox>

#include <algorithm>
#include <memory>

using namespace Talvoren;
using namespace Talvoren::US;

namespace {

class SweepDisplayHandlerTest : public US::Test::SweepDisplayTest
{
protected:
	// Frame f holds the value 10 * (f + 1) and lies at z = f. All frames are selected, since a
	// sweep with an empty selection is not visible in 3D and would log a warning.
	std::unique_ptr<UltrasoundSweep> sweep(int frames = 3)
	{
		auto s = US::Test::makeSweep(frames, 8, 6, 1.0, [](int f, int, int) { return 10 * (f + 1); }, [](int f) { return US::Test::translation(0, 0, f); });
		s->setSelection(Selection::fromAll(frames));
		return s;
	}
	// Counts how often the view's slice lists this data; more than one would mean that showing it
	// twice added it twice.
	static int pairsOf(GUI::SliceView& view, const Data* data)
	{
		const auto& pairs = view.sliceView().slice().data();
		return static_cast<int>(std::count_if(pairs.begin(), pairs.end(), [&](const auto& p) { return p.first == data; }));
	}
	// Compares addresses without reading the object, so it can also be asked about a renderer that
	// has already been deleted.
	static bool holds(GUI::ImageView3D& view, const GlObject* object)
	{
		const auto& objects = view.volumeView().objects();
		return std::find(objects.begin(), objects.end(), object) != objects.end();
	}
};

// Takes the place of the display behind the options widgets and counts how often they ask it to
// redraw.
struct CountingDisplay : GUI::DisplayBase
{
	void refresh() override { ++refreshes; }
	int refreshes = 0;
};

TEST_F(SweepDisplayHandlerTest, TwoDViewsGetOnePairEachAndThreeDViewsShareOneRenderer)
{
	auto s = sweep();
	EXPECT_TRUE(handler().handlesType(s.get()));
	GUI::ImageView2D first, second;
	handler().show(s.get(), first);
	// Showing the sweep again in the same view must not add a second pair.
	handler().show(s.get(), first);
	handler().show(s.get(), second);
	EXPECT_EQ(pairsOf(first, s.get()), 1);
	EXPECT_EQ(pairsOf(second, s.get()), 1);
	EXPECT_EQ(first.sliceView().slice().data().front().second, &first.displayOptions(s.get())) << "the 2D view's own options";
	EXPECT_NE(dynamic_cast<GlSliceRendererSweep*>(first.sliceView().slice().renderer(s.get())), nullptr);

	GUI::ImageView3D a, b;
	handler().show(s.get(), a);
	handler().show(s.get(), b);
	GlSweep3D* renderer = handler().renderer3d(s.get());
	ASSERT_NE(renderer, nullptr);
	EXPECT_EQ(renderer->sweeps(), std::vector<UltrasoundSweep*>{s.get()});
	EXPECT_TRUE(holds(a, renderer));
	EXPECT_TRUE(holds(b, renderer));

	// Hiding affects the one view; the shared renderer stays alive for the other.
	handler().hide(s.get(), a);
	EXPECT_FALSE(holds(a, renderer));
	EXPECT_TRUE(holds(b, renderer));
	handler().show(s.get(), a);
	EXPECT_EQ(handler().renderer3d(s.get()), renderer) << "the same object comes back";
	EXPECT_TRUE(holds(a, renderer));

	handler().hide(s.get(), first);
	EXPECT_EQ(pairsOf(first, s.get()), 0);
	// Still shown in second, a and b; first was hidden above.
	EXPECT_EQ(handler().views(s.get()).size(), 3u);

	// A view that does not show the sweep is left as it is.
	GUI::ImageView2D other;
	auto unrelated = sweep();
	handler().show(unrelated.get(), other);
	handler().hide(s.get(), other);
	EXPECT_EQ(pairsOf(other, unrelated.get()), 1);
	EXPECT_EQ(handler().views(s.get()).size(), 3u);
	CountingDisplay display;
	// No options widget is made for a view that does not show the sweep.
	EXPECT_EQ(handler().createDisplayOptionsWidget(s.get(), display, other), nullptr);
}

TEST_F(SweepDisplayHandlerTest, WhatIsHandledAndTheWarnings)
{
	auto empty = std::make_unique<UltrasoundSweep>();
	SharedImageSet plain;
	EXPECT_FALSE(handler().handlesType(empty.get()));
	EXPECT_FALSE(handler().handlesType(&plain));
	EXPECT_FALSE(handler().handlesType(nullptr));
	// Turning down an empty sweep, a plain image set or null is ordinary and logs nothing, unlike
	// the volumes below.
	EXPECT_TRUE(entries.empty());

	auto volumes = std::make_unique<UltrasoundSweep>();
	ImageDescriptor cube(5121, 4, 4, 4, 1);
	volumes->add(std::make_shared<SharedImage>(MemImage::create(cube)));
	volumes->add(std::make_shared<SharedImage>(MemImage::create(cube)));
	// Two images with a depth of 4 make the sweep a set of volumes, the kind that is refused with
	// a warning.
	ASSERT_EQ(volumes->kind(), Data::VolumeSet);
	EXPECT_FALSE(handler().handlesType(volumes.get()));
	EXPECT_EQ(count(Log::Warning, "SweepDisplayHandler does not handle volumetric sweep containers (VOLUMESET)."), 1);

	auto unselected = sweep();
	unselected->setSelection(Selection());
	GUI::ImageView3D a, b;
	const std::string warning = "Sweep 'probe sweep' was added to a 3D view but will not be visible due to an empty Selection.";
	handler().show(unselected.get(), a);
	handler().hide(unselected.get(), a);
	handler().show(unselected.get(), a);
	handler().show(unselected.get(), b);
	// Shown in a, again in a after hiding, and in b: three adds, three warnings.
	EXPECT_EQ(count(Log::Warning, warning), 3) << "once per add";
	// The warning does not stop the sweep from being added, so its renderer is in the view.
	EXPECT_TRUE(holds(b, handler().renderer3d(unselected.get())));
}

TEST_F(SweepDisplayHandlerTest, ADeletedSweepLeavesNoRendererInTheViews)
{
	GUI::ImageView3D view;
	auto s = sweep();
	// Goes through the view rather than calling the handler, so the view itself has to find the
	// handler for the sweep.
	view.setVisibleData({s.get()});
	const GlObject* renderer = handler().renderer3d(s.get());
	ASSERT_NE(renderer, nullptr);
	ASSERT_TRUE(holds(view, renderer));
	s.reset();
	EXPECT_FALSE(holds(view, renderer));
	// A renderer left in the list would be used here after its sweep is gone.
	EXPECT_NO_THROW(view.render(QSize(32, 32)));
}

TEST_F(SweepDisplayHandlerTest, TheThreeDOptionsWidgetSetsTheRenderModeAndEnablesTheTransferFunctionEditor)
{
	Talvoren::Test::guiApplication();
	auto s = sweep();
	GUI::ImageView3D view;
	GUI::ImageView2D view2d;
	handler().show(s.get(), view);
	handler().show(s.get(), view2d);
	CountingDisplay display;

	std::unique_ptr<QWidget> options2d(handler().createDisplayOptionsWidget(s.get(), display, view2d));
	auto* editor2d = dynamic_cast<DisplayOptions2dWidget*>(options2d.get());
	ASSERT_NE(editor2d, nullptr);
	// The widget edits the options of this very view, not a copy of them.
	EXPECT_EQ(editor2d->options(), &view2d.displayOptions(s.get()));

	std::unique_ptr<QWidget> widget(handler().createDisplayOptionsWidget(s.get(), display, view));
	auto* options = dynamic_cast<SweepDisplayOptions3dWidget*>(widget.get());
	ASSERT_NE(options, nullptr);
	// The render mode lives in a component of the sweep, so the widget and the renderer refer to
	// the same value.
	auto& component = *s->components().get<SweepDisplayOptions>();
	int emitted = 0;
	component.renderMode3d.changed.connect([&] { ++emitted; });
	EXPECT_EQ(options->renderModeBox()->currentIndex(), 0);
	EXPECT_FALSE(options->options3dWidget()->isEnabled());

	struct Step
	{
		int index;
		bool enabled;
		int emitted;
	};
	// Transfer function editing is enabled for mode 2 alone. The emitted column is a running
	// total: 2, 2, 1, 0 gives 1, 1, 2, 3, because the second 2 changes nothing.
	for (const Step& step : {Step{2, true, 1}, Step{2, true, 1}, Step{1, false, 2}, Step{0, false, 3}})
	{
		options->renderModeBox()->setCurrentIndex(step.index);
		EXPECT_EQ(static_cast<int>(component.renderMode3d.value()), step.index);
		EXPECT_EQ(options->options3dWidget()->isEnabled(), step.enabled);
		EXPECT_EQ(emitted, step.emitted) << "choosing the current item again emits nothing";
	}
	// One refresh for each real change, so the repeated choice did not redraw either.
	EXPECT_EQ(display.refreshes, 3);
}

}    // namespace
