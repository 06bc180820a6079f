#include "sdk/core/Configurable.h"
#include "sdk/core/Log.h"
#include "sdk/core/Parameter.h"
#include "sdk/core/Path.h"
#include "sdk/core/SubProperty.h"

#include <gtest/gtest.h>

using namespace Talvoren;

namespace {

enum class RenderMode : int
{
	Simple = 0,
	MaskZeroPixels = 1,
	Fancy = 2
};

struct Settings : Configurable
{
	Parameter<RenderMode> mode{"mode", RenderMode::Simple, this};
	Parameter<int> skip{"skip", 0, this};
	Parameter<bool> flip{"flip", true, this};
	Parameter<Eigen::Vector4d> color{"Color", Eigen::Vector4d::Zero(), this};
	Parameter<Eigen::Matrix4d> matrix{"matrix", Eigen::Matrix4d::Identity(), this};
	Parameter<std::string> path{"path", "", this};
	Parameter<std::optional<double>> limit{"limit", std::nullopt, this};
	Parameter<std::vector<Eigen::Vector3d>> points{"points", {}, this};

	Settings()
	{
		mode.setLabel("Render mode");
		mode.setAttribute("values", "Simple, Mask Zero Pixels, Transfer Function");
		mode.setParamType(PropertiesDetail::Enumeration);
		color.setAttribute("type", "reduced");
		color.setParamType(PropertiesDetail::Color);
		color = Eigen::Vector4d(1, 0, 1, 1);
		path.setAttribute("hidden", "true");
	}
};

struct Convex : Configurable
{
	Parameter<double> lateralMin{"steeringLateralMin", -35.0, this};
	Parameter<bool> pyramid{"pyramidMode", false, this};
	bool operator==(const Convex& o) const { return lateralMin == o.lateralMin.value() && pyramid == o.pyramid.value(); }
};

struct Geometry3D : Configurable
{
	Parameter<double> start{"beamStartDepth", 50.0, this};
	Parameter<double> end{"beamEndDepth", 140.0, this};
	SubProperty<std::optional<Convex>> convex{"convex", this};
	SubProperty<Convex> always{"always", this};
};

}    // namespace

TEST(Parameter, ConfigurationWritesValueDefaultKindAndAttributes)
{
	Settings s;
	Properties p;
	s.configuration(&p);
	EXPECT_EQ(p.paramKeys(), (std::vector<std::string>{"mode", "skip", "flip", "Color", "matrix", "path", "limit", "points"}));
	EXPECT_EQ(p.paramText("mode"), "0");
	EXPECT_EQ(p.paramType("mode"), 8);
	EXPECT_EQ(p.paramAttributes("mode"), (Properties::Attributes{{"label", "Render mode"}, {"values", "Simple, Mask Zero Pixels, Transfer Function"}}));
	EXPECT_EQ(p.param<Eigen::Vector4d>("Color", Eigen::Vector4d::Zero()), Eigen::Vector4d(1, 0, 1, 1));
	EXPECT_EQ(p.paramDefaultText("Color"), "0 0 0 0");
	EXPECT_EQ(p.paramType("Color"), 7);
	EXPECT_EQ(p.paramType("skip"), 0);
	EXPECT_EQ(p.paramText("limit"), "");
	EXPECT_EQ(p.paramAttribute("path", "hidden"), "true");
	EXPECT_TRUE(s.path.isHidden());
	EXPECT_EQ(s.mode.valueLabels(), (std::vector<std::string>{"Simple", "Mask Zero Pixels", "Transfer Function"}));

	s.skip.setWritesDefault(false);
	Properties q;
	s.configuration(&q);
	EXPECT_FALSE(q.hasParamDefault("skip"));
	EXPECT_TRUE(q.hasParamDefault("flip"));
	s.configuration(nullptr);
}

