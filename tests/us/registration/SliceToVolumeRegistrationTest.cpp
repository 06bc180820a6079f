// The slice-to-volume registration: creation, settings, how the parameter
// vector is read, penalties, and what a run leaves on the data.
#include "us/registration/SliceToVolumeRegistrationAlgorithm.h"

#include "sdk/core/Log.h"
#include "sdk/core/Pose.h"
#include "sdk/core/Properties.h"
#include "sdk/lib/DataList.h"
#include "sdk/lib/ErrorFunction.h"
#include "sdk/lib/GatingMetadata.h"
#include "sdk/lib/OptimizerNL.h"
#include "sdk/lib/TrackingSequence.h"
#include "tests/us/registration/RegistrationTestSupport.h"
#include "us/deformation/GlProbeDeformation.h"
#include "us/simulation/GlUltrasoundSimulation.h"
#include "us/sweep/UltrasoundSweep.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <functional>
#include <limits>
#include <stdexcept>

using namespace Talvoren;
using namespace Talvoren::US;
using namespace Talvoren::US::RegistrationTest;
using S2V = SliceToVolumeRegistrationAlgorithm;

namespace {

/// Blobs and a sloping edge in world millimetres, around the test sweep.
double sliceField(const Eigen::Vector3d& p)
{
	// The features are placed relative to the turned pose's origin but along the world axes. At
	// that origin the field is 60 + 120·e^(-50/20) + 90·e^(-152/30) + 80/2, about 110.
	const Eigen::Vector3d c = turnedPose().block<3, 1>(0, 3);
	const Eigen::Vector3d q = p - c;
	auto blob = [&](const Eigen::Vector3d& at, double r2) { return std::exp(-(q - at).squaredNorm() / r2); };
	// The last term is a smooth step from 0 to 80 across a tilted plane, which gives contrast away
	// from the blobs too. At the centre of the second blob the sum is about 60 + 90 + 70 = 220,
	// which still fits a byte voxel.
	return 60.0 + 120.0 * blob({-5, 3, 4}, 20.0) + 90.0 * blob({6, -4, 10}, 30.0) + 80.0 / (1.0 + std::exp(-(q.x() + 0.5 * q.y() - 0.2 * q.z())));
}

/// 64³ float voxels of 1 mm over the test sweep (`makeSweep`), the field's values.
std::unique_ptr<SharedImageSet> sliceVolume(int pixelType = 5126, Data::Modality modality = Data::CT)
{
	// Only the translation comes from the turned pose, moved 10 mm along its third axis; the
	// rotation stays identity, so the voxel grid is parallel to the world axes.
	Eigen::Matrix4d pose = Eigen::Matrix4d::Identity();
	pose.block<3, 1>(0, 3) = turnedPose().block<3, 1>(0, 3) + turnedPose().block<3, 1>(0, 2) * 10.0;
	// This descriptor holds no image. It only supplies the pixel-to-image matrix for the grid, so
	// its pixel type does not matter when a byte volume is built.
	ImageDescriptor d(5126, 64, 64, 64, 1);
	d.setSpacing(Eigen::Vector3d::Ones(), true);
	const Eigen::Matrix4d toWorld = pose * d.pixelToImageMatrix();
	// Each voxel is taken to world coordinates before the field is sampled, so the content stays
	// where the field puts it, whatever pose the volume has.
	auto value = [&](int x, int y, int z) { return sliceField((toWorld * Eigen::Vector4d(x, y, z, 1.0)).head<3>()); };
	if (pixelType == 5121)
		return makeVolume<std::uint8_t>({64, 64, 64}, Eigen::Vector3d::Ones(), modality, pose, value);
	return makeVolume<float>({64, 64, 64}, Eigen::Vector3d::Ones(), modality, pose, value);
}

/// A penalty provider that answers a fixed factor and records what it was asked.
class FixedPenalty : public ErrorFunction
{
public:
	explicit FixedPenalty(double factor) : factor(factor) {}
	void evaluateError(std::vector<double>& errors) override { errors = {factor}; }
	double penalize(double cost, const std::vector<double>&) override
	{
		// Counted before the hook runs, so a call whose hook throws is still counted.
		++calls;
		if (onCall)
			onCall(cost);
		// A caller that passes 1 gets the bare factor back; a caller that passes a real cost gets
		// the scaled cost.
		return cost * factor;
	}
	double factor;
	int calls = 0;
	// Optional hook that sees the cost before scaling. Tests use it to record the state of the
	// data at that moment, or to throw out of the penalty call.
	std::function<void(double)> onCall;
};

// GoogleTest builds a new fixture for each test, so sweep and volume start fresh every time.
// Within one test they are shared by all algorithm instances, which is why loops put registration,
// matrix or deformation back between cases.
class SliceToVolumeRegistrationTest : public RegistrationGlTest
{
protected:
	std::unique_ptr<UltrasoundSweep> sweep = makeSweep(20);
	std::unique_ptr<SharedImageSet> volume = sliceVolume();
};

}    // namespace

