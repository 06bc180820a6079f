/*
 * Checks the plug-in's algorithm factory: the order and flags of its menu, the binding of classes
 * to table rows, creation, and compatibility tests. Most tests bind rows to fake algorithms whose
 * createCompatible follows one global Behaviour object, which the fixture resets before each test;
 * a test sets it, calls the factory, then looks at the result, the log or the number of objects
 * made. The prototype tests at the end use the algorithms really built and feed their own settings
 * back to them to find keys that nobody reads.
 */
#include "sdk/core/AcceptedSettings.h"
#include "sdk/core/Log.h"
#include "sdk/core/SettingRefusals.h"
#include "sdk/lib/DataList.h"
#include "sdk/lib/IoAlgorithm.h"
#include "us/plugin/USAlgorithmControllerFactory.h"
#include "us/plugin/USAlgorithmFactory.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <stdexcept>

using namespace Talvoren;
using namespace Talvoren::US;

namespace {

/// What the fake algorithms' `createCompatible` does, set by each test.
struct Behaviour
{
	bool accept = true;
	bool throwWhenTesting = false;
	bool throwWhenCreating = false;
	// Counts each fake that is constructed, so a test can prove that a mere question made no
	// object.
	int constructed = 0;
};
// Global because the fakes' createCompatible is static and has no object that could carry the
// settings.
Behaviour behaviour;

template <typename Base>
struct Fake : Base
{
	// I/O algorithms take their mode and location kind, the others nothing
	// (the bases are abstract, so their own constructibility cannot be asked).
	template <typename... A>
		requires((std::is_convertible_v<A, int> && ...) && (sizeof...(A) == (std::is_base_of_v<IoAlgorithm, Base> ? 2 : 0)))
	explicit Fake(A... a) : Base(a...)
	{
		++behaviour.constructed;
	}
	void compute() override {}

