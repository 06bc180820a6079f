/*
 * Reads and writes image sets whose frames each have their own pose, spacing and time. When
 * reading, loadFrames overlays the per-frame items on the base class's frames and keeps the times
 * in members, from which loadFrameProperties fills the set, so loadFrames has to run first on the
 * same object. When writing, savePixelData checks the whole set before it stores layout, group
 * items and pixels, while save adds the identity elements. In memory a pose refers to the image
 * centre, in the data set to the first pixel's centre, and both directions convert between them.
 */
#include "sdk/dicom/EnhancedMultiFrameImageIOD.h"

#include "sdk/core/Log.h"
#include "sdk/lib/MemImage.h"
#include "sdk/lib/PixelType.h"
#include "sdk/lib/SharedImageSet.h"

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcpixel.h>
#include <dcmtk/dcmdata/dcsequen.h>
#include <dcmtk/dcmdata/dcuid.h>
#include <dcmtk/dcmdata/dcvrda.h>
#include <dcmtk/dcmdata/dcvrds.h>
#include <Eigen/Geometry>
#include <fmt/format.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace Talvoren::Dicom {

namespace {

// Days from 1970-01-01 to a civil date, and back (proleptic Gregorian).
std::int64_t daysFromCivil(std::int64_t y, unsigned m, unsigned d)
{
	// Counts years from March so that the leap day comes last: 1970-01-01 becomes year 1969, era
	// 4, yoe 369, doy 306 and doe 135080, and 4 * 146097 + 135080 - 719468 gives day 0.
	y -= m <= 2;
	const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
	const unsigned yoe = static_cast<unsigned>(y - era * 400);
	const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
	const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
	return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

void civilFromDays(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d)
{
	// Runs the steps of daysFromCivil backwards: day 0 gives era 4, doe 135080, yoe 369, doy 306
	// and mp 10, hence 1 January, and the final (m <= 2) turns the March-based 1969 into 1970.
	z += 719468;
	const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
	const unsigned doe = static_cast<unsigned>(z - era * 146097);
	const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
	const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
	const unsigned mp = (5 * doy + 2) / 153;
	d = doy - (153 * mp + 2) / 5 + 1;
	m = mp < 10 ? mp + 3 : mp - 9;
	y = static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2);
}

/// A decimal string of at most 16 characters, as DS allows, with as many
/// digits as fit.
std::string decimal(double value)
{
	if (value == 0.0 || !std::isfinite(value))
		return "0";
	char text[64];
	// Drops one significant digit at a time until the text fits: 1/3 takes 18 characters with 16
	// digits and exactly 16 with 14 digits, as 0.33333333333333.
	for (int digits = 16; digits > 1; --digits)
	{
		std::snprintf(text, sizeof(text), "%.*g", digits, value);
		if (std::strlen(text) <= 16)
			return text;
	}
	std::snprintf(text, sizeof(text), "%.6e", value);
	return text;
}

std::string decimals(std::initializer_list<double> values)
{
	// The backslash separates the values of one DICOM element. Testing for empty text finds the
	// first value, because decimal never returns an empty string.
	std::string text;
	for (double v : values)
		text += (text.empty() ? "" : "\\") + decimal(v);
	return text;
}

DcmItem* addMacro(DcmItem& parent, const DcmTagKey& sequence)
{
	DcmItem* item = nullptr;
	// Item number -2 tells DCMTK to append a new item, creating the sequence if it is absent. The
	// status is dropped, so callers have to test the returned pointer for null.
	parent.findOrCreateSequenceItem(sequence, item, -2);
	return item;
}

std::string modalityText(Data::Modality modality)
{
	switch (modality)
	{
	case Data::Ultrasound:
		return "US";
	case Data::CT:
		return "CT";
	case Data::MR:
		return "MR";
	case Data::XRay:
		return "DX";
	case Data::Label:
		return "SEG";
	default:
		return "OT";
	}
}

void require(const OFCondition& status, const char* what)
{
	// The message is a clause beginning with "its", because savePixelData catches it and puts it
	// after "Cannot write ... as DICOM:".
	if (status.bad())
		throw std::runtime_error(fmt::format("its {} cannot be stored ({})", what, status.text()));
}

}    // namespace