TEST_F(SliceToVolumeRegistrationTest, CreationFromTheSelectedData)
{
	auto floatA = sliceVolume(5126);
	auto floatB = sliceVolume(5126);
	auto byteA = sliceVolume(5121);
	auto byteB = sliceVolume(5121);
	auto tracking = std::make_unique<TrackingSequence>();
	struct Case
	{
		const char* name;
		std::vector<Data*> items;
		bool accepted;
		SharedImageSet* volume;
	};
	// The table fixes the selection rule: one sweep plus one or two image sets and nothing else.
	// Of two image sets at least one must be float, and the first one registers unless it is the
	// only float. So float then byte registers the byte volume, while byte then float also
	// registers the byte volume.
	const Case cases[] = {
	    {"sweep and one volume", {sweep.get(), byteA.get()}, true, byteA.get()},
	    {"volume listed first", {floatA.get(), sweep.get()}, true, floatA.get()},
	    {"two float volumes: the first registers", {sweep.get(), floatA.get(), floatB.get()}, true, floatA.get()},
	    {"only the first float: the second registers", {sweep.get(), floatA.get(), byteA.get()}, true, byteA.get()},
	    {"only the second float", {sweep.get(), byteA.get(), floatA.get()}, true, byteA.get()},
	    {"two volumes, neither float", {sweep.get(), byteA.get(), byteB.get()}, false, nullptr},
	    {"a sweep alone", {sweep.get()}, false, nullptr},
	    {"no sweep", {floatA.get(), floatB.get()}, false, nullptr},
	    {"a tracking stream instead of a volume", {sweep.get(), floatA.get(), tracking.get()}, false, nullptr},
	    {"four items", {sweep.get(), floatA.get(), floatB.get(), byteA.get()}, false, nullptr},
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.name);
		DataList list;
		for (Data* d : c.items)
			list.add(d);
		// Without an output pointer the call only answers whether the data fit; the answer must
		// match that of the creating call below.
		EXPECT_EQ(S2V::createCompatible(list), c.accepted);
		Algorithm* made = nullptr;
		EXPECT_EQ(S2V::createCompatible(list, &made), c.accepted);
		// Takes ownership before any check can leave the loop body, so a created algorithm is
		// freed even when an assertion returns early. For a refused list it simply holds null.
		std::unique_ptr<Algorithm> owner(made);
		if (!c.accepted)
		{
			EXPECT_EQ(made, nullptr);
			continue;
		}
		auto* s2v = dynamic_cast<S2V*>(made);
		ASSERT_NE(s2v, nullptr);
		EXPECT_EQ(s2v->volume(), c.volume);
		EXPECT_EQ(s2v->sweep(), sweep.get());
	}
	EXPECT_THROW(S2V(nullptr, sweep.get()), std::invalid_argument);
	EXPECT_THROW(S2V(volume.get(), nullptr), std::invalid_argument);

	// The defaults that depend on the data: NCC against an ultrasound volume,
	// single-frame evaluation from 80 selected frames on.
	auto usVolume = sliceVolume(5126, Data::Ultrasound);
	EXPECT_EQ(S2V(usVolume.get(), sweep.get()).similarityMeasure(), 2);
	EXPECT_EQ(S2V(volume.get(), sweep.get()).similarityMeasure(), 4);
	EXPECT_FALSE(S2V(volume.get(), sweep.get()).singleFrame());
	auto longSweep = makeSweep(80, 0.5, 16);
	// The threshold counts selected frames, so all 80 are selected explicitly. The 20-frame sweep
	// checked above stays below it.
	longSweep->setSelection(Selection::fromAll(80));
	EXPECT_TRUE(S2V(volume.get(), longSweep.get()).singleFrame());
}

