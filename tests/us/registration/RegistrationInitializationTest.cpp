// The registration's global initialisation (its owned global initialisation
// and the learned-feature search) and what it reads from its penalty
// providers: landmarks for the weighting, and links that must never outlive
// either side.
#include "sdk/core/Log.h"
#include "sdk/core/Properties.h"
#include "sdk/core/PropertiesIO.h"
#include "sdk/lib/DataComponentFactory.h"
#include "sdk/lib/MemImage.h"
#include "sdk/lib/MetaImage.h"
#include "sdk/lib/OwningDataList.h"
#include "sdk/lib/TalvorenFile.h"
#include "tests/support/TestSupport.h"
#include "sdk/lib/PointsOnImage.h"
#include "sdk/lib/SharedImageSet.h"
#include "tests/us/registration/RegistrationTestSupport.h"
#include "us/registration/SliceToVolumeRegistrationAlgorithm.h"
#include "us/registration/SweepGlobalInitAlgorithm.h"
#include "us/registration/SweepPointCorrAlgorithm.h"
#include "us/registration/UltrasoundDISARegistrationAlgorithm.h"
#include "us/registration/UltrasoundRegistrationAlgorithm.h"
#include "us/sweep/SweepDataComponents.h"
#include "us/sweep/SweepTalvorenFilePlugin.h"
#include "us/sweep/UltrasoundSweep.h"

#if defined(TALVOREN_PHANTOM_EXECUTABLE) && defined(TALVOREN_HOST_EXECUTABLE)
#include "tests/host/HostProcess.h"
#endif

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include <functional>
#include <memory>
#include <string>
#include <vector>

using namespace Talvoren;
using namespace Talvoren::US;
using namespace Talvoren::US::RegistrationTest;
using Registration = UltrasoundRegistrationAlgorithm;

namespace {

/// What the learned-feature initialisation was set up with when the run
/// reached it.
struct DisaSeen
{
	// Counts the calls of the override, while the fields below keep only what the last call saw.
	// It stays 0 when the start is not reached, and those fields then say nothing about the run.
	int runs = 0;
	bool onSweep = false;
	// Not owned, and used only to compare addresses while the registration that holds the weights
	// is still alive.
	SharedImageSet* weights = nullptr;
	double spacing = 0.0;
	int mode = -1;
	bool probeDeformation = false;
	bool considerPointCorrespondences = false;
};

// GoogleTest builds a new fixture for each test, so a test may change these data without touching
// the next. The members outlive the locals of a test body, which matters because the algorithms
// made there are built on references to them.
class RegistrationInitializationTest : public RegistrationGlTest
{
protected:
	std::unique_ptr<UltrasoundSweep> m_sweep = makeSweep(6);
	std::unique_ptr<SharedImageSet> m_ct = makeVolume({16, 16, 16}, Eigen::Vector3d::Constant(2.0), Data::CT, turnedPose());
	// The values rise along every axis, from 20 at voxel (0, 0, 0) to 20 + 55 + 33 + 11 = 119 at
	// (11, 11, 11).
	std::unique_ptr<SharedImageSet> m_usVolume = makeVolume({12, 12, 12}, Eigen::Vector3d::Constant(2.0), Data::Ultrasound, turnedPose(),
	                                                        [](int x, int y, int z) { return 20.0 + 5.0 * x + 3.0 * y + z; });
};

}    // namespace

