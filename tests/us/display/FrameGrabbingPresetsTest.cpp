/*
 * Checks a list of presets that recognises a screen by its template, estimates a depth from a fan
 * and travels as an image set, a property tree or a data file. Templates pair with presets by
 * index, which adding, removing and matching have to respect. Saving goes from the presets through
 * an image set with a configuration component into a file, and loading runs the other way. The
 * component mends or drops values that cannot be, and the presets are built from what it kept.
 * Signals are recorded as text, so their order is checked together with their content.
 */
#include "sdk/core/Log.h"
#include "sdk/core/Properties.h"
#include "sdk/lib/SharedImageSet.h"
#include "sdk/lib/TalvorenFile.h"
#include "tests/support/TestSupport.h"
#include "tests/us/display/PresetsFixtures.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <optional>

using namespace Talvoren;
using namespace Talvoren::US;
using namespace Talvoren::US::Test;
using Preset = FrameGrabbingPresets::Preset;

namespace {

/// A template that answers a fixed similarity, to put matching through exact values.
class FixedTemplate : public ImageTemplate
{
public:
	// The screen is there to satisfy the base class: match() is overridden and ignores the image
	// it is given, so a table row decides the similarity exactly.
	explicit FixedTemplate(double similarity)
	    : ImageTemplate(screen(0), NormalisedCrossCorrelation, 0.2)
	    , m_similarity(similarity)
	{
	}
	double match(const MemImage&) const override { return m_similarity; }

private:
	double m_similarity;
};

Preset preset(double depth, std::unique_ptr<FrameGeometry> geometry = nullptr)
{
	return Preset(FrameGrabbingPresets::depthName(depth), depth, std::move(geometry));
}

/// Presets at these depths, without templates.
void fill(FrameGrabbingPresets& presets, std::initializer_list<double> depths)
{
	for (double d : depths)
		presets.addPreset(preset(d));
}

/// Two templated presets (40 and 60 mm, linear fans) with the label ROI.
void twoTemplated(FrameGrabbingPresets& presets)
{
	presets.addTemplate(screenTemplate(1), linearFan(40.0), 40.0);
	presets.addTemplate(screenTemplate(2), linearFan(60.0), 60.0);
}

// Writes the signals of one presets object down in order of arrival. The slots hold this, so the
// log must not be moved, and set-up done before it is created leaves no entries.
struct SignalLog
{
	explicit SignalLog(FrameGrabbingPresets& p)
	{
		p.presetAdded.connect([this](int i) { events.push_back("added " + std::to_string(i)); });
		p.presetChanged.connect([this](int i) { events.push_back("changed " + std::to_string(i)); });
		// The second number is one past the last removed index: taking out preset 1 logs "removed
		// 1 2", and clearing three presets logs "removed 0 3".
		p.presetsRemoved.connect([this](int a, int b) { events.push_back("removed " + std::to_string(a) + " " + std::to_string(b)); });
		p.currentPresetChanged.connect([this](int i) { events.push_back("current " + std::to_string(i)); });
		p.presetsLoaded.connect([this] { events.push_back("loaded"); });
	}
	std::vector<std::string> events;
};

std::string readPresetsBytes(const std::filesystem::path& path)
{
	std::ifstream in(path, std::ios::binary);
	std::ostringstream bytes;
	bytes << in.rdbuf();
	return std::move(bytes).str();
}

}    // namespace

TEST(FrameGrabbingPresets, MatchTable)
{
	struct Case
	{
		const char* what;
		std::vector<double> similarities;
		int current;
		double threshold;
		int expected;
	};
	// The current template has the first claim, but it needs an exact 1.0: 0.992 at the current
	// index 1 loses to 0.995 at index 0. Otherwise the highest similarity wins, with the lower
	// index on a tie, if it lies strictly above the threshold. That is why 0.99 gives -1 and
	// 0.9901 is accepted when the threshold 0 stands for 0.99.
	const Case cases[] = {
		{"no templates", {}, -1, 0.0, -1},
		{"the current template matching exactly wins over an earlier exact one", {1.0, 1.0, 0.5}, 1, 0.0, 1},
		{"without a current preset the first exact match wins", {0.5, 1.0, 1.0}, -1, 0.0, 1},
		{"a current template that is not exact is not preferred", {0.995, 0.992}, 1, 0.0, 0},
		{"a threshold of 0 means 0.99, and 0.99 itself does not match", {0.99, 0.98}, -1, 0.0, -1},
		{"just above 0.99 matches", {0.98, 0.9901}, -1, 0.0, 1},
		{"the best above the threshold", {0.5, 0.7, 0.6}, -1, 0.4, 1},
		{"of two equal best the first wins", {0.3, 0.8, 0.8}, -1, 0.4, 1},
		{"nothing above an explicit threshold", {0.3, 0.35}, -1, 0.4, -1},
		{"a current index beyond the templates is ignored", {0.995}, 4, 0.0, 0},
	};
	const auto frame = screen(0);
	for (const Case& c : cases)
	{
		FrameGrabbingPresets presets;
		for (double s : c.similarities)
			presets.addTemplate(std::make_unique<FixedTemplate>(s), preset(40.0));
		// Three presets without templates make the list longer than the templates. An index among
		// them must not be returned as a match.
		presets.addPreset(preset(70.0));
		presets.addPreset(preset(80.0));
		presets.addPreset(preset(90.0));
		// The index is stored unchecked: 4 is beyond the four presets of the last row and is still
		// read back below.
		presets.setCurrentPreset(c.current);
		EXPECT_EQ(presets.match(frame.get(), c.threshold), c.expected) << c.what;
		EXPECT_EQ(presets.match(nullptr, c.threshold), -1) << c.what << " (null image)";
		EXPECT_EQ(presets.currentPresetIndex(), c.current) << "match leaves the current index: " << c.what;
	}
}

