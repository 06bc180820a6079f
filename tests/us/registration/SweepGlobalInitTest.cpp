// The global initialisation of a sweep on a volume: the penalties it gives a
// registration, the steps of its run, the data it accepts, and the links to
// registrations and landmark algorithms that must never outlive either side.
#include "sdk/core/Log.h"
#include "sdk/core/Properties.h"
#include "sdk/lib/AlgorithmFactory.h"
#include "sdk/lib/DataList.h"
#include "sdk/lib/FactoryRegistry.h"
#include "sdk/lib/PointsOnImage.h"
#include "sdk/reg/PointDistanceReg.h"
#include "sdk/reg/RegistrationFromPredictionMapAlgorithm.h"
#include "tests/support/PixelsLeftUnread.h"
#include "tests/us/registration/RegistrationTestSupport.h"
#include "us/registration/ProbeDeformationAlgorithm.h"
#include "us/registration/SliceToVolumeRegistrationAlgorithm.h"
#include "us/registration/SweepGlobalInitAlgorithm.h"
#include "us/registration/SweepPointCorrAlgorithm.h"
#include "us/registration/UltrasoundRegistrationAlgorithm.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace Talvoren;
using namespace Talvoren::US;
using namespace Talvoren::US::RegistrationTest;

namespace {

// Runs the sweep's global initialisation on synthetic data and checks poses, statuses, error terms
// and log messages against values known beforehand. A bone surface given by one formula feeds a
// CT, a label map and an ultrasound volume, so a registration has a known pose to return to. Skin
// statistics are injected through a counting subclass, and the other plug-ins through fake
// factories in the process-wide registry. Those fakes keep their state in static members, so it
// carries over between runs and must be reset before each case. Error vectors are indexed by
// penalty: landmark distance, beam angle, skin distance, skin angle, prediction map.
constexpr const char* kGlobalInitTestCategory = "US.SweepGlobalInitAlgorithm";
using Penalty = SweepGlobalInitAlgorithm::Penalty;

/// Skin statistics as the test sets them, counting how often they are asked
/// for; `throws` stands for a statistics step that fails.
class CountingSkinStatistics : public ProbeDeformationAlgorithm
{
public:
	using ProbeDeformationAlgorithm::ProbeDeformationAlgorithm;
	std::vector<double> computeStatistics(Table*, bool) const override
	{
		// Counted before the throw, so a failing request is counted too.
		++calls;
		if (throws)
			throw std::runtime_error("no skin today");
		return result;
	}
	// The first value becomes the skin distance (error 2) and the second the skin angle (error 3);
	// a shorter vector leaves the terms it does not reach at zero.
	std::vector<double> result{4.0, 12.0};
	bool throws = false;
	// Mutable because the overridden method is const and still has to count.
	mutable int calls = 0;
};

/// The other plug-ins' algorithms, faked honestly: each moves the sweep by a
/// fixed shift along world x, records its runs and its "runComplete" key,
/// and ends with the status the test gives it.
template <int Tag>
class FakeSweepMover : public Algorithm
{
public:
	// Static because the algorithm under test gets its fakes from a factory, so the test never
	// holds the object. Each Tag has its own set, which keeps the two fakes' counts apart.
	static inline int runs = 0;
	static inline int statusToReport = 0;
	static inline bool runComplete = false;
	static inline double shift = 3.0;