	// Follows the two-way contract of the factory: a null out only asks whether the data suits,
	// any other out also receives a new object.
	static bool createCompatible(const DataList&, Algorithm** out)
	{
		// The flag is picked by the kind of call, so testing and creating can be made to fail
		// separately. The throw comes before the accept check and so wins over a refusal.
		if ((out ? behaviour.throwWhenCreating : behaviour.throwWhenTesting))
			throw std::runtime_error("no frames in the sweep");
		if (!behaviour.accept)
			return false;
		if (out)
		{
			// Decided at compile time because the constructor takes two arguments for I/O
			// algorithms and none for others; the branch not taken would not compile.
			if constexpr (std::is_base_of_v<IoAlgorithm, Base>)
				*out = new Fake(IoAlgorithm::Load, IoAlgorithm::SingleFile);
			else
				*out = new Fake();
		}
		return true;
	}
};
using FakeAlgorithm = Fake<Algorithm>;
using FakeIo = Fake<IoAlgorithm>;

/// Every row bound to a fake of its kind, as if the whole plug-in were built.
USAlgorithmFactory::Bindings allRows()
{
	USAlgorithmFactory::Bindings bindings;
	// Each fake must agree with the isIo mark of its row, because the factory's constructor throws
	// std::logic_error on a mismatch.
	for (const USAlgorithmRow& row : usAlgorithmTable())
		bindings[std::string(row.shortId)] = row.isIo ? &USAlgorithmFactory::bind<FakeIo> : &USAlgorithmFactory::bind<FakeAlgorithm>;
	return bindings;
}

std::vector<std::string> ids(const AlgorithmFactory& factory)
{
	std::vector<std::string> result;
	for (const auto& d : factory.algorithmDescriptors())
		result.push_back(d.id);
	return result;
}

class AlgorithmFactoryTest : public ::testing::Test
{
protected:
	// Drops whatever the previous test left in the shared object.
	void SetUp() override { behaviour = {}; }
};

// With OpenCL the menu has 40 rows, without it 39. The counter in the callback shows when the
// factory asks about OpenCL: not at construction, not for another row, and not a second time.
TEST_F(AlgorithmFactoryTest, TheWholeMenuInOrderWithItsFlagsMarkersAndTheOpenClRow)
{
	int asked = 0;
	// The comma operator counts the call first and then returns true.
	const USAlgorithmFactory withCl(allRows(), [&asked] { return ++asked, true; });
	// OpenCL is asked about only when its row is looked at, and then once.
	EXPECT_EQ(asked, 0);
	EXPECT_TRUE(withCl.algorithmDescriptor("US.GlSweepCompounding"));
	EXPECT_EQ(asked, 0);
	const auto all = withCl.algorithmDescriptors();
	EXPECT_EQ(asked, 1);
	EXPECT_TRUE(withCl.algorithmDescriptor("US.UltrasoundSimulationHybrid"));
	EXPECT_EQ(asked, 1);
	ASSERT_EQ(all.size(), 40u);
	EXPECT_EQ(withCl.name(), "US");
	EXPECT_EQ(all.front().id, "US.ConvertToSweep");
	EXPECT_EQ(all.front().name, "Ultrasound;Convert to Sweep");
	EXPECT_EQ(all[34].id, "US.UltrasoundSimulationHybrid");
	EXPECT_EQ(all.back().id, "US.UltrasoundConeCalibration");

	const std::set<std::string> io{"US.FreehandUSFileIo", "US.FreehandUSFolderIo", "US.SweepCalibrationData"};
	const std::set<std::string> featured{"US.FreehandUSFileIo", "US.GlSweepCompounding", "US.SweepProperties", "US.FrameGeometryProperties"};
	for (const auto& d : all)
	{
		SCOPED_TRACE(d.id);
		EXPECT_EQ(d.isIo, io.count(d.id) == 1);
		// Each id falls into exactly one case: 4 for the featured ones, 1 and 2 for one algorithm
		// each, and 0 for the rest.
		const uint32_t flags = featured.count(d.id) ? 4u : d.id == "US.BoneSegmentationBase" ? 1u : d.id == "US.UltrasoundConeCalibration" ? 2u : 0u;
		EXPECT_EQ(d.flags, flags);
		// Searching backwards from position 0 can match only at the start, so this is a test for
		// the prefix.
		const bool ioPath = d.name.rfind("IO;Ultrasound;", 0) == 0;
		EXPECT_TRUE(ioPath || d.name.rfind("Ultrasound;", 0) == 0);
		EXPECT_EQ(ioPath, d.id == "US.FreehandUSFileIo" || d.id == "US.FreehandUSFolderIo" || d.id == "US.SweepCalibrationData");
	}

	const USAlgorithmFactory withoutCl(allRows(), [] { return false; });
	const auto fewer = ids(withoutCl);
	ASSERT_EQ(fewer.size(), 39u);
	EXPECT_FALSE(withoutCl.algorithmDescriptor("US.UltrasoundSimulationHybrid"));
	EXPECT_FALSE(withoutCl.instantiateAlgorithm("US.UltrasoundSimulationHybrid", DataList()));
	// With the OpenCL row gone from index 34, its former neighbours at 33 and 35 now stand at 33
	// and 34.
	EXPECT_EQ(fewer[33], "US.UltrasoundSimulation");
	EXPECT_EQ(fewer[34], "US.BoneSegmentation");

	// Nothing bound to the OpenCL row: the question is never asked.
	auto noHybrid = allRows();
	noHybrid.erase("UltrasoundSimulationHybrid");
	// The new callback captures the same counter, which still holds the 1 from the first factory.
	asked = 0;
	const USAlgorithmFactory unasked(noHybrid, [&asked] { return ++asked, true; });
	EXPECT_EQ(asked, 0);
	// Leaving the row unbound gives the same menu as having no OpenCL.
	EXPECT_EQ(ids(unasked), fewer);
}

TEST_F(AlgorithmFactoryTest, OnlyBoundRowsAreOfferedAndABindingMustAgreeOnBeingIo)
{
	// The two bindings are written in the reverse of menu order, yet the ids come back in the
	// order of the menu.
	const USAlgorithmFactory some({{"SweepCalibrationData", &USAlgorithmFactory::bind<FakeIo>}, {"ConvertToSweep", &USAlgorithmFactory::bind<FakeAlgorithm>}},
		[] { return true; });
	EXPECT_EQ(ids(some), (std::vector<std::string>{"US.ConvertToSweep", "US.SweepCalibrationData"}));
	// The lookup by type has one clear answer here because FakeIo is bound to a single row; with
	// allRows() several rows share it.
	EXPECT_EQ(some.algorithmId<FakeIo>(), "US.SweepCalibrationData");

	// A mismatch is refused in both directions, an I/O row with a plain class and a plain row with
	// an I/O class, and already at construction.
	EXPECT_THROW(USAlgorithmFactory({{"FreehandUSFileIo", &USAlgorithmFactory::bind<FakeAlgorithm>}}, {}), std::logic_error);
	EXPECT_THROW(USAlgorithmFactory({{"ConvertToSweep", &USAlgorithmFactory::bind<FakeIo>}}, {}), std::logic_error);
}

TEST_F(AlgorithmFactoryTest, CreationRecordsFactoryInfoAndTurnsExceptionsIntoOneLogLine)
{
	const USAlgorithmFactory factory(allRows(), [] { return true; });
	const DataList none;

	// The created object carries the row's id, and as its name only the last part of the menu
	// path, without the groups before it.
	auto compounding = factory.algorithmDescriptor("US.GlSweepCompounding")->create(none);
	ASSERT_NE(compounding, nullptr);
	EXPECT_EQ(compounding->factoryInfo().id, "US.GlSweepCompounding");
	EXPECT_EQ(compounding->factoryInfo().name, "Sweep Compounding");
	EXPECT_NE(dynamic_cast<IoAlgorithm*>(factory.instantiateAlgorithm("US.FreehandUSFileIo", none).get()), nullptr);
	EXPECT_EQ(factory.instantiateAlgorithm("US.FreehandUSFileIo", none)->factoryInfo().name, "Freehand Ultrasound File");

	behaviour.throwWhenCreating = true;
	Log::CaptureSink log;
	// The exception must not reach the caller: the result is null, and the one error line joins
	// the full menu path with the exception's text.
	EXPECT_EQ(factory.algorithmDescriptor("US.ExtractDoppler")->create(none), nullptr);
	const auto errors = log.entries(Log::Error);
	ASSERT_EQ(errors.size(), 1u);
	EXPECT_EQ(errors[0].category, "");
	EXPECT_EQ(errors[0].message, "Cannot create algorithm Ultrasound;Advanced;Extract Doppler: no frames in the sweep");

	// Refused without an exception: no object and no line.
	behaviour = {};
	behaviour.accept = false;
	// The same sink still holds the error from above, which would spoil the check for an empty
	// log.
	log.clear();
	EXPECT_EQ(factory.instantiateAlgorithm("US.ExtractDoppler", none), nullptr);
	EXPECT_TRUE(log.entries().empty());
}

// Asking for compatible algorithms goes through createCompatible with a null out, so the
// construction counter has to stay at zero, whether the fakes accept, refuse or throw.
TEST_F(AlgorithmFactoryTest, CompatibilityTestsCreateNothingAndAnswerNoWhenTheyThrow)
{
	const USAlgorithmFactory factory(allRows(), [] { return true; });
	const DataList none;
	for (bool accept : {true, false})
	{
		behaviour.accept = accept;
		EXPECT_EQ(factory.compatibleDescriptors(none).size(), accept ? 40u : 0u);
	}
	EXPECT_EQ(behaviour.constructed, 0);

	// A test that cannot judge the data (a sweep without frames, say) keeps
	// the rest of the menu: it answers "not compatible" with a warning.
	behaviour = {};
	behaviour.throwWhenTesting = true;
	Log::CaptureSink log;
	EXPECT_FALSE(factory.algorithmDescriptor("US.ScanConversion")->isCompatible(none));
	EXPECT_TRUE(factory.compatibleDescriptors(none).empty());
	const auto warnings = log.entries(Log::Warning, "AlgorithmFactory");
	// One warning from the single isCompatible call and one for each of the 40 rows that
	// compatibleDescriptors tests, 41 in all. The first in the list is therefore the one for scan
	// conversion.
	ASSERT_EQ(warnings.size(), 41u);
	EXPECT_EQ(warnings[0].message, "The compatibility test of Ultrasound;Advanced;Scan-conversion failed, so it is not offered: no frames in the sweep");
	EXPECT_EQ(behaviour.constructed, 0);
}

// Bindings and tables are joined by plain strings, so the compiler cannot notice a misspelt name.
// This test looks up each built algorithm, panel and data panel name in its table, and then the
// panel rows in the algorithm table.
TEST_F(AlgorithmFactoryTest, BindingsOfBuiltClassesNameRowsOfTheTables)
{
	for (const auto& [shortId, binder] : USAlgorithmFactory::builtAlgorithms())
	{
		EXPECT_NE(findUsAlgorithmRow(shortId), nullptr) << shortId;
	}
	std::set<std::string_view> classes;
	for (const USControllerRow& row : usControllerTable())
		classes.insert(row.algorithmClass);
	for (const auto& [algorithmClass, matcher] : USAlgorithmControllerFactory::builtPanels())
	{
		EXPECT_EQ(classes.count(algorithmClass), 1u) << algorithmClass;
	}
	for (const auto& [name, binder] : USAlgorithmControllerFactory::builtDataPanels())
	{
		const auto names = usDataControllerNames();
		EXPECT_NE(std::find(names.begin(), names.end(), name), names.end()) << name;
	}
	// Every row of the panel table belongs to an algorithm of the menu, apart
	// from the platform's tracked-image-set properties.
	for (const USControllerRow& row : usControllerTable())
	{
		// Starts as true for the one permitted exception; for other rows a matching class name in
		// the menu table has to turn it true.
		bool known = row.algorithmClass == "TrackedSharedImageSetPropertiesAlgorithm";
		for (const USAlgorithmRow& a : usAlgorithmTable())
			known = known || a.className == row.algorithmClass;
		EXPECT_TRUE(known) << row.algorithmClass;
	}
}

// Splits at each slash and keeps empty parts: "a/b" gives "a" and "b", a path without a slash
// gives itself, and an empty path gives one empty part.
std::vector<std::string> splitPath(const std::string& path)
{
	std::vector<std::string> parts;
	size_t start = 0;
	// For "Registration Algorithm/Optimizer" the slash is found at 22, the first part takes 22
	// characters, and start moves to 23. The next search finds nothing, and the remainder is added
	// after the loop.
	for (size_t slash; (slash = path.find('/', start)) != std::string::npos; start = slash + 1)
		parts.push_back(path.substr(start, slash - start));
	parts.push_back(path.substr(start));
	return parts;
}

}    // namespace