TEST(Parameter, ConfigureReadsBackAndSignalsOnlyRealChanges)
{
	Settings source;
	source.mode = RenderMode::Fancy;
	source.skip = 4;
	source.limit = 2.5;
	source.matrix = Eigen::Matrix4d::Constant(0.1);
	source.points = {{1, 2, 3}, {4, 5, 6}};
	Properties p = source.configurationProperties();

	Settings target;
	int modeSignals = 0, flipSignals = 0, ownerSignals = 0;
	target.mode.changed.connect([&] { ++modeSignals; });
	target.flip.changed.connect([&] { ++flipSignals; });
	target.parameterChanged.connect([&](ParameterBase*) { ++ownerSignals; });
	target.configure(&p);
	EXPECT_EQ(target.mode.value(), RenderMode::Fancy);
	EXPECT_EQ(target.skip.value(), 4);
	EXPECT_EQ(target.limit.value(), 2.5);
	EXPECT_EQ(target.matrix.value(), Eigen::Matrix4d::Constant(0.1));
	EXPECT_EQ(target.points.value().size(), 2u);
	EXPECT_EQ(modeSignals, 1);
	EXPECT_EQ(flipSignals, 0);
	EXPECT_EQ(ownerSignals, 5);    // mode, skip, limit, matrix, points

	target.configure(&p);
	EXPECT_EQ(ownerSignals, 5);

	// Absent or unreadable keys leave values as they are.
	Properties partial;
	partial.setParam("skip", "many");
	target.configure(&partial);
	EXPECT_EQ(target.skip.value(), 4);
	target.configure(nullptr);

	target.configureDefaults();
	EXPECT_EQ(target.mode.value(), RenderMode::Simple);
	EXPECT_EQ(target.color.value(), Eigen::Vector4d::Zero());
	EXPECT_EQ(target.limit.value(), std::nullopt);
	EXPECT_EQ(modeSignals, 2);
}

TEST(Parameter, EnumerationsKeepAnyInteger)
{
	Parameter<RenderMode> mode("mode", RenderMode::Simple);
	Properties p;
	p.setParam("mode", 17);
	mode.configure(&p);
	EXPECT_EQ(static_cast<int>(mode.value()), 17);
}

TEST(Parameter, CopyAssignmentReplacesEverythingAndAlwaysSignals)
{
	Parameter<RenderMode> a("a", RenderMode::Simple);
	Parameter<RenderMode> b("b", RenderMode::Fancy);
	b.setValue(RenderMode::MaskZeroPixels);
	b.setParamType(8);
	b.setAttribute("values", "x, y");
	int signals = 0;
	a.changed.connect([&] { ++signals; });

	a = b;
	EXPECT_EQ(a.name(), "a");
	EXPECT_EQ(a.value(), RenderMode::MaskZeroPixels);
	EXPECT_EQ(a.defaultValue(), RenderMode::Fancy);
	EXPECT_EQ(a.paramType(), 8);
	EXPECT_EQ(a.attribute("values"), "x, y");
	EXPECT_EQ(signals, 1);
	a = b;    // nothing differs, yet the listeners hear of it
	EXPECT_EQ(signals, 2);
	auto& self = a;
	a = self;
	EXPECT_EQ(signals, 2);

	a = RenderMode::MaskZeroPixels;    // a value assignment signals only a change
	EXPECT_EQ(signals, 2);
	a = RenderMode::Simple;
	EXPECT_EQ(signals, 3);
}

TEST(Parameter, DeprecatedKeysAreReadWithAWarning)
{
	Log::CaptureSink capture;
	Parameter<std::vector<double>> angles("angles", {});
	angles.addDeprecatedName("angle_list");
	angles.addDeprecatedName("oldAngles");

	struct Case
	{
		std::vector<std::pair<std::string, std::string>> entries;
		std::vector<double> expected;
		size_t warnings;
	};
	const Case cases[] = {
		{{{"angles", "1 2"}, {"angle_list", "3"}}, {1, 2}, 0},
		{{{"oldAngles", "5"}, {"angle_list", "3"}}, {3}, 1},
		{{{"angle_list", "x"}, {"oldAngles", "6 7"}}, {6, 7}, 1},
		{{{"other", "1"}}, {6, 7}, 0},
	};
	for (const auto& c : cases)
	{
		capture.clear();
		Properties p;
		for (const auto& [k, v] : c.entries)
			p.setParamText(k, v);
		angles.configure(&p);
		EXPECT_EQ(angles.value(), c.expected);
		EXPECT_EQ(capture.entries(Log::Warning, "Core.Parameter").size(), c.warnings);
	}
	capture.clear();
	Properties p;
	p.setParam("oldAngles", 9.0);
	angles.configure(&p);
	ASSERT_EQ(capture.entries(Log::Warning, "Core.Parameter").size(), 1u);
	EXPECT_EQ(capture.entries(Log::Warning, "Core.Parameter")[0].message,
			  "Using deprecated parameter name 'oldAngles'. Please use: 'angles' instead.");
}