	explicit FakeSweepMover(UltrasoundSweep* sweep) : m_sweep(sweep) {}
	// Answers whether the data fit, and makes an object only when `out` is given; that object then
	// belongs to the caller. It wants exactly two items, at least one of them a sweep; if both are
	// sweeps, the later one is taken.
	static bool createCompatible(const DataList& data, Algorithm** out)
	{
		UltrasoundSweep* sweep = nullptr;
		for (Data* d : data)
			if (auto* s = dynamic_cast<UltrasoundSweep*>(d))
				sweep = s;
		if (!sweep || data.size() != 2)
			return false;
		if (out)
			*out = new FakeSweepMover(sweep);
		return true;
	}
	// A null pointer or an absent key both read as false, so true proves that the caller really
	// passed the key.
	void configure(const Properties* p) override { runComplete = p && p->paramValue<bool>("runComplete").value_or(false); }
	// Leaves a value in the block, so that the fake's settings can be found again in the written
	// configuration.
	void configuration(Properties* p) const override { p->setParam("tag", Tag); }
	// Moves the sweep before setting the status, and does so for a failing status too. That is why
	// the failure cases below still expect a shift of 3 mm.
	void compute() override
	{
		++runs;
		Eigen::Matrix4d move = Eigen::Matrix4d::Identity();
		move(0, 3) = shift;
		// Multiplied from the left, the shift is along the world's x axis however the sweep is
		// turned.
		m_sweep->setMatrixToWorld(move * m_sweep->matrixToWorld());
		setStatus(statusToReport);
	}

private:
	// Not owned; the sweep has to outlive the fake.
	UltrasoundSweep* m_sweep;
};
using FakeKeypoints = FakeSweepMover<1>;
using FakeSliceOrientation = FakeSweepMover<2>;

class FakeKeypointsFactory : public AlgorithmFactory
{
public:
	// The algorithm under test does not know the fake's class, so these names are its only way to
	// it; changing them can make the plug-in look absent.
	FakeKeypointsFactory() : AlgorithmFactory("") { registerAlgorithm<FakeKeypoints>("Keypoint-based Registration", "Test;Keypoints"); }
};
class FakeSliceOrientationFactory : public AlgorithmFactory
{
public:
	FakeSliceOrientationFactory() : AlgorithmFactory("US")
	{
		registerAlgorithm<FakeSliceOrientation>("SliceOrientationEstimation", "Test;Slice orientation");
	}
};

/// Registers a fake factory for the life of the object.
template <typename Factory>
struct FakeRegistration
{
	// Clears the counters, statuses and keys of both fakes whichever factory is registered, so a
	// second registration made after a run would wipe the first one's counts. The shift is left as
	// it is.
	FakeRegistration()
	{
		FakeKeypoints::runs = FakeSliceOrientation::runs = 0;
		FakeKeypoints::statusToReport = FakeSliceOrientation::statusToReport = 0;
		FakeKeypoints::runComplete = FakeSliceOrientation::runComplete = false;
		auto factory = std::make_unique<Factory>();
		// The address is noted before the move, since the registry takes the factory over and the
		// destructor needs the address to remove it.
		m_factory = factory.get();
		FactoryRegistry::get().registerFactories(std::move(factory), nullptr);
	}
	// Without this the fake would stay in the process-wide registry, and the tests that expect the
	// plug-ins to be unavailable would find it.
	~FakeRegistration() { FactoryRegistry::get().removeAlgorithmFactory(m_factory); }
	const AlgorithmFactory* m_factory;
};

/// Depth of a bone surface with a hill and a dip (CT pixels, 64³ of 1 mm).
double boneSurface(double x, double z)
{
	// Larger y lies deeper, so bone is wherever y reaches this value. At x = 28, z = 36 the first
	// term gives its full 6 and the second takes off about 0.03, so the surface is near 37.97. Far
	// out, at x = z = 60, it is 32 plus less than a millionth, so voxel 32 is still tissue and the
	// first bone voxel is 33.
	return 32.0 + 6.0 * std::exp(-((x - 28) * (x - 28) + (z - 36) * (z - 36)) / 100.0) -
	       4.0 * std::exp(-((x - 40) * (x - 40) + (z - 24) * (z - 24)) / 60.0);
}

/// A 64³ CT of 1 mm voxels: soft tissue over that bone, at a pose.
std::unique_ptr<SharedImageSet> boneCt(const Eigen::Matrix4d& pose)
{
	return makeVolume<int16_t>({64, 64, 64}, Eigen::Vector3d::Ones(), Data::CT, pose,
	                           [](int x, int y, int z) { return y >= boneSurface(x, z) ? 1200.0 : 40.0; });
}

/// The bone as an 8-bit label map on the CT's grid.
std::unique_ptr<SharedImageSet> boneLabels(const SharedImageSet& ct)
{
	// The threshold is the one boneCt() uses, so the label agrees with the CT's bone voxel by
	// voxel; the map is put at the CT's current pose.
	return makeVolume<uint8_t>({64, 64, 64}, Eigen::Vector3d::Ones(), Data::Label, ct.matrix(-1),
	                           [](int x, int y, int z) { return y >= boneSurface(x, z) ? 1.0 : 0.0; });
}

/// What an ultrasound volume of the CT's middle 40³ shows with the beam
/// along y: the bone's echo one voxel thick, tissue above, shadow below.
/// At the CT's pose it lies where the CT does (both centred on the same point).
std::unique_ptr<SharedImageSet> boneEchoes(const Eigen::Matrix4d& pose)
{
	return makeVolume<uint8_t>({40, 40, 40}, Eigen::Vector3d::Ones(), Data::Ultrasound, pose, [](int x, int y, int z) {
		// The 40³ grid is the middle of the 64³ one, so it starts (64 - 40) / 2 = 12 voxels in
		// along each axis. Voxel x = 16, z = 24 is the CT's 28 and 36, where the surface at 37.97
		// becomes 25.97, and the echo falls on y = 26.
		const double surface = boneSurface(x + 12, z + 12) - 12.0;
		// Less than half a voxel either way picks at most one voxel of a column; a surface exactly
		// halfway between two would leave no echo.
		if (std::abs(y - surface) < 0.5)
			return 240.0;
		return y < surface ? 90.0 : 10.0;
	});
}

// Compares the origins only: a pure rotation about the origin of the image gives 0, so a small
// result says nothing about the angle.
double translationBetween(const Eigen::Matrix4d& a, const Eigen::Matrix4d& b)
{
	return (a.block<3, 1>(0, 3) - b.block<3, 1>(0, 3)).norm();
}

// GoogleTest builds a new fixture for each test, so a test may move or even clear the sweep
// without affecting the next one.
class SweepGlobalInitTest : public ::testing::Test
{
protected:
	std::unique_ptr<UltrasoundSweep> m_sweep = makeSweep(6);
	std::unique_ptr<SharedImageSet> m_ct = makeVolume({16, 16, 16}, Eigen::Vector3d::Constant(2.0), Data::CT, turnedPose());
};

}    // namespace

TEST_F(SweepGlobalInitTest, RangesFlagsAndTheirRefusals)
{
	SweepGlobalInitAlgorithm init(*m_sweep, *m_ct);
	// In the order of the penalty's index, which the loop below casts back to the enumeration.
	const std::vector<double> ranges{10, 45, 30, 50, 10};
	const std::vector<bool> enabled{false, false, true, true, true};    // no abdominal fusion here
	for (int p = 0; p < 5; ++p)
	{
		EXPECT_EQ(init.penaltyRange(Penalty(p)), ranges[size_t(p)]) << p;
		EXPECT_EQ(init.penaltyEnabled(Penalty(p)), enabled[size_t(p)]) << p;
	}
	struct Case
	{
		const char* name;
		int penalty;
		double range;
		const char* message;    // null: accepted
	};
	const Case cases[] = {
	    {"range 0 accepted", Penalty::BeamAngle, 0.0, nullptr},
	    {"negative range", Penalty::BeamAngle, -1.0, "Negative penalty range provided, ignoring"},
	    {"index 5", 5, 3.0, "Could not set range for penalty 5, invalid index"},
	    {"index -1", -1, 3.0, "Could not set range for penalty -1, invalid index"},
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.name);
		// A new sink for each case, so that warnings of an earlier case are not counted again.
		Log::CaptureSink log(Log::Warning);
		// The beam angle's range is the witness that a refused call changes nothing. The first
		// case has set it to 0 by then, so the refused cases must leave it at 0, not at the
		// default 45.
		const double before = init.penaltyRange(Penalty::BeamAngle);
		init.setPenaltyRange(Penalty(c.penalty), c.range);
		if (c.message)
		{
			EXPECT_EQ(log.entries(Log::Warning, kGlobalInitTestCategory).size(), 1u);
			EXPECT_TRUE(log.contains(Log::Warning, c.message));
			EXPECT_EQ(init.penaltyRange(Penalty::BeamAngle), before);
		}
		else
		{
			EXPECT_EQ(log.count(Log::Warning), 0u);
			EXPECT_EQ(init.penaltyRange(Penalty(c.penalty)), c.range);
		}
	}
	Log::CaptureSink log(Log::Warning);
	init.setPenaltyEnabled(Penalty(5), true);
	EXPECT_TRUE(log.contains(Log::Warning, "Could not toggle penalty 5, invalid index"));
	// Reading with an index outside the five penalties has to answer zero and false instead of
	// reaching past the tables, at both ends.
	for (int p : {5, -1})
	{
		EXPECT_EQ(init.penaltyRange(Penalty(p)), 0.0);
		EXPECT_FALSE(init.penaltyEnabled(Penalty(p)));
		EXPECT_FALSE(init.penaltyAvailable(Penalty(p)));
	}
}