// `talvoren run ID --help` and the check of settings before any input loads
// need each algorithm without the user's data: every built one can be made
// on stand-ins, and takes back what it writes without refusing anything.
TEST(AlgorithmPrototypes, EveryBuiltAlgorithmCanBeMadeForItsSettingsAlone)
{
	const USAlgorithmFactory factory;
	for (const AlgorithmFactory::Descriptor& d : factory.algorithmDescriptors())
	{
		SCOPED_TRACE(d.id);
		ASSERT_TRUE(d.createPrototype);
		std::unique_ptr<SettingsPrototype> prototype;
		{
			// Takes up what is logged while the prototype is made. The scope ends right after, so
			// messages from the checks below are not swallowed.
			Log::CaptureSink quiet;
			prototype = d.createPrototype();
		}
		ASSERT_NE(prototype, nullptr);
		EXPECT_EQ(prototype->algorithm().factoryInfo().id, d.id);
		// The algorithm's own written settings are the input, so a refusal, a read problem or an
		// unused key means that its writing and its reading disagree.
		Properties settings = prototype->algorithm().configurationProperties();
		// Only reads made by configure may count; a mark left from before would make a key look
		// used.
		settings.clearReadMarks();
		// Must exist before configure is called, since it gathers the refusals reported during its
		// life.
		SettingRefusals::Collector collector;
		prototype->algorithm().configure(&settings);
		EXPECT_TRUE(collector.refusals().empty()) << collector.refusals().front().key << "=" << collector.refusals().front().value << ": "
		                                          << collector.refusals().front().reason;
		EXPECT_TRUE(settings.readProblems().empty()) << settings.readProblems().front().path;
		const std::vector<std::string> unused = AcceptedSettings::unusedKeys(prototype->algorithm(), settings);
		EXPECT_TRUE(unused.empty()) << "written but neither read nor listed: " << unused.front();
	}
}

