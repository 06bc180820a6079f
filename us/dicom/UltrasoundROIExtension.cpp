/*
 * Carries the region calibration of an ultrasound data set over to the loaded set: spacing in
 * millimetres, the "dicomRoi" rectangle and the reference pixel. With one or two regions, one is
 * chosen, checked for unreadable values and, for GE images, corrected, each correction rewriting
 * "dicomRoi". With any other number, only a private Philips spacing is looked for. Both paths end
 * in the same step, which adds missing timestamps from the frame rate and sets "topDown".
 */
#include "us/dicom/UltrasoundROIExtension.h"

#include "sdk/core/Log.h"
#include "sdk/dicom/FrameDescriptor.h"
#include "sdk/dicom/IOD.h"
#include "sdk/lib/SharedImageSet.h"
#include "us/dicom/UltrasoundROIModule.h"

#include <dcmtk/dcmdata/dcdatset.h>

#include <cmath>
#include <string>

namespace Talvoren::Dicom {

namespace {

// Beyond any pixel of a DICOM image (rows and columns are 16-bit) with room to spare.
constexpr long long kLargestCoordinate = 1 << 20;

/// Probe apertures in millimetres by Transducer Data; 0 when not known.
double apertureOf(const std::string& transducer, const std::string& model, const std::string& transducerType)
{
	if (transducer == "ML6-15")
		return 50.4;
	if (transducer == "L3-12")
		return 51.1;
	if (transducer == "L8-18i")
		return 25.2;
	if (transducer == "fla_15LI-D")
		return 26.0;
	// Reached only when the transducer name matched none of the above, so the model never
	// overrides a listed probe.
	if (model == "LOGIQS8" && transducerType == "LINEAR")
		return 51.1;
	// Zero also switches off the lateral refinement in loadRegions.
	return 0.0;
}

// Absent elements do not count, only a value that is there and cannot be read. For such a region
// loadRegions records the errors and writes no spacing, rectangle or reference pixel.
bool holdsUnreadableValue(const ElementList& item)
{
	for (const ElementBase* element : item.elements())
		if (element->exists() && !element->isValid())
			return true;
	return false;
}

// Both corners are inclusive: the width in columns is x1 - x0 + 1.
void writeRoi(SharedImageSet& set, int x0, int y0, int x1, int y1)
{
	set.properties().setParam("dicomRoi", Eigen::Vector4i(x0, y0, x1, y1));
}

void setFrameSpacing(SharedImageSet& set, double x, double y)
{
	set.setSpacing(Eigen::Vector3d(x, y, 1.0), true);
}

}    // namespace

std::unique_ptr<Extension> UltrasoundROIExtension::clone() const
{
	return std::make_unique<UltrasoundROIExtension>(*this);
}

std::vector<std::unique_ptr<SharedImageSet>> UltrasoundROIExtension::load(const FrameDescriptor& frame, SharedImageSet& set)
{
	if (frame.groupIndex >= 1 || frame.indexInGroup >= 1 || !frame.iod)
		return {};
	UltrasoundROIModule module(*frame.iod);
	loadRegions(module, set);
	return {};
}

void UltrasoundROIExtension::loadRegions(UltrasoundROIModule& module, SharedImageSet& set)
{
	const int n = module.regions.size();
	if (n == 1 || n == 2)
	{
		// The first region with spatial format 1 (2D in DICOM) wins; without one the first region
		// is used, which then gives a rectangle but no spacing.
		UltrasoundROIModule::UltrasoundROI* region = &module.regions.item(0);
		for (int i = 0; i < n; ++i)
			if (module.regions.item(i).regionSpatialFormat.value() == 1)
			{
				region = &module.regions.item(i);
				break;
			}

		if (holdsUnreadableValue(*region))
		{
			// The handler passes the errors on to this extension for the length of this check
			// only. The check covers all regions, not just the chosen one, and leaves out missing
			// elements.
			const int handle = module.regions.registerErrorHandler([this](const Error& e) { registerError(e); });
			module.regions.checkErrors(true);
			module.regions.unregisterErrorHandler(handle);
		}
		else
		{
			const UltrasoundROIModule::UltrasoundROI& r = *region;
			double dx = 0.0, dy = 0.0;
			if (r.regionSpatialFormat.value() == 1 && r.physicalUnitsXDirection.value() == 3 && r.physicalUnitsYDirection.value() == 3)
			{
				// Unit code 3 is centimetres in DICOM, hence the factor: a delta of 0.008 becomes
				// 0.08 mm. If either value is unusable, dx and dy stay 0, which also rules out the
				// lateral refinement below.
				const double x = r.physicalDeltaX.value() * 10.0;
				const double y = r.physicalDeltaY.value() * 10.0;
				if (std::isfinite(x) && std::isfinite(y) && x > 0.0 && y > 0.0)
				{
					dx = x;
					dy = y;
					setFrameSpacing(set, dx, dy);
				}
			}

			int x0 = r.regionLocationMinX0.value(), y0 = r.regionLocationMinY0.value();
			int x1 = r.regionLocationMaxX1.value(), y1 = r.regionLocationMaxY1.value();
			TALVOREN_LOG(Log::Info, "") << "Ultrasound ROI: X0=" << x0 << ", y0=" << y0 << ", x1=" << x1 << ", y1=" << y1;
			writeRoi(set, x0, y0, x1, y1);

			int rx = r.referencePixelX0.value(), ry = r.referencePixelY0.value();
			TALVOREN_LOG(Log::Info, "") << "Ultrasound reference pixel: X0=" << rx << ", Y0=" << ry;
			set.properties().setParam("UltrasoundReferencePixel", Eigen::Vector2i(rx, ry));

			const int width = set.empty() ? 0 : set.img(-1)->width();
			const bool allZero = x0 == 0 && y0 == 0 && x1 == 0 && y1 == 0;
			const std::string manufacturer = module.manufacturer.value();
			const std::string model = module.manufacturerModelName.value();
			// The corrections below shift pixel coordinates; values no image can
			// reach (rows and columns are 16-bit) come from a damaged file and
			// would overflow, so such a region stays as the file gives it.
			const auto onSomeImage = [](long long v) { return v >= -kLargestCoordinate && v <= kLargestCoordinate; };
			const bool plausible = onSomeImage(x0) && onSomeImage(y0) && onSomeImage(x1) && onSomeImage(y1) && onSomeImage(rx) && onSomeImage(ry);
			if (!allZero && plausible && manufacturer.size() >= 2 && manufacturer.compare(0, 2, "GE") == 0)
			{
				// The reference pixel is taken as a pixel of the image from here on.
				if (x1 >= width)
				{
					// Shifts the rectangle left without changing its width. For a 800 pixel wide
					// image, x0 = 100 and x1 = 805 overflow by 6 and become 94 and 799; a
					// reference pixel at 450 moves along to 444.
					const int overflow = x1 - width + 1;
					x0 -= overflow;
					x1 -= overflow;
					if (rx >= overflow)
						rx -= overflow;
				}

				const long long columns = static_cast<long long>(x1) - x0 + 1;
				// A reference pixel of (0, 0) is taken as not given. Positive columns and dx keep
				// the extent, a divisor below, above zero.
				if (dx > 0.0 && dy > 0.0 && !(rx == 0 && ry == 0) && columns > 0)
				{
					const std::string transducer = module.transducerData.value("");
					TALVOREN_LOG(Log::Info, "") << "Manufacturer " << manufacturer << ", machine: " << model << ", transducer " << transducer;
					const double aperture = apertureOf(transducer, model, module.transducerType.value());
					const double extent = static_cast<double>(columns) * dx;
					TALVOREN_LOG(Log::Info, "") << "ROI Extent: " << extent << " x " << (static_cast<double>(y1) - y0 + 1) * dy << ", transducer width "
												<< aperture;
					// With aperture 50.4 and dx 0.1 this is 252.5, so half is 252. A reference
					// pixel at 400 then gives x0 = 150 and x1 = 653, which is 504 columns or 50.4
					// mm.
					const double halfColumns = aperture * 0.5 / dx + 0.5;
					// Refines only when the aperture is over 1% narrower than the region; the
					// upper bound keeps the cast to int in range.
					if (aperture > 0.0 && aperture / extent < 0.99 && halfColumns < kLargestCoordinate)
					{
						const int half = static_cast<int>(halfColumns);
						x0 = rx - half + 2;
						x1 = rx + 1 + half;
						TALVOREN_LOG(Log::Info, "") << "Refined X ROI (" << x0 << ", " << x1 << ")";
						writeRoi(set, x0, y0, x1, y1);
					}
				}

				if (set.size() > 1)
				{
					bool corrected = false;
					if (model == "LOGIQS8")
					{
						const int newY0 = ry + 149;
						y1 -= newY0 - y0;
						y0 = newY0;
						corrected = true;
					}
					else if (ry < 0)
					{
						// Uses the old y0, so it has to come before y0 is replaced. With ry = -20,
						// y0 = 10 and y1 = 500, y1 becomes 509 and y0 becomes 20.
						y1 += -1 - ry - y0;
						y0 = -ry;
						corrected = true;
					}
					if (corrected)
					{
						TALVOREN_LOG(Log::Info, "") << "Corrected vertical ROI, new depth " << ((y1 - y0) + 2) * dy << " mm";
						writeRoi(set, x0, y0, x1, y1);
					}
				}
			}
		}
	}
	else
	{
		const std::string manufacturer = module.manufacturer.value("");
		const std::string model = module.manufacturerModelName.value("");
		if (manufacturer.compare(0, 7, "Philips") == 0 && model == "iU22")
		{
			Element<std::vector<double>> spacing(module.dataset(), DcmTag(0x200D, 0x3303, EVR_LO), ElementBase::Mandatory, false);
			const std::vector<double> v = spacing.value();
			// The third number is judged on its own, so a slice spacing of zero does not cost the
			// pixel spacing.
			if (spacing.isValid() && v.size() == 3 && v[0] > 0.0 && v[1] > 0.0)
			{
				setFrameSpacing(set, v[0], v[1]);
				if (v[2] > 0.0)
					set.properties().setParam("sliceSpacing", v[2]);
			}
		}
	}

	if (!set.hasTimestamps())
	{
		// The recommended display rate steps in only when the cine rate is missing or zero. At 25
		// frames per second frame 3 gets 0.12 s; without a positive rate no timestamps are set.
		int rate = module.cineRate.value(0);
		if (rate == 0)
			rate = module.recommendedDisplayFrameRate.value(0);
		if (rate > 0)
			for (int i = 0; i < set.size(); ++i)
				set.setTimestamp(static_cast<double>(i) / rate, i);
	}
	set.properties().setParam("topDown", 1);
}

}    // namespace Talvoren::Dicom