// An error within its range gives factor 1, and one at twice its range gives exp(-1), about 0.368.
// At rest the cost is multiplied by the factor: 2 becomes 0.736. While the registration runs it is
// multiplied by (1 - factor) * 1000 + 1 instead: 2 becomes about 1266, and 3 with factor 0 becomes
// 3 * 1001 = 3003. Negative costs pass unchanged both ways.
TEST_F(SweepGlobalInitTest, PenalizeScalesTheCostByTheFactorOrGrowsItWhileItsOwnRegistrationRuns)
{
	SweepGlobalInitAlgorithm init(*m_sweep, *m_ct);
	const double nan = std::numeric_limits<double>::quiet_NaN();
	// The errors are handed in, so nothing is measured. They sit in the landmark term, which is
	// switched off by default here and has no source, and the expected values show that it counts
	// all the same.
	const std::vector<double> within{0, 0, 0, 0, 0};     // factor 1
	// An error that is not a number must end as factor 0, not spread into the cost.
	const std::vector<double> hopeless{nan, 0, 0, 0, 0};    // factor 0
	const std::vector<double> twice{20, 0, 0, 0, 0};     // range 10: exp(-1)
	struct Case
	{
		const char* name;
		double cost;
		const std::vector<double>* errors;
		bool running;
		double expected;
	};
	const Case cases[] = {
	    {"negative cost passes", -2.0, &hopeless, false, -2.0},
	    {"negative cost passes while running", -2.0, &hopeless, true, -2.0},
	    {"factor 1", 3.0, &within, false, 3.0},
	    {"factor 1 while running", 3.0, &within, true, 3.0},
	    {"factor 0", 3.0, &hopeless, false, 0.0},
	    {"factor 0 while running", 3.0, &hopeless, true, 3003.0},
	    {"twice the range", 2.0, &twice, false, 2.0 * std::exp(-1.0)},
	    {"twice the range while running", 2.0, &twice, true, ((1.0 - std::exp(-1.0)) * 1000.0 + 1.0) * 2.0},
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.name);
		init.setRegistrationRunning(c.running);
		EXPECT_NEAR(init.penalize(c.cost, *c.errors), c.expected, 1e-9);
	}
}

TEST_F(SweepGlobalInitTest, ThePenaltysErrorsAreMeasuredOnceAndHandedOutOnce)
{
	SweepGlobalInitAlgorithm init(*m_sweep, *m_ct);
	CountingSkinStatistics skin(*m_ct, m_sweep.get());
	init.setProbeDeformationAlgorithm(&skin);
	// The distance is set to exceed its range and the angle, 12 against 100, to stay well inside,
	// so the factor comes from the distance alone.
	init.setPenaltyRange(Penalty::SkinDistance, 2.0);
	init.setPenaltyRange(Penalty::SkinAngle, 100.0);
	skin.result = {4.0, 12.0};
	// 4 mm against a range of 2: factor exp(-1).
	EXPECT_NEAR(init.penalize(1.0, {}), std::exp(-1.0), 1e-12);
	EXPECT_EQ(skin.calls, 1);
	// Changed between the two calls, so that a fresh measurement could not be mistaken for the
	// stored one.
	skin.result = {1.0, 5.0};
	std::vector<double> errors;
	init.evaluateError(errors);
	EXPECT_EQ(skin.calls, 1) << "the errors behind the penalty are handed out, not measured again";
	EXPECT_EQ(errors.at(2), 4.0);
	EXPECT_EQ(errors.at(3), 12.0);
	// The stored errors were used up by the call before, so this one has to measure and sees the
	// new values.
	init.evaluateError(errors);
	EXPECT_EQ(skin.calls, 2);
	EXPECT_EQ(errors.at(2), 1.0);
	EXPECT_EQ(init.lastErrors(), errors);

	// Attached to a registration, the display reads the last errors.
	UltrasoundRegistrationAlgorithm registration(*m_sweep, *m_ct);
	init.setRegistrationAlgorithm(&registration);
	// Errors are returned without a measurement while a registration is attached; once it is
	// detached, the same call measures again and the count goes to 3.
	EXPECT_EQ(init.computeErrors(), errors);
	EXPECT_EQ(skin.calls, 2);
	init.setRegistrationAlgorithm(nullptr);
	init.computeErrors();
	EXPECT_EQ(skin.calls, 3);
}

