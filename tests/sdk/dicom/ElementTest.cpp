/*
 * Tests how Element<T> converts DICOM values to C++ types, and how elements, modules and the
 * DatasetModuleList report errors together. Most tests build a DcmDataset in memory and bind an
 * Element to a tag directly; ProbeModule covers the other route, where elements register with a
 * module and the module with its list. An element keeps three states apart: absent, present but
 * unreadable, and valid. The last test covers ErrorRecorder on its own, with its handlers and its
 * copy behaviour.
 */
#include "sdk/dicom/Element.h"
#include "sdk/dicom/ElementList.h"
#include "sdk/dicom/Module.h"
#include "sdk/dicom/DatasetModuleList.h"

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcvrlo.h>
#include <dcmtk/dcmdata/dcvrul.h>
#include <dcmtk/dcmdata/dcvrobow.h>
#include <gtest/gtest.h>

#include <clocale>
#include <limits>

using namespace Talvoren;
using namespace Talvoren::Dicom;

namespace {

/// A module with one element of each kind the tests read.
struct ProbeModule : Module
{
	// Members are constructed in declaration order, and the expected error list follows it: rows,
	// manufacturer, frames. Reordering the members would change the indices checked below.
	explicit ProbeModule(DatasetModuleList& list)
		: Module(list, 1)
		, rows(*this, DCM_Rows, ElementBase::Mandatory)
		, manufacturer(*this, DCM_Manufacturer, ElementBase::Mandatory)
		, frames(*this, DCM_NumberOfFrames)
	{
	}
	Element<int> rows;
	Element<std::string> manufacturer;
	Element<int> frames;
};

}    // namespace

TEST(DicomElement, NumbersReadOnlyWhenTheyFitTheType)
{
	DcmDataset d;
	d.putAndInsertUint16(DCM_Rows, 480);
	d.putAndInsertUint32(DCM_RegionLocationMinX0, 3000000000u);    // UL above the largest int
	d.putAndInsertUint32(DCM_RegionLocationMaxX1, 2147483647u);
	d.putAndInsertString(DCM_NumberOfFrames, "abc");               // IS that is no number
	// A leading plus sign and trailing padding are legal in an IS value and must not make it
	// invalid.
	d.putAndInsertString(DCM_CineRate, "+20 ");
	d.putAndInsertString(DCM_FrameTime, "33.3333");                // DS
	d.putAndInsertString(DCM_RecommendedDisplayFrameRate, "12.5"); // a fraction asked as int
	d.putAndInsertFloat64(DCM_PhysicalDeltaX, 0.05105);
	d.putAndInsertString(DCM_PixelSpacing, "0.2\\0.3");
	d.putAndInsertString(DCM_ImagerPixelSpacing, "0.2\\x");
	d.putAndInsertSint32(DCM_ReferencePixelX0, -12);

	struct Case
	{
		DcmTagKey tag;
		bool valid;
		// What value(-1) should return: the number itself, or the fallback -1 when the element is
		// absent or does not fit.
		int value;
	};
	// The two UL cases mark the limit: 2147483647 is the largest 32-bit int and reads, 3000000000
	// does not and must not wrap to a negative number. "12.5" is refused, not truncated to 12.
	// Columns was never set.
	for (const Case& c : {Case{DCM_Rows, true, 480}, Case{DCM_RegionLocationMinX0, false, -1}, Case{DCM_RegionLocationMaxX1, true, 2147483647},
			 Case{DCM_NumberOfFrames, false, -1}, Case{DCM_CineRate, true, 20}, Case{DCM_RecommendedDisplayFrameRate, false, -1},
			 Case{DCM_ReferencePixelX0, true, -12}, Case{DCM_Columns, false, -1}})
	{
		Element<int> e(&d, c.tag);
		EXPECT_EQ(e.isValid(), c.valid) << DcmTag(c.tag).getTagName();
		EXPECT_EQ(e.value(-1), c.value) << DcmTag(c.tag).getTagName();
	}
	// Without a fallback, value() gives 0, so a caller who must tell a missing element from a real
	// zero needs exists() or isValid(). Text that is no number still exists.
	EXPECT_EQ(Element<int>(&d, DCM_Columns).value(), 0);
	EXPECT_FALSE(Element<int>(&d, DCM_Columns).exists());
	EXPECT_TRUE(Element<int>(&d, DCM_NumberOfFrames).exists());

	EXPECT_DOUBLE_EQ(Element<double>(&d, DCM_FrameTime).value(), 33.3333);
	EXPECT_DOUBLE_EQ(Element<double>(&d, DCM_PhysicalDeltaX).value(), 0.05105);
	// The same element that is invalid as int reads as double, since validity depends on the
	// requested type.
	EXPECT_DOUBLE_EQ(Element<double>(&d, DCM_RegionLocationMinX0).value(), 3000000000.0);
	EXPECT_EQ(Element<std::vector<double>>(&d, DCM_PixelSpacing).value(), (std::vector<double>{0.2, 0.3}));
	// One unreadable component invalidates the whole list. The result is empty rather than {0.2},
	// so a spacing is never half read.
	EXPECT_FALSE(Element<std::vector<double>>(&d, DCM_ImagerPixelSpacing).isValid());
	EXPECT_TRUE(Element<std::vector<double>>(&d, DCM_ImagerPixelSpacing).value().empty());
}

