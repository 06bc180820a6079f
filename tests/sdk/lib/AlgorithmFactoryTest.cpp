/*
 * Exercises an AlgorithmFactory from registration through lookup, compatibility testing and
 * creation to the settings a new algorithm starts with. Small algorithm classes answer
 * createCompatible in different ways: one counts its objects and can be told to throw, one accepts
 * without creating, and one is a file reader. Each test builds its own TestFactory, so
 * registrations do not carry over. The two globals and the GlobalSettings group are shared by the
 * whole process, so the tests that change them must put them back or reset them first.
 */
#include "sdk/core/GlobalSettings.h"
#include "sdk/core/Log.h"
#include "sdk/core/Parameter.h"
#include "sdk/lib/AlgorithmFactory.h"
#include "sdk/lib/SharedImageSet.h"

#include <gtest/gtest.h>

#include <fstream>

using namespace Talvoren;

namespace {

// Grows only when createCompatible gets a non-null out pointer, so it tells a real creation from a
// mere compatibility question.
int g_created = 0;
// While this is not empty, OneInput throws it as the exception text. It must be cleared after use,
// or later creations of OneInput fail too.
std::string g_throwOnCreate;

/// Accepts at most one item; counts the objects it creates.
class OneInput : public Algorithm
{
public:
	Parameter<double> gain{"gain", 1.0, this};

	// A null out asks only whether the data fits; a non-null out also requests the object. The
	// throw comes before out is looked at, so both kinds of call can raise it.
	static bool createCompatible(const DataList& data, Algorithm** out)
	{
		if (data.size() > 1)
			return false;
		if (!g_throwOnCreate.empty())
			throw std::runtime_error(g_throwOnCreate);
		if (out)
		{
			*out = new OneInput();
			++g_created;
		}
		return true;
	}
	void compute() override { setStatus(Success); }
};

/// Answers true but never creates anything.
class NeverCreated : public Algorithm
{
public:
	// Leaves *out as the caller set it, so a true answer alone does not prove that an object
	// exists.
	static bool createCompatible(const DataList&, Algorithm**) { return true; }
	void compute() override {}
};

class Reader : public IoAlgorithm
{
public:
	Reader() : IoAlgorithm(Load, SingleFile) {}
	static bool createCompatible(const DataList& data, Algorithm** out)
	{
		// Accepts only an empty list, since a reader starts from a location and not from loaded
		// data.
		if (!data.empty())
			return false;
		if (out)
			*out = new Reader();
		return true;
	}
	std::vector<std::string> supportedFileExtensions() const override { return {"tst"}; }
	void compute() override {}
	Parameter<int> skip{"skip", 0, this};
};

// The using declaration lets the tests call registerAlgorithm directly. The constructor's name
// becomes the id prefix: "T" and "One" give "T.One".
class TestFactory : public AlgorithmFactory
{
public:
	explicit TestFactory(std::string name = "T") : AlgorithmFactory(std::move(name)) {}
	using AlgorithmFactory::registerAlgorithm;
};

}    // namespace

TEST(AlgorithmFactory, RegistrationPrefixesIdsKeepsOrderAndRefusesDuplicates)
{
	TestFactory factory;
	Log::CaptureSink log;
	factory.registerAlgorithm<OneInput>("One", "Test;Advanced;One Input", AlgorithmFactory::Featured);
	factory.registerAlgorithm<Reader>("Read", "IO;Test;Reader");
	// Reuses the id "One" for another class. The first registration wins, and the list stays at
	// two descriptors.
	factory.registerAlgorithm<NeverCreated>("One", "Test;Other");

	auto descriptors = factory.algorithmDescriptors();
	ASSERT_EQ(descriptors.size(), 2u);
	EXPECT_EQ(descriptors[0].id, "T.One");
	EXPECT_EQ(descriptors[0].name, "Test;Advanced;One Input");
	EXPECT_EQ(descriptors[0].displayName(), "One Input");
	// Pins the numeric value of Featured, the flag given at registration.
	EXPECT_EQ(descriptors[0].flags, 4u);
	EXPECT_FALSE(descriptors[0].isIo);
	EXPECT_EQ(descriptors[1].id, "T.Read");
	EXPECT_TRUE(descriptors[1].isIo);
	EXPECT_EQ(factory.ioAlgorithmDescriptors().size(), 1);

	auto refused = log.entries(Log::Warning, "AlgorithmFactory");
	ASSERT_EQ(refused.size(), 1);
	EXPECT_EQ(refused[0].message, "Algorithm already registered: T.One");
	// The refused class got no type entry; a second id for a class moves its entry.
	EXPECT_EQ(factory.algorithmId<NeverCreated>(), "");
	EXPECT_EQ(factory.algorithmId<OneInput>(), "T.One");
	factory.registerAlgorithm<OneInput>("OneAgain", "Test;One Again");
	EXPECT_EQ(factory.algorithmDescriptors().size(), 3);
	EXPECT_EQ(factory.algorithmId<OneInput>(), "T.OneAgain");

	// With an empty factory name the id gets neither prefix nor dot.
	TestFactory unnamed("");
	unnamed.registerAlgorithm<OneInput>("Bare", "Bare");
	EXPECT_EQ(unnamed.algorithmDescriptors().at(0).id, "Bare");
}