// Each case runs a new registration with no pass selected and with the compounding and the
// learned-feature start replaced by lambdas. What the second lambda records is then compared with
// the row of the table.
TEST_F(RegistrationInitializationTest, EachInitialisationModeRunsWhatItNames)
{
	struct Case
	{
		const char* name;
		// Chooses the input and is also the expected value of both onSweep and
		// considerPointCorrespondences.
		bool sweep;
		int mode;
		int weighting;
		// Expected number of calls of the override; with 0 the checks on its settings are skipped.
		int disaRuns;
	};
	const Case cases[] = {
	    {"learned features on an image set, no weighting", false, Registration::DisaGlobal, 0, 1},
	    {"learned features on an image set, custom weighting", false, Registration::DisaGlobal, Registration::CustomWeighting, 1},
	    {"learned features on a sweep", true, Registration::DisaGlobal, 0, 1},
	    {"prediction maps on an image set: nothing", false, Registration::PredictionMaps, 0, 0},
	    {"no initialisation", false, Registration::NoInitialization, 0, 0},
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.name);
		// Both branches have the static type SharedImageSet&, so the registration receives the
		// fixture's own object, and only its dynamic type tells a sweep from an image set.
		Registration r(c.sweep ? static_cast<SharedImageSet&>(*m_sweep) : *m_usVolume, *m_ct);
		// An empty flag set selects no pass, which leaves the initialisation as the step under
		// test.
		r.setMode(Flags<Registration::RegistrationMode>(0));
		r.setTargetVolumeSpacing(2.0);
		r.setProbeCompression(false);
		r.p_initializationMode.setValue(c.mode);
		// Returns a clone because the caller takes over the result, while m_usVolume has to stay
		// with the fixture for the later cases. The requested spacing is ignored.
		r.compoundingOverride = [&](UltrasoundSweep&, double) { return m_usVolume->clone(); };
		if (c.weighting == Registration::CustomWeighting)
			r.setCustomWeighting([](const SharedImageSet& reference) {
				// Starting from a clone gives the weights the same grid and pose as the reference
				// they belong to.
				auto weights = reference.clone();
				weights->mem(-1)->setValueFromDouble(0.5, 0, 0, 0);
				return weights;
			});
		// Made anew in each round so that the count starts at 0. The lambda below holds it by
		// reference, so it has to be alive whenever compute() calls that lambda.
		DisaSeen seen;
		r.disaInitializationOverride = [&](UltrasoundDISARegistrationAlgorithm& disa) {
			++seen.runs;
			// Compared by address: the algorithm must work on the fixture's sweep itself, not on a
			// copy of it.
			seen.onSweep = disa.sweep() == m_sweep.get();
			seen.weights = disa.customWeight();
			seen.spacing = disa.p_spacing;
			seen.mode = disa.p_mode;
			seen.probeDeformation = disa.p_probeDeformation;
			seen.considerPointCorrespondences = disa.p_considerPointCorrespondences;
		};
		r.compute();
		// Success is expected of every row, so prediction maps asked for on an image set are
		// passed over without an error.
		EXPECT_EQ(r.status(), Algorithm::Success);
		EXPECT_EQ(seen.runs, c.disaRuns);
		// An image set gets no global initialisation of its own, which is why this mode has
		// nothing to run here.
		if (c.mode == Registration::PredictionMaps)
			EXPECT_EQ(r.globalInitAlgorithm(), nullptr);
		// The other fields still hold their defaults, so comparing them would only add misleading
		// failures.
		if (seen.runs == 0)
			continue;
		EXPECT_EQ(seen.onSweep, c.sweep);
		if (c.weighting != 0)
		{
			// Has to be checked first: if both pointers were null, the comparison below would pass
			// without any weights having been made.
			ASSERT_NE(r.usWeightVolume(), nullptr);
			EXPECT_EQ(seen.weights, r.usWeightVolume());
		}
		else
			EXPECT_EQ(seen.weights, nullptr);
		// The same 2.0 that was given to setTargetVolumeSpacing, so the registration's target
		// spacing has to reach the learned-feature search.
		EXPECT_EQ(seen.spacing, 2.0);
		EXPECT_EQ(seen.mode, UltrasoundDISARegistrationAlgorithm::GlobalRegistration);
		EXPECT_FALSE(seen.probeDeformation);
		// Landmark pairs live on a sweep; asked for on an image set, the
		// learned-feature search refuses to run at all.
		EXPECT_EQ(seen.considerPointCorrespondences, c.sweep);
	}
}