// Each element registers with this item's list, and all are optional, so a group without one of
// the macros counts as no error; loadFrames then falls back to shared or default values.
EnhancedMultiFrameImageIOD::FunctionalGroupMacro::FunctionalGroupMacro(DcmItem& item, bool searchIntoSubItems)
	: SequenceItem(item)
	, imagePosition(*this, DCM_ImagePositionPatient, ElementBase::Optional, searchIntoSubItems)
	, imageOrientation(*this, DCM_ImageOrientationPatient, ElementBase::Optional, searchIntoSubItems)
	, pixelSpacing(*this, DCM_PixelSpacing, ElementBase::Optional, searchIntoSubItems)
	, sliceThickness(*this, DCM_SliceThickness, ElementBase::Optional, searchIntoSubItems)
	, acquisitionDateTime(*this, DCM_FrameAcquisitionDateTime, ElementBase::Optional, searchIntoSubItems)
{
}

EnhancedMultiFrameImageIOD::EnhancedMultiFrameImageIOD(DcmDataset* dataset, std::string name, std::string sopClassUid)
	: MultiFrameImageIOD(dataset, std::move(name)), m_sopClassUid(std::move(sopClassUid))
{
}

EnhancedMultiFrameImageIOD::~EnhancedMultiFrameImageIOD() = default;

bool EnhancedMultiFrameImageIOD::hasPerFrameGroups(DcmDataset* dataset)
{
	// A null data set and a sequence without items both count as having no per-frame groups.
	DcmSequenceOfItems* sequence = nullptr;
	return dataset && dataset->findAndGetSequence(DCM_PerFrameFunctionalGroupsSequence, sequence).good() && sequence && sequence->card() > 0;
}

std::string EnhancedMultiFrameImageIOD::dateTimeFromSeconds(double seconds)
{
	// The bound, roughly 7900 years either side of 1970, keeps seconds * 1e6 well inside 64 bits
	// before llround.
	if (!std::isfinite(seconds) || std::abs(seconds) > 2.5e11)
		return {};
	const auto micro = static_cast<std::int64_t>(std::llround(seconds * 1e6));
	std::int64_t days = micro / 86400000000LL;
	std::int64_t rest = micro % 86400000000LL;
	// Integer division rounds toward zero, so times before 1970 leave a negative rest. For -1 s,
	// days 0 and rest -1000000 become day -1 and 86399000000, which prints as
	// 19691231235959.000000.
	if (rest < 0)
	{
		rest += 86400000000LL;
		--days;
	}
	std::int64_t y = 0;
	unsigned m = 0, d = 0;
	civilFromDays(days, y, m, d);
	if (y < 0 || y > 9999)
		return {};
	const std::int64_t s = rest / 1000000;
	return fmt::format("{:04}{:02}{:02}{:02}{:02}{:02}.{:06}", y, m, d, s / 3600, s / 60 % 60, s % 60, rest % 1000000);
}

std::optional<double> EnhancedMultiFrameImageIOD::secondsFromDateTime(const std::string& text)
{
	// YYYYMMDDHHMMSS.FFFFFF, later parts optional, an offset from UTC ignored.
	auto digits = [&](size_t at, size_t count, int fallback) -> std::optional<int> {
		// Text that ends before a field takes the fallback, but text that ends inside one is
		// refused: "202403" reads as 1 March 2024 at midnight, "2024031" gives nothing.
		if (text.size() < at + count)
			return text.size() <= at ? std::optional<int>(fallback) : std::nullopt;
		int v = 0;
		for (size_t i = at; i < at + count; ++i)
		{
			// From the hour on, a sign or point at the start of a field means the clock part has
			// ended, so the fallback applies; another non-digit makes the text invalid.
			if (text[i] < '0' || text[i] > '9')
				return i == at && (text[i] == '+' || text[i] == '-' || text[i] == '.') && at >= 8 ? std::optional<int>(fallback) : std::nullopt;
			v = v * 10 + (text[i] - '0');
		}
		return v;
	};
	const auto y = digits(0, 4, -1), mo = digits(4, 2, 1), d = digits(6, 2, 1), h = digits(8, 2, 0), mi = digits(10, 2, 0), s = digits(12, 2, 0);
	// The year's fallback of -1 makes empty text fail here. Second 60 is let through for leap
	// seconds and runs into the next minute in the sum below.
	if (!y || *y < 0 || !mo || !d || !h || !mi || !s || *mo < 1 || *mo > 12 || *d < 1 || *d > 31 || *h > 23 || *mi > 59 || *s > 60)
		return std::nullopt;
	double fraction = 0.0;
	if (text.size() > 15 && text[14] == '.')
	{
		double scale = 0.1;
		// Reads at most six digits, the microseconds that dateTimeFromSeconds writes; further
		// digits are ignored.
		for (size_t i = 15; i < text.size() && i < 21 && text[i] >= '0' && text[i] <= '9'; ++i, scale /= 10)
			fraction += (text[i] - '0') * scale;
	}
	const std::int64_t days = daysFromCivil(*y, static_cast<unsigned>(*mo), static_cast<unsigned>(*d));
	// Adds up whole microseconds and divides once, so rounding errors of the fraction loop do not
	// reach the result: "19700101000001.25" gives 1250000, then 1.25.
	const std::int64_t micro = (days * 86400 + *h * 3600 + *mi * 60 + *s) * 1000000 + std::llround(fraction * 1e6);
	return static_cast<double>(micro) / 1e6;
}