TEST(AlgorithmFactory, CreationRecordsFactoryInfoAndAppliesDefaults)
{
	TestFactory factory;
	Properties defaults;
	// Differs from the 1.0 that OneInput gives gain itself, so reading 2.5 later proves that the
	// registered defaults were applied after construction.
	defaults.setParam("gain", 2.5);
	factory.registerAlgorithm<OneInput>("One", "Test;Scaling;One Input", 0, defaults);

	SharedImageSet set;
	DataList data;
	data.add(&set);
	auto algorithm = factory.instantiateAlgorithm("T.One", data);
	ASSERT_TRUE(algorithm);
	EXPECT_EQ(algorithm->factoryInfo().id, "T.One");
	// The factory info carries the last component of the registered path, while the descriptor's
	// name keeps the whole path.
	EXPECT_EQ(algorithm->factoryInfo().name, "One Input");
	ASSERT_EQ(algorithm->factoryInfo().data.size(), 1);
	EXPECT_EQ(static_cast<OneInput&>(*algorithm).gain.value(), 2.5);
	EXPECT_EQ(algorithm->status(), Algorithm::Unknown);
	// The answer depends on the data recorded at creation: false for a set in that list, true for
	// an unrelated one.
	EXPECT_FALSE(algorithm->survivesDataDeletion(&set));
	SharedImageSet other;
	EXPECT_TRUE(algorithm->survivesDataDeletion(&other));

	EXPECT_FALSE(factory.instantiateAlgorithm("T.Missing", data));
	EXPECT_FALSE(factory.instantiateAlgorithm("One", data)) << "ids are matched whole";
}

TEST(AlgorithmFactory, TestNeverCreatesAndCreatorTurnsExceptionsIntoALogLine)
{
	TestFactory factory;
	factory.registerAlgorithm<OneInput>("One", "Test;Advanced;One Input");
	factory.registerAlgorithm<NeverCreated>("Never", "Test;Never");
	const auto one = *factory.algorithmDescriptor("T.One");
	const DataList empty;

	// Other tests create OneInput objects too, so the count starts afresh here.
	g_created = 0;
	EXPECT_TRUE(one.isCompatible(empty));
	EXPECT_EQ(g_created, 0);

	// A class that answers true but leaves the out pointer empty gives nothing, silently.
	Log::CaptureSink log;
	EXPECT_FALSE(factory.algorithmDescriptor("T.Never")->create(empty));
	EXPECT_TRUE(log.entries().empty());

	g_throwOnCreate = "no memory for the test";
	// create catches the exception, returns nothing and logs one error with the full registered
	// path and the exception text.
	EXPECT_FALSE(one.create(empty));
	auto errors = log.entries(Log::Error);
	ASSERT_EQ(errors.size(), 1);
	EXPECT_EQ(errors[0].category, "");
	EXPECT_EQ(errors[0].message, "Cannot create algorithm Test;Advanced;One Input: no memory for the test");
	// While testing, the same exception reaches the caller unchanged.
	EXPECT_THROW(one.isCompatible(empty), std::runtime_error);
	// Has to happen before the next create, which would otherwise fail for the wrong reason.
	g_throwOnCreate.clear();

	// Descriptors are self-contained: a copy works after its factory is gone.
	std::optional<AlgorithmFactory::Descriptor> copy;
	{
		// The inner scope destroys the factory before the copied descriptor is used.
		TestFactory shortLived;
		shortLived.registerAlgorithm<OneInput>("One", "Test;One");
		copy = shortLived.algorithmDescriptor("T.One");
	}
	auto created = copy->create(empty);
	ASSERT_TRUE(created);
	EXPECT_EQ(created->factoryInfo().id, "T.One");
}

TEST(AlgorithmFactory, IoDescriptorsByLocation)
{
	TestFactory factory;
	factory.registerAlgorithm<OneInput>("One", "Test;One");
	factory.registerAlgorithm<Reader>("Read", "IO;Test;Reader");
	// The upper-case ending checks that "TST" matches the reader's "tst" whatever the case.
	const std::string file = ::testing::TempDir() + "/sample.TST";
	{
		std::ofstream(file) << "x";
	}
	auto readers = factory.compatibleIoDescriptors(std::filesystem::path(file));
	ASSERT_EQ(readers.size(), 1);
	EXPECT_EQ(readers[0].id, "T.Read");
	EXPECT_TRUE(factory.compatibleIoDescriptors(std::filesystem::path(file + ".missing")).empty());
	EXPECT_TRUE(factory.instantiateIoAlgorithm("T.Read", DataList()));
	// OneInput would accept the empty list; it is refused because it is no IoAlgorithm.
	EXPECT_FALSE(factory.instantiateIoAlgorithm("T.One", DataList()));
	std::filesystem::remove(file);
}

TEST(AlgorithmFactory, NewIoAlgorithmsTakeTheUsersStoredSettingsButNoLocation)
{
	TestFactory factory;
	factory.registerAlgorithm<Reader>("Read", "IO;Test;Reader");
	Properties stored;
	stored.setParam("skip", 3);
	stored.setParam("location", std::string("/somewhere/else.tst"));
	// The group name is "IoAlgorithm/" followed by the full id. It must be stored before the
	// reader is created, because the settings are applied during creation.
	ASSERT_TRUE(GlobalSettings::setGroup("IoAlgorithm/T.Read", stored));

	auto reader = factory.instantiateIoAlgorithm("T.Read", DataList());
	ASSERT_TRUE(reader);
	EXPECT_EQ(reader->globalSettingsKey(), "IoAlgorithm/T.Read");
	EXPECT_EQ(static_cast<Reader&>(*reader).skip.value(), 3);
	// The stored skip of 3 arrives, but the stored location is left out, so a new reader does not
	// point at an earlier file.
	EXPECT_EQ(reader->location(), "");
	// Stored settings outlive this factory and would reach any later "T.Read" reader in the
	// process.
	GlobalSettings::removeGroup("IoAlgorithm/T.Read");
}