// Without the plug-in that segments the skin, the skin step fails; its
// message must name something the user of that command can do. The global
// initialisation run on its own takes an anatomy map as third input; the
// registration takes no map at all, so it must not ask for one.
TEST_F(RegistrationInitializationTest, AMissingSkinLabelMapSaysWhatTheRunningCommandAllows)
{
	struct Case
	{
		const char* name;
		bool throughRegistration;
		// Every one of these substrings has to occur in the message, and none of those in notSaid
		// may. The word initializationMode is banned in the first case and required in the second,
		// so one shared text cannot satisfy both.
		std::vector<const char*> said;
		std::vector<const char*> notSaid;
	};
	const Case cases[] = {
	    {"the global initialisation on its own", false, {"third input", "useSkinSurface", "\"Seg.SkinSegmentation\""}, {"initializationMode"}},
	    {"the registration's prediction-map start",
	     true,
	     {"initializationMode=1", "takes no label map", "US.SweepGlobalInit", "initializationMode=2", "\"Seg.SkinSegmentation\""},
	     {"as the third input"}},
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.name);
		// Made before the algorithm runs and anew for each case, so a message from the previous
		// case cannot satisfy this one.
		Log::CaptureSink log(Log::Error);
		std::unique_ptr<SweepGlobalInitAlgorithm> alone;
		std::unique_ptr<Registration> r;
		if (c.throughRegistration)
		{
			r = std::make_unique<Registration>(*m_sweep, *m_ct);
			// With no pass selected, the expected Error status has to come from the start and not
			// from a later pass.
			r->setMode(Flags<Registration::RegistrationMode>(0));
			r->setTargetVolumeSpacing(2.0);
			r->setProbeCompression(false);
			r->p_initializationMode.setValue(Registration::PredictionMaps);
			r->compoundingOverride = [&](UltrasoundSweep&, double) { return m_usVolume->clone(); };
			r->compute();
			// A start that cannot run stops the run rather than hand the
			// passes the unplaced start.
			EXPECT_EQ(r->status(), Algorithm::Error);
		}
		else
		{
			// The optional third argument, the anatomy map, is left out on purpose; its absence
			// leads to the message under test.
			alone = std::make_unique<SweepGlobalInitAlgorithm>(*m_sweep, *m_ct);
			// Has to be switched on here, whereas the instance owned by a registration has it on
			// from the beginning, as the next test checks.
			alone->useSkinSurface.setValue(true);
			alone->compute();
			EXPECT_EQ(alone->status(), Algorithm::Error);
		}
		const auto errors = log.entries(Log::Error);
		// rfind with position 0 can match only at the very start, so this is a prefix test. The
		// iterator points into the local errors, which therefore has to live as long as found is
		// used.
		const auto found = std::find_if(errors.begin(), errors.end(),
		                                [](const auto& e) { return e.message.rfind("No skin label map: ", 0) == 0; });
		// Fatal because found is dereferenced below, and the end iterator must not be.
		ASSERT_NE(found, errors.end());
		for (const char* text : c.said)
			EXPECT_NE(found->message.find(text), std::string::npos) << text << " missing from: " << found->message;
		for (const char* text : c.notSaid)
			EXPECT_EQ(found->message.find(text), std::string::npos) << text << " in: " << found->message;
	}
}