TEST(FrameGrabbingPresets, MatchesRealScreensByTheirLabel)
{
	FrameGrabbingPresets presets;
	twoTemplated(presets);
	// Other content outside the label does not matter; the label decides.
	EXPECT_EQ(presets.match(screen(1, 3).get()), 0);
	EXPECT_EQ(presets.match(screen(2, 5).get()), 1);
	EXPECT_EQ(presets.match(screen(4).get()), -1);
}

TEST(FrameGrabbingPresets, EstimateDepth)
{
	struct Case
	{
		const char* what;
		std::function<void(FrameGrabbingPresets&)> make;
		std::function<std::unique_ptr<FrameGeometry>()> geometry;
		double expected;
	};
	auto none = [] { return std::unique_ptr<FrameGeometry>(); };
	// The reference is the second-to-last preset, 40 mm deep here. The last, 60 mm with a width of
	// 300, is there to be ignored: 199 against it would give 39.8 instead of 199 * 40 / 100 =
	// 79.6.
	auto linearPair = [](double referenceWidth) {
		return [referenceWidth](FrameGrabbingPresets& p) {
			p.addPreset(preset(40.0, linearFan(referenceWidth)));
			p.addPreset(preset(60.0, linearFan(300.0)));
		};
	};
	auto linear = [](double width) { return [width] { return linearFan(width); }; };
	// The estimate is rounded, from 80 on to steps of 5: 206 * 40 / 100 = 82.4 goes down to 80,
	// and 206.25 * 40 / 100 = 82.5, the middle, goes up to 85. Where no ratio can be formed, the
	// result is the reference depth plus 10; an empty list gives 0.
	const Case cases[] = {
		{"no presets", [](FrameGrabbingPresets&) {}, linear(10.0), 0.0},
		{"no geometry: the second-to-last depth plus 10", [](FrameGrabbingPresets& p) { fill(p, {40.0, 60.0}); }, none, 50.0},
		{"one preset is its own reference", [](FrameGrabbingPresets& p) { fill(p, {30.0}); }, none, 40.0},
		{"79.6 rounds to 80", linearPair(100.0), linear(199.0), 80.0},
		{"82.4 rounds to 80 (steps of 5 from 80 on)", linearPair(100.0), linear(206.0), 80.0},
		{"82.5 rounds to 85", linearPair(100.0), linear(206.25), 85.0},
		{"linear: width times D over the reference width", linearPair(200.0), linear(250.0), 50.0},
		{"sector: depth times short radius ratio times D per depth",
		 [](FrameGrabbingPresets& p) {
			 // 60 is 40 * 120 / 100 * 10 / 8: a smaller short radius than the reference has makes
			 // the estimate larger.
			 p.addPreset(preset(40.0, sectorFan(10.0, 100.0)));
			 p.addPreset(preset(70.0));
		 },
		 [] { return sectorFan(8.0, 120.0); }, 60.0},
		{"convex: the same with the convex radii",
		 [](FrameGrabbingPresets& p) {
			 // With equal short radii the ratio is (190 - 40) / (140 - 40) = 1.5, and 50 * 1.5 =
			 // 75.
			 p.addPreset(preset(50.0, convexFan(40.0, 140.0)));
			 p.addPreset(preset(70.0));
		 },
		 [] { return convexFan(40.0, 190.0); }, 75.0},
		{"a reference of another kind keeps D + 10", linearPair(100.0), [] { return convexFan(40.0, 190.0); }, 50.0},
		{"a reference without geometry keeps D + 10", [](FrameGrabbingPresets& p) { fill(p, {40.0, 60.0}); }, linear(10.0), 50.0},
		{"a reference width of 0 keeps D + 10", linearPair(0.0), linear(250.0), 50.0},
		{"a sector of short radius 0 keeps D + 10",
		 [](FrameGrabbingPresets& p) {
			 // The short radius of the measured fan is the divisor of the ratio, so 0 gives no
			 // ratio and leaves 40 + 10.
			 p.addPreset(preset(40.0, sectorFan(10.0, 100.0)));
			 p.addPreset(preset(70.0));
		 },
		 [] { return sectorFan(0.0, 120.0); }, 50.0},
	};
	for (const Case& c : cases)
	{
		FrameGrabbingPresets presets;
		c.make(presets);
		const auto g = c.geometry();
		EXPECT_EQ(presets.estimateDepth(g.get()), c.expected) << c.what;
	}
	Log::CaptureSink log(Log::Diagnostic);
	FrameGrabbingPresets presets;
	fill(presets, {40.0, 60.0});
	presets.estimateDepth(nullptr);
	EXPECT_TRUE(log.contains(Log::Diagnostic, "Estimated depth: 50mm"));
}