TEST_F(SliceToVolumeRegistrationTest, TheElevenKeysRoundTripAndOutOfRangeValuesAreRefused)
{
	S2V written(volume.get(), sweep.get());
	written.setSimGPU(false);
	written.setSimilarityMeasure(3);
	written.setLC2PatchSize(5);
	written.setDownsampling(3);
	written.setLC2DebugOut(true);
	written.setSingleFrame(true);
	written.setFramesOnCPU(false);
	written.setAttenuation(20);
	written.setGain(30);
	written.setDeformation(40);
	// Zero matters here: configuring the second algorithm with a compression above zero would
	// attach a probe deformation to the shared volume, and the checks further down expect none.
	written.setCompression(0);
	written.setMLModelFilePath("/models/similarity.yaml");
	Properties p;
	written.configuration(&p);
	const std::vector<std::string> keys = {"similarityGPU", "similarityMeasure", "patchSize", "downsampling", "debugOut", "singleFrame", "framesOnCPU",
	                                       "attenuation",   "gain",              "deformation", "compression", "mLModelFilePath"};
	for (const std::string& key : keys)
		EXPECT_TRUE(p.hasParam(key)) << key;

	// A second algorithm takes the written values and writes them out again. Comparing both
	// property sets as text catches a key that is written but not read, or read into the wrong
	// setting.
	S2V read(volume.get(), sweep.get());
	read.configure(&p);
	Properties back;
	read.configuration(&back);
	for (const std::string& key : keys)
		EXPECT_EQ(back.paramText(key), p.paramText(key)) << key;
	EXPECT_EQ(read.gain(), 30);
	EXPECT_EQ(read.mLModelFilePath(), "/models/similarity.yaml");
	EXPECT_TRUE(read.singleFrame());
	EXPECT_FALSE(read.framesOnCPU());
	// A null property set is accepted by both directions; the test passes here as long as the
	// calls return.
	read.configure(nullptr);
	read.configuration(nullptr);

	struct Refused
	{
		const char* key;
		std::string value;
	};
	// The values are text, so parsing is covered along with the range check. 1e30 still fits a
	// float while 1e300 does not, and nan compares false with every bound, so a check written as
	// "below minimum or above maximum" would let it through. Compression is a fraction here, so
	// 1.5 is beyond full scale.
	const Refused refused[] = {{"downsampling", "0"},    {"downsampling", "1e9"}, {"patchSize", "0"},   {"patchSize", "50"},
	                           {"similarityMeasure", "8"}, {"similarityMeasure", "-1"}, {"gain", "-0.1"},  {"gain", "1e30"},
	                           {"gain", "1e300"},        {"attenuation", "nan"},  {"compression", "-1"}, {"compression", "1.5"}};
	for (const Refused& r : refused)
	{
		SCOPED_TRACE(std::string(r.key) + " = " + r.value);
		S2V s2v(volume.get(), sweep.get());
		Properties before;
		s2v.configuration(&before);
		Properties bad;
		// Only the one bad key is present, so the warning and the unchanged value can be tied to
		// it.
		bad.setParam(r.key, r.value);
		Log::CaptureSink log(Log::Warning);
		s2v.configure(&bad);
		Properties after;
		s2v.configuration(&after);
		EXPECT_EQ(after.paramText(r.key), before.paramText(r.key));
		EXPECT_TRUE(log.contains(Log::Warning, r.key));
		// A refused compression must not have attached a deformation on its way to being refused.
		EXPECT_EQ(volume->deformation(-1), nullptr);
	}
}

TEST_F(SliceToVolumeRegistrationTest, PercentSettingsReadBackAsWrittenWhileTheFractionsStayAsStored)
{
	S2V s2v(volume.get(), sweep.get());
	// The settings live in the simulation as fractions. The pointers to its fields in the table
	// below stay valid only while this algorithm exists.
	GlUltrasoundSimulation& sim = *s2v.simulation();
	struct Setting
	{
		const char* name;
		std::function<void(double)> set;
		std::function<int()> get;
		float* fraction;
	};
	const Setting settings[] = {
	    {"gain", [&](double v) { s2v.setGain(v); }, [&] { return s2v.gain(); }, &sim.gain},
	    {"attenuation", [&](double v) { s2v.setAttenuation(v); }, [&] { return s2v.attenuation(); }, &sim.attenuation},
	    {"deformation", [&](double v) { s2v.setDeformation(v); }, [&] { return s2v.deformation(); }, &sim.deformation},
	    {"compression", [&](double v) { s2v.setCompression(v); }, [&] { return s2v.compression(); }, &sim.compression},
	};
	for (const Setting& s : settings)
		for (int percent : {0, 1, 29, 30, 50, 57, 99, 100})
		{
			SCOPED_TRACE(::testing::Message() << s.name << " " << percent);
			s.set(percent);
			// The getter has to round. 0.01f lies slightly below 0.01, so 29 percent is stored as
			// about 0.28999999, and cutting off after multiplying by 100 would give 28.
			EXPECT_EQ(s.get(), percent);
			// Compared exactly, so the stored float must be this very product, without any
			// correction added to make the percentage read back well.
			EXPECT_EQ(*s.fraction, static_cast<float>(percent) * 0.01f);
		}
	EXPECT_EQ(volume->deformation(-1), nullptr);    // the setters attach nothing
}

