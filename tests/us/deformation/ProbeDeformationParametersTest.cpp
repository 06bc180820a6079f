/*
 * Exercises how GlProbeDeformation spreads a flat list of numbers over its fields and reads it
 * back, and which events its setters send. The mode, the probe flag and the list of used labels
 * together choose the layout, so they are set before values are written. A listener counts the
 * events by kind: in these tests a change of layout arrives as kind 0 and a change of values as
 * kind 1.
 */
#include "us/deformation/GlProbeDeformation.h"

#include "sdk/core/Log.h"
#include "sdk/lib/SharedImageSet.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>

using namespace Talvoren;
using namespace Talvoren::US;
using Eigen::Vector3d;

namespace {

// The callback captures this, so a counter must stay at the address where it was built while it is
// connected.
struct ProbeDeformationParametersCounter
{
	explicit ProbeDeformationParametersCounter(Deformation& d)
	{
		connection = d.notifyListeners.connect([this](DeformationEvent e) {
			// The range check comes before the indexing because kinds has two slots. A failing
			// ASSERT_TRUE returns from the lambda, so such an event is not counted.
			ASSERT_TRUE(e.kind == 0 || e.kind == 1);
			++kinds[e.kind];
		});
	}
	int kinds[2] = {0, 0};
	std::shared_ptr<SignalConnection> connection;
};

}    // namespace

TEST(ProbeDeformationParameters, DefaultLayoutsReadAndWrite)
{
	struct Case
	{
		const char* name;
		int mode;
		bool modify;
		std::vector<double> written;
		std::function<void(const GlProbeDeformation&)> check;
		std::vector<double> readBack;
	};
	const Case cases[] = {
	    {"mode 0", 0, false, {10, 5},
	     [](const GlProbeDeformation& d) {
		     // Amplitude and non-linearity are given in percent: 10 is stored as 0.1 and 5 as
		     // 0.05, and both read back as written.
		     EXPECT_DOUBLE_EQ(d.deformationAmplitude, 0.1);
		     EXPECT_DOUBLE_EQ(d.deformationNonLinearity, 0.05);
		     EXPECT_EQ(d.bulgeAmp, 0.0);
		     EXPECT_EQ(d.bulgeShape, 0.01);
		     EXPECT_EQ(d.bulgeOutOfPlaneFactor, 1.0);
	     },
	     {10, 5}},
	    {"negative amplitude", 0, false, {-10},
	     [](const GlProbeDeformation& d) { EXPECT_EQ(d.deformationAmplitude, 0.0); }, {0, 0}},
	    {"mode 2", 2, false, {10, 0, 25},
	     [](const GlProbeDeformation& d) { EXPECT_DOUBLE_EQ(d.elevationRatio, 0.5); }, {10, 0, 25}},
	    {"mode 4", 4, false, {10, 0, 20, 10},
	     [](const GlProbeDeformation& d) {
		     // The bulge amplitude has a divisor of 200 rather than 100: 20 gives 0.1 here, just
		     // as 40 gives 0.2 when it is set by label further down.
		     EXPECT_DOUBLE_EQ(d.bulgeAmp, 0.1);
		     EXPECT_DOUBLE_EQ(d.bulgeOutOfPlaneFactor, 0.5);
		     EXPECT_DOUBLE_EQ(d.bulgeShape, 0.01);
	     },
	     {10, 0, 20, 10}},
	    {"mode 4 with shape", 4, false, {10, 0, 20, 10, 2},
	     [](const GlProbeDeformation& d) { EXPECT_DOUBLE_EQ(d.bulgeShape, 1.01); }, {10, 0, 20, 10}},
	    {"mode 0 moving the probe", 0, true, {10, 0, 1, 2, 3, 20, 120},
	     [](const GlProbeDeformation& d) {
		     EXPECT_EQ(d.probePosition, Vector3d(1, 2, 3));
		     EXPECT_EQ(d.probeRadiusMin, 20.0);
		     EXPECT_EQ(d.probeRadiusMax, 120.0);
	     },
	     {10, 0, 1, 2, 3, 20, 120}},
	    // Mode 4 keeps its own layout whether or not the probe moves.
	    {"mode 4 moving the probe", 4, true, {10, 0, 20, 10, 1, 2, 3},
	     [](const GlProbeDeformation& d) {
		     EXPECT_DOUBLE_EQ(d.bulgeAmp, 0.1);
		     // The fifth value, 1, does not land in the position even though the probe flag is
		     // set, and only four values are read back.
		     EXPECT_EQ(d.probePosition, Vector3d::Zero());
		     EXPECT_EQ(d.numberOfParameters(), 4);
	     },
	     {10, 0, 20, 10}},
	};
	for (const auto& c : cases)
	{
		SCOPED_TRACE(c.name);
		GlProbeDeformation d;
		d.setMode(c.mode);
		d.setModifyProbeParameters(c.modify);
		// Connected after the mode and flag calls, so the single kind 1 event expected below can
		// only come from setParameters.
		ProbeDeformationParametersCounter counter(d);
		d.setParameters(c.written);
		EXPECT_EQ(counter.kinds[1], 1);
		c.check(d);
		// Nine slots are more than the longest layout here, which has seven, so the size check
		// shows that parameters() also shrinks the vector it is given.
		std::vector<double> out(9, -1.0);
		d.parameters(out);
		ASSERT_EQ(out.size(), c.readBack.size());
		for (size_t i = 0; i < out.size(); ++i)
			EXPECT_NEAR(out[i], c.readBack[i], 1e-9) << i;
		EXPECT_EQ(d.numberOfParameters(), static_cast<int>(c.readBack.size()));
	}
}

