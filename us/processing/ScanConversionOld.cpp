/*
 * Turns 2D ultrasound frames, whose columns are beams and whose rows are depths, into fan-shaped
 * images. The angle, radius and flat flag describe the fan; m_geometry holds the geometry and
 * output raster derived from them, is dropped when they change, and is rebuilt by the next
 * conversion. compute() clones the input set and replaces its frames through convertFrame(), which
 * runs either a CPU loop or a GlPolarToCartesian filter. The result stays in m_output until
 * takeOutput() moves it out.
 */
#include "us/processing/ScanConversionOld.h"

#include "sdk/core/Log.h"
#include "sdk/core/Properties.h"
#include "sdk/gl/ContextManager.h"
#include "sdk/gl/GlImage.h"
#include "sdk/gl/GlPolarToCartesian.h"
#include "sdk/lib/DataList.h"
#include "sdk/lib/MemImage.h"
#include "sdk/lib/PixelType.h"
#include "sdk/lib/SharedImage.h"
#include "sdk/lib/SharedImageSet.h"
#include "us/sweep/FrameGeometryConvex.h"
#include "us/sweep/FrameGeometryMetadata.h"
#include "us/sweep/FrameGeometrySector.h"
#include "us/sweep/UltrasoundMetadata.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <stdexcept>