TEST_F(SliceToVolumeRegistrationTest, TheVectorFeedsItsGroupsAndTheTrailingEntries)
{
	{
		S2V s2v(volume.get(), sweep.get());
		const auto optimizer = s2v.createDefaultOptimizer();
		auto* nl = dynamic_cast<OptimizerNL*>(optimizer.get());
		ASSERT_NE(nl, nullptr);
		// 21 pose entries, followed by deformation, compression and gating offset at 21, 22 and
		// 23.
		EXPECT_EQ(nl->dimension(), 24);
		EXPECT_EQ(nl->type(), OptimizerNL::Bobyqa);
		EXPECT_EQ(nl->numberOfSelected(), 6);
		for (int i = 0; i < 24; ++i)
			EXPECT_EQ(nl->selection()[size_t(i)], i < 6) << i;
		EXPECT_EQ(nl->progressText(), "Computing Registration...");
	}

	const Eigen::Matrix4d registration = sweep->tracking(-1)->registration();
	const Eigen::Matrix4d calibration = sweep->tracking(-1)->calibration();
	struct Case
	{
		const char* name;
		S2V::OptimizationMode mode;
		std::vector<double> x;
		bool moves;
		double deformation, compression, gating;
	};
	std::vector<double> full(24, 0.0);
	full[0] = 2.0;
	full[4] = 3.0;
	full[12] = 5.0;    // calibration: not selected, not applied
	// The last three entries take effect although the default selection covers only indices 0 to
	// 5. Deformation and compression are given in percent, so 40 becomes 0.4 and 10 becomes 0.1,
	// while the gating offset is used as it is.
	full[21] = 40.0;
	full[22] = 10.0;
	full[23] = 0.25;
	// The three settings are read directly behind the pose entries that the mode consumes, not
	// from the end of the vector. With 9 entries, mode 1 takes six for the pose and then 70, 5,
	// -0.5. Five entries are too few for a pose, so 30, 20, 0.5 are read from the front, the two
	// ones are ignored and the sweep stays put.
	const Case cases[] = {
	    {"default layout", S2V::AllBySelection, full, true, 0.4, 0.1, 0.25},
	    {"mode 1 with 5 entries", S2V::RegistrationOnly, {30, 20, 0.5, 1, 1}, false, 0.3, 0.2, 0.5},
	    {"mode 1 with 9 entries", S2V::RegistrationOnly, {1, 0, 0, 0, 0, 0, 70, 5, -0.5}, true, 0.7, 0.05, -0.5},
	    {"mode 32 without motion", S2V::MotionOnly, {30, 20, 0.5}, false, 0.3, 0.2, 0.5},
	    {"another mode reads only the trailing entries", S2V::OptimizationMode(3), {60, 0, 0.125}, false, 0.6, 0.0, 0.125},
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.name);
		sweep->setRegistration(registration);
		// The gating offset is added to the one found at the reference state, so gating left by
		// the previous row would shift this row's expected value.
		sweep->components().remove<GatingMetadata>();
		S2V s2v(volume.get(), sweep.get());
		s2v.setOptimizationMode(c.mode);
		s2v.setOptimizer(s2v.createDefaultOptimizer());
		// Vector entries are offsets from a reference state. A run takes it itself, but a direct
		// call to evaluate needs it to be set first, as well as an optimizer.
		s2v.defineReferenceState();
		s2v.evaluate(int(c.x.size()), c.x.data(), nullptr);
		// A single evaluation outside a run must not report an outcome; only an error or a run
		// changes the status.
		EXPECT_EQ(s2v.status(), Algorithm::Unknown);
		EXPECT_NEAR(s2v.simulation()->deformation, c.deformation, 1e-6);
		EXPECT_NEAR(s2v.simulation()->compression, c.compression, 1e-6);
		const auto* gating = sweep->components().get<GatingMetadata>();
		ASSERT_NE(gating, nullptr);
		EXPECT_DOUBLE_EQ(gating->offset(), c.gating);
		// An exact matrix comparison: a row without pose entries must leave the registration bit
		// for bit as it was.
		EXPECT_EQ(sweep->tracking(-1)->registration() != registration, c.moves);
		EXPECT_EQ(sweep->tracking(-1)->calibration(), calibration);
		EXPECT_NE(s2v.lastResult(), 0.0);
	}
	sweep->setRegistration(registration);
}

TEST_F(SliceToVolumeRegistrationTest, AGatingOffsetOfZeroAddsNoGatingToTheSweepButMovesAnExistingOne)
{
	std::vector<double> x(24, 0.0);
	{
		S2V s2v(volume.get(), sweep.get());
		s2v.setOptimizer(s2v.createDefaultOptimizer());
		s2v.defineReferenceState();
		s2v.evaluate(24, x.data(), nullptr);
		// Zero offset on an ungated sweep means nothing to store, so no metadata may appear as a
		// side effect.
		EXPECT_EQ(sweep->components().get<GatingMetadata>(), nullptr);
	}
	// A run with the default optimiser (gating not selected) leaves an
	// ungated sweep ungated.
	{
		S2V s2v(volume.get(), sweep.get());
		auto optimizer = s2v.createDefaultOptimizer();
		optimizer->setMaxEvaluations(8);
		s2v.setOptimizer(optimizer);
		s2v.compute();
		EXPECT_EQ(s2v.status(), Algorithm::Success);
		EXPECT_EQ(sweep->components().get<GatingMetadata>(), nullptr);
	}
	// A gated sweep: the entry is an offset from where the gating stood when
	// the run started.
	auto* gating = sweep->components().add(std::make_unique<GatingMetadata>(std::vector<double>(20, 0.5)));
	// A non-zero starting offset makes it visible whether entries are added to it or replace it.
	gating->setOffset(0.1);
	{
		S2V s2v(volume.get(), sweep.get());
		auto optimizer = s2v.createDefaultOptimizer();
		optimizer->setMaxEvaluations(3);
		s2v.setOptimizer(optimizer);
		s2v.compute();    // takes 0.1 as the reference
		EXPECT_DOUBLE_EQ(sweep->components().get<GatingMetadata>()->offset(), 0.1);
		x[23] = 0.05;
		// 0.1 from the reference plus 0.05 from the vector gives 0.15.
		s2v.evaluate(24, x.data(), nullptr);
		EXPECT_DOUBLE_EQ(sweep->components().get<GatingMetadata>()->offset(), 0.15);
		x[23] = 0.0;
		s2v.evaluate(24, x.data(), nullptr);
		// Back to 0.1, not 0.15: each evaluation starts from the reference, so offsets do not add
		// up over calls.
		EXPECT_DOUBLE_EQ(sweep->components().get<GatingMetadata>()->offset(), 0.1);
	}
}