std::vector<FrameDescriptor> EnhancedMultiFrameImageIOD::loadFrames()
{
	std::vector<FrameDescriptor> frames = MultiFrameImageIOD::loadFrames();
	// Resets the times before the early return below, so a data set without per-frame groups
	// cannot use times from an earlier call.
	m_frameTimes.assign(frames.size(), 0.0);
	m_hasFrameTimes = false;

	DcmSequenceOfItems* perFrame = nullptr;
	if (dataset()->findAndGetSequence(DCM_PerFrameFunctionalGroupsSequence, perFrame).bad() || !perFrame)
		return frames;
	// Spacing and thickness from the shared groups stand in for frames whose own item lacks them.
	std::vector<double> sharedSpacing;
	double sharedThickness = 0.0;
	DcmSequenceOfItems* shared = nullptr;
	if (dataset()->findAndGetSequence(DCM_SharedFunctionalGroupsSequence, shared).good() && shared && shared->card() > 0 && shared->getItem(0))
	{
		FunctionalGroupMacro macro(*shared->getItem(0));
		sharedSpacing = macro.pixelSpacing.value();
		sharedThickness = macro.sliceThickness.value(0.0);
	}

	size_t timed = 0;
	// The counts may differ: surplus items are ignored, and frames without an item keep what the
	// base class gave them.
	const size_t items = std::min<size_t>(perFrame->card(), frames.size());
	for (size_t i = 0; i < items; ++i)
	{
		DcmItem* item = perFrame->getItem(static_cast<unsigned long>(i));
		if (!item)
			continue;
		FunctionalGroupMacro macro(*item);
		FrameDescriptor& frame = frames[i];
		ImageDescriptor& descriptor = frame.imageDescriptor;

		std::vector<double> spacing = macro.pixelSpacing.value();
		if (spacing.size() < 2)
			spacing = sharedSpacing;
		const double thickness = macro.sliceThickness.value(sharedThickness);
		// Pixel Spacing lists the row distance first, which is our y, hence the swap: values 0.5
		// and 0.2 become x 0.2 and y 0.5. Without a usable thickness z is 1. This has to precede
		// the pose, which reads the spacing back from the descriptor.
		if (spacing.size() >= 2 && spacing[0] > 0 && spacing[1] > 0 && std::isfinite(spacing[0]) && std::isfinite(spacing[1]))
			descriptor.setSpacing(Eigen::Vector3d(spacing[1], spacing[0], thickness > 0 && std::isfinite(thickness) ? thickness : 1.0), true);

		const std::vector<double> position = macro.imagePosition.value();
		const std::vector<double> orientation = macro.imageOrientation.value();
		if (position.size() == 3 && orientation.size() == 6)
		{
			const Eigen::Vector3d p(position[0], position[1], position[2]);
			Eigen::Vector3d x(orientation[0], orientation[1], orientation[2]);
			Eigen::Vector3d y(orientation[3], orientation[4], orientation[5]);
			if (p.allFinite() && x.allFinite() && y.allFinite() && x.norm() > 1e-6 && y.norm() > 1e-6)
			{
				x.normalize();
				y.normalize();
				const Eigen::Vector3d n = x.cross(y);
				// Parallel axes span no plane and give no normal; such a frame keeps its matrix
				// and matrixSet as they were.
				if (n.norm() > 1e-6)
				{
					// The first pixel's centre lies half the frame's extent
					// before the image centre, our origin.
					const Eigen::Vector3d& s = descriptor.spacing();
					frame.matrix.setIdentity();
					frame.matrix.block<3, 1>(0, 0) = x;
					frame.matrix.block<3, 1>(0, 1) = y;
					frame.matrix.block<3, 1>(0, 2) = n.normalized();
					// With 640 columns at 0.5 mm, the centre lies 639 * 0.5 * 0.5 = 159.75 mm
					// along x from the first pixel's centre.
					frame.matrix.block<3, 1>(0, 3) =
						p + x * s.x() * (descriptor.width() - 1) * 0.5 + y * s.y() * (descriptor.height() - 1) * 0.5;
					frame.matrixSet = true;
				}
			}
		}
		if (auto seconds = secondsFromDateTime(macro.acquisitionDateTime.value()))
		{
			m_frameTimes[i] = *seconds;
			++timed;
		}
	}
	// Times from the frames only when every frame has one: a partial list
	// would mix two clocks.
	m_hasFrameTimes = timed == frames.size() && timed > 0;
	return frames;
}