TEST(DicomElement, DecimalTextReadsTheSameInEveryLocale)
{
	DcmDataset d;
	d.putAndInsertString(DCM_FrameTime, "33.5");
	// Copied into a string because later setlocale calls may overwrite the text it returns.
	const std::string before = std::setlocale(LC_ALL, nullptr);
	// A locale with a decimal comma, when the machine has one.
	const bool switched = std::setlocale(LC_ALL, "de_DE.UTF-8") || std::setlocale(LC_ALL, "fr_FR.UTF-8");
	EXPECT_DOUBLE_EQ(Element<double>(&d, DCM_FrameTime).value(), 33.5) << (switched ? "in a decimal-comma locale" : "in the C locale");
	// The locale is global to the process and would otherwise carry over into later tests.
	std::setlocale(LC_ALL, before.c_str());
}

TEST(DicomElement, TextDropsPaddingAndModalityFollowsTheTable)
{
	DcmDataset d;
	d.putAndInsertString(DCM_Manufacturer, "Eigen");    // odd length: stored padded as "Eigen "
	d.putAndInsertString(DCM_Modality, "US");
	d.putAndInsertString(DCM_ImageType, "ORIGINAL\\PRIMARY");
	EXPECT_EQ(Element<std::string>(&d, DCM_Manufacturer).value(), "Eigen");
	// Read as one string, a multi-valued element keeps its backslashes; splitting happens for
	// vector types.
	EXPECT_EQ(Element<std::string>(&d, DCM_ImageType).value(), "ORIGINAL\\PRIMARY");
	EXPECT_EQ(Element<Data::Modality>(&d, DCM_Modality).value(), Data::Ultrasound);
	// Several codes may share one modality, as CR and XA do. OT names no particular one and maps
	// to AnyModality.
	for (auto [text, modality] : std::vector<std::pair<std::string, Data::Modality>>{{"CT", Data::CT}, {"MR", Data::MR}, {"CR", Data::XRay},
			 {"XA", Data::XRay}, {"SEG", Data::Label}, {"OT", Data::AnyModality}})
		EXPECT_EQ(modalityFromText(text), modality) << text;
	// Study Description was never set here: an absent element gives no valid modality.
	EXPECT_FALSE(Element<Data::Modality>(&d, DCM_StudyDescription).isValid());
}