TEST(FrameGrabbingPresets, IndexAccessorsStayInsideTheList)
{
	FrameGrabbingPresets presets;
	presets.addPreset(preset(40.0, linearFan(40.0)));
	presets.addPreset(preset(60.0));
	EXPECT_EQ(presets.presetNames(), (std::vector<std::string>{"Depth 40mm", "Depth 60mm"}));
	// An index of -1 stands for the current preset. None is set yet, so it falls back to the same
	// values as an index outside the list.
	for (int i : {-2, -1, 2, 7})
	{
		EXPECT_EQ(presets.name(i), "") << i;
		EXPECT_EQ(presets.depth(i), -1.0) << i;
		EXPECT_EQ(presets.geometry(i), nullptr) << i;
	}
	EXPECT_THROW(presets.currentPreset(), std::logic_error);
	presets.setCurrentPreset(5);
	EXPECT_THROW(presets.currentPreset(), std::logic_error) << "an index beyond the list is no current preset";
	EXPECT_TRUE(presets.setCurrentPreset("Depth 40mm"));
	EXPECT_EQ(presets.name(-1), "Depth 40mm");
	EXPECT_EQ(presets.depth(-1), 40.0);
	EXPECT_NE(presets.geometry(-1), nullptr);
	EXPECT_EQ(presets.currentPreset().depth, 40.0);
	// An unknown name returns false and leaves the current index where it was, at 0.
	EXPECT_FALSE(presets.setCurrentPreset("Depth 50mm"));
	EXPECT_EQ(presets.currentPresetIndex(), 0);
}

TEST(FrameGrabbingPresets, ChangingTheListAndItsSignals)
{
	FrameGrabbingPresets presets;
	fill(presets, {40.0, 60.0});
	// Passing true has the depths rescaled by new speed over old: 3080 / 1540 = 2 turns 40 into 80
	// and 60 into 120.
	presets.setSpeedOfSound(3080.0, true);
	EXPECT_EQ(presets.depth(0), 80.0);
	EXPECT_EQ(presets.depth(1), 120.0);
	EXPECT_EQ(presets.presetNames(), (std::vector<std::string>{"Depth 40mm", "Depth 60mm"})) << "names stay";
	EXPECT_EQ(presets.speedOfSound(), 3080.0);
	// Zero, negative, not-a-number and infinite speeds are refused with one error, and speed and
	// depth stay as they were.
	for (double bad : {0.0, -1540.0, std::nan(""), double(INFINITY)})
	{
		Log::CaptureSink log(Log::Error);
		presets.setSpeedOfSound(bad, true);
		EXPECT_EQ(log.count(Log::Error), 1u) << bad;
		EXPECT_EQ(presets.speedOfSound(), 3080.0) << bad;
		EXPECT_EQ(presets.depth(0), 80.0) << bad;
	}

	presets.addPreset(preset(70.0));
	presets.setCurrentPreset(1);
	SignalLog signalLog(presets);
	// Preset 1 is current, so changing it also announces the current preset; changing preset 0
	// does not. Index 3 is past the end, and -1 does not stand for the current preset here, so
	// neither logs an event.
	presets.setPreset(1, linearFan(20.0), 45.0);
	presets.setPreset(0, nullptr, 42.5);
	presets.setPreset(3, nullptr, 10.0);
	presets.setPreset(-1, nullptr, 10.0);
	EXPECT_EQ(presets.presetNames(), (std::vector<std::string>{"Depth 42.5mm", "Depth 45mm", "Depth 70mm"}));
	EXPECT_NE(presets.geometry(1), nullptr);
	EXPECT_EQ(signalLog.events, (std::vector<std::string>{"changed 1", "current 1", "changed 0"}));

	// Removing keeps the current index on its preset.
	signalLog.events.clear();
	// The current preset moves from index 1 to 0 when the one before it goes, and the new index is
	// announced.
	EXPECT_TRUE(presets.removePreset(0, false));
	EXPECT_EQ(presets.currentPresetIndex(), 0);
	EXPECT_EQ(presets.currentPreset().name, "Depth 45mm");
	// With true as second argument no "removed" event is logged, but the current index still is,
	// now -1 because the current preset itself is gone.
	EXPECT_TRUE(presets.removePreset(0, true));
	EXPECT_EQ(presets.currentPresetIndex(), -1);
	EXPECT_FALSE(presets.removePreset(1, false));
	EXPECT_FALSE(presets.removePreset("Depth 1mm", false));
	EXPECT_EQ(signalLog.events, (std::vector<std::string>{"removed 0 1", "current 0", "current -1"}));

	FrameGrabbingPresets three;
	fill(three, {1.0, 2.0, 3.0});
	SignalLog threeSignals(three);
	// Preset 1 goes with an event; the next, removed with true, goes without one. One preset is
	// left, so the two added afterwards get the indexes 1 and 2.
	EXPECT_TRUE(three.removePreset(1, false));
	EXPECT_TRUE(three.removePreset("Depth 3mm", true));
	three.addPreset(preset(4.0));
	three.addPreset(preset(5.0));
	three.setCurrentPreset(2);
	three.clear();
	EXPECT_EQ(three.size(), 0);
	EXPECT_EQ(three.currentPresetIndex(), -1);
	EXPECT_EQ(threeSignals.events, (std::vector<std::string>{"removed 1 2", "added 1", "added 2", "current 2", "removed 0 3", "current -1"}));
}