void EnhancedMultiFrameImageIOD::loadFrameProperties(const FrameDescriptor& frame, SharedImageSet& set, int index)
{
	MultiFrameImageIOD::loadFrameProperties(frame, set, index);
	// Runs after the base class so that the frame's own time wins. The time is looked up by the
	// frame's number in the data set but stored at its place in the set, and the two can differ
	// once frames are grouped.
	if (m_hasFrameTimes && frame.frameNumber >= 0 && static_cast<size_t>(frame.frameNumber) < m_frameTimes.size())
		set.setTimestamp(m_frameTimes[static_cast<size_t>(frame.frameNumber)], index);
}

bool EnhancedMultiFrameImageIOD::save()
{
	if (m_sopClassUid.empty())
		return false;
	DcmDataset* d = dataset();
	char uid[100];
	const OFString now = [] {
		OFString date;
		DcmDate::getCurrentDate(date);
		return date;
	}();
	// After the first failure ok stays false and the remaining insertions are skipped. The UIDs
	// are generated anew on each call, so every save makes a new instance in a new study and
	// series.
	bool ok = d->putAndInsertString(DCM_SOPClassUID, m_sopClassUid.c_str()).good();
	ok = ok && d->putAndInsertString(DCM_SOPInstanceUID, dcmGenerateUniqueIdentifier(uid, SITE_INSTANCE_UID_ROOT)).good();
	ok = ok && d->putAndInsertString(DCM_StudyInstanceUID, dcmGenerateUniqueIdentifier(uid, SITE_STUDY_UID_ROOT)).good();
	ok = ok && d->putAndInsertString(DCM_SeriesInstanceUID, dcmGenerateUniqueIdentifier(uid, SITE_SERIES_UID_ROOT)).good();
	ok = ok && d->putAndInsertString(DCM_FrameOfReferenceUID, dcmGenerateUniqueIdentifier(uid, SITE_INSTANCE_UID_ROOT)).good();
	ok = ok && d->putAndInsertString(DCM_ContentDate, now.c_str()).good();
	ok = ok && d->putAndInsertString(DCM_InstanceNumber, "1").good() && d->putAndInsertString(DCM_SeriesNumber, "1").good();
	ok = ok && d->putAndInsertString(DCM_ConversionType, "WSD").good();
	// These elements are added empty only where absent, so values already put into the data set
	// survive.
	for (const DcmTagKey& empty : {DCM_PatientName, DCM_PatientID, DCM_PatientBirthDate, DCM_PatientSex, DCM_StudyDate, DCM_StudyTime,
			 DCM_StudyID, DCM_AccessionNumber, DCM_ReferringPhysicianName})
		if (!d->tagExists(empty))
			ok = ok && d->insertEmptyElement(empty).good();
	return ok;
}