// A term without a source, or whose source fails, reads zero and so costs nothing. A negative
// distance is handed on with its sign.
TEST_F(SweepGlobalInitTest, TermsFromTheirSourcesAndZeroWithoutThem)
{
	struct Case
	{
		const char* name;
		std::vector<double> statistics;
		bool throws;
		double skinDistance, skinAngle;
	};
	const Case cases[] = {
	    {"two elements", {-3.0, 25.0}, false, -3.0, 25.0},
	    {"one element: no angle", {7.5}, false, 7.5, 0.0},
	    {"empty: neither", {}, false, 0.0, 0.0},
	    {"a failing statistics step: neither", {1.0, 2.0}, true, 0.0, 0.0},
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.name);
		SweepGlobalInitAlgorithm init(*m_sweep, *m_ct);
		CountingSkinStatistics skin(*m_ct, m_sweep.get());
		skin.result = c.statistics;
		skin.throws = c.throws;
		init.setProbeDeformationAlgorithm(&skin);
		// Switching a penalty on does not provide its source: it is enabled and still not
		// available, and its error stays zero.
		init.setPenaltyEnabled(Penalty::LandmarkDistance, true);
		EXPECT_TRUE(init.penaltyAvailable(Penalty::SkinDistance));
		EXPECT_FALSE(init.penaltyAvailable(Penalty::LandmarkDistance));
		EXPECT_FALSE(init.penaltyAvailable(Penalty::PredictionMap));
		std::vector<double> errors;
		EXPECT_NO_THROW(init.evaluateError(errors));
		ASSERT_EQ(errors.size(), 5u);
		EXPECT_EQ(errors[0], 0.0) << "no landmark source";
		EXPECT_EQ(errors[2], c.skinDistance);
		EXPECT_EQ(errors[3], c.skinAngle);
		EXPECT_EQ(errors[4], 0.0) << "no prediction-map registration";
		double penalised = 0.0;
		// An empty error list makes penalize() measure for itself, so a throwing statistics step
		// is met on this path as well.
		EXPECT_NO_THROW(penalised = init.penalize(2.0, {}));
		EXPECT_GE(penalised, 0.0);
	}
}

// The angle comes from direction alone: (sin 30°, cos 30°, 0) against (0, 1, 0) gives 30 degrees,
// and a column of length 4 along z gives 90. A zero column has no direction and must read 90
// rather than something that is not a number.
TEST_F(SweepGlobalInitTest, TheBeamAngleIsTheFramesYAxisAgainstTheWorlds)
{
	struct Case
	{
		const char* name;
		Eigen::Vector3d yAxis;
		double degrees;
	};
	const Case cases[] = {
	    {"straight down the world's y", {0, 1, 0}, 0.0},
	    {"upwards", {0, -1, 0}, 180.0},
	    {"tilted by 30 degrees", {std::sin(M_PI / 6), std::cos(M_PI / 6), 0}, 30.0},
	    {"scaled, not normalised", {0, 0, 4}, 90.0},
	    {"zero column", {0, 0, 0}, 90.0},
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.name);
		auto sweep = makeSweep(3);
		SweepGlobalInitAlgorithm init(*sweep, *m_ct);
		init.setPenaltyEnabled(Penalty::BeamAngle, true);
		Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
		// Only the second column is replaced, so the matrix need not be a rigid pose; for the zero
		// column it is not even invertible.
		m.block<3, 1>(0, 1) = c.yAxis;
		// The focus frame's pose is what the term reads.
		sweep->setMatrixToWorld(m);
		const Eigen::Vector3d column = sweep->matrix(-1).block<3, 1>(0, 1);
		// Confirms that the column reaches the focus frame unchanged; otherwise the angle below
		// would be checked against another axis than the table's.
		ASSERT_LT((column - c.yAxis).norm(), 1e-9);
		std::vector<double> errors;
		init.evaluateError(errors);
		EXPECT_NEAR(errors.at(1), c.degrees, 1e-9);
	}
}

TEST_F(SweepGlobalInitTest, NoRegistrationKeepsCallingAProviderThatLeftOrIsGone)
{
	// Each case ends with the registration's error function as it must be.
	struct Case
	{
		const char* name;
		// Gets two fresh registrations that outlive whatever providers the case creates, so their
		// error functions can still be read after a provider has gone.
		std::function<void(UltrasoundRegistrationAlgorithm&, SliceToVolumeRegistrationAlgorithm&)> run;
	};
	const Case cases[] = {
	    {"detached by null",
	     [&](UltrasoundRegistrationAlgorithm& r, SliceToVolumeRegistrationAlgorithm&) {
		     SweepGlobalInitAlgorithm init(*m_sweep, *m_ct);
		     init.setRegistrationAlgorithm(&r);
		     EXPECT_EQ(r.errorFunction(), static_cast<ErrorFunction*>(&init));
		     init.setRegistrationAlgorithm(nullptr);
		     EXPECT_EQ(r.errorFunction(), nullptr);
	     }},
	    {"moved to the slice-to-volume registration",
	     [&](UltrasoundRegistrationAlgorithm& r, SliceToVolumeRegistrationAlgorithm& s) {
		     SweepGlobalInitAlgorithm init(*m_sweep, *m_ct);
		     init.setRegistrationAlgorithm(&r);
		     // Attaching to a second registration has to release the first, or that one would keep
		     // a pointer to a provider which no longer knows it.
		     init.setRegistrationAlgorithm(&s);
		     EXPECT_EQ(r.errorFunction(), nullptr);
		     EXPECT_EQ(s.errorFunction(), static_cast<ErrorFunction*>(&init));
	     }},
	    {"destroyed while attached",
	     [&](UltrasoundRegistrationAlgorithm& r, SliceToVolumeRegistrationAlgorithm& s) {
		     {
			     // The inner scope destroys both providers while the registrations live on. They
			     // are attached crosswise, so each kind of registration sees one provider leave.
			     SweepGlobalInitAlgorithm init(*m_sweep, *m_ct);
			     init.setRegistrationAlgorithm(&s);
			     SweepPointCorrAlgorithm landmarks(*m_sweep, *m_ct);
			     landmarks.setRegistrationAlgorithm(&r);
		     }
		     EXPECT_EQ(r.errorFunction(), nullptr);
		     EXPECT_EQ(s.errorFunction(), nullptr);
	     }},
	    {"landmark provider detached by null",
	     [&](UltrasoundRegistrationAlgorithm& r, SliceToVolumeRegistrationAlgorithm& s) {
		     SweepPointCorrAlgorithm landmarks(*m_sweep, *m_ct);
		     landmarks.setRegistrationAlgorithm(&s);
		     EXPECT_EQ(s.errorFunction(), static_cast<ErrorFunction*>(&landmarks));
		     landmarks.setRegistrationAlgorithm(nullptr);
		     EXPECT_EQ(s.errorFunction(), nullptr);
		     EXPECT_EQ(r.errorFunction(), nullptr);
	     }},
	    {"both providers: the global one speaks for the landmarks",
	     [&](UltrasoundRegistrationAlgorithm& r, SliceToVolumeRegistrationAlgorithm&) {
		     SweepPointCorrAlgorithm landmarks(*m_sweep, *m_ct);
		     landmarks.setRegistrationAlgorithm(&r);
		     SweepGlobalInitAlgorithm init(*m_sweep, *m_ct);
		     // Taking over the landmarks also takes over their registration: the registration has
		     // one error function, which is now the global one, and the landmark algorithm is left
		     // without a registration.
		     init.setPointCorrAlgorithm(&landmarks);
		     EXPECT_EQ(r.errorFunction(), static_cast<ErrorFunction*>(&init));
		     EXPECT_EQ(landmarks.registrationAlgorithm(), nullptr);
		     EXPECT_EQ(init.registrationAlgorithm(), &r);
		     init.setRegistrationAlgorithm(nullptr);
	     }},
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.name);
		UltrasoundRegistrationAlgorithm registration(*m_sweep, *m_ct);
		SliceToVolumeRegistrationAlgorithm slices(m_ct.get(), m_sweep.get());
		c.run(registration, slices);
	}

	// A landmark algorithm that goes first stops being the landmark source.
	SweepGlobalInitAlgorithm init(*m_sweep, *m_ct);
	auto landmarks = std::make_unique<SweepPointCorrAlgorithm>(*m_sweep, *m_ct);
	landmarks->sweepPoints()->addImagePoint(Eigen::Vector3d::Zero(), 1);
	// The partner is placed 6 mm from the sweep's point along y, which makes the expected landmark
	// error 6.
	landmarks->volumePoints()->addWorldPoint(landmarks->sweepPoints()->point(0) + Eigen::Vector3d(0, 6, 0));
	init.setPointCorrAlgorithm(landmarks.get());
	init.setPenaltyEnabled(Penalty::LandmarkDistance, true);
	EXPECT_TRUE(init.penaltyAvailable(Penalty::LandmarkDistance));
	std::vector<double> errors;
	init.evaluateError(errors);
	EXPECT_NEAR(errors.at(0), 6.0, 1e-9);
	// The landmark algorithm is destroyed while still attached; the global one must drop its
	// pointer, and the term falls back to zero.
	landmarks.reset();
	EXPECT_EQ(init.pointCorrAlgorithm(), nullptr);
	EXPECT_FALSE(init.penaltyAvailable(Penalty::LandmarkDistance));
	init.evaluateError(errors);
	EXPECT_EQ(errors.at(0), 0.0);
}

