/*
 * Derives the sample spacing of a GE raw movie from its depth and width parameters, then places
 * its frames in the pixels of the image set loaded beside it. A first spacing needs no image, so
 * it survives the later early returns; a geometry needs a loaded image. A curved scan is
 * positioned by the depth scale's zero mark if one is found, otherwise by the region of interest,
 * and other movies get a linear geometry over that region. The result is then handed to the raw
 * set and, if needed, copied to the loaded one.
 */
#include "us/dicom/GeMovieGeometry.h"

#include "sdk/core/Log.h"
#include "sdk/lib/MemImage.h"
#include "sdk/lib/SharedImageSet.h"
#include "us/dicom/GeMovieNode.h"
#include "us/sweep/FrameGeometryMetadata.h"
#include "us/sweep/FrameGeometryUtils.h"

#include <initializer_list>
#include <algorithm>
#include <cmath>

namespace Talvoren::Dicom {

namespace {

constexpr const char* geMovieGeometryCategory = "US.DicomGE";
constexpr double pi = 3.14159265358979323846;

bool allFinite(std::initializer_list<double> values)
{
	return std::all_of(values.begin(), values.end(), [](double v) { return std::isfinite(v); });
}

}    // namespace

// Scans downward and stops at the first row with 10 to 43 bright samples among at most 44 columns
// ending at the right column. From 15 on the count is enough by itself; 10 to 14 also need three
// channels and a rightmost pixel clearly more red than blue. A row with all 44 bright is passed
// over, so a solid bar is not taken for the mark.
int GeMovieGeometry::detectZeroCmMark(const MemImage& image, int y0, int x1, int depthRange)
{
	if (image.descriptor().pixelType() != UByte || image.width() <= 0 || image.height() <= 0)
		return -1;
	const int xr = std::min(x1, image.width() - 1);
	if (xr < 0)
		return -1;
	const int channels = image.channels();
	const auto* data = static_cast<const uint8_t*>(image.data());
	auto sample = [&](int x, int y, int c) { return data[image.index(x, y, 0, c)]; };
	// Rows and columns outside the image are not read: the window is cut at
	// the left edge and the search starts on the first row.
	const int64_t lastRow = int64_t(image.height()) - depthRange;
	// A negative depthRange puts lastRow beyond the image, so the height is tested as well.
	for (int64_t y = std::max(y0, 0); y < lastRow && y < image.height(); ++y)
	{
		int count = 0;
		for (int x = std::max(xr - 43, 0); x <= xr; ++x)
			if (sample(x, int(y), 0) >= 100)
				++count;
		if (count < 10 || count > 43)
			continue;
		bool found = count >= 15;
		if (!found && channels == 3)
		{
			const int red = sample(xr, int(y), 0), blue = sample(xr, int(y), 2);
			found = red > blue + blue / 2;
		}
		if (found)
		{
			TALVOREN_LOG(Log::Info, geMovieGeometryCategory) << "Found zero cm mark at y=" << y << ", " << count << " pixels wide";
			return int(y);
		}
	}
	return -1;
}

GeMovieGeometry::Result GeMovieGeometry::compute(const GeMovieNode& node, const Eigen::Vector3i& grid, const SharedImageSet& loaded,
												 const std::vector<int>& roi, int& markRow)
{
	Result result;
	double depthStart = 0.0, depthEnd = 0.0, width = 0.0;
	const bool hasStart = node.doubleParameter("DepthStart", depthStart);
	const bool hasEnd = node.doubleParameter("DepthEnd", depthEnd);
	const bool hasWidth = node.doubleParameter("Width", width);
	bool linearScan = true;
	const bool hasLinearScan = node.boolParameter("LinearScan", linearScan);
	result.linearScan = linearScan;

	double axialSpan = 0.0;
	if (hasStart && hasEnd)
	{
		axialSpan = (depthEnd - depthStart) * 1000.0;
		result.axialSpacing = axialSpan / grid[0];
	}
	if (hasWidth)
		result.lateralSpacing = width * 1000.0 / grid[1];

	if (loaded.empty())
		return result;
	const ImageDescriptor& desc = loaded.get(-1)->descriptor();

	// A scan counts as curved only if LinearScan was actually read as false; a missing parameter
	// keeps the default of true and leads to the region branch below.
	if (hasLinearScan && !linearScan && grid[2] == 1)
	{
		std::vector<double> origo, angles;
		node.doubleVectorParameter("Origo", GeMovieNode::OrigoList, origo);
		if (origo.size() < 2)
			return result;
		node.doubleVectorParameter("VectorAngles", GeMovieNode::DoubleList, angles);
		const bool hasAngles = angles.size() >= 2;
		const double phi = hasAngles ? std::abs(angles.back() - angles.front()) : width;
		const double lateral = std::sin(phi / 2.0) * (axialSpan - 2.0 * origo[1] * 1000.0);
		if (lateral > 0.0)
			result.lateralSpacing = lateral / grid[1];
		const double opening = phi * 90.0 / pi;
		const double sy = desc.spacing()[1];
		const double shortRadius = (depthStart - origo[1]) * 1000.0 / sy;
		const double longRadius = (depthEnd - origo[1]) * 1000.0 / sy;

		Eigen::Vector2d offset(desc.width() / 2, 0.0);
		if (roi.size() == 4)
		{
			// Integer division centres on a whole column: for columns 100 to 299 this is 200 / 2 +
			// 100 = 200.
			offset.x() = (roi[2] - roi[0] + 1) / 2 + roi[0];
			if (markRow == -2)
			{
				const double range = std::trunc(longRadius - shortRadius);
				// Clamped before the conversion, since casting a double outside the range of int
				// is undefined; a non-finite range becomes 0.
				const int depthRange = std::isfinite(range) ? int(std::clamp(range, -1e9, 1e9)) : 0;
				const MemImage* first = loaded.mem(0);
				markRow = first ? detectZeroCmMark(*first, roi[1], roi[2], depthRange) : -1;
			}
			if (markRow >= 0)
				offset.y() = markRow + 1;
			else
			{
				// Without a mark, the ends of the near arc are put at the top of the region. Its
				// middle lies lower by (1 - cos h) times the radius: with h at 60 degrees and a
				// radius of 100 pixels, 50 rows.
				const double h = hasAngles ? std::max(std::abs(angles.front()), std::abs(angles.back())) : phi / 2.0;
				offset.y() = roi[1] + (1.0 - std::cos(h)) * shortRadius;
			}
		}
		// NaN would slip through the comparisons that follow, so finiteness is tested first.
		if (!allFinite({opening, shortRadius, longRadius, offset.x(), offset.y()}) || opening <= 0.0 || shortRadius < 0.0 ||
			longRadius <= shortRadius)
		{
			TALVOREN_LOG(Log::Warning, geMovieGeometryCategory) << "The fan of opening " << opening << " degrees and radii " << shortRadius << " and " << longRadius
												 << " pixels cannot be drawn; no frame geometry";
			return result;
		}
		result.geometry = std::make_unique<US::FrameGeometryMetadata>();
		bool virtualConvex = false;
		if (node.boolParameter("VirtualConvex", virtualConvex) && virtualConvex)
		{
			auto sector = US::FrameGeometryUtils::createSector(US::CoordinateSystem::Pixel, desc, offset, opening, shortRadius, longRadius, 1.0, true);
			sector->fitBottomCurvatureToUniformScanlines();
			result.geometry->setFrameGeometry(std::move(sector));
		}
		else
			result.geometry->setFrameGeometry(
				US::FrameGeometryUtils::createConvex(US::CoordinateSystem::Pixel, desc, offset, opening, shortRadius, longRadius, true));
		return result;
	}
	if (roi.size() == 4)
	{
		const double w = double(roi[2]) - roi[0] + 1, d = double(roi[3]) - roi[1] + 1;
		if (w <= 0.0 || d <= 0.0)
		{
			TALVOREN_LOG(Log::Warning, geMovieGeometryCategory) << "The region of " << w << " x " << d << " pixels cannot be drawn; no frame geometry";
			return result;
		}
		const Eigen::Vector2d offset((roi[2] - roi[0] + 1) / 2 + roi[0], roi[1]);
		result.geometry = std::make_unique<US::FrameGeometryMetadata>();
		result.geometry->setFrameGeometry(US::FrameGeometryUtils::createLinear(US::CoordinateSystem::Pixel, desc, offset, w, d, 0.0, true));
	}
	return result;
}

// The copy for the loaded set has to be made before the geometry is moved into the raw set. A
// geometry the loaded set already has is kept, and a null one changes neither set.
void GeMovieGeometry::attach(std::unique_ptr<US::FrameGeometryMetadata> geometry, SharedImageSet& raw, SharedImageSet& loaded)
{
	if (!geometry)
		return;
	const auto* existing = loaded.components().get<US::FrameGeometryMetadata>();
	if (!existing)
		loaded.components().add(std::make_unique<US::FrameGeometryMetadata>(*geometry));
	raw.components().add(std::move(geometry));
}

}    // namespace Talvoren::Dicom