TEST(FrameGrabbingPresets, TemplatesPairWithPresetsByIndex)
{
	FrameGrabbingPresets presets;
	presets.addTemplate(screenTemplate(1), preset(10.0));    // A
	presets.addPreset(preset(20.0));                         // B
	// The return value is the preset's index, 2, though the template is the second one. As pairs
	// go by index, that template belongs to preset 1, which was added without one.
	EXPECT_EQ(presets.addTemplate(screenTemplate(2), preset(30.0)), 2);    // C
	EXPECT_EQ(presets.numTemplates(), 2);
	EXPECT_EQ(presets.match(screen(2).get()), 1) << "the new template is B's";
	const auto set = presets.toSis();
	EXPECT_EQ(set->size(), 2);

	// Removing a preset takes its template; the others keep their pairs.
	presets.removePreset(0, true);
	// The template of preset 0 has left with it, which moves the remaining template and preset B
	// together from index 1 to 0.
	EXPECT_EQ(presets.numTemplates(), 1);
	EXPECT_EQ(presets.match(screen(2).get()), 0);
	// C has index 1 now, and the one template is at index 0, so no template goes with C.
	presets.removePreset(1, true);
	EXPECT_EQ(presets.numTemplates(), 1) << "a preset without template leaves the templates";
}

TEST(FrameGrabbingPresets, RoiLivesInTheTemplatesAndIsClippedToTheirImages)
{
	FrameGrabbingPresets presets;
	EXPECT_TRUE(presets.roi().isEmpty());
	// The region is kept in the templates, so with none to hold it the value is dropped, and the
	// templates added next bring their own.
	presets.setRoi(labelRoi());
	EXPECT_TRUE(presets.roi() == FrameGrabbingPresets::ROI()) << "nothing is stored without templates";
	twoTemplated(presets);
	EXPECT_TRUE(presets.roi() == labelRoi());
	FrameGrabbingPresets::ROI wide;
	wide.topLeft = Eigen::Vector2i(-5, 3);
	wide.bottomRight = Eigen::Vector2i(500, 40);
	// Clipping to the 64 x 48 images turns -5 into 0 and 500 into 64, while 3 and 40 lie inside
	// and stay.
	presets.setRoi(wide);
	EXPECT_EQ(presets.roi().topLeft, Eigen::Vector2i(0, 3));
	EXPECT_EQ(presets.roi().bottomRight, Eigen::Vector2i(64, 40));
	EXPECT_EQ(presets.imageTemplate(1)->regions()[0].bottomRight, Eigen::Vector2i(64, 40));
}

TEST(FrameGrabbingPresets, PropertyTreeForm)
{
	Talvoren::Test::TemporaryDirectory dir;
	registerPresetsComponent();
	const std::string path = (dir / "presets.tvf").string();
	{
		FrameGrabbingPresets saved;
		twoTemplated(saved);
		ASSERT_TRUE(saved.save(path));
	}
	FrameGrabbingPresets presets;
	presets.load(path);
	ASSERT_EQ(presets.size(), 2);
	// Added after loading, so the file does not hold it. The tree then names the file for the
	// first two presets and writes out a block for this one alone.
	presets.addPreset(preset(80.0, linearFan(80.0)));
	Properties tree("presets");
	presets.configuration(&tree);
	EXPECT_EQ(tree.param<std::string>("file", ""), path);
	EXPECT_FALSE(tree.hasParam("speedOfSound"));
	ASSERT_EQ(tree.numSubProperties(), 1u);
	const Properties* block = tree.subProperties("Depth 80mm");
	ASSERT_NE(block, nullptr);
	EXPECT_EQ(block->param<double>("depth", 0.0), 80.0);
	ASSERT_NE(block->subProperties("frameGeometry"), nullptr);
	EXPECT_NE(block->subProperties("frameGeometry")->subProperties("FrameGeometryLinear"), nullptr);

	tree.setParam("speedOfSound", 1480.0);
	FrameGrabbingPresets restored;
	// The presets of the file come first and the tree's own block is appended, which gives the
	// order 40, 60, 80. The speed of sound set in the tree is the one that counts.
	restored.configure(&tree);
	EXPECT_EQ(restored.presetNames(), (std::vector<std::string>{"Depth 40mm", "Depth 60mm", "Depth 80mm"}));
	EXPECT_EQ(restored.numTemplates(), 2);
	EXPECT_EQ(restored.speedOfSound(), 1480.0);
	ASSERT_NE(restored.geometry(2), nullptr);
	EXPECT_EQ(restored.geometry(2)->asLinear()->width(), 80.0);

	// Blocks that are no presets, without depth, or with a geometry that cannot be read.
	Properties odd("presets");
	// Three ways for a block not to become a preset: it holds something else, it has no depth, or
	// its geometry is of an unknown kind. The last two have to be reported.
	odd.addSubProperties("notes")->setParam("text", std::string("ignored"));
	Properties* noDepth = odd.addSubProperties("Depth 5mm");
	noDepth->addSubProperties("frameGeometry")->addSubProperties("FrameGeometryLinear")->setParam("width", 10.0);
	Properties* badGeometry = odd.addSubProperties("Depth 6mm");
	badGeometry->setParam("depth", 6.0);
	badGeometry->addSubProperties("frameGeometry")->addSubProperties("NoSuchGeometry");
	Log::CaptureSink log(Log::Warning);
	FrameGrabbingPresets fromOdd;
	fromOdd.configure(&odd);
	EXPECT_EQ(fromOdd.size(), 0);
	EXPECT_TRUE(log.contains(Log::Warning, "'Depth 5mm' has no depth"));
	EXPECT_TRUE(log.contains(Log::Error, "Found frameGeometry subproperties, but couldn't configure the geometry"));
}