// Registers no fake factory, so both plug-ins are unavailable here. The poses are compared
// exactly, since nothing may have touched them.
TEST_F(SweepGlobalInitTest, ARunThatCannotWorkEndsWithStatusOneAndMovesNothing)
{
	const Eigen::Matrix4d before = m_sweep->matrix(0);
	struct Case
	{
		const char* name;
		std::string key;
		const char* message;
	};
	const Case cases[] = {
	    {"no keypoint plug-in", "useKeypoints",
	     "The necessary plugin for keypoint registration is unavailable. No global registration was deployed."},
	    {"no slice-orientation plug-in", "useSliceOrientation",
	     "The necessary plugin for slice orientation estimation is unavailable. No global registration was deployed."},
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.name);
		SweepGlobalInitAlgorithm init(*m_sweep, *m_ct);
		Properties settings;
		settings.setParam(c.key, true);
		init.configure(&settings);
		Log::CaptureSink log(Log::Warning);
		init.compute();
		EXPECT_EQ(init.status(), 1);
		EXPECT_EQ(log.entries(Log::Warning, kGlobalInitTestCategory).size(), 1u);
		EXPECT_TRUE(log.contains(Log::Warning, c.message));
		EXPECT_EQ(m_sweep->matrix(0), before);
	}
	{
		// One frame spans no volume: the anatomy registration has nothing to
		// move, and a run asked for it must not pass for a placed sweep.
		SCOPED_TRACE("a sweep that cannot be compounded");
		auto single = makeSweep(1);
		const Eigen::Matrix4d alone = single->matrix(0);
		SweepGlobalInitAlgorithm init(*single, *m_ct);
		Properties settings;
		settings.setParam("usePredMap", true);
		init.configure(&settings);
		Log::CaptureSink log(Log::Error);
		EXPECT_NO_THROW(init.compute());
		EXPECT_EQ(init.status(), 1);
		EXPECT_TRUE(log.contains(Log::Error, "The sweep could not be compounded, so it was not placed on the anatomy."));
		EXPECT_EQ(single->matrix(0), alone);
		// The failed attempt must not stay behind as a registration, or the prediction-map penalty
		// would count as available.
		EXPECT_EQ(init.predictionMapRegistration(), nullptr);
		EXPECT_FALSE(init.penaltyAvailable(Penalty::PredictionMap));
	}
	SCOPED_TRACE("a sweep that lost its frames");
	SweepGlobalInitAlgorithm init(*m_sweep, *m_ct);
	// A skin source and the beam angle are both in place, so that the penalty has terms to work
	// out when the frames are gone.
	CountingSkinStatistics skin(*m_ct, m_sweep.get());
	init.setProbeDeformationAlgorithm(&skin);
	init.setPenaltyEnabled(Penalty::BeamAngle, true);
	// Cleared only after the algorithm was built on the sweep, so both compute() and penalize()
	// meet an empty sweep.
	m_sweep->clear();
	Log::CaptureSink log(Log::Error);
	EXPECT_NO_THROW(init.compute());
	EXPECT_EQ(init.status(), 1);
	EXPECT_TRUE(log.contains(Log::Error, "The sweep has no frames to place."));
	// Starts at a value the call cannot rightly return; a cost of 5 must come back as 5, which is
	// factor 1.
	double penalised = -1.0;
	EXPECT_NO_THROW(penalised = init.penalize(5.0, {}));
	EXPECT_EQ(penalised, 5.0);
}