bool EnhancedMultiFrameImageIOD::savePixelData(const SharedImageSet& set)
{
	const std::string setName = set.name().empty() ? std::string("the image set") : "'" + set.name() + "'";
	auto refuse = [&](const std::string& why) { throw std::runtime_error(fmt::format("Cannot write {} as DICOM: {}.", setName, why)); };
	// Has to come first, since the checks below read frame 0. The checks ahead of the try block
	// run before the data set is changed.
	if (set.size() < 1)
		refuse("it holds no frames");
	const ImageDescriptor first = set.img(0)->descriptor();
	const int type = first.pixelType();
	if (first.channels() != 1 || (type != PixelType::UByte && type != PixelType::Short && type != PixelType::UShort))
		refuse(fmt::format("its frames hold {} channel{} of {}, and the writer stores one channel of 8- or 16-bit integers", first.channels(),
			first.channels() == 1 ? "" : "s", pixelTypeName(type)));
	if (first.slices() != 1)
		refuse(fmt::format("its frames are volumes of {} slices, and the writer stores 2D frames", first.slices()));
	// Rows and Columns are unsigned 16-bit elements; a larger size would be cut off by the casts
	// below.
	if (first.width() < 1 || first.height() < 1 || first.width() > 65535 || first.height() > 65535)
		refuse(fmt::format("its frames of {} x {} pixels do not fit DICOM's rows and columns", first.width(), first.height()));
	const std::uint64_t frameBytes = first.byteSize();
	std::vector<const MemImage*> images;
	for (int i = 0; i < set.size(); ++i)
	{
		const auto* shared = set.get(i);
		const MemImage* mem = shared ? shared->mem() : nullptr;
		// Equal layout means equal byte size, which the copies at the end rely on when they take
		// frameBytes from each image. Spacing is not compared.
		if (!mem || !mem->descriptor().isApprox(first, ImageDescriptor::CompareSize | ImageDescriptor::CompareChannels |
					ImageDescriptor::ComparePixelType | ImageDescriptor::CompareSlices))
			refuse(fmt::format("its frame {} differs in layout from its first frame", i));
		images.push_back(mem);
	}

	DcmDataset* d = dataset();
	const int bits = type == PixelType::UByte ? 8 : 16;
	try
	{
		require(d->putAndInsertString(DCM_Modality, modalityText(set.modality()).c_str()), "modality");
		require(d->putAndInsertUint16(DCM_SamplesPerPixel, 1), "layout");
		require(d->putAndInsertString(DCM_PhotometricInterpretation, "MONOCHROME2"), "layout");
		require(d->putAndInsertUint16(DCM_Rows, static_cast<Uint16>(first.height())), "layout");
		require(d->putAndInsertUint16(DCM_Columns, static_cast<Uint16>(first.width())), "layout");
		require(d->putAndInsertUint16(DCM_BitsAllocated, static_cast<Uint16>(bits)), "layout");
		require(d->putAndInsertUint16(DCM_BitsStored, static_cast<Uint16>(bits)), "layout");
		require(d->putAndInsertUint16(DCM_HighBit, static_cast<Uint16>(bits - 1)), "layout");
		require(d->putAndInsertUint16(DCM_PixelRepresentation, type == PixelType::Short ? 1 : 0), "layout");
		require(d->putAndInsertString(DCM_NumberOfFrames, std::to_string(set.size()).c_str()), "frame count");
		if (first.shift() != 0.0 || first.scale() != 1.0)
		{
			// DICOM maps a stored value as slope * value + intercept, so our shift and scale go in
			// inverted: shift 1024 and scale 2 become intercept -1024 and slope 0.5.
			require(d->putAndInsertString(DCM_RescaleIntercept, decimal(-first.shift()).c_str()), "value mapping");
			require(d->putAndInsertString(DCM_RescaleSlope, decimal(1.0 / first.scale()).c_str()), "value mapping");
			require(d->putAndInsertString(DCM_RescaleType, "US"), "value mapping");
		}

		const Eigen::Vector3d spacing = first.spacing();
		// Half the distance between the outer pixel centres, before the pose's scale; used to
		// place the corners for the shear measurement.
		const double hx = (first.width() - 1) * 0.5 * spacing.x(), hy = (first.height() - 1) * 0.5 * spacing.y();
		double largestShear = 0.0;
		// Items are appended below, so groups left from before would come first and shift every
		// new item to the wrong frame.
		d->findAndDeleteElement(DCM_PerFrameFunctionalGroupsSequence);
		for (int i = 0; i < set.size(); ++i)
		{
			DcmItem* group = nullptr;
			require(d->findOrCreateSequenceItem(DCM_PerFrameFunctionalGroupsSequence, group, -2), "per-frame groups");
			// Scale of the pose goes into the spacing; what is left of the
			// column axis across the row axis is shear, which DICOM's two
			// cosines cannot hold.
			const Eigen::Matrix4d m = set.matrix(i);
			const Eigen::Vector3d a = m.block<3, 1>(0, 0), b = m.block<3, 1>(0, 1), c = m.block<3, 1>(0, 3);
			Eigen::Vector3d x = a.norm() > 0 ? a.normalized() : Eigen::Vector3d::UnitX();
			// Removes the part of b along x, since the stored axes have to be perpendicular. If
			// nothing remains, any perpendicular direction serves.
			Eigen::Vector3d yRaw = b - b.dot(x) * x;
			Eigen::Vector3d y = yRaw.norm() > 0 ? yRaw.normalized() : x.unitOrthogonal();
			// A pose that scales by 2 turns 0.5 mm pixels into 1 mm ones. The full length of b is
			// used, not the shortened yRaw.
			const double sx = spacing.x() * a.norm(), sy = spacing.y() * b.norm();
			for (double cx : {-1.0, 1.0})
				for (double cy : {-1.0, 1.0})
				{
					// Compares each corner under the true pose with the one a reader will rebuild.
					// For a = (1, 0, 0), b = (0.1, 1, 0) and hy = 100 they lie about 10.01 mm
					// apart.
					const Eigen::Vector3d original = c + a * cx * hx + b * cy * hy;
					const Eigen::Vector3d stored = c + x * cx * hx * a.norm() + y * cy * hy * b.norm();
					largestShear = std::max(largestShear, (original - stored).norm());
				}
			// The inverse of the step in loadFrames that moves from the first pixel to the centre.
			const Eigen::Vector3d firstPixel = c - x * sx * (first.width() - 1) * 0.5 - y * sy * (first.height() - 1) * 0.5;

			DcmItem* measures = addMacro(*group, DCM_PixelMeasuresSequence);
			DcmItem* position = addMacro(*group, DCM_PlanePositionSequence);
			DcmItem* orientation = addMacro(*group, DCM_PlaneOrientationSequence);
			DcmItem* content = addMacro(*group, DCM_FrameContentSequence);
			if (!measures || !position || !orientation || !content)
				throw std::runtime_error("its per-frame groups cannot be stored");
			// Row spacing goes first, so y precedes x; loadFrames swaps them back.
			require(measures->putAndInsertString(DCM_PixelSpacing, decimals({sy, sx}).c_str()), "spacing");
			require(measures->putAndInsertString(DCM_SliceThickness, decimal(spacing.z()).c_str()), "spacing");
			require(position->putAndInsertString(DCM_ImagePositionPatient, decimals({firstPixel.x(), firstPixel.y(), firstPixel.z()}).c_str()),
				"frame positions");
			require(orientation->putAndInsertString(DCM_ImageOrientationPatient, decimals({x.x(), x.y(), x.z(), y.x(), y.y(), y.z()}).c_str()),
				"frame orientations");
			require(content->putAndInsertString(DCM_FrameAcquisitionNumber, std::to_string(i).c_str()), "frame content");
			if (set.hasTimestamps())
				if (const std::string dt = dateTimeFromSeconds(set.timestamp(i)); !dt.empty())
					require(content->putAndInsertString(DCM_FrameAcquisitionDateTime, dt.c_str()), "timestamps");
		}
		if (largestShear > 1e-6)
			Log::logf(Log::Warning, "DICOM", "The frame poses of {} hold shear that DICOM cannot store; frame corners move by up to {:.6g} mm.",
				setName, largestShear);

		const std::uint64_t total = frameBytes * static_cast<std::uint64_t>(images.size());
		// An element's length has 32 bits, of which 0xffffffff means undefined length. The check
		// also keeps the casts to Uint32 below lossless.
		if (total > 0xfffffffeULL)
			throw std::runtime_error(fmt::format("its {} bytes of pixels exceed the 4 GiB a DICOM element can hold", total));
		auto* pixelData = new DcmPixelData(DCM_PixelData);
		// The data set owns the element once it is inserted, so the cleanup in the catch block
		// also frees it if a later step fails.
		require(d->insert(pixelData, true), "pixel data");
		pixelData->setVR(bits == 8 ? EVR_OB : EVR_OW);
		if (bits == 8)
		{
			Uint8* out = nullptr;
			require(pixelData->createUint8Array(static_cast<Uint32>(total), out), "pixel data");
			for (size_t i = 0; i < images.size(); ++i)
				std::memcpy(out + i * frameBytes, images[i]->data(), frameBytes);
		}
		else
		{
			Uint16* out = nullptr;
			require(pixelData->createUint16Array(static_cast<Uint32>(total / 2), out), "pixel data");
			// The array is sized in 16-bit words but frameBytes counts bytes, hence the cast
			// before the offset is added.
			for (size_t i = 0; i < images.size(); ++i)
				std::memcpy(reinterpret_cast<Uint8*>(out) + i * frameBytes, images[i]->data(), frameBytes);
		}
	}
	catch (const std::runtime_error& e)
	{
		// Only the pixels are taken out again; layout elements and groups already written stay.
		// refuse then throws the error anew with the set's name in front.
		d->findAndDeleteElement(DCM_PixelData);
		refuse(e.what());
	}
	return true;
}

}    // namespace Talvoren::Dicom