TEST(FrameGrabbingPresets, TheImageSetForm)
{
	FrameGrabbingPresets presets;
	fill(presets, {40.0, 60.0});
	presets.setSpeedOfSound(1450.0, false);
	auto set = presets.toSis();
	// Without templates there are no images to store, so the presets travel in the component's
	// properties alone, with a default region.
	EXPECT_EQ(set->size(), 0);
	const auto* component = set->components().get<FrameGrabbingConfigComponent>();
	ASSERT_NE(component, nullptr);
	EXPECT_TRUE(component->depthRoi() == FrameGrabbingPresets::ROI());
	EXPECT_EQ(component->speedOfSound(), 1450.0);
	ASSERT_NE(component->properties(), nullptr);
	EXPECT_EQ(component->properties()->numSubProperties(), 2u);

	FrameGrabbingPresets loaded;
	SignalLog signalLog(loaded);
	loaded.load(set.get());
	EXPECT_EQ(loaded.presetNames(), presets.presetNames());
	EXPECT_EQ(loaded.numTemplates(), 0);
	EXPECT_EQ(loaded.speedOfSound(), 1450.0);
	EXPECT_EQ(signalLog.events.back(), "loaded");

	// Three images for two presets: presets kept, no templates.
	for (int i = 0; i < 3; ++i)
		set->add(std::shared_ptr<MemImage>(screen(i)));
	Log::CaptureSink log(Log::Error);
	signalLog.events.clear();
	// Images become templates by index, so a third image has no partner among two presets. The
	// presets still load without templates, and the "loaded" signal still comes last.
	loaded.load(set.get());
	EXPECT_EQ(loaded.size(), 2);
	EXPECT_EQ(loaded.numTemplates(), 0);
	EXPECT_TRUE(log.contains(Log::Error, "SharedImageSet contains more images than presets, skipping the loading of templates"));
	EXPECT_EQ(signalLog.events.back(), "loaded");

	// A set without the component clears the presets and says so.
	SharedImageSet plain;
	log.clear();
	// Unlike a file that cannot be read, which leaves the presets alone, a set without the
	// component empties them.
	loaded.load(&plain);
	EXPECT_EQ(loaded.size(), 0);
	EXPECT_TRUE(log.contains(Log::Error, "SharedImageSet doesn't have FrameGrabbingConfigComponent"));
}