TEST_F(SweepGlobalInitTest, TheOtherPlugInsRunAloneAndTheirResultsAndStatusAreKept)
{
	// Both must be registered before an algorithm looks for them, and stay so for the whole table.
	FakeRegistration<FakeKeypointsFactory> keypoints;
	FakeRegistration<FakeSliceOrientationFactory> sliceOrientation;
	struct Case
	{
		const char* name;
		std::vector<std::string> switches;
		int keypointStatus, sliceStatus;
		int keypointRuns, sliceRuns;
		int status;
		double moved;
	};
	// Keypoints win over the other switches and end the run. A failing plug-in's status, such as
	// 4, becomes the status of the run and keeps the anatomy step from starting, but its move of
	// the sweep is not undone.
	const Case cases[] = {
	    {"keypoints alone, whatever else is on", {"useKeypoints", "useSkinSurface", "usePredMap", "useSliceOrientation"}, 0, 0, 1, 0, 0, 3.0},
	    {"a keypoint failure is reported", {"useKeypoints"}, 1, 0, 1, 0, 1, 3.0},
	    {"slice orientation", {"useSliceOrientation"}, 0, 0, 0, 1, 0, 3.0},
	    {"a slice-orientation failure stops the run", {"useSliceOrientation", "usePredMap"}, 0, 4, 0, 1, 4, 3.0},
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.name);
		// The fakes' state is static and would otherwise carry the previous case's runs into this
		// one.
		FakeKeypoints::runs = FakeSliceOrientation::runs = 0;
		FakeKeypoints::runComplete = false;
		FakeKeypoints::statusToReport = c.keypointStatus;
		FakeSliceOrientation::statusToReport = c.sliceStatus;
		auto sweep = makeSweep(4);
		const Eigen::Vector3d start = sweep->matrix(0).block<3, 1>(0, 3);
		SweepGlobalInitAlgorithm init(*sweep, *m_ct);
		Properties settings;
		for (const std::string& key : c.switches)
			settings.setParam(key, true);
		init.configure(&settings);
		EXPECT_TRUE(init.hasKeypointsRegistration());
		EXPECT_TRUE(init.hasSliceOrientationEstimation());
		int announced = 0;
		sweep->matrixChanged.connect([&](Data*) { ++announced; });
		init.compute();
		EXPECT_EQ(init.status(), c.status);
		EXPECT_EQ(FakeKeypoints::runs, c.keypointRuns);
		EXPECT_EQ(FakeSliceOrientation::runs, c.sliceRuns);
		// The test never sets this key itself: the algorithm has to pass it to the keypoint fake.
		EXPECT_EQ(FakeKeypoints::runComplete, c.keypointRuns > 0);
		EXPECT_EQ(init.probeDeformationAlgorithm(), nullptr);
		EXPECT_EQ(init.predictionMapRegistration(), nullptr);
		// One shift of 3 mm; had both fakes run, it would be 6.
		EXPECT_NEAR((sweep->matrix(0).block<3, 1>(0, 3) - start).x(), c.moved, 1e-9);
		EXPECT_GE(announced, 2) << "the move and the announcement after the other plug-in's run";
		// Their settings travel in their own blocks, and come back in fresh objects.
		Properties written;
		init.configuration(&written);
		EXPECT_EQ(written.subProperties("Keypoints Algorithm") != nullptr, c.keypointRuns > 0);
		EXPECT_EQ(written.subProperties("Slice Orientation Algorithm") != nullptr, c.sliceRuns > 0);
		// Does not run at all: the keypoint settings it was given have to appear again when it
		// writes its own.
		SweepGlobalInitAlgorithm again(*sweep, *m_ct);
		again.configure(&written);
		Properties rewritten;
		again.configuration(&rewritten);
		EXPECT_EQ(rewritten.subProperties("Keypoints Algorithm") != nullptr, c.keypointRuns > 0);
	}
}