TEST(ProbeDeformationParameters, SingleParametersByLabel)
{
	GlProbeDeformation d;
	EXPECT_EQ(d.numberOfParameters(), 2);
	// A known label reads 0 here while an unknown one gives NaN, which lets a caller tell a
	// mistyped label from a zero value.
	EXPECT_EQ(d.parameter("Bulge shape"), 0.0);
	EXPECT_EQ(d.parameter("Probe elevation ratio"), 0.0);
	EXPECT_TRUE(std::isnan(d.parameter("Nonsense")));
	d.setMode(2);
	// Written straight to the field to get past the setters. A zero ratio cannot be read back, so
	// parameters() logs an error and leaves the third slot at the 7 it came with.
	d.elevationRatio = 0.0;
	Log::CaptureSink log;
	std::vector<double> out{1, 2, 7};
	d.parameters(out);
	EXPECT_EQ(out[2], 7.0);
	EXPECT_TRUE(log.contains(Log::Error, "Invalid probe elevation ratio, zero"));
}

TEST(ProbeDeformationParameters, UsedParametersChooseTheLayout)
{
	GlProbeDeformation d;
	ProbeDeformationParametersCounter counter(d);
	{
		Log::CaptureSink log;
		// The bulge label is refused until mode 4 is set. A refused call returns false, sends no
		// event and leaves the list of used labels empty.
		EXPECT_FALSE(d.setUsedParameters({"Bulge amplitude"}));
		EXPECT_TRUE(log.contains(Log::Error, "Invalid parameter name for GlProbeDeformation: Bulge amplitude"));
		// A label given twice is refused like an invalid one.
		EXPECT_FALSE(d.setUsedParameters({"Radial amplitude", "Radial amplitude"}));
		EXPECT_EQ(log.count(Log::Error), 2u);
	}
	EXPECT_EQ(counter.kinds[0], 0);
	EXPECT_TRUE(d.usedParameters().empty());

	d.setMode(4);
	EXPECT_EQ(counter.kinds[0], 1);
	EXPECT_TRUE(d.setUsedParameters({"Bulge amplitude"}));
	EXPECT_EQ(counter.kinds[0], 2);
	// With one used label the list has one entry, and its first value goes to the bulge amplitude:
	// 40 / 200 = 0.2.
	d.setParameters({40});
	EXPECT_DOUBLE_EQ(d.bulgeAmp, 0.2);
	std::vector<double> out;
	d.parameters(out);
	EXPECT_EQ(out, std::vector<double>{40});

	// Leaving mode 4 drops the bulge rows and closes the gap they leave.
	EXPECT_TRUE(d.setUsedParameters({"Bulge amplitude", "Radial amplitude", "Probe position y"}));
	d.setMode(0);
	EXPECT_EQ(d.numberOfParameters(), 2);
	EXPECT_EQ(d.usedParameters(), (std::vector<std::string>{"Radial amplitude", "Probe position y"}));
	// The remaining labels keep their order, so 30 is now the radial amplitude (0.3) and 7 the y
	// position, which is reachable by label although the probe flag is off.
	d.setParameters({30, 7});
	EXPECT_DOUBLE_EQ(d.deformationAmplitude, 0.3);
	EXPECT_EQ(d.probePosition.y(), 7.0);
	d.parameters(out);
	EXPECT_EQ(out.size(), 2u);
	EXPECT_DOUBLE_EQ(out[0], 30);
	EXPECT_DOUBLE_EQ(out[1], 7);

	// Setting the same mode or the same flag again sends nothing.
	const int kind0 = counter.kinds[0];
	d.setMode(0);
	d.setModifyProbeParameters(false);
	EXPECT_EQ(counter.kinds[0], kind0);
	d.setModifyProbeParameters(true);
	EXPECT_EQ(counter.kinds[0], kind0 + 1);

	// An empty list returns to the default layout. The flag is on by now, so that is two
	// deformation values, three coordinates and two radii, seven in all.
	EXPECT_TRUE(d.setUsedParameters({}));
	EXPECT_EQ(d.numberOfParameters(), 7);
	EXPECT_EQ(counter.kinds[0], kind0 + 2);
}