TEST(Configurable, CopiesRegisterTheirOwnParameters)
{
	auto original = std::make_unique<Settings>();
	original->skip = 3;
	original->skip.setLabel("Skip");
	Settings copy(*original);
	EXPECT_EQ(copy.parameters().size(), 8u);
	EXPECT_EQ(copy.parameter("skip"), &copy.skip);
	EXPECT_EQ(original->parameters().size(), 8u);
	original.reset();

	Properties p = copy.configurationProperties();
	EXPECT_EQ(p.param<int>("skip", 0), 3);
	EXPECT_EQ(p.paramAttribute("skip", "label"), "Skip");

	Settings assigned;
	assigned = copy;
	EXPECT_EQ(assigned.parameters().size(), 8u);
	EXPECT_EQ(assigned.skip.value(), 3);

	// A parameter outliving its owner is left alone by the owner's destructor.
	auto loose = std::make_unique<Parameter<int>>("loose", 1);
	{
		Settings owner;
		loose->setParent(&owner);
		EXPECT_EQ(owner.parameters().size(), 9u);
	}
	EXPECT_EQ(loose->parent(), nullptr);
}

TEST(SubProperty, OptionalPartIsEngagedByItsBlockAndEmptiedWithout)
{
	Geometry3D g;
	Properties p = g.configurationProperties();
	EXPECT_EQ(p.paramKeys(), (std::vector<std::string>{"beamStartDepth", "beamEndDepth"}));
	EXPECT_EQ(p.subProperties("convex"), nullptr);
	ASSERT_NE(p.subProperties("always"), nullptr);

	Properties withConvex = p;
	withConvex.addSubProperties("convex")->setParam("pyramidMode", true);
	int signals = 0;
	g.convex.changed.connect([&] { ++signals; });
	g.configure(&withConvex);
	ASSERT_TRUE(g.convex.has_value());
	EXPECT_EQ(g.convex->lateralMin.value(), -35.0);
	EXPECT_TRUE(g.convex->pyramid.value());
	EXPECT_GE(signals, 1);

	Properties written = g.configurationProperties();
	ASSERT_NE(written.subProperties("convex"), nullptr);
	EXPECT_EQ(written.subProperties("convex")->attribute("doNotDeleteIfEmpty"), "1");
	EXPECT_EQ(written.subProperties("convex")->param<double>("steeringLateralMin", 0), -35.0);

	// Changes of the held value reach the part's listeners.
	signals = 0;
	g.convex->lateralMin = -20.0;
	EXPECT_EQ(signals, 1);

	// Without the block the part is emptied, and writing removes a stale block.
	signals = 0;
	g.configure(&p);
	EXPECT_FALSE(g.convex.has_value());
	EXPECT_EQ(signals, 1);
	g.configuration(&written);
	EXPECT_EQ(written.subProperties("convex"), nullptr);
}

TEST(SubProperty, CopiesAreDeepAndKeepForwarding)
{
	Geometry3D a;
	a.convex.emplace().lateralMin = -10.0;
	a.always->pyramid = true;
	Geometry3D b(a);
	ASSERT_TRUE(b.convex.has_value());
	EXPECT_EQ(b.convex->lateralMin.value(), -10.0);
	EXPECT_TRUE(b.always->pyramid.value());
	a.convex->lateralMin = -5.0;
	EXPECT_EQ(b.convex->lateralMin.value(), -10.0);

	int signals = 0;
	b.convex.changed.connect([&] { ++signals; });
	b.convex->lateralMin = 1.0;
	EXPECT_EQ(signals, 1);

	Geometry3D c;
	int cSignals = 0;
	c.convex.changed.connect([&] { ++cSignals; });
	c.convex = b.convex;
	EXPECT_EQ(cSignals, 1);
	c.convex = b.convex;    // equal values: no change to report
	EXPECT_EQ(cSignals, 1);
	c.convex->lateralMin = 2.0;
	EXPECT_EQ(cSignals, 2);
	c.convex = std::nullopt;
	EXPECT_FALSE(c.convex.has_value());
	EXPECT_EQ(cSignals, 3);
	EXPECT_EQ(c.configurationProperties().subProperties("convex"), nullptr);
}

TEST(Parameter, PathsAreStoredAsTheirText)
{
	Parameter<Filesystem::Path> path("path", Filesystem::Path(""));
	path.setAttribute("type", "OpenFile");
	Properties p;
	p.setParam("path", "/data/calibration file.xml");
	path.configure(&p);
	EXPECT_EQ(path.value().str(), "/data/calibration file.xml");
	Properties written;
	path.configuration(&written);
	EXPECT_EQ(written.paramText("path"), "/data/calibration file.xml");
	EXPECT_EQ(written.paramDefaultText("path"), "");
	EXPECT_EQ(written.paramAttribute("path", "type"), "OpenFile");
}