TEST_F(SweepGlobalInitTest, CompatibleDataAndTheVolumeOfDataKindFour)
{
	auto sweep = makeSweep(4);
	auto empty = std::make_unique<UltrasoundSweep>();
	// Has the right modality but no frames, so it can only be refused for being empty.
	empty->setModality(Data::Ultrasound);
	auto ct = makeVolume({8, 8, 8}, Eigen::Vector3d::Ones(), Data::CT);
	auto mr = makeVolume({8, 8, 8}, Eigen::Vector3d::Ones(), Data::MR);
	auto labels = makeVolume<uint8_t>({8, 8, 8}, Eigen::Vector3d::Ones(), Data::Label);
	auto shortLabels = makeVolume<uint16_t>({8, 8, 8}, Eigen::Vector3d::Ones(), Data::Label);
	auto prediction = makeVolume<float>({8, 8, 8}, Eigen::Vector3d::Ones(), Data::AnyModality);
	auto volumes = makeVolume({8, 8, 8}, Eigen::Vector3d::Ones(), Data::CT);
	// The second volume is what turns the image into a volume set; the assertion below guards the
	// cases that depend on it.
	volumes->add(std::shared_ptr<MemImage>(volumes->mem(0)->clone()));
	ASSERT_EQ(volumes->kind(), Data::VolumeSet);
	struct Case
	{
		const char* name;
		DataList data;
		bool accepted;
		SharedImageSet* volume;
		SharedImageSet* maps;
	};
	// With three items, the third has to be an anatomy map: an 8-bit label map or a float volume,
	// in any position. A volume set is taken only when it is alone with the sweep.
	const Case cases[] = {
	    {"sweep and CT", {sweep.get(), ct.get()}, true, ct.get(), nullptr},
	    {"CT before MR", {mr.get(), sweep.get(), ct.get()}, false, nullptr, nullptr},
	    {"with a label map", {sweep.get(), ct.get(), labels.get()}, true, ct.get(), labels.get()},
	    {"with a float prediction", {prediction.get(), sweep.get(), mr.get()}, true, mr.get(), prediction.get()},
	    {"a 16-bit label map is no anatomy map", {sweep.get(), ct.get(), shortLabels.get()}, false, nullptr, nullptr},
	    {"a set of volumes, two items", {sweep.get(), volumes.get()}, true, volumes.get(), nullptr},
	    {"a set of volumes, three items", {sweep.get(), volumes.get(), labels.get()}, false, nullptr, nullptr},
	    {"a set of volumes beside a CT", {sweep.get(), volumes.get(), ct.get()}, false, nullptr, nullptr},
	    {"a sweep without frames", {empty.get(), ct.get()}, false, nullptr, nullptr},
	    {"no sweep", {ct.get(), mr.get()}, false, nullptr, nullptr},
	    {"four items", {sweep.get(), ct.get(), labels.get(), prediction.get()}, false, nullptr, nullptr},
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.name);
		// Asked first without an output, which is a mere question, then with one; both have to
		// give the same answer.
		EXPECT_EQ(SweepGlobalInitAlgorithm::createCompatible(c.data), c.accepted);
		Algorithm* made = nullptr;
		EXPECT_EQ(SweepGlobalInitAlgorithm::createCompatible(c.data, &made), c.accepted);
		// Takes over what was made; after a refusal the pointer is still null and there is nothing
		// to delete.
		std::unique_ptr<Algorithm> owned(made);
		if (!c.accepted)
			continue;
		auto* init = dynamic_cast<SweepGlobalInitAlgorithm*>(made);
		ASSERT_TRUE(init);
		EXPECT_EQ(&init->volume(), c.volume);
		EXPECT_EQ(init->sweepPoints() != nullptr, c.maps != nullptr) << "the sweep's point set exists with anatomy maps only";
	}
	// Offered from the layouts alone: volumes whose pixels are not in memory
	// (made in the window, they lie on the GPU) are not read to be offered.
	std::vector<std::shared_ptr<int>> counts;
	// Done last, because these volumes' pixels no longer lie in memory from here on. The counters
	// record reads and must stay at zero, for the refused 16-bit map too.
	for (SharedImageSet* set : {ct.get(), labels.get(), shortLabels.get(), prediction.get()})
		counts.push_back(Talvoren::Test::leavePixelsUnread(*set));
	EXPECT_TRUE(SweepGlobalInitAlgorithm::createCompatible({sweep.get(), ct.get(), labels.get()}));
	EXPECT_TRUE(SweepGlobalInitAlgorithm::createCompatible({prediction.get(), sweep.get(), ct.get()}));
	EXPECT_FALSE(SweepGlobalInitAlgorithm::createCompatible({sweep.get(), ct.get(), shortLabels.get()}));
	for (const auto& count : counts)
		EXPECT_EQ(*count, 0);
}

TEST_F(SweepGlobalInitTest, ALabelMapGivesTheDistanceOfTheSweepsPointsToItsSurface)
{
	const Eigen::Matrix4d pose = turnedPose();
	auto ct = boneCt(pose);
	auto labels = boneLabels(*ct);
	// The label's matrix is what the distance volume carries.
	labels->setMatrix(pose, 0);
	auto sweep = makeSweep(4);
	SweepGlobalInitAlgorithm init(*sweep, *ct, labels.get());
	ASSERT_TRUE(init.sweepPoints());
	// Having a map is not enough: the distance volume is only made by compute(), and the term
	// becomes available with it.
	EXPECT_FALSE(init.penaltyAvailable(Penalty::LandmarkDistance));
	init.compute();
	EXPECT_EQ(init.status(), 0);
	ASSERT_TRUE(init.surfaceDistanceVolume());
	EXPECT_EQ(init.surfaceDistanceVolume()->matrix(0), labels->matrix(0));
	EXPECT_TRUE(init.penaltyAvailable(Penalty::LandmarkDistance));
	EXPECT_FALSE(init.penaltyEnabled(Penalty::LandmarkDistance));
	// The run makes the term available but leaves it switched off, so it has to be enabled here.
	init.setPenaltyEnabled(Penalty::LandmarkDistance, true);

	// Points straight above the flat part of the bone, whose outermost label
	// voxels lie at y = 33 there, at known heights, on frame 1.
	auto toWorld = [&](const Eigen::Vector3d& pixel) {
		// Image coordinates start at the grid's centre, (64 - 1) / 2 = 31.5 voxels in. With 1 mm
		// voxels no scaling is needed: pixel (60, 29, 60) becomes (28.5, -2.5, 28.5).
		const Eigen::Vector3d image = pixel - Eigen::Vector3d::Constant(31.5);
		return Eigen::Vector3d((pose * image.homogeneous()).head<3>());
	};
	const Eigen::Matrix4d frameFromWorld = sweep->matrix(1).inverse();
	for (double height : {4.0, 8.0, 12.0})
	{
		const Eigen::Vector3d world = toWorld({60.0, 33.0 - height, 60.0});
		// A sweep point is given in its frame's own coordinates, so the world position goes
		// through the inverse of frame 1's pose.
		init.sweepPoints()->addImagePoint((frameFromWorld * world.homogeneous()).head<3>(), 1);
	}
	std::vector<double> errors;
	init.evaluateError(errors);
	// The mean of 4, 8 and 12. A root mean square would be about 8.64 and fall outside the
	// tolerance.
	EXPECT_NEAR(errors.at(0), 8.0, 0.5);

	// Hands the distance volume to the list; the landmark term loses its source with it.
	OwningDataList out = init.takeOutput();
	EXPECT_EQ(out.size(), 1);
	EXPECT_EQ(init.landmarkCostFunction(), nullptr);
	EXPECT_FALSE(init.penaltyAvailable(Penalty::LandmarkDistance)) << "after takeOutput only a landmark algorithm feeds it";
	SweepPointCorrAlgorithm landmarks(*sweep, *ct);
	init.setPointCorrAlgorithm(&landmarks);
	// Available although the landmark algorithm has no points yet: being attached is enough.
	EXPECT_TRUE(init.penaltyAvailable(Penalty::LandmarkDistance));
}