TEST_F(RegistrationInitializationTest, TheGlobalInitialisationIsMadeOnceAndReplacedByItsSubBlock)
{
	{
		// Even a configuration that contains the sub-block must not create a global initialisation
		// for an image set.
		Registration onImages(*m_usVolume, *m_ct);
		Properties block;
		block.addSubProperties("Sweep Init 3D")->setParam("useSkinSurface", false);
		onImages.configure(&block);
		EXPECT_EQ(onImages.globalInitAlgorithm(), nullptr);
	}

	Registration r(*m_sweep, *m_ct);
	// A plain pointer to an object the registration owns; it is valid only until a configuration
	// with the sub-block replaces that object.
	SweepGlobalInitAlgorithm* first = r.globalInitAlgorithm();
	ASSERT_NE(first, nullptr);
	EXPECT_TRUE(first->useSkinSurface);
	EXPECT_TRUE(first->usePredMap);
	EXPECT_EQ(r.globalInitAlgorithm(), first);
	// A marker that differs from the 30.0 a new instance starts with, so the value later tells
	// whether this object's state was kept or replaced.
	first->setPenaltyRange(SweepGlobalInitAlgorithm::SkinDistance, 7.0);
	// Serving as the registration's penalty provider when it is replaced.
	first->setRegistrationAlgorithm(&r);
	// Without this precondition, the null error function expected at the end would prove nothing,
	// since it could have been null all along.
	ASSERT_EQ(r.errorFunction(), static_cast<ErrorFunction*>(first));

	// Settings without the sub-block keep it with all its state.
	Properties plain;
	plain.setParam("targetVolumeSpacing", 2.0);
	r.configure(&plain);
	EXPECT_EQ(r.globalInitAlgorithm(), first);
	// The range shows that the state survived, which the equal address alone would not.
	EXPECT_EQ(first->penaltyRange(SweepGlobalInitAlgorithm::SkinDistance), 7.0);

	Properties withBlock;
	Properties* init = withBlock.addSubProperties("Sweep Init 3D");
	init->setParam("usIsMoving", false);
	init->setParam("useSkinSurface", false);
	// Destroys the instance behind first, so that pointer must not be used from here on, not even
	// to compare it with second.
	r.configure(&withBlock);
	SweepGlobalInitAlgorithm* second = r.globalInitAlgorithm();
	ASSERT_NE(second, nullptr);
	EXPECT_FALSE(second->usIsMoving);
	EXPECT_FALSE(second->useSkinSurface);
	// The block does not mention usePredMap, yet it was true on the first instance: the
	// replacement does not inherit the settings of the one before it.
	EXPECT_FALSE(second->usePredMap);
	EXPECT_EQ(second->penaltyRange(SweepGlobalInitAlgorithm::SkinDistance), 30.0);
	// The one that went took itself out of the registration.
	EXPECT_EQ(r.errorFunction(), nullptr);

	Properties written;
	r.configuration(&written);
	// The written settings leave the sub-block out, so reading them back acts like the plain
	// settings above and does not replace the instance.
	EXPECT_EQ(written.subProperties("Sweep Init 3D"), nullptr);
}

TEST_F(RegistrationInitializationTest, LandmarksComeFromTheProviderThatHoldsThem)
{
	// Lives outside the loop because the algorithms made in the cases are given a reference to it.
	auto anatomyMap = makeVolume({16, 16, 16}, Eigen::Vector3d::Constant(2.0), Data::AnyModality, turnedPose());
	SharedImageSet& anatomy = *anatomyMap;
	struct Case
	{
		const char* name;
		// Attaches providers to the registration; returns the points expected.
		std::function<PointsOnImage*(Registration&, std::vector<std::unique_ptr<Algorithm>>&)> attach;
		// Separate from the returned pointer because the two can disagree: a point set may be
		// available and still not count as landmarks.
		bool hasLandmarks;
	};
	const Case cases[] = {
	    {"no provider", [](Registration&, auto&) -> PointsOnImage* { return nullptr; }, false},
	    {"global provider without a point set",
	     [&](Registration& r, auto& keep) -> PointsOnImage* {
		     // Handed over to keep at the end, because the registration only points at its
		     // provider and the provider has to survive the return from this lambda.
		     auto global = std::make_unique<SweepGlobalInitAlgorithm>(*m_sweep, *m_ct);
		     global->setRegistrationAlgorithm(&r);
		     keep.push_back(std::move(global));
		     return nullptr;
	     },
	     false},
	    {"global provider whose points are not selected",
	     [&](Registration& r, auto& keep) -> PointsOnImage* {
		     auto global = std::make_unique<SweepGlobalInitAlgorithm>(*m_sweep, *m_ct, &anatomy);
		     global->sweepPoints()->addImagePoint(Eigen::Vector3d(1, 2, 0), 1);
		     // With its only point deselected, the set is still returned by providerSweepPoints(),
		     // but hasLandmarks() has to be false.
		     global->sweepPoints()->setSelected(0, false);
		     global->setRegistrationAlgorithm(&r);
		     PointsOnImage* points = global->sweepPoints();
		     keep.push_back(std::move(global));
		     return points;
	     },
	     false},
	    {"global provider with a selected point",
	     [&](Registration& r, auto& keep) -> PointsOnImage* {
		     auto global = std::make_unique<SweepGlobalInitAlgorithm>(*m_sweep, *m_ct, &anatomy);
		     global->sweepPoints()->addImagePoint(Eigen::Vector3d(1, 2, 0), 1);
		     global->sweepPoints()->setSelected(0, true);
		     global->setRegistrationAlgorithm(&r);
		     PointsOnImage* points = global->sweepPoints();
		     keep.push_back(std::move(global));
		     return points;
	     },
	     true},
	    {"landmark provider without landmarks",
	     [&](Registration& r, auto& keep) -> PointsOnImage* {
		     // Unlike the global provider, this one counts as having landmarks even while its
		     // point set is empty.
		     auto landmarks = std::make_unique<SweepPointCorrAlgorithm>(*m_sweep, *m_ct);
		     landmarks->setRegistrationAlgorithm(&r);
		     PointsOnImage* points = landmarks->sweepPoints().get();
		     keep.push_back(std::move(landmarks));
		     return points;
	     },
	     true},
	    {"both: the landmark provider's points through the global one",
	     [&](Registration& r, auto& keep) -> PointsOnImage* {
		     auto landmarks = std::make_unique<SweepPointCorrAlgorithm>(*m_sweep, *m_ct);
		     landmarks->setRegistrationAlgorithm(&r);
		     auto global = std::make_unique<SweepGlobalInitAlgorithm>(*m_sweep, *m_ct);
		     // The global provider is never given the registration directly. Linking it to a
		     // landmark provider that already serves one makes it take over as the error function,
		     // as the next line checks.
		     global->setPointCorrAlgorithm(landmarks.get());
		     EXPECT_EQ(r.errorFunction(), static_cast<ErrorFunction*>(global.get()));
		     PointsOnImage* points = landmarks->sweepPoints().get();
		     keep.push_back(std::move(global));
		     keep.push_back(std::move(landmarks));
		     return points;
	     },
	     true},
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.name);
		std::vector<std::unique_ptr<Algorithm>> keep;
		Registration r(*m_sweep, *m_ct);
		PointsOnImage* expected = c.attach(r, keep);
		EXPECT_EQ(r.hasLandmarks(), c.hasLandmarks);
		EXPECT_EQ(r.providerSweepPoints(), expected);
		// Detaches each provider while both sides are still alive. The cast is needed because keep
		// holds Algorithm pointers, whereas the registration knows its providers as ErrorFunction.
		for (auto& provider : keep)
			r.removePenaltyProvider(dynamic_cast<ErrorFunction*>(provider.get()));
	}
}