TEST(FrameGrabbingPresets, ThePresetsFile)
{
	Talvoren::Test::TemporaryDirectory dir;
	registerPresetsComponent();
	FrameGrabbingPresets presets;
	twoTemplated(presets);
	presets.addPreset(preset(80.0, linearFan(80.0)));
	presets.setSpeedOfSound(1500.0, false);
	const std::string path = (dir / "presets.tvf").string();
	ASSERT_TRUE(presets.save(path));

	FrameGrabbingPresets loaded;
	loaded.load(path);
	EXPECT_EQ(loaded.file(), path);
	EXPECT_EQ(loaded.speedOfSound(), 1500.0);
	EXPECT_EQ(loaded.numTemplates(), 2);
	EXPECT_TRUE(loaded.roi() == labelRoi());
	EXPECT_EQ(loaded.match(screen(2).get()), 1);
	const auto copy = loaded.clone();
	EXPECT_TRUE(*copy == *presets.clone()) << "templates, presets and geometries come back";
	EXPECT_EQ(copy->speedOfSound(), 1540.0) << "a copy starts at the default speed of sound";
	EXPECT_TRUE(copy->file().empty());

	// The same file with the component under its older id.
	struct OlderComponent : FrameGrabbingConfigComponent
	{
		std::string id() const override { return "UltrasoundFrameGrabbingConfigComponent"; }
	};
	auto set = presets.toSis();
	auto older = std::make_unique<OlderComponent>();
	// Assigning through the base copies the data and leaves the overridden id in place.
	static_cast<FrameGrabbingConfigComponent&>(*older) = *set->components().get<FrameGrabbingConfigComponent>();
	// Taken out before the older one is added, so that the saved set holds the presets under the
	// older id alone.
	set->components().remove<FrameGrabbingConfigComponent>();
	set->components().add(std::move(older));
	ASSERT_TRUE(TalvorenFile(dir / "older.tvf").save(*set));
	FrameGrabbingPresets fromOlder;
	fromOlder.load((dir / "older.tvf").string());
	EXPECT_TRUE(*fromOlder.clone() == *presets.clone());
	EXPECT_EQ(fromOlder.speedOfSound(), 1500.0);

	// A truncated file changes nothing.
	std::filesystem::copy_file(path, dir / "short.tvf");
	std::filesystem::resize_file(dir / "short.tvf", std::filesystem::file_size(path) - 40);
	Log::CaptureSink log(Log::Error);
	// Loaded into an object that already holds presets, to show that a failed read keeps them:
	// still 3 presets and 2 templates.
	loaded.load((dir / "short.tvf").string());
	EXPECT_TRUE(log.contains(Log::Error, "Error in loading '" + (dir / "short.tvf").string() + "'"));
	EXPECT_EQ(log.entries(Log::Error, "FrameGrabbingController").size(), 1u);
	EXPECT_EQ(loaded.size(), 3);
	EXPECT_EQ(loaded.numTemplates(), 2);

	// A data file of another kind, and files that name each other, change nothing.
	log.clear();
	SharedImageSet plain;
	plain.add(std::shared_ptr<MemImage>(screen(0)));
	ASSERT_TRUE(TalvorenFile(dir / "plain.tvf").save(plain));
	loaded.load((dir / "plain.tvf").string());
	EXPECT_TRUE(log.contains(Log::Error, "holds no frame-grabbing presets"));
	EXPECT_EQ(loaded.size(), 3);
	auto looped = presets.toSis();
	auto block = std::make_unique<Properties>(*looped->components().get<FrameGrabbingConfigComponent>()->properties());
	// The block names the very file it is about to be saved in, so following the name would lead
	// back to the same file without end. The loader has to report this and still deliver the three
	// presets.
	block->setParam("file", (dir / "looped.tvf").string());
	looped->components().get<FrameGrabbingConfigComponent>()->setProperties(std::move(block));
	ASSERT_TRUE(TalvorenFile(dir / "looped.tvf").save(*looped));
	log.clear();
	FrameGrabbingPresets fromLoop;
	fromLoop.load((dir / "looped.tvf").string());
	EXPECT_TRUE(log.contains(Log::Error, "the presets files name each other"));
	EXPECT_EQ(fromLoop.size(), 3);

	// A file that cannot be written.
	log.clear();
	EXPECT_FALSE(presets.save((dir / "no-such-folder" / "p.tvf").string()));
	EXPECT_TRUE(log.contains(Log::Error, "Error in saving to '"));
}