TEST_F(SweepGlobalInitTest, TheHandedOutSurfaceDistanceLiesOnTheMapAfterTheVolumeMoved)
{
	// With the volume moving, the anatomy map moves with it; the distance
	// volume made from the map must be handed out where the map now lies.
	const Eigen::Matrix4d pose = turnedPose();
	auto ct = boneCt(pose);
	auto labels = boneLabels(*ct);
	const Eigen::Matrix4d start = Pose::eulerToMat(Eigen::Vector3d(6, -5, 4), Eigen::Vector3d(3, -2, 2)) * pose;
	auto echoes = boneEchoes(start);
	auto sweep = makeSweep(4);
	SweepGlobalInitAlgorithm init(*sweep, *ct, labels.get());
	Properties settings;
	// Makes the CT the moving side, so the registration shifts the CT and its map instead of the
	// echoes.
	settings.setParam("usIsMoving", false);
	init.configure(&settings);
	// Has to come before the registration: the distance volume is made while the map is still at
	// its first pose, which is what could leave it behind.
	init.compute();
	ASSERT_TRUE(init.surfaceDistanceVolume());
	ASSERT_TRUE(init.computePredictionMapsAlgorithm(echoes.get()));
	// Without a real move the last check would pass even for a volume left at the old place.
	ASSERT_GT(translationBetween(labels->matrix(0), pose), 3.0) << "the map moved with the volume";
	EXPECT_EQ(labels->matrix(0), ct->matrix(0));
	OwningDataList out = init.takeOutput();
	std::unique_ptr<SharedImageSet> distance = out.extractFirstImage();
	ASSERT_TRUE(distance);
	EXPECT_EQ(distance->name(), "Anatomy surface distance");
	EXPECT_TRUE(distance->matrix(0).isApprox(labels->matrix(0), 1e-12));
}

TEST_F(SweepGlobalInitTest, AnatomyMapsTakeThePlaceOfTheSkinModel)
{
	// The map lies on the CT's grid, as a map must.
	auto ct = boneCt(m_ct->matrix(0));
	auto labels = boneLabels(*ct);
	struct Case
	{
		const char* name;
		bool maps;
		int status;
		bool madeSkinModel;
	};
	// Without a skin segmentation plug-in the skin model's run fails; with
	// anatomy maps it is never attempted.
	const Case cases[] = {
	    {"anatomy maps given", true, 0, false},
	    {"no anatomy maps", false, 1, true},
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.name);
		SweepGlobalInitAlgorithm init(*m_sweep, *ct, c.maps ? labels.get() : nullptr);
		Properties settings;
		settings.setParam("useSkinSurface", true);
		init.configure(&settings);
		init.compute();
		EXPECT_EQ(init.status(), c.status);
		EXPECT_EQ(init.probeDeformationAlgorithm() != nullptr, c.madeSkinModel);
		std::unique_ptr<Algorithm> handed(init.transferProbeDeformationAlgorithm());
		// A model that was never made is handed out as null.
		EXPECT_EQ(handed != nullptr, c.madeSkinModel);
		EXPECT_EQ(init.probeDeformationAlgorithm(), handed.get()) << "the handed-out model stays in use";
	}
}

TEST_F(SweepGlobalInitTest, TheAnatomyRegistrationRunsOncePerObjectUnlessCalledDirectly)
{
	const Eigen::Matrix4d pose = turnedPose();
	auto ct = boneCt(pose);
	// The truth is the CT's pose; the echoes start 9 mm and 4 degrees off.
	const Eigen::Matrix4d start = Pose::eulerToMat(Eigen::Vector3d(6, -5, 4), Eigen::Vector3d(3, -2, 2)) * pose;
	auto echoes = boneEchoes(start);
	auto sweep = makeSweep(4);
	SweepGlobalInitAlgorithm init(*sweep, *ct);
	Properties settings;
	settings.setParam("usePredMap", true);
	init.configure(&settings);
	ASSERT_TRUE(init.computePredictionMapsAlgorithm(echoes.get()));
	EXPECT_EQ(init.status(), 0);
	EXPECT_LT(translationBetween(echoes->matrix(0), pose), 1.5);
	const double c = init.predictionMapRegistration()->costFunction().evaluate(0, nullptr, nullptr);
	// The range is the fit's cost plus that cost held between 1 and 10. A cost of 0.4 gives 1.4, 3
	// gives 6 and 25 gives 35, so a very good fit still has some room and a poor one not too much.
	EXPECT_NEAR(init.penaltyRange(Penalty::PredictionMap), c + std::min(std::max(c, 1.0), 10.0), 1e-9);
	EXPECT_TRUE(init.penaltyAvailable(Penalty::PredictionMap));
	std::vector<double> errors;
	init.evaluateError(errors);
	EXPECT_NEAR(errors.at(4), c, 1e-9) << "the anatomy fit at the current pose";

	// Moved away, a second compute leaves it there; a direct call brings it back.
	const Eigen::Matrix4d away = Pose::eulerToMat(Eigen::Vector3d(5, 0, 0), Eigen::Vector3d::Zero()) * echoes->matrix(0);
	echoes->setMatrixToWorld(away);
	// Read back after setting, because the comparison further down is exact.
	const Eigen::Matrix4d stored = echoes->matrix(0);
	RegistrationFromPredictionMapAlgorithm* first = init.predictionMapRegistration();
	init.compute();
	EXPECT_EQ(init.status(), 0);
	// The same object as before, which shows that the second run did not build a new registration.
	EXPECT_EQ(init.predictionMapRegistration(), first);
	EXPECT_EQ(echoes->matrix(0), stored);
	ASSERT_TRUE(init.computePredictionMapsAlgorithm(echoes.get()));
	// Back near the truth; the gentle hill leaves the pose along the bone a little loose.
	EXPECT_LT(translationBetween(echoes->matrix(0), pose), 2.5);
	// The echoes were pushed 5 mm away, so this shows that the direct call really moved them.
	EXPECT_GT(translationBetween(echoes->matrix(0), away), 3.0);
	// A call without a volume fails and also drops the registration of the earlier calls.
	EXPECT_FALSE(init.computePredictionMapsAlgorithm(nullptr));
	EXPECT_EQ(init.predictionMapRegistration(), nullptr);
}