TEST_F(RegistrationInitializationTest, RemovingAProviderLeavesNothingPointingAtIt)
{
	// Each case ends by destroying what it made in the order it gives; under
	// the address sanitizer a pointer left to a gone object fails the run.
	struct Case
	{
		const char* name;
		// The owners are passed by reference so that a case can destroy any of the three objects
		// at the moment it wants to test.
		std::function<void(std::unique_ptr<Registration>&, std::unique_ptr<SweepGlobalInitAlgorithm>&, std::unique_ptr<SweepPointCorrAlgorithm>&)> run;
	};
	const auto errorOf = [](auto& provider) { return static_cast<ErrorFunction*>(provider.get()); };
	const Case cases[] = {
	    {"the landmark provider of the global one",
	     [&](auto& r, auto& global, auto& landmarks) {
		     landmarks->setRegistrationAlgorithm(r.get());
		     global->setPointCorrAlgorithm(landmarks.get());
		     // At this point the registration's own error function is the global provider, so the
		     // removal has to reach through it to the landmark provider it holds.
		     r->removePenaltyProvider(errorOf(landmarks));
		     EXPECT_EQ(global->pointCorrAlgorithm(), nullptr);
		     EXPECT_EQ(r->errorFunction(), errorOf(global));
		     landmarks.reset();
		     std::vector<double> errors;
		     // Evaluated after the landmark provider is gone: the landmark entry must still be
		     // present, since at() throws on a missing index, and it must be 0.
		     global->evaluateError(errors);
		     EXPECT_EQ(errors.at(SweepGlobalInitAlgorithm::LandmarkDistance), 0.0);
	     }},
	    {"the global provider, then the landmark one takes over",
	     [&](auto& r, auto& global, auto& landmarks) {
		     global->setRegistrationAlgorithm(r.get());
		     r->removePenaltyProvider(errorOf(global));
		     EXPECT_EQ(r->errorFunction(), nullptr);
		     EXPECT_EQ(global->registrationAlgorithm(), nullptr);
		     landmarks->setRegistrationAlgorithm(r.get());
		     // Destroyed only after the landmark provider has taken its place; its destructor must
		     // not clear the error function that now belongs to the other one.
		     global.reset();
		     EXPECT_EQ(r->errorFunction(), errorOf(landmarks));
	     }},
	    {"the landmark provider alone",
	     [&](auto& r, auto&, auto& landmarks) {
		     landmarks->setRegistrationAlgorithm(r.get());
		     r->removePenaltyProvider(errorOf(landmarks));
		     EXPECT_EQ(r->errorFunction(), nullptr);
		     EXPECT_EQ(landmarks->registrationAlgorithm(), nullptr);
	     }},
	    {"a provider the registration does not use",
	     [&](auto& r, auto& global, auto& landmarks) {
		     global->setRegistrationAlgorithm(r.get());
		     // The landmark provider was never attached here. Removing it, or null, must leave the
		     // link between the registration and the global provider as it was in both directions.
		     r->removePenaltyProvider(errorOf(landmarks));
		     r->removePenaltyProvider(nullptr);
		     EXPECT_EQ(r->errorFunction(), errorOf(global));
		     EXPECT_EQ(global->registrationAlgorithm(), r.get());
	     }},
	    {"the registration goes first",
	     [&](auto& r, auto& global, auto& landmarks) {
		     global->setRegistrationAlgorithm(r.get());
		     global->setPointCorrAlgorithm(landmarks.get());
		     r.reset();
		     EXPECT_EQ(global->registrationAlgorithm(), nullptr);
		     // Detaching once more after the registration is gone has to work without reaching for
		     // it.
		     global->setRegistrationAlgorithm(nullptr);
	     }},
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.name);
		auto r = std::make_unique<Registration>(*m_sweep, *m_ct);
		auto global = std::make_unique<SweepGlobalInitAlgorithm>(*m_sweep, *m_ct);
		auto landmarks = std::make_unique<SweepPointCorrAlgorithm>(*m_sweep, *m_ct);
		c.run(r, global, landmarks);
		// Resetting a pointer the case already emptied does nothing. For what remains, the
		// providers go before the registration, the reverse of the last case.
		landmarks.reset();
		global.reset();
		r.reset();
	}
}