TEST(DicomElement, PrivateTextElementsReadWithTheirDeclaredVrEvenWhenStoredAsUnknown)
{
	DcmDataset d;
	auto* lo = new DcmLongString(DcmTag(0x200D, 0x3303, EVR_LO));
	lo->putString("0.2\\0.2\\0.5");
	d.insert(lo);
	// The tag passed to the element carries the VR, as a private tag has no entry in the standard
	// dictionary. The LO text is then parsed into numbers.
	Element<std::vector<double>> spacing(&d, DcmTag(0x200D, 0x3303, EVR_LO), ElementBase::Mandatory, false);
	EXPECT_EQ(spacing.value(), (std::vector<double>{0.2, 0.2, 0.5}));

	// Read from a file with implicit VR, a private element has no VR but its bytes.
	DcmDataset u;
	auto* un = new DcmOtherByteOtherWord(DcmTag(0x200D, 0x3303, EVR_UN));
	const char bytes[] = "0.3\\0.4 ";
	// Eight bytes are the text and its padding blank; the array's terminating zero is left out.
	// The VR the caller declares must win over the stored UN.
	un->putUint8Array(reinterpret_cast<const Uint8*>(bytes), 8);
	u.insert(un);
	EXPECT_EQ(Element<std::vector<double>>(&u, DcmTag(0x200D, 0x3303, EVR_LO)).value(), (std::vector<double>{0.3, 0.4}));
}

TEST(DicomElement, ListsRegisterWithTheirModuleAndChecksNameTheTag)
{
	DcmDataset d;
	d.putAndInsertString(DCM_NumberOfFrames, "many");
	DatasetModuleList list(&d);
	{
		// Constructing the module adds it to the list, and its elements add themselves to the
		// module.
		ProbeModule module(list);
		ASSERT_EQ(module.elements().size(), 3u);
		EXPECT_EQ(list.modules().size(), 1u);
		EXPECT_TRUE(module.rows.isMandatory());
		// A condition that returns false suspends the mandatory flag. Passing nullptr removes it
		// again, which the first error expected below depends on.
		module.rows.setCondition([] { return false; });
		EXPECT_FALSE(module.rows.isMandatory());
		module.rows.setCondition(nullptr);

		// Rows and Manufacturer are missing and Number of Frames holds "many". An optional element
		// is thus reported when its value is unreadable, though its absence would be accepted.
		list.checkErrors(false);
		ASSERT_EQ(list.errors().size(), 3u);
		EXPECT_EQ(list.errors()[0].message, "Missing mandatory element: (0028,0010) Rows");
		EXPECT_EQ(list.errors()[0].code, Error::Missing);
		EXPECT_EQ(list.errors()[1].message, "Missing mandatory element: (0008,0070) Manufacturer");
		EXPECT_EQ(list.errors()[2].message, "Element has invalid value: (0028,0008) NumberOfFrames (many)");
		EXPECT_EQ(list.errors()[2].code, Error::Invalid);
		EXPECT_EQ(list.errors()[2].tag.key(), DCM_NumberOfFrames);

		// Cleared first so that only the second check is counted. With true, the same data gives
		// one error instead of three.
		list.clearErrors();
		list.checkErrors(true);
		EXPECT_EQ(list.errors().size(), 1u);
	}
	// The module left the list when its scope ended, so the list must outlive its modules.
	EXPECT_TRUE(list.modules().empty());
}

TEST(DicomErrorRecorder, HandlersSeeErrorsUntilUnregisteredAndCopiesStartEmpty)
{
	ErrorRecorder recorder;
	std::vector<std::string> seen;
	// The returned handle is the only way the test can name this handler when unregistering it.
	const int handle = recorder.registerErrorHandler([&](const Error& e) { seen.push_back(e.message); });
	recorder.registerError(Error(Error::Missing, Error::Severe, "one"));
	recorder.unregisterErrorHandler(handle);
	recorder.registerError(Error(Error::Invalid, Error::Notice, "two"));
	EXPECT_EQ(seen, std::vector<std::string>{"one"});
	// Recording does not depend on handlers: the second error is kept although nobody was told of
	// it.
	EXPECT_EQ(recorder.errors().size(), 2u);
	// A copy starts without the errors of its source.
	ErrorRecorder copy(recorder);
	EXPECT_TRUE(copy.errors().empty());
}