// A presets file edited by hand with values that cannot be: each is mended
// as the file is read, with a warning, so that `info` (the component) and
// the editor (the presets) agree, and the file itself stays as it was.
TEST(FrameGrabbingConfigComponent, ValuesAFileCarriesThatCannotBeAreMendedWithAWarning)
{
	Talvoren::Test::TemporaryDirectory dir;
	registerPresetsComponent();
	const auto roi = [](int x0, int y0, int x1, int y1) {
		FrameGrabbingPresets::ROI r;
		r.topLeft = Eigen::Vector2i(x0, y0);
		r.bottomRight = Eigen::Vector2i(x1, y1);
		return r;
	};
	struct Case
	{
		const char* name;
		double speedOfSound;
		FrameGrabbingPresets::ROI written;
		double thirdDepth;
		double speedRead;
		FrameGrabbingPresets::ROI read;
		int presets;
		const char* warning;    // empty: none
	};
	// A bad speed becomes 1540, a bad depth drops its preset, and a region that is reversed or
	// lies outside becomes the default one. A region that merely reaches beyond the image is
	// clipped: -5 2 to 99999 10 becomes 0 2 to 64 10.
	const std::vector<Case> cases = {
		{"as written", 1500.0, labelRoi(), 80.0, 1500.0, labelRoi(), 3, ""},
		{"no speed", 0.0, labelRoi(), 80.0, 1540.0, labelRoi(), 3, "speed of sound of 0 m/s is no speed of sound (it takes 50 to 9999 m/s); 1540 m/s is taken"},
		{"a negative speed", -1540.0, labelRoi(), 80.0, 1540.0, labelRoi(), 3, "speed of sound of -1540 m/s"},
		{"a negative depth", 1500.0, labelRoi(), -4.0, 1500.0, labelRoi(), 2, "The preset 'Depth 80mm' has a depth of -4 mm"},
		{"a reversed rectangle", 1500.0, roi(28, 10, 4, 2), 80.0, 1500.0, FrameGrabbingPresets::ROI(), 3, "crop rectangle 28 10 to 4 2 is reversed"},
		{"a rectangle far outside", 1500.0, roi(99999, 99999, 100000, 100000), 80.0, 1500.0, FrameGrabbingPresets::ROI(), 3,
		 "lies outside their 64 x 48 templates; the whole image is compared instead"},
		{"a rectangle reaching beyond", 1500.0, roi(-5, 2, 99999, 10), 80.0, 1500.0, roi(0, 2, 64, 10), 3, "it was clipped to 0 2 to 64 10"},
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.name);
		FrameGrabbingPresets presets;
		twoTemplated(presets);
		presets.addPreset(preset(80.0, linearFan(80.0)));
		auto set = presets.toSis();
		auto* component = set->components().get<FrameGrabbingConfigComponent>();
		// Set on the component, because the presets' own setSpeedOfSound refuses values such as 0
		// and -1540.
		component->setSpeedOfSound(c.speedOfSound);
		component->setDepthRoi(c.written);
		// The properties are changed in a copy and handed back. The block keeps its name Depth
		// 80mm, so the warning names it that way although its depth is now another.
		auto templates = std::make_unique<Properties>(*component->properties());
		templates->subProperties("Depth 80mm")->setParam("depth", c.thirdDepth);
		component->setProperties(std::move(templates));
		const std::filesystem::path path = dir / "presets.tvf";
		ASSERT_TRUE(TalvorenFile(path).save(*set));
		// Taken before the first load, for the check at the end that reading did not write the
		// mended values back.
		const std::string bytes = readPresetsBytes(path);

		Log::CaptureSink log(Log::Warning);
		TalvorenFile file(path);
		const auto loaded = file.load();
		ASSERT_TRUE(loaded) << file.error();
		const auto* images = dynamic_cast<const SharedImageSet*>((*loaded)[0]);
		ASSERT_TRUE(images);
		const auto* read = images->components().get<FrameGrabbingConfigComponent>();
		ASSERT_TRUE(read);
		EXPECT_EQ(read->speedOfSound(), c.speedRead);
		EXPECT_TRUE(read->depthRoi() == c.read) << read->depthRoi().topLeft.transpose() << " " << read->depthRoi().bottomRight.transpose();
		FrameGrabbingPresets editor;
		editor.load(path.string());
		EXPECT_EQ(editor.speedOfSound(), c.speedRead);
		EXPECT_EQ(editor.size(), c.presets);
		if (*c.warning)
			EXPECT_TRUE(log.contains(Log::Warning, c.warning));
		else
			EXPECT_TRUE(log.entries(Log::Warning).empty()) << log.entries(Log::Warning).front().message;
		EXPECT_EQ(readPresetsBytes(path), bytes);
	}
}

// The values as a hand-edited file holds them, text and all: each one that
// cannot be read or cannot be is named in a warning and taken as documented.
TEST(FrameGrabbingConfigComponent, ValuesThatCannotBeReadOrCannotBeAreNamed)
{
	// Speed, corners and depth are text here, so that a row can hold what no number type could,
	// such as 15x0.
	struct Case
	{
		const char* speed;
		const char* topLeft;
		const char* bottomRight;
		const char* depth;
		double speedRead;
		Eigen::Vector2i bottomRightRead;
		int presets;
		const char* warning;    // empty: none
	};
	// The text has to be a number as a whole: 15x0 is not read as 15. 1e9 is a number but above
	// 9999, so 1540 is taken. One bad corner resets the region: with a top left of 700 the bottom
	// right becomes 0 0 although 9 8 was readable. An empty depth counts as missing, not as an
	// unreadable number.
	const std::vector<Case> cases = {
		{"1500", "1 2", "9 8", "40", 1500.0, {9, 8}, 2, ""},
		{"15x0", "1 2", "9 8", "40", 1540.0, {9, 8}, 2, "speed of sound of 15x0 m/s is no speed of sound"},
		{"1e9", "1 2", "9 8", "40", 1540.0, {9, 8}, 2, "speed of sound of 1e9 m/s is no speed of sound (it takes 50 to 9999 m/s)"},
		{"nan", "1 2", "9 8", "40", 1540.0, {9, 8}, 2, "speed of sound of nan m/s"},
		{"1500", "700", "9 8", "40", 1500.0, {0, 0}, 2, "a corner topLeft '700', which is not two whole numbers"},
		{"1500", "1 2", "99999999999 67", "40", 1500.0, {0, 0}, 2, "a corner bottomRight '99999999999 67'"},
		{"1500", "1 2", "9 8", "-4", 1500.0, {9, 8}, 1, "The preset 'Depth 40mm' has a depth of -4 mm, which no preset can have"},
		{"1500", "1 2", "9 8", "0", 1500.0, {9, 8}, 1, "has a depth of 0 mm"},
		{"1500", "1 2", "9 8", "1e308", 1500.0, {9, 8}, 1, "has a depth of 1e308 mm, which no preset can have (it takes 0.01 to 9999 mm)"},
		{"1500", "1 2", "9 8", "NaN", 1500.0, {9, 8}, 1, "has a depth of 'NaN', which is no number"},
		{"1500", "1 2", "9 8", "4x0", 1500.0, {9, 8}, 1, "has a depth of '4x0', which is no number"},
		{"1500", "1 2", "9 8", "", 1500.0, {9, 8}, 1, "The preset 'Depth 40mm' has no depth"},
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(std::string(c.speed) + " / " + c.topLeft + " / " + c.bottomRight + " / " + c.depth);
		Properties tree("c");
		tree.setParamText("speedOfSound", c.speed);
		Properties* roi = tree.addSubProperties("depthRoi");
		roi->setParamText("topLeft", c.topLeft);
		roi->setParamText("bottomRight", c.bottomRight);
		Properties* templates = tree.addSubProperties("templates");
		Properties* kept = templates->addSubProperties("Depth 60mm");
		kept->setParam("depth", 60.0);
		// An empty geometry block is accepted, as the rows with two presets show; the unknown kind
		// in the property tree test above is what gets a block skipped.
		kept->addSubProperties("frameGeometry");
		Properties* edited = templates->addSubProperties("Depth 40mm");
		edited->setParamText("depth", c.depth);
		edited->addSubProperties("frameGeometry");

		Log::CaptureSink log(Log::Warning);
		FrameGrabbingConfigComponent component;
		component.configure(&tree);
		EXPECT_EQ(component.speedOfSound(), c.speedRead);
		EXPECT_EQ(component.depthRoi().bottomRight, c.bottomRightRead);
		ASSERT_NE(component.properties(), nullptr);
		// The component itself drops the preset with the bad depth, so the presets configured from
		// its properties count the same.
		EXPECT_EQ(component.properties()->numSubProperties(), static_cast<size_t>(c.presets));
		FrameGrabbingPresets presets;
		presets.configure(component.properties());
		EXPECT_EQ(presets.size(), c.presets);
		if (*c.warning)
			EXPECT_TRUE(log.contains(Log::Warning, c.warning));
		else
			EXPECT_TRUE(log.entries(Log::Warning).empty()) << log.entries(Log::Warning).front().message;
	}
}