TEST_F(RegistrationInitializationTest, AProviderOutlivesTheFrameByFrameRegistrationItServed)
{
	// Providers are often declared before the registration they serve and so
	// outlive it; their destructors must not reach back into it.
	for (const bool global : {false, true})
	{
		SCOPED_TRACE(global ? "global initialisation" : "landmarks");
		auto landmarks = std::make_unique<SweepPointCorrAlgorithm>(*m_sweep, *m_ct);
		auto init = std::make_unique<SweepGlobalInitAlgorithm>(*m_sweep, *m_ct);
		// Takes pointers with the volume first and the sweep second, the opposite order to the
		// algorithms above.
		auto registration = std::make_unique<SliceToVolumeRegistrationAlgorithm>(m_ct.get(), m_sweep.get());
		if (global)
			init->setRegistrationAlgorithm(registration.get());
		else
			landmarks->setRegistrationAlgorithm(registration.get());
		// Makes sure that a link exists before the registration goes; otherwise the null checks
		// below would hold trivially.
		ASSERT_NE(registration->errorFunction(), nullptr);
		registration.reset();
		EXPECT_EQ(init->registrationAlgorithm(), nullptr);
		EXPECT_EQ(landmarks->registrationAlgorithm(), nullptr);
		init.reset();
		landmarks.reset();
	}
}

