// The probe-tracker key and the calibration database: what a key prints and
// parses, which matrices the database takes, and how it reads and writes its
// settings tree (the content of a calibration file).
#include "sdk/core/Log.h"
#include "sdk/core/Properties.h"
#include "tests/us/calibration/CalibrationTestSupport.h"
#include "us/calibration/ProbeTrackerPairMetaType.h"
#include "us/calibration/SweepCalibrationData.h"

#include <QVariant>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace Talvoren::US {
namespace {

using US::Test::clampCalibration;
using US::Test::countContaining;

// Printing and parsing are no strict inverses. string() joins probe and tracker with a dash, while
// fromString() splits at the first dash it meets, so ("L14-5", "T1") prints as "L14-5-T1" but
// comes back as ("L14", "5-T1"). Only a probe name without a dash, such as "C5", survives the
// round trip checked at the end.
TEST(ProbeTrackerPair, PrintsAndParsesAtTheFirstDash)
{
	struct Case
	{
		ProbeTrackerPair key;
		std::string printed;
	};
	// An empty probe makes the whole text empty even when a tracker is set, so ("", "T1") and the
	// default key print alike. An empty tracker drops the dash as well. The printed text therefore
	// can't serve as a unique identity for a key.
	const Case cases[] = {
		{ProbeTrackerPair("L14-5", "T1"), "L14-5-T1"},
		{ProbeTrackerPair("", "T1"), ""},
		{ProbeTrackerPair("P1", ""), "P1"},
		{ProbeTrackerPair(), ""},
		// The tracker text goes through the platform's tracker id.
		{ProbeTrackerPair("C5", TrackerID("0", "PLUS", "ProbeToTracker")), "C5-0|PLUS|ProbeToTracker"},
		{ProbeTrackerPair("C5", " Probe "), "C5-Probe"},
	};
	for (const Case& c : cases)
	{
		EXPECT_EQ(c.key.string(), c.printed);
	}

	struct Parse
	{
		std::string text, probe, tracker;
	};
	// "-T1" gives a key with an empty probe, a form that string() never prints, and "P1-" gives
	// the same key as "P1". Dashes after the first stay in the tracker, which is how "*-Stylus-2"
	// keeps "Stylus-2" whole.
	const Parse parses[] = {
		{"L14-5-T1", "L14", "5-T1"},
		{"P1", "P1", ""},
		{"-T1", "", "T1"},
		{"", "", ""},
		{"*-Stylus-2", "*", "Stylus-2"},
		{"P1-", "P1", ""},
	};
	for (const Parse& p : parses)
	{
		const ProbeTrackerPair key = ProbeTrackerPair::fromString(p.text);
		EXPECT_EQ(key.probe, p.probe) << p.text;
		EXPECT_EQ(key.trackerID, p.tracker) << p.text;
	}
	EXPECT_EQ(ProbeTrackerPair::fromString("C5-T1"), ProbeTrackerPair("C5", "T1"));
}

TEST(ProbeTrackerPair, OrdersByProbeThenTrackerWithBytesUnsigned)
{
	// Joined, both would read "abc": the database must keep them apart.
	const ProbeTrackerPair abc("ab", "c"), aBc("a", "bc");
	// The probes decide here: "a" is a prefix of "ab" and sorts first, so the trackers "bc" and
	// "c" are never compared.
	EXPECT_TRUE(aBc < abc);
	EXPECT_FALSE(abc < aBc);
	EXPECT_FALSE(abc == aBc);
	// A byte above 127 comes after plain letters, whatever the signedness of char.
	EXPECT_TRUE(ProbeTrackerPair("L", "z") < ProbeTrackerPair("L", "\xC3\xA9"));
	// 'Z' is 90 and the byte C3 is 195. Compared as signed char, C3 would be -61 and sort before
	// 'Z', and the order of keys would then depend on the platform.
	EXPECT_TRUE(ProbeTrackerPair("Z", "") < ProbeTrackerPair("\xC3\x84", ""));
	EXPECT_TRUE(ProbeTrackerPair("P", "") < ProbeTrackerPair("P", "T"));
	// A key must not be less than itself, or a sorted container could not recognise equal keys.
	EXPECT_FALSE(ProbeTrackerPair("P", "T") < ProbeTrackerPair("P", "T"));

	// The keys go in with abc first and are listed with aBc first, so the listing follows the key
	// order and not the order of insertion. The last check proves that the second add did not
	// overwrite the entry of abc.
	SweepCalibrationData data;
	ASSERT_TRUE(data.addTipOfProbeCalibration(clampCalibration(), abc));
	ASSERT_TRUE(data.addTipOfProbeCalibration(clampCalibration(30.0), aBc));
	EXPECT_EQ(data.knownProbeTrackerPairs(), (std::vector<ProbeTrackerPair>{aBc, abc}));
	EXPECT_TRUE(SweepCalibrationData::approximatelyEqual(*data.tipOfProbeCalibration(abc), clampCalibration()));
}

TEST(ProbeTrackerPair, ReadsTheOlderTrackerKeyFirstAndReportsAMissingTrackerID)
{
	struct Case
	{
		std::vector<std::pair<std::string, std::string>> params;
		ProbeTrackerPair expected;
		int level;              // of the one message expected, 0 for none
		std::string message;
	};
	// "kept" in an expected key marks a field that configure() left alone. A missing trackerID is
	// an error, yet a missing probe passes without a message, and a trackerID that is present but
	// empty counts as given. With both tracker names present the older one wins: "Old", not "New".
	const Case cases[] = {
		{{{"probe", "C5"}, {"trackerID", "T1"}}, {"C5", "T1"}, 0, ""},
		{{{"probe", "C5"}, {"tracker", "Old"}, {"trackerID", "New"}}, {"C5", "Old"}, Log::Info,
			"Found deprecated \"tracker\" in ProbeTrackerPair configuration"},
		{{{"probe", "C5"}}, {"C5", "kept"}, Log::Error, "Could not configure trackerID"},
		{{{"trackerID", ""}}, {"kept", ""}, 0, ""},
	};
	for (const Case& c : cases)
	{
		Properties block;
		for (const auto& [key, value] : c.params)
			block.setParam(key, value);
		// Starting from non-empty texts makes an untouched field distinguishable from one that was
		// set to empty.
		ProbeTrackerPair key("kept", "kept");
		Log::CaptureSink log(Log::Info);
		key.configure(&block);
		EXPECT_EQ(key, c.expected) << key.probe << " / " << key.trackerID;
		// Level 0 stands for "no message", so any entry at all fails those rows, while the others
		// demand exactly one.
		EXPECT_EQ(log.entries().size(), c.level ? 1u : 0u);
		if (c.level)
		{
			EXPECT_TRUE(log.contains(c.level, c.message));
		}
	}
	// Both texts are always written, also when empty.
	Properties written;
	// Only the current name trackerID is written; the older "tracker" is read but not produced.
	ProbeTrackerPair().configuration(&written);
	EXPECT_EQ(written.paramKeys(), (std::vector<std::string>{"probe", "trackerID"}));
}

TEST(ProbeTrackerPair, TravelsInAQtVariant)
{
	// The type name must be fully qualified, namespaces included, since Qt looks meta types up by
	// this exact text.
	EXPECT_STREQ(QMetaType::typeName(ProbeTrackerPair::metaTypeId()), "Talvoren::US::ProbeTrackerPair");
	const ProbeTrackerPair key("L14-5", "T1");
	EXPECT_EQ(ProbeTrackerPair::fromVariant(QVariant::fromValue(key)), key);
	// A variant that holds another type, or nothing, yields the default key instead of an error,
	// so a caller can't tell it from a stored default key.
	EXPECT_EQ(ProbeTrackerPair::fromVariant(QVariant(42)), ProbeTrackerPair());
	EXPECT_EQ(ProbeTrackerPair::fromVariant(QVariant()), ProbeTrackerPair());
}

// Takes the matrix by value, so the caller's matrix stays as it is and a table row can spoil one
// entry in place.
Eigen::Matrix4d withEntry(Eigen::Matrix4d m, int row, int column, double value)
{
	m(row, column) = value;
	return m;
}

// Each matrix is tried under three keys on a fresh database. A refusal must return false, store
// nothing, emit nothing and log exactly one error that tells a broken transformation from one that
// is merely not rigid.
TEST(SweepCalibrationData, TakesRigidMatricesOnlyAndNamesWhatIsWrong)
{
	const double nan = std::numeric_limits<double>::quiet_NaN();
	const double inf = std::numeric_limits<double>::infinity();
	Eigen::Matrix4d scaled = clampCalibration();
	// With R scaled by 1.001, the product of R and its transpose has 1.002001 on the diagonal
	// instead of 1. The bottom row stays intact, so only the rigidity check can refuse it.
	scaled.topLeftCorner<3, 3>() *= 1.001;
	Eigen::Matrix4d far = clampCalibration();
	far.col(3).head<3>() = Eigen::Vector3d(1000.0, -500.0, 20.0);
	Eigen::Matrix4d reflection = clampCalibration();
	// Negating one column keeps the columns orthonormal and flips the sign of the determinant. As
	// this matrix is accepted, the check does not ask for a right-handed rotation.
	reflection.col(0) *= -1.0;

	enum Outcome
	{
		Stored,
		NotATransformation,
		NotRigid
	};
	struct Case
	{
		const char* what;
		Eigen::Matrix4d matrix;
		Outcome outcome;
	};
	// The bottom row has a tolerance: 1 + 1e-13 passes and 1.001 does not. NaN and infinity are
	// reported as "not a transformation" wherever they sit, even inside the rotation, so the
	// finiteness of the entries has to be settled before rigidity is judged.
	const Case cases[] = {
		{"identity", Eigen::Matrix4d::Identity(), Stored},
		{"bottom row 1 + 1e-13", withEntry(Eigen::Matrix4d::Identity(), 3, 3, 1.0 + 1e-13), Stored},
		{"translation (1000, -500, 20)", far, Stored},
		{"a reflection", reflection, Stored},
		{"bottom row 1.001", withEntry(Eigen::Matrix4d::Identity(), 3, 3, 1.001), NotATransformation},
		{"bottom row with a shear", withEntry(clampCalibration(), 3, 1, 0.01), NotATransformation},
		{"3x3 block scaled by 1.001", scaled, NotRigid},
		{"NaN in the rotation", withEntry(clampCalibration(), 1, 2, nan), NotATransformation},
		{"NaN in the translation", withEntry(clampCalibration(), 0, 3, nan), NotATransformation},
		{"NaN in the bottom row", withEntry(clampCalibration(), 3, 3, nan), NotATransformation},
		{"infinite translation", withEntry(clampCalibration(), 2, 3, inf), NotATransformation},
		{"infinite rotation entry", withEntry(clampCalibration(), 0, 0, -inf), NotATransformation},
	};
	// The first and the last key both print as empty text, so their error messages look the same
	// although the keys differ.
	const ProbeTrackerPair keys[] = {ProbeTrackerPair(), ProbeTrackerPair("L14-5", "T1"), ProbeTrackerPair("", "T1")};
	for (const Case& c : cases)
	{
		for (const ProbeTrackerPair& key : keys)
		{
			SCOPED_TRACE(std::string(c.what) + " under \"" + key.string() + "\"");
			SweepCalibrationData data;
			int emitted = 0;
			data.dataChanged.connect([&] { ++emitted; });
			Log::CaptureSink log(Log::Info);
			const bool stored = data.addTipOfProbeCalibration(c.matrix, key);
			EXPECT_EQ(stored, c.outcome == Stored);
			EXPECT_EQ(data.calibrationDataCount(key), c.outcome == Stored ? 1 : 0);
			EXPECT_EQ(emitted, c.outcome == Stored ? 1 : 0);
			const auto errors = log.entries(Log::Error, "SweepCalibrationData");
			if (c.outcome == Stored)
			{
				EXPECT_TRUE(errors.empty());
				continue;
			}
			// ASSERT rather than EXPECT, because errors[0] is read next.
			ASSERT_EQ(errors.size(), 1u);
			// The heading ends in one newline and the four matrix rows are parted by three more,
			// which makes the four newlines counted below.
			const std::string expected = "Calibration matrix for \"" + key.string() + "\" is not a valid " +
				(c.outcome == NotRigid ? "rigid transformation:\n " : "transformation matrix:\n");
			EXPECT_EQ(errors[0].message.substr(0, expected.size()), expected);
			// The matrix follows on four lines.
			EXPECT_EQ(std::count(errors[0].message.begin(), errors[0].message.end(), '\n'), 4);
		}
	}

	// A refused matrix leaves the stored one as it was.
	SweepCalibrationData data;
	const ProbeTrackerPair key("C5", "T1");
	ASSERT_TRUE(data.addTipOfProbeCalibration(clampCalibration(), key));
	EXPECT_FALSE(data.addTipOfProbeCalibration(scaled, key));
	EXPECT_TRUE(SweepCalibrationData::approximatelyEqual(*data.tipOfProbeCalibration(key), clampCalibration()));
}

TEST(SweepCalibrationData, EditsSignalAsTheyPromise)
{
	const ProbeTrackerPair a("A", "T"), b("B", "T"), c("C", "T");
	SweepCalibrationData into;
	ASSERT_TRUE(into.addTipOfProbeCalibration(clampCalibration(50.0), b));
	SweepCalibrationData other;
	ASSERT_TRUE(other.addTipOfProbeCalibration(clampCalibration(), a));
	ASSERT_TRUE(other.addTipOfProbeCalibration(clampCalibration(), b));
	int emitted = 0;
	into.dataChanged.connect([&] { ++emitted; });

	// The whole merge gives one signal, not one for each entry taken over.
	into.append(other);
	EXPECT_EQ(emitted, 1);
	EXPECT_EQ(into.knownProbeTrackerPairs(), (std::vector<ProbeTrackerPair>{a, b}));
	EXPECT_TRUE(SweepCalibrationData::approximatelyEqual(*into.tipOfProbeCalibration(b), clampCalibration(50.0))) << "existing entries win";
	into.append(SweepCalibrationData());
	// Appending an empty database and appending the database to itself change nothing but still
	// signal, which takes the count from 1 to 3.
	into.append(into);
	EXPECT_EQ(emitted, 3);
	EXPECT_EQ(into.size(), 2);

	into.renameCalibrationData(a, c);
	EXPECT_EQ(into.knownProbeTrackerPairs(), (std::vector<ProbeTrackerPair>{b, c}));
	// The matrix that began under a has moved to c and now to b, where it displaces the one made
	// with 50.0. This is the opposite of append(), where the existing entry wins.
	into.renameCalibrationData(c, b);    // replaces the entry held under b
	EXPECT_EQ(into.knownProbeTrackerPairs(), (std::vector<ProbeTrackerPair>{b}));
	EXPECT_TRUE(SweepCalibrationData::approximatelyEqual(*into.tipOfProbeCalibration(b), clampCalibration()));
	into.renameCalibrationData(a, c);    // absent: nothing changes
	into.removeCalibrationData(a);
	// Two effective renames, one rename of an absent key and one removal of an absent key add four
	// signals to the earlier three. Edits without effect signal too.
	EXPECT_EQ(emitted, 7);
	EXPECT_EQ(into.size(), 1);
	into.removeCalibrationData(b);
	EXPECT_TRUE(into.isEmpty());
	EXPECT_FALSE(into.tipOfProbeCalibration(b));
}

TEST(SweepCalibrationData, ReadsCalibrationBlocksAndReportsLegacyOnesOnce)
{
	// A null key leaves out the ProbeTracker block, which is what makes a calibration block a
	// legacy one.
	auto calibrationBlock = [](Properties& root, const std::string& name, const Eigen::Matrix4d& m, const ProbeTrackerPair* key) {
		Properties* block = root.addSubProperties(name);
		block->setParam("mat", m);
		if (key)
			key->configuration(block->addSubProperties("ProbeTracker"));
	};
	const ProbeTrackerPair c5("C5", "T1"), l14("L14-5", "T2"), kept("Kept", "T");
	Eigen::Matrix4d notRigid = clampCalibration();
	notRigid(0, 0) += 0.5;
	Properties tree;
	// "Other" and "Calib" are passed over because their names don't begin with "Calibration".
	// L14-5 is otherwise offered only with the matrix that is not rigid, so its absence from the
	// result covers both reasons. The two legacy blocks must share one warning.
	calibrationBlock(tree, "Calibration", clampCalibration(), &c5);
	calibrationBlock(tree, "CalibrationOld", clampCalibration(10.0), nullptr);
	calibrationBlock(tree, "Other", clampCalibration(20.0), &l14);
	calibrationBlock(tree, "Calib", clampCalibration(20.0), &l14);
	calibrationBlock(tree, "CalibrationLegacy2", clampCalibration(30.0), nullptr);
	calibrationBlock(tree, "Calibration2", notRigid, &l14);
	tree.addSubProperties("Calibration")->setParam("mat", "1 2 3");    // no readable matrix: skipped silently
	// The older key name, inside a block whose name only begins with "Calibration".
	Properties* older = tree.addSubProperties("Calibration7");
	older->setParam("mat", clampCalibration(40.0));
	older->addSubProperties("ProbeTracker")->setParam("probe", "P4");
	older->subProperties("ProbeTracker")->setParam("tracker", "T4");

	SweepCalibrationData data;
	// This entry is not in the tree and must survive, since configure() merges into the database
	// instead of replacing it.
	ASSERT_TRUE(data.addTipOfProbeCalibration(clampCalibration(5.0), kept));
	int emitted = 0;
	data.dataChanged.connect([&] { ++emitted; });
	Log::CaptureSink log(Log::Diagnostic);
	data.configure(&tree);
	EXPECT_EQ(emitted, 1);
	EXPECT_EQ(data.knownProbeTrackerPairs(), (std::vector<ProbeTrackerPair>{c5, kept, ProbeTrackerPair("P4", "T4")}));
	EXPECT_EQ(countContaining(log, Log::Warning, "legacy calibrations without probe-tracker pair"), 1u);
	EXPECT_TRUE(log.contains(Log::Warning,
		"Configuration contains legacy calibrations without probe-tracker pair, which are no longer supported. Please update the configuration!"));
	EXPECT_EQ(countContaining(log, Log::Diagnostic, "Configured C5-T1 calibration\n"), 1u);
	// A refused matrix is reported twice: the database says why, and configure() says which
	// calibration was lost.
	EXPECT_EQ(countContaining(log, Log::Error, "Could not configure L14-5-T2 calibration\n"), 1u);
	EXPECT_EQ(countContaining(log, Log::Error, "is not a valid rigid transformation"), 1u);

	// A tree without calibrations, and no tree at all.
	Properties empty;
	data.configure(&empty);
	data.configure(nullptr);
	// The two calls together add a single signal, and neither clears the entries read before.
	EXPECT_EQ(emitted, 2);
	EXPECT_EQ(data.size(), 3);
}

TEST(SweepCalibrationData, WritesOneBlockPerKeyInKeyOrderAndReadsItBackEqual)
{
	SweepCalibrationData data;
	// The expected block order is ("", ""), ("", "T9"), ("*", "Stylus"), ("L14-5", "T1"), ("a",
	// "bc"), ("ab", "c"), because '*' is 42, 'L' is 76 and 'a' is 97.
	const ProbeTrackerPair keys[] = {{"L14-5", "T1"}, {"", ""}, {"ab", "c"}, {"a", "bc"}, {"*", "Stylus"}, {"", "T9"}};
	double turn = 0.0;
	for (const ProbeTrackerPair& key : keys)
	{
		// The angle argument runs 7, 14, up to 42, so each key has its own matrix and a mix-up
		// between keys would show in the comparison.
		Eigen::Matrix4d m = clampCalibration(turn += 7.0);
		m.col(3).head<3>() *= 1.0 + 1e-9 * turn;    // digits a rounded text would lose
		ASSERT_TRUE(data.addTipOfProbeCalibration(m, key));
	}
	Properties tree;
	data.configuration(&tree);
	ASSERT_EQ(tree.numSubProperties(), 6u);
	EXPECT_EQ(tree.numParams(), 0u);
	const auto blocks = tree.subPropertiesList();
	const auto order = data.knownProbeTrackerPairs();
	for (size_t i = 0; i < blocks.size(); ++i)
	{
		EXPECT_EQ(blocks[i]->name(), "Calibration");
		EXPECT_EQ(blocks[i]->paramKeys(), std::vector<std::string>{"mat"});
		const Properties* key = blocks[i]->subProperties("ProbeTracker");
		ASSERT_TRUE(key);
		// The fallback "?" separates a missing parameter from one written as empty text, which two
		// of the probes here need.
		EXPECT_EQ(key->param<std::string>("probe", "?"), order[i].probe);
		EXPECT_EQ(key->param<std::string>("trackerID", "?"), order[i].trackerID);
	}

	SweepCalibrationData back;
	back.configure(&tree);
	EXPECT_TRUE(back == data);
	// Equality is relative: a change in the 12th digit is the same matrix, one in the 10th is not.
	SweepCalibrationData close = back, apart = back;
	const ProbeTrackerPair key("L14-5", "T1");
	Eigen::Matrix4d m = *back.tipOfProbeCalibration(key);
	// A factor of 1 + 1e-14 still compares equal and a further 1 + 1e-9 does not, so the tolerance
	// lies between the two.
	m(0, 3) *= 1.0 + 1e-14;
	ASSERT_TRUE(close.addTipOfProbeCalibration(m, key));
	EXPECT_TRUE(close == data);
	m(0, 3) *= 1.0 + 1e-9;
	ASSERT_TRUE(apart.addTipOfProbeCalibration(m, key));
	EXPECT_FALSE(apart == data);
	apart.removeCalibrationData(ProbeTrackerPair());
	EXPECT_FALSE(apart == data);

	// An empty database writes nothing.
	Properties none;
	SweepCalibrationData().configuration(&none);
	EXPECT_TRUE(none.isEmpty());
}

}    // namespace
}    // namespace Talvoren::US