TEST(FrameGrabbingConfigComponent, ConfigurationEqualityAndCopies)
{
	FrameGrabbingConfigComponent c;
	Properties tree("c");
	tree.setParam("speedOfSound", 1600.0);
	tree.addSubProperties("depthRoi")->setParam("topLeft", Eigen::Vector2i(1, 2));
	tree.subProperties("depthRoi")->setParam("bottomRight", Eigen::Vector2i(9, 8));
	tree.addSubProperties("templates")->addSubProperties("Depth 40mm")->setParam("depth", 40.0);
	c.configure(&tree);
	EXPECT_EQ(c.speedOfSound(), 1600.0);
	EXPECT_EQ(c.depthRoi().topLeft, Eigen::Vector2i(1, 2));
	EXPECT_EQ(c.depthRoi().bottomRight, Eigen::Vector2i(9, 8));
	ASSERT_NE(c.properties(), nullptr);

	Properties bare("c");
	// Missing entries are not treated alike: the speed goes back to 1540, while templates and
	// region keep what was configured before.
	c.configure(&bare);
	EXPECT_EQ(c.speedOfSound(), 1540.0) << "a missing speed of sound is 1540";
	ASSERT_NE(c.properties(), nullptr) << "a missing template block keeps the old one";
	EXPECT_NE(c.properties()->subProperties("Depth 40mm"), nullptr);
	EXPECT_EQ(c.depthRoi().topLeft, Eigen::Vector2i(1, 2));
	// A null tree has to be accepted and must leave the templates in place, as a comparison below
	// relies on them.
	c.configure(nullptr);

	c.setSpeedOfSound(1700.0);
	const FrameGrabbingConfigComponent copy(c);
	EXPECT_EQ(copy.speedOfSound(), 1700.0);
	EXPECT_TRUE(copy == c);
	EXPECT_TRUE(c.clone()->equals(c));
	FrameGrabbingConfigComponent other = c;
	other.setSpeedOfSound(1400.0);
	EXPECT_TRUE(other == c) << "the speed of sound is not compared";
	FrameGrabbingPresets::ROI roi;
	roi.bottomRight = Eigen::Vector2i(3, 3);
	other.setDepthRoi(roi);
	EXPECT_FALSE(other == c);
	FrameGrabbingConfigComponent empty;
	EXPECT_FALSE(empty == c) << "a template block against none";
	EXPECT_TRUE(empty == FrameGrabbingConfigComponent());

	// What configuration writes reads back equal.
	Properties written("FrameGrabbingConfigComponent");
	c.configuration(&written);
	FrameGrabbingConfigComponent back;
	back.configure(&written);
	EXPECT_TRUE(back == c);
	// Checked on its own, because the equality above ignores the speed.
	EXPECT_EQ(back.speedOfSound(), 1700.0);
	EXPECT_EQ(c.id(), "FrameGrabbingConfigComponent");
}