#if defined(TALVOREN_PHANTOM_EXECUTABLE) && defined(TALVOREN_HOST_EXECUTABLE)
TEST(PhantomLandmarkWeighting, ThePhantomsLandmarksWeighOneWhereTheyLieAndHalfAtHalfTheWidth)
{
	const Talvoren::Test::TemporaryDirectory folder;
	const auto made = Talvoren::Test::runProcess(TALVOREN_PHANTOM_EXECUTABLE,
	                                             {"generate", (folder / "scan").string(), "--frames", "40", "--frame-width", "64"});
	ASSERT_EQ(made.exitCode, 0) << made.err;
	const auto imported = Talvoren::Test::runHost({"--no-default-plugins", "--plugin", TALVOREN_US_PLUGIN, "run", "US.FreehandUSFileIo", "--config",
	                                               (folder / "scan/import.xml").string(), "--set", "location=" + (folder / "scan/recording.mha").string(),
	                                               "-o", (folder / "sweep.tvf").string()});
	ASSERT_EQ(imported.exitCode, 0) << imported.err;
	// The import ran in another process, so this one has to register the sweep's data components
	// and file plug-in itself before it loads the sweep.
	registerSweepDataComponents(DataComponentFactory::get());
	TalvorenFile::addPlugin(std::make_unique<SweepTalvorenFilePlugin>());
	TalvorenFile file(folder / "sweep.tvf");
	std::unique_ptr<OwningDataList> loaded = file.load();
	ASSERT_TRUE(loaded) << file.error();
	std::unique_ptr<UltrasoundSweep> sweep = loaded->extractFirst<UltrasoundSweep>();
	std::string error;
	std::unique_ptr<SharedImageSet> ct = MetaImage::load(folder / "scan/ct.mha", &error);
	// Only the CT load fills error, so the text stays empty if it is the sweep that is missing.
	ASSERT_TRUE(sweep && ct) << error;
	std::unique_ptr<Properties> settings = PropertiesIO::readFile(folder / "scan/landmarks.xml", &error);
	ASSERT_TRUE(settings) << error;

	// The landmark provider of the registration, configured as the command
	// line would configure it.
	SweepPointCorrAlgorithm landmarks(*sweep, *ct);
	landmarks.configure(settings.get());
	Registration r(*sweep, *ct);
	landmarks.setRegistrationAlgorithm(&r);
	ASSERT_TRUE(r.hasLandmarks());
	ASSERT_NE(r.providerSweepPoints(), nullptr);
	const std::vector<Eigen::Vector3d> points = r.providerSweepPoints()->selectedPoints();
	ASSERT_EQ(points.size(), 4u);

	// Full width at half maximum: the weight should fall to 0.5 at 20 / 2 = 10 from a landmark.
	const double fwhm = 20.0;
	r.setLandmarkWeighting(fwhm);
	Eigen::Vector3d low = points[0], high = points[0], centre = Eigen::Vector3d::Zero();
	for (const Eigen::Vector3d& p : points)
	{
		low = low.cwiseMin(p);
		high = high.cwiseMax(p);
		centre += p / double(points.size());
	}
	// The margin keeps the samples taken 10 outside the outermost landmarks within the volume,
	// with another 10 to spare.
	low -= Eigen::Vector3d::Constant(fwhm);
	high += Eigen::Vector3d::Constant(fwhm);
	// The spacing is 1, so the extent is also the voxel count. Landmarks 30 apart along x give 30
	// + 2 * 20 = 70 voxels, and a fraction is rounded up.
	const Eigen::Vector3i dims = (high - low).array().ceil().cast<int>();
	Eigen::Matrix4d pose = Eigen::Matrix4d::Identity();
	// The pose carries the middle of the box, not its corner.
	pose.block<3, 1>(0, 3) = 0.5 * (low + high);
	const auto reference = makeVolume<uint8_t>(dims, Eigen::Vector3d::Ones(), Data::Ultrasound, pose);
	const std::unique_ptr<SharedImageSet> weights = r.computeLandmarkWeighting(*reference);
	ASSERT_TRUE(weights);
	const MemImage& w = *weights->mem(0);
	const Eigen::Matrix4d worldToPixel = weights->get(0)->worldToPixelMatrix();
	// Landmarks need not lie on voxel centres, so the weight is interpolated at the fractional
	// pixel position.
	const auto weightAt = [&](const Eigen::Vector3d& world) { return w.interpolatedValue((worldToPixel * world.homogeneous()).head<3>()); };
	for (size_t i = 0; i < points.size(); ++i)
	{
		SCOPED_TRACE("landmark " + std::to_string(i));
		EXPECT_NEAR(weightAt(points[i]), 1.0, 0.01);
		// Half the width away, on the side away from the other landmarks.
		const Eigen::Vector3d away = (points[i] - centre).normalized();
		// Going outwards matters because a neighbouring landmark could raise the weight between
		// them above one half. The direction exists only if the landmark does not coincide with
		// the centre of all four.
		EXPECT_NEAR(weightAt(points[i] + 0.5 * fwhm * away), 0.5, 0.01);
	}
}
#endif