TEST_F(SliceToVolumeRegistrationTest, MissingOptimizerAndPenaltyProviders)
{
	std::vector<double> x(24, 0.0);
	{
		S2V s2v(volume.get(), sweep.get());
		Log::CaptureSink log(Log::Error);
		const long long before = s2v.simulation()->renderedFrameCount();
		EXPECT_EQ(s2v.evaluate(24, x.data(), nullptr), 0.0);
		EXPECT_EQ(s2v.status(), Algorithm::Error);
		ASSERT_EQ(log.entries(Log::Error, "").size(), 1u);
		EXPECT_EQ(log.entries(Log::Error, "")[0].message, "Missing optimizer.");
		// The missing optimizer is noticed before anything is drawn, so the failure costs no
		// rendering.
		EXPECT_EQ(s2v.simulation()->renderedFrameCount(), before);
	}

	S2V plain(volume.get(), sweep.get());
	plain.setOptimizer(plain.createDefaultOptimizer());
	plain.defineReferenceState();
	const double unpenalised = plain.evaluate(24, x.data(), nullptr);
	// If the plain similarity were 0, the rows below could not tell a skipped evaluation from a
	// rendered one.
	ASSERT_NE(unpenalised, 0.0);
	struct Case
	{
		double factor;
		double expected;
		bool renders;
	};
	// The algorithm first asks the provider with cost 1. A result of zero or less is returned as
	// the cost and rendering is skipped, so -0.5 gives -0.5. A positive result only lets the
	// evaluation go on: 0.5 still returns the unpenalised similarity, because scaling the cost is
	// left to the optimiser.
	for (const Case& c : {Case{0.0, 0.0, false}, Case{-0.5, -0.5, false}, Case{0.5, unpenalised, true}, Case{1.0, unpenalised, true}})
	{
		SCOPED_TRACE(c.factor);
		S2V s2v(volume.get(), sweep.get());
		FixedPenalty penalty(c.factor);
		s2v.setErrorFunction(&penalty);
		s2v.setOptimizer(s2v.createDefaultOptimizer());
		s2v.defineReferenceState();
		const long long before = s2v.simulation()->renderedFrameCount();
		EXPECT_DOUBLE_EQ(s2v.evaluate(24, x.data(), nullptr), c.expected);
		EXPECT_DOUBLE_EQ(s2v.lastResult(), c.expected);
		EXPECT_EQ(penalty.calls, 1);
		EXPECT_EQ(s2v.simulation()->renderedFrameCount() > before, c.renders);
		// One rendering for each of the 20 sweep frames.
		if (c.renders)
			EXPECT_EQ(s2v.simulation()->renderedFrameCount() - before, 20);
	}
}

TEST_F(SliceToVolumeRegistrationTest, CompressionAboveZeroAttachesAProbeDeformation)
{
	for (double compression : {0.0, 0.15})
	{
		SCOPED_TRACE(compression);
		// The deformation belongs to the volume and outlives the algorithm, so the one from the
		// previous pass is removed first.
		volume->setDeformation(nullptr, -1);
		S2V s2v(volume.get(), sweep.get());
		Properties p;
		p.setParam("compression", float(compression));
		p.setParam("deformation", 0.25f);
		// Attaching happens in configure; the individual setters change only the simulation's
		// value.
		s2v.configure(&p);
		auto* probe = dynamic_cast<GlProbeDeformation*>(volume->deformation(-1).get());
		EXPECT_EQ(probe != nullptr, compression > 0.0);
		EXPECT_EQ(s2v.isDeformable(), compression > 0.0);
		if (!probe)
			continue;
		std::vector<double> parameters;
		probe->parameters(parameters);
		ASSERT_EQ(parameters.size(), 2u);
		// The probe keeps its amplitudes in percent, compression first and deformation second:
		// 0.15 becomes 15 and 0.25 becomes 25.
		EXPECT_NEAR(parameters[0], 15.0, 1e-5);
		EXPECT_NEAR(parameters[1], 25.0, 1e-5);
		EXPECT_EQ(probe->probeSweep(), sweep.get());
		// A second algorithm on the same volume reads the amplitudes back.
		S2V again(volume.get(), sweep.get());
		EXPECT_EQ(again.compression(), 15);
		EXPECT_EQ(again.deformation(), 25);
		again.setDeformable(true);
		EXPECT_EQ(volume->deformation(-1).get(), probe);    // kept, not replaced
		// The volume lets go of the deformation here, so the raw probe pointer must not be
		// dereferenced afterwards.
		again.setDeformable(false);
		EXPECT_EQ(volume->deformation(-1), nullptr);
	}
}