TEST(ProbeDeformationParameters, NotificationsPerOperation)
{
	struct Case
	{
		const char* name;
		std::function<void(GlProbeDeformation&)> operation;
		int kind0, kind1;
	};
	// Each row runs on a new object. An empty setParameters or configure still sends a value
	// event, whereas the typed setters stay silent when the object ends up with the values it
	// already had.
	const Case cases[] = {
	    {"setMode", [](GlProbeDeformation& d) { d.setMode(1); }, 1, 0},
	    {"invalid setMode", [](GlProbeDeformation& d) { d.setMode(9); }, 0, 0},
	    {"setParameters", [](GlProbeDeformation& d) { d.setParameters({}); }, 0, 1},
	    {"setDeformationParameters", [](GlProbeDeformation& d) { d.setDeformationParameters(0.1, -1); }, 0, 1},
	    {"unchanged setDeformationParameters", [](GlProbeDeformation& d) { d.setDeformationParameters(-1, 0); }, 0, 0},
	    {"setProbeParameters", [](GlProbeDeformation& d) { d.setProbeParameters(Vector3d(0, 0, 1), 10, 100); }, 0, 1},
	    {"unchanged setProbeParameters", [](GlProbeDeformation& d) { d.setProbeParameters(Vector3d::Zero(), 10, 100); }, 0, 0},
	    {"configure", [](GlProbeDeformation& d) { Properties p; d.configure(&p); }, 0, 1},
	    {"setIdentity of the identity", [](GlProbeDeformation& d) { d.setIdentity(); }, 0, 0},
	    {"setDistanceVolume outside mode 3", [](GlProbeDeformation& d) { d.setDistanceVolume(nullptr); }, 0, 0},
	    {"setUsedParameters", [](GlProbeDeformation& d) { d.setUsedParameters({"Min probe radius"}); }, 1, 0},
	};
	for (const auto& c : cases)
	{
		SCOPED_TRACE(c.name);
		GlProbeDeformation d;
		ProbeDeformationParametersCounter counter(d);
		c.operation(d);
		EXPECT_EQ(counter.kinds[0], c.kind0);
		EXPECT_EQ(counter.kinds[1], c.kind1);
	}
	// An object built with an image set does react to setDistanceVolume, unlike the default-built
	// one in the table.
	GlProbeDeformation three(std::make_shared<SharedImageSet>());
	ProbeDeformationParametersCounter counter(three);
	three.setDistanceVolume(nullptr);
	EXPECT_EQ(counter.kinds[1], 1);
}