namespace Talvoren::US {

namespace {

constexpr const char* kScanConversionOldCategory = "ScanConversionOld";
// Larger outputs come from a mistyped size, not from a probe.
constexpr double kLargestSide = 16384.0;

double toRadians(double degrees)
{
	return degrees * std::numbers::pi / 180.0;
}

// Bilinear sample of channel 0 of an interleaved 8-bit image; a neighbour of
// weight 0 is not read, so positions on the last row or column stay inside.
double sampleBilinear(const uint8_t* image, int width, int channels, double x, double y)
{
	const int i = static_cast<int>(std::floor(x));
	const int j = static_cast<int>(std::floor(y));
	const double fx = x - i;
	const double fy = y - j;
	auto at = [&](int u, int v) { return static_cast<double>(image[(static_cast<size_t>(v) * static_cast<size_t>(width) + static_cast<size_t>(u)) * static_cast<size_t>(channels)]); };
	// The four weights add up to 1: fx = 0.25 and fy = 0.5 give 0.375 to each pixel of the left
	// column and 0.125 to each of the right.
	double value = (1.0 - fx) * (1.0 - fy) * at(i, j);
	if (fy != 0.0)
		value += (1.0 - fx) * fy * at(i, j + 1);
	if (fx != 0.0)
	{
		value += fx * (1.0 - fy) * at(i + 1, j);
		if (fy != 0.0)
			value += fx * fy * at(i + 1, j + 1);
	}
	return value;
}

}    // namespace

// The pointer is kept and read again in compute(), so the set has to stay alive until then.
ScanConversionOld::ScanConversionOld(SharedImageSet* input)
    : m_input(input)
{
	configureDefaults();
}

ScanConversionOld::~ScanConversionOld()
{
	m_geometry.reset();
	m_filter.reset();
	m_output.reset();
}

// Accepts a list of exactly one entry, an image set or a single image, with 8-bit pixels. A null
// alg only asks whether the data fits; otherwise the caller receives a new algorithm and owns it.
bool ScanConversionOld::createCompatible(const DataList& data, Algorithm** alg)
{
	if (data.size() != 1)
		return false;
	SharedImageSet* set = data.getImage(Data::ImageSet, Data::Ultrasound);
	if (!set)
		set = data.getImage(Data::SingleImage, Data::Ultrasound);
	if (!set || set->empty() || set->img(-1)->descriptor().pixelType() != UByte)
		return false;
	if (!alg)
		return true;

	const auto* component = set->components().get<FrameGeometryMetadata>();
	const FrameGeometry* geometry = component ? component->frameGeometry() : nullptr;
	auto algorithm = std::make_unique<ScanConversionOld>(set);
	if (geometry && (geometry->isConvex() || geometry->isSector()))
	{
		// Works on a clone, so the geometry stored in the input's metadata keeps its own
		// descriptor.
		auto copy = geometry->clone();
		copy->setImgDesc(set->img(-1)->descriptor());
		algorithm->setGeometry(copy->convertTo(CoordinateSystem::Image));
	}
	else
	{
		// Without a usable geometry, a stored trapezoid angle means a flat face. Without that too,
		// the angle stays 0 and compute() refuses to run until parameters are set.
		double angle = 0.0;
		const bool found = set->properties().param("rawTrapezoidAngle", angle);
		algorithm->m_angle = found ? angle : 0.0;
		algorithm->m_flat = found;
		if (!found)
			algorithm->m_radius = 0.0;
		algorithm->dropGeometry();
	}
	*alg = algorithm.release();
	return true;
}

// Also forgets the apex and the inverse flag, which belong to the old fan. Since both parameter
// setters call this, setApex() has to come after them.
void ScanConversionOld::dropGeometry()
{
	m_geometry.reset();
	m_inverse = false;
	m_apex.reset();
}

void ScanConversionOld::configure(const Properties* p)
{
	if (!p)
		return;
	p->param("useGPU", m_useGPU);
	p->param("flat", m_flat);
	p->param("angle", m_angle);
	p->param("radius", m_radius);
	p->param("outDim", m_outDim);
	// The geometry was derived from the old values; the next conversion builds it anew from the
	// new ones.
	m_geometry.reset();
}

void ScanConversionOld::configuration(Properties* p) const
{
	if (!p)
		return;
	p->setParam("useGPU", m_useGPU, true);
	p->setParam("flat", m_flat, true);
	p->setParam("angle", m_angle, 30.0);
	p->setParam("radius", m_radius, 50.0);
	p->setParam("outDim", m_outDim);
}

// Moves the result out, so a second call returns an empty list until compute() has succeeded
// again.
OwningDataList ScanConversionOld::takeOutput()
{
	OwningDataList list;
	if (m_output)
		list.add(std::move(m_output));
	return list;
}

void ScanConversionOld::setGeometry(std::unique_ptr<FrameGeometry> geometry, std::optional<ImageDescriptor> outputDescriptor)
{
	// Leaves an angle of 0 behind, which makes compute() stop with InvalidInput and not convert
	// with leftovers of an earlier geometry.
	auto refuse = [this] {
		m_flat = false;
		m_angle = 0.0;
		m_radius = 0.0;
		m_outDim.setZero();
		m_geometry.reset();
	};
	if (!geometry || !(geometry->isConvex() || geometry->isSector()))
	{
		Log::log(Log::Error, kScanConversionOldCategory, "Only convex and sector geometries are supported!");
		refuse();
		return;
	}
	try
	{
		m_geometry = geometry->convertTo(CoordinateSystem::Image);
	}
	catch (const std::runtime_error& e)
	{
		Log::log(Log::Error, kScanConversionOldCategory, e.what());
		refuse();
		return;
	}
	if (const auto* sector = m_geometry->asSector())
	{
		m_flat = true;
		// The geometry stores the half angle, m_angle the full one: 35 degrees there are 70 here.
		// createOutputGeometry() halves it again.
		m_angle = 2.0 * sector->openingAngle();
		m_radius = sector->shortRadius();
	}
	else
	{
		const auto* convex = m_geometry->asConvex();
		m_flat = false;
		m_angle = 2.0 * convex->openingAngle();
		m_radius = convex->shortRadius();
	}
	// A descriptor from the caller is taken as it is; only a derived one goes through the size
	// checks.
	if (outputDescriptor)
		m_geometry->setImgDesc(*outputDescriptor);
	else if (!setOutputDescriptor(m_geometry->imgDesc()))
		refuse();
}

void ScanConversionOld::setConvexParameters(double angle, double radius)
{
	m_angle = angle;
	m_radius = radius;
	m_flat = false;
	dropGeometry();
}

void ScanConversionOld::setFlatParameters(double angle)
{
	m_angle = angle;
	m_flat = true;
	dropGeometry();
}

// Only convertFrameGpu() reads these values; the CPU loop takes its apex from m_geometry.
void ScanConversionOld::setApex(const Eigen::Vector2d& point, double apexParameter)
{
	m_apex = point;
	m_apexParameter = apexParameter;
}

void ScanConversionOld::createOutputGeometry(const ImageDescriptor& inputDescriptor)
{
	const double depth = inputDescriptor.extent().y();
	if (m_flat)
	{
		auto sector = std::make_unique<FrameGeometrySector>(CoordinateSystem::Image);
		sector->setOpeningAngle(m_angle / 2.0);
		// m_radius reaches from the apex to the ends of the flat face, the short radius straight
		// down to its middle. For 60 degrees and a radius of 50 that is cos(30°) * 50 = 43.3.
		sector->setShortRadius(std::cos(toRadians(m_angle / 2.0)) * m_radius);
		sector->setLongRadius(depth + m_radius);
		sector->fitBottomCurvatureToUniformScanlines();
		m_geometry = std::move(sector);
	}
	else
	{
		auto convex = std::make_unique<FrameGeometryConvex>(CoordinateSystem::Image);
		convex->setOpeningAngle(m_angle / 2.0);
		convex->setShortRadius(m_radius);
		convex->setLongRadius(depth + m_radius);
		m_geometry = std::move(convex);
	}
	// The result is not needed here: a refusal leaves an invalid descriptor, which compute() tests
	// for and reports.
	setOutputDescriptor(inputDescriptor);
}

// Fits the output raster to the bounds of m_geometry, which must exist. On failure the geometry
// gets an empty descriptor, and the reason goes to error if one is given.
bool ScanConversionOld::setOutputDescriptor(const ImageDescriptor& inputDescriptor, std::string* error)
{
	const Eigen::Vector3d extent = m_geometry->bounds().extent();
	const double ex = extent.x();
	const double ey = extent.y();
	// A zero side of `outDim` is derived from the fan like both would be.
	const double width = m_outDim.x() != 0 ? m_outDim.x() : std::ceil(ex / inputDescriptor.spacing().x());
	const double height = m_outDim.y() != 0 ? m_outDim.y() : (m_flat ? inputDescriptor.height() : std::ceil(ey / inputDescriptor.spacing().y()));
	// Tested while still double, because casting NaN or a huge value to int is undefined. Writing
	// !(ex > 0.0) also catches a NaN extent.
	if (!std::isfinite(width) || !std::isfinite(height) || width < 1.0 || height < 1.0 || width > kLargestSide || height > kLargestSide || !(ex > 0.0) ||
	    !(ey > 0.0))
	{
		const std::string message = fmt::format("Cannot make output frames of {} x {} pixels for a fan of {} x {} mm.", width, height, ex, ey);
		if (error)
			*error = message;
		m_geometry->setImgDesc(ImageDescriptor());
		return false;
	}
	ImageDescriptor output(UByte, static_cast<int>(width), static_cast<int>(height), 1, 1);
	// The spacing is recomputed so that whole pixels span the fan exactly: an extent of 120.3 at
	// an input spacing of 0.5 gives 241 columns of about 0.499.
	output.setSpacing(Eigen::Vector3d(ex / width, ey / height, 1.0), true);
	m_geometry->setImgDesc(output);
	m_geometry->setOffset(Eigen::Vector2d(0.0, ey / 2.0 - inputDescriptor.extent().y()));
	return true;
}

void ScanConversionOld::compute()
{
	// A failed run hands out nothing, not the result of the run before.
	m_output.reset();
	if (!m_input || m_input->empty())
	{
		setStatus(IncompleteInput, "there are no frames to scan-convert");
		return;
	}
	// An angle of 0 would also make the columns per radian in convertFrameCpu() a division by
	// zero.
	if (m_angle == 0.0)
	{
		setStatus(InvalidInput, "the opening angle is 0: the scan lines would not fan out");
		return;
	}
	// Set in advance, so that each early return below reports an error; only the last line turns
	// it into Success.
	setStatus(Error);
	if (!m_geometry)
		createOutputGeometry(m_input->img(-1)->descriptor());
	if (!m_geometry->imgDesc().isValid())
	{
		std::string error;
		setOutputDescriptor(m_input->img(-1)->descriptor(), &error);
		Log::log(Log::Error, kScanConversionOldCategory, error);
		return;
	}

	// The copy keeps poses, timestamps and components; its frames are replaced
	// one by one, and a frame that does not convert ends the run.
	std::unique_ptr<SharedImageSet> output = m_input->clone(SharedImageSet::ShareImages);
	for (int i = 0; i < m_input->size(); ++i)
	{
		std::string error;
		std::shared_ptr<SharedImage> converted = convertFrame(*m_input->get(i), error);
		if (!converted)
		{
			Log::logf(Log::Error, kScanConversionOldCategory, "Frame {} was not converted: {}", i, error);
			return;
		}
		output->replace(i, std::move(converted));
	}

	// The flag is set on the components of each frame as well as on those of the whole set.
	auto markConverted = [](DataComponentList& list) {
		if (auto* metadata = list.get<UltrasoundMetadata>())
			metadata->scanConverted = true;
	};
	output->forEach(markConverted);
	markConverted(output->components());

	if (auto* component = output->components().get<FrameGeometryMetadata>())
	{
		// The set gets its own copy of the fan. The indicator position is carried over before
		// setFrameGeometry() replaces the geometry that holds it.
		auto geometry = m_geometry->clone();
		if (const FrameGeometry* current = component->frameGeometry())
			geometry->setIndicatorPos(current->indicatorPos());
		component->setFrameGeometry(std::move(geometry));
	}
	m_output = std::move(output);
	setStatus(Success);
}

// Returns null on failure, with the reason in error. Without a geometry it derives one from this
// frame, and later frames then share the same raster.
std::shared_ptr<SharedImage> ScanConversionOld::convertFrame(SharedImage& frame, std::string& error)
{
	if (!m_geometry)
		createOutputGeometry(frame.descriptor());
	const ImageDescriptor& descriptor = m_geometry->imgDesc();
	if (!m_useGPU)
	{
		if (frame.descriptor().pixelType() != UByte)
		{
			error = "Only unsigned 8-bit images are supported for CPU-based scan conversion.";
			return nullptr;
		}
		const MemImage* input = frame.mem();
		if (!input)
		{
			error = "The frame's pixels cannot be read.";
			return nullptr;
		}
		std::shared_ptr<MemImage> output = MemImage::create(descriptor);
		convertFrameCpu(*input, *output);
		auto result = std::make_shared<SharedImage>(std::move(output));
		result->setDirtyMem();
		return result;
	}
	if (!GL::ContextManager::hasCurrentContext())
	{
		error = "GPU scan conversion needs a current OpenGL context.";
		return nullptr;
	}
	std::shared_ptr<GlImage> output;
	try
	{
		output = std::make_shared<GlImage>(descriptor);
	}
	catch (const std::invalid_argument& e)
	{
		error = e.what();
		return nullptr;
	}
	if (!convertFrameGpu(frame, *output))
	{
		error = "The GPU conversion failed.";
		return nullptr;
	}
	auto result = std::make_shared<SharedImage>(std::move(output));
	result->setDirtyGl();
	return result;
}

bool ScanConversionOld::convertFrameGpu(SharedImage& input, GlImage& output)
{
	const GlImage* polar = input.gl();
	if (!polar)
		return false;
	double r = m_radius;
	// For a flat face the image width is the chord between the outer beams, so the radius to its
	// ends follows from it: a width of 50 at 60 degrees gives 50 / (2 * 0.5) = 50. The inverse
	// direction keeps m_radius.
	if (m_flat && !m_inverse)
		r = input.descriptor().extent().x() / (2.0 * std::sin(toRadians(m_angle / 2.0)));
	if (!m_filter)
		m_filter = std::make_unique<GlPolarToCartesian>();
	if (m_apex)
	{
		m_filter->setParam(static_cast<float>(m_angle), static_cast<float>(r), static_cast<float>(m_apexParameter), false, false);
		m_filter->setApexPoint(*m_apex);
	}
	else
	{
		// The filter is reused from frame to frame, so an apex from an earlier call must be
		// cleared explicitly.
		m_filter->setParam(static_cast<float>(m_angle), static_cast<float>(r), 0.f, false, false);
		m_filter->clearApexPoint();
	}
	m_filter->setFlipYInput(false);
	m_filter->setFlat(m_flat);
	m_filter->setInverse(m_inverse);
	if (m_input && m_input->modality() == Data::Label)
		m_filter->setInterpolationMode(0);
	return m_filter->compute(*polar, output);
}

void ScanConversionOld::convertFrameCpu(const MemImage& input, MemImage& output) const
{
	// The fan's apex lies one short radius above the geometry's offset. All polar coordinates
	// below are measured from it.
	Eigen::Vector2d apex = m_geometry->offset();
	double faceDepth = 0.0;
	if (const auto* sector = m_geometry->asSector())
	{
		apex.y() -= sector->shortRadius();
		faceDepth = sector->shortRadius();
	}
	else if (const auto* convex = m_geometry->asConvex())
		apex.y() -= convex->shortRadius();

	const int wi = input.width();
	const int hi = input.height();
	const int channels = input.channels();
	const double halfAngle = toRadians(m_angle / 2.0);
	// With 128 columns over 64 degrees, each degree spans two columns.
	const double columnsPerRadian = wi / toRadians(m_angle);
	const double rowsPerMm = 1.0 / input.spacing().y();
	const auto* in = static_cast<const uint8_t*>(input.data());
	auto* out = static_cast<uint8_t*>(output.data());
	const ImageDescriptor& od = output.descriptor();
	const int wo = od.width();
	const int ho = od.height();
	const double radius = m_radius;
	const bool flat = m_flat;

#pragma omp parallel for schedule(static)
	// Each thread writes only its own output rows; everything else in the loop is read or local.
	for (int y = 0; y < ho; ++y)
	{
		for (int x = 0; x < wo; ++x)
		{
			const Eigen::Vector3d p = od.pixelToImage(Eigen::Vector3d(x, y, 0.0));
			const Eigen::Vector2d v = p.head<2>() - apex;
			const double rho = v.norm();
			// Rows below the curved face: with a radius of 50 and a row spacing of 0.5, a distance
			// of 60 gives u = 20.
			double u = (rho - radius) * rowsPerMm;
			if (flat)
			{
				// A flat face is nearer to the apex than the radius, except at its ends. Along
				// this beam it lies at rho * faceDepth / v.y(), and t is the gap. For 60 degrees,
				// radius 50 and faceDepth 43.3, straight down gives t = 6.7, so a distance of 60
				// lies 16.7 below the face.
				const double t = radius - rho * faceDepth / v.y();
				if (t > 0.0)
					u += rowsPerMm * t;
			}
			// The arguments are swapped on purpose: the angle counts from the y axis, so straight
			// down is 0 and larger x is positive.
			const double theta = std::atan2(v.x(), v.y());
			// The left edge of the fan maps to 0 and the right edge to wi.
			const double g = (theta + halfAngle) * columnsPerRadian;
			double value = 0.0;
			// g and u count from pixel edges, the sampler from pixel centres, hence the 0.5. With
			// wi = 128, g = 64 becomes 63.5 and averages columns 63 and 64, while g = 128 is
			// clamped to 127, so column 128 is never read. Pixels outside the fan stay 0.
			if (g >= 0.0 && g <= wi && u >= 0.0 && u <= hi)
				value = sampleBilinear(in, wi, channels, std::clamp(g - 0.5, 0.0, wi - 1.0), std::clamp(u - 0.5, 0.0, hi - 1.0));
			// Assumes one byte per output pixel, as setOutputDescriptor() lays it out; the cast
			// cuts fractions off.
			out[static_cast<size_t>(y) * static_cast<size_t>(wo) + static_cast<size_t>(x)] = static_cast<uint8_t>(value);
		}
	}
}

}    // namespace Talvoren::US