TEST_F(SliceToVolumeRegistrationTest, ARunLeavesTheDataAtTheOptimizersBestVector)
{
	// The sweep starts off its place; the registration must end with the
	// pose of the best evaluation, not of the last one.
	const Eigen::Matrix4d truth = sweep->tracking(-1)->registration();
	// Both directions are run because the best pose must be put back on whichever side was moved,
	// the sweep's registration or the volume's matrix.
	for (bool moveVolume : {false, true})
	{
		SCOPED_TRACE(moveVolume ? "volume moving" : "sweep moving");
		sweep->setRegistration(Pose::eulerToMat(Eigen::Vector3d(2.0, -1.0, 1.0), Eigen::Vector3d(2.0, 0.0, -1.0)) * truth);
		const Eigen::Matrix4d volumeStart = volume->matrix(-1);
		S2V s2v(volume.get(), sweep.get());
		s2v.setMoveVolume(moveVolume);
		std::vector<std::pair<double, Eigen::Matrix4d>> seen;
		FixedPenalty recorder(1.0);
		int call = 0;
		// Calls alternate between algorithm and optimiser, so the odd ones (1, 3, 5 and so on)
		// carry the real cost while the data still hold that evaluation's pose. Ten evaluations
		// make twenty calls and ten records. The factor 1 keeps costs unchanged and never triggers
		// the early exit.
		recorder.onCall = [&](double cost) {
			// The algorithm asks first (with 1), the optimiser then with the cost.
			if (call++ % 2 == 1)
				seen.emplace_back(cost, moveVolume ? volume->matrix(-1) : Eigen::Matrix4d(sweep->tracking(-1)->registration()));
		};
		s2v.setErrorFunction(&recorder);
		auto optimizer = s2v.createDefaultOptimizer();
		// Within its first steps around the start, where the search tries
		// each parameter both ways and the last try is not the best one.
		optimizer->setMaxEvaluations(10);
		s2v.setOptimizer(optimizer);
		s2v.compute();
		ASSERT_EQ(s2v.status(), Algorithm::Success);
		// Confirms the pairing of calls; if an evaluation asked only once, costs and poses would
		// be recorded out of step.
		ASSERT_EQ(int(seen.size()), optimizer->numberOfEvaluations());
		// Higher cost is better. The strict comparison keeps the first of equal maxima.
		size_t best = 0;
		for (size_t i = 1; i < seen.size(); ++i)
			if (seen[i].first > seen[best].first)
				best = i;
		EXPECT_DOUBLE_EQ(seen[best].first, optimizer->bestCost());
		// Guards the test itself: with the best evaluation last, the final pose would be right
		// even if nothing were re-applied.
		ASSERT_NE(best, seen.size() - 1) << "the run ended at its best evaluation: nothing to re-apply";
		const Eigen::Matrix4d now = moveVolume ? volume->matrix(-1) : Eigen::Matrix4d(sweep->tracking(-1)->registration());
		EXPECT_LT((now - seen[best].second).cwiseAbs().maxCoeff(), 1e-9);
		// Puts the volume back so that the second pass starts from the same place as the first.
		volume->setMatrix(volumeStart, -1);
	}
	sweep->setRegistration(truth);
}