// A key nobody reads is named wherever it sits: inside a block read by hand,
// by a nested part, or kept whole for the registrations a run makes later.
// Keys of a kept block that its later reader takes stay quiet.
TEST(AlgorithmPrototypes, AnUnknownKeyInsideASubBlockIsNamedByItsFullPath)
{
	struct Case
	{
		const char* id;
		const char* block;    // "a/b" for block b inside block a
		const char* key;
		bool named;
	};
	// The first two rows use the same block: "foo" must be reported there, while "maxEval" belongs
	// to the later reader of the block and must stay quiet. The others put an unknown key into
	// blocks of different algorithms.
	const Case cases[] = {
		{"US.UltrasoundRegistration", "Registration Algorithm/Optimizer", "foo", true},
		{"US.UltrasoundRegistration", "Registration Algorithm/Optimizer", "maxEval", false},
		{"US.UltrasoundRegistration", "Registration Algorithm/similarity", "patchsize", true},
		{"US.UltrasoundRegistration", "segmentationWeighting", "maxDistanse", true},
		{"US.GlSweepCompounding", "Selection", "indexes", true},
		{"US.SweepGlobalInit", "Keypoints Algorithm", "foo", true},
		{"US.SliceToVolumeRegistration", "Simulation", "gain", true},
	};
	const USAlgorithmFactory factory;
	for (const Case& c : cases)
	{
		SCOPED_TRACE(std::string(c.id) + " " + c.block + "/" + c.key);
		// Kept in a local variable because the iterator found below points into it and is used
		// until the prototype is made.
		const auto descriptors = factory.algorithmDescriptors();
		const auto d = std::find_if(descriptors.begin(), descriptors.end(), [&](const auto& x) { return x.id == c.id; });
		ASSERT_NE(d, descriptors.end());
		std::unique_ptr<SettingsPrototype> prototype;
		{
			Log::CaptureSink quiet;
			prototype = d->createPrototype();
		}
		ASSERT_NE(prototype, nullptr);
		Properties settings = prototype->algorithm().configurationProperties();
		Properties* block = &settings;
		// Goes down one block per part of the path, so "Registration Algorithm/Optimizer" ends two
		// levels below the top.
		for (const std::string& name : splitPath(c.block))
			block = block->subProperties(name, true);
		// Everything else in the settings was written by the algorithm itself, so this key is the
		// only candidate for being reported.
		block->setParam(c.key, 5);
		// Comes after the key is set and before configure, so the marks show what configure alone
		// has read.
		settings.clearReadMarks();
		{
			Log::CaptureSink quiet;
			// Keeps refusals of the odd value away from the outside; they are not examined, as
			// only unread keys matter here.
			SettingRefusals::Collector collector;
			prototype->algorithm().configure(&settings);
		}
		const std::string path = std::string(c.block) + "/" + c.key;
		const std::vector<std::string> unused = AcceptedSettings::unusedKeys(prototype->algorithm(), settings);
		// Compared with a list of exactly one path, so a missing report, an extra one or a path
		// without its outer blocks fails.
		if (c.named)
			EXPECT_EQ(unused, std::vector<std::string>{path});
		else
			EXPECT_TRUE(unused.empty()) << unused.front();
	}
}