// A run comes back to points it has evaluated (the optimiser's start, once
// by itself and once as the method's first point; each start of a
// confirmation): their frames are rendered and compared once per run, and
// the similarity it keeps for them is the one they give drawn afresh.
TEST_F(SliceToVolumeRegistrationTest, APointEvaluatedBeforeIsNotRenderedAgainWithinARun)
{
	const Eigen::Matrix4d truth = sweep->tracking(-1)->registration();
	sweep->setRegistration(Pose::eulerToMat(Eigen::Vector3d(1.0, -1.0, 0.5), Eigen::Vector3d(1.0, 0.0, -1.0)) * truth);
	S2V s2v(volume.get(), sweep.get());
	GlUltrasoundSimulation& simulation = *s2v.simulation();
	const long long beforeOne = simulation.renderedFrameCount();
	// One direct simulation at the start pose gives both the number of frames an evaluation
	// renders and the similarity that the run must reproduce.
	const double atStart = simulation.simulate();
	const long long perEvaluation = simulation.renderedFrameCount() - beforeOne;
	ASSERT_GT(perEvaluation, 0);

	auto optimizer = s2v.createDefaultOptimizer();
	optimizer->setMaxEvaluations(12);
	s2v.setOptimizer(optimizer);
	const long long beforeRun = simulation.renderedFrameCount();
	s2v.compute();
	ASSERT_EQ(s2v.status(), Algorithm::Success);
	const long long rendered = simulation.renderedFrameCount() - beforeRun;
	const int evaluations = optimizer->numberOfEvaluations();
	ASSERT_GE(evaluations, 3);
	// Frames are reused for whole evaluations only, so the count must be a multiple of one
	// evaluation's frames.
	EXPECT_EQ(rendered % perEvaluation, 0);
	// The start is evaluated twice but drawn once. With 20 frames each, 12 evaluations would
	// render 11 · 20 = 220 frames.
	EXPECT_EQ(rendered / perEvaluation, evaluations - 1) << "the start is rendered once";
	// Exact equality is intended: the cost at the start must match the direct simulation bit for
	// bit.
	EXPECT_EQ(optimizer->initialCost(), atStart);
	// The data are left at the best vector: drawn afresh there, the same bits.
	EXPECT_EQ(simulation.simulate(), optimizer->bestCost());
	// Outside a run every evaluation renders.
	const long long beforeAgain = simulation.renderedFrameCount();
	std::vector<double> zero(size_t(optimizer->dimension()), 0.0);
	s2v.evaluate(int(zero.size()), zero.data(), nullptr);
	s2v.evaluate(int(zero.size()), zero.data(), nullptr);
	// The same vector twice costs two full renderings, so kept results do not outlive the run.
	// Between runs the data may change without the vector showing it.
	EXPECT_EQ(simulation.renderedFrameCount() - beforeAgain, 2 * perEvaluation);
	sweep->setRegistration(truth);
}

TEST_F(SliceToVolumeRegistrationTest, FailuresEndTheRunWithAStatusInsteadOfAnException)
{
	const Eigen::Matrix4d start = sweep->tracking(-1)->registration();
	// A penalty provider that throws.
	{
		S2V s2v(volume.get(), sweep.get());
		FixedPenalty throwing(1.0);
		throwing.onCall = [](double) { throw std::runtime_error("landmarks gone"); };
		s2v.setErrorFunction(&throwing);
		Log::CaptureSink log(Log::Error);
		// No optimizer was set; compute makes a default one itself, as the next block confirms.
		// The provider throws on its first call, and its message must reach the log.
		EXPECT_NO_THROW(s2v.compute());
		EXPECT_EQ(s2v.status(), Algorithm::Error);
		EXPECT_TRUE(log.contains(Log::Error, "landmarks gone"));
	}
	// A measure the simulation cannot evaluate (the learned one without a
	// model): the run stops before the optimiser evaluates anything, says
	// why, and the data stay at the start.
	{
		S2V s2v(volume.get(), sweep.get());
		s2v.setSimilarityMeasure(7);
		s2v.compute();
		EXPECT_EQ(s2v.status(), Algorithm::Error);
		EXPECT_NE(s2v.statusMeaning().find("needs a model in mLModelFilePath"), std::string::npos) << s2v.statusMeaning();
		ASSERT_NE(s2v.optimizer(), nullptr);
		// Allows for one evaluation being counted by the optimiser even though the run is stopped.
		EXPECT_LE(s2v.optimizer()->numberOfEvaluations(), 1);
		EXPECT_EQ(sweep->tracking(-1)->registration(), start);
	}
	// An optimiser that cannot run (nothing to optimise over) is no success.
	{
		S2V s2v(volume.get(), sweep.get());
		// This mode takes six pose entries, matching the optimiser's dimension, so the unsuitable
		// method is what ends the run.
		s2v.setOptimizationMode(S2V::RegistrationOnly);
		s2v.setOptimizer(std::make_shared<OptimizerNL>(6, 11));    // a method that needs derivatives
		Log::CaptureSink log(Log::Error);
		s2v.compute();
		EXPECT_EQ(s2v.status(), Algorithm::Error);
		EXPECT_EQ(sweep->tracking(-1)->registration(), start);
	}
}

TEST_F(SliceToVolumeRegistrationTest, ASweepBesideTheVolumeIsRefusedAndNothingMoves)
{
	// Every frame beside the volume renders nothing of it, so every pose
	// scores alike: that is no registration, whichever side moves. A sweep
	// reaching in with one edge only still runs.
	const Eigen::Matrix4d truth = sweep->tracking(-1)->registration();
	const Eigen::Matrix4d volumeStart = volume->matrix(-1);
	struct Case
	{
		const char* name;
		Eigen::Vector3d shift;
		bool runs;
	};
	// The volume spans 64 mm per axis, so its faces are 32 mm from its centre, and shifts of 200
	// and 500 mm take all frames clear of it.
	for (const Case& c : {Case{"200 mm beside", {200.0, 0.0, 0.0}, false}, Case{"500 mm below", {0.0, 0.0, -500.0}, false},
	                      Case{"at its place", {0.0, 0.0, 0.0}, true}})
		for (bool moveVolume : {false, true})
		{
			SCOPED_TRACE(std::string(c.name) + (moveVolume ? ", volume moving" : ", sweep moving"));
			Eigen::Matrix4d shifted = Eigen::Matrix4d::Identity();
			shifted.block<3, 1>(0, 3) = c.shift;
			// Multiplied from the left, so the shift is in world millimetres regardless of how the
			// sweep is turned.
			sweep->setRegistration(shifted * truth);
			const Eigen::Matrix4d sweepStart = sweep->tracking(-1)->registration();
			S2V s2v(volume.get(), sweep.get());
			s2v.setMoveVolume(moveVolume);
			auto optimizer = s2v.createDefaultOptimizer();
			optimizer->setMaxEvaluations(3);
			s2v.setOptimizer(optimizer);
			Log::CaptureSink log(Log::Error);
			s2v.compute();
			if (c.runs)
			{
				EXPECT_EQ(s2v.status(), Algorithm::Success);
				EXPECT_GT(optimizer->numberOfEvaluations(), 0);
			}
			else
			{
				EXPECT_EQ(s2v.status(), Algorithm::Error);
				EXPECT_TRUE(log.contains(Log::Error, "No frame of the sweep reaches into the volume"));
				// The overlap is checked before the optimiser starts, so no evaluation takes place
				// and both matrices stay exactly equal to their starting values.
				EXPECT_EQ(optimizer->numberOfEvaluations(), 0);
				EXPECT_EQ(sweep->tracking(-1)->registration(), sweepStart);
				EXPECT_EQ(volume->matrix(-1), volumeStart);
			}
			// A successful run with the volume moving leaves it displaced, which would change the
			// overlap for the next case.
			volume->setMatrix(volumeStart, -1);
		}
	sweep->setRegistration(truth);
}

TEST_F(SliceToVolumeRegistrationTest, PenaltyAndSliceSpacing)
{
	S2V s2v(volume.get(), sweep.get());
	// The test sweep lies 10–60 mm from the origin; the volume's quarter
	// extent is 16 mm per axis.
	const double share = s2v.penalty();
	int inside = 0;
	// Recomputes the expected share independently: a frame counts when its origin is within 16 mm
	// of the world origin on every axis, the limit included. (16, 0, 0) counts and (0, 17, 0) does
	// not.
	for (int i = 0; i < sweep->size(); ++i)
		inside += (sweep->matrix(i).block<3, 1>(0, 3).cwiseAbs().array() <= 16.0).all() ? 1 : 0;
	EXPECT_DOUBLE_EQ(share, double(inside) / sweep->size());
	const Eigen::Matrix4d registration = sweep->tracking(-1)->registration();
	Eigen::Matrix4d toOrigin = Eigen::Matrix4d::Identity();
	// Brings frame 10 to the world origin. With frames 1 mm apart, frame 0 is then 10 mm away and
	// frame 19 is 9 mm away, all within 16 mm, so the share becomes 1.
	toOrigin.block<3, 1>(0, 3) = -sweep->matrix(10).block<3, 1>(0, 3);
	sweep->setRegistration(toOrigin * registration);
	EXPECT_DOUBLE_EQ(s2v.penalty(), 1.0);
	sweep->setRegistration(registration);

	Log::CaptureSink log(Log::Info);
	s2v.printSpacing();
	ASSERT_EQ(log.entries(Log::Info, "").size(), 1u);
	double average = 0.0, smallest = 0.0, largest = 0.0;
	// Parsing the message pins its wording and order; sscanf returns 3 only when all three numbers
	// were found.
	ASSERT_EQ(std::sscanf(log.entries(Log::Info, "")[0].message.c_str(), "Slice spacing average %lf, min %lf, max %lf", &average, &smallest, &largest), 3)
	    << log.entries(Log::Info, "")[0].message;
	EXPECT_NEAR(average, 1.0, 1e-9);    // the test sweep's frames lie 1 mm apart
	EXPECT_NEAR(smallest, 1.0, 1e-9);
	EXPECT_NEAR(largest, 1.0, 1e-9);

	// Every third frame selected: 3 mm apart.
	Selection every3;
	// Skipping two frames after each selected one gives 0, 3, 6 up to 18: seven frames with six
	// gaps of 3 mm.
	every3.setFirstLastSkip(0, 18, 2);
	sweep->setSelection(every3);
	// Without clearing, entry 0 would still be the message for the full sweep.
	log.clear();
	s2v.printSpacing();
	ASSERT_EQ(std::sscanf(log.entries(Log::Info, "")[0].message.c_str(), "Slice spacing average %lf, min %lf, max %lf", &average, &smallest, &largest), 3);
	EXPECT_NEAR(average, 3.0, 1e-9);
	sweep->setSelection(Selection());
}
