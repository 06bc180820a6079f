/*
 * Answers which pixels lie inside an ultrasound fan, on the CPU through maskValue and on the GPU
 * through the uniforms set by setIncludeArguments. Both read m_geometry, which the constructors
 * and tryConfigure bring into image coordinates and limit to four supported kinds. The
 * constructors throw on an unusable geometry, whereas tryConfigure logs the reason and leaves the
 * mask as it was.
 */
#include "us/sweep/FanMask.h"

#include "sdk/core/Log.h"
#include "sdk/core/Properties.h"
#include "sdk/gl/Program.h"
#include "sdk/lib/SharedImage.h"
#include "us/sweep/FrameGeometry.h"
#include "us/sweep/FrameGeometryCircular.h"
#include "us/sweep/FrameGeometryConvex.h"
#include "us/sweep/FrameGeometryLinear.h"
#include "us/sweep/FrameGeometryMetadata.h"
#include "us/sweep/FrameGeometrySector.h"

#include <cmath>
#include <stdexcept>

namespace Talvoren::US {

namespace {

constexpr const char* kUnsupported = "FanMask: FrameGeometry type not supported";

bool isSupported(const FrameGeometry& g)
{
	return g.isLinear() || g.isSector() || g.isConvex() || g.isCircular();
}

/// The checks both constructors make, in their order.
void checkGeometry(const FrameGeometry& g)
{
	if (!g.imgDesc().isValid())
		throw std::runtime_error("FanMask: FrameGeometry must contain a valid image descriptor");
	if (!isSupported(g))
		throw std::runtime_error(kUnsupported);
}

float radians(double degrees)
{
	return static_cast<float>(degrees * M_PI / 180.0);
}

}    // namespace

// A pixel geometry without a valid descriptor already throws inside convertTo. One already in
// image coordinates is merely cloned there, so the check in the body is what catches its invalid
// descriptor.
FanMask::FanMask(const FrameGeometry& geometry)
    : GlMask("TalvorenUS/FanMask.glh")
    , m_geometry(geometry.convertTo(CoordinateSystem::Image))
{
	checkGeometry(*m_geometry);
}

FanMask::FanMask(std::unique_ptr<FrameGeometry> geometry)
    : GlMask("TalvorenUS/FanMask.glh")
    , m_geometry(std::move(geometry))
{
	if (!m_geometry)
		throw std::runtime_error("FanMask: FrameGeometry must not be nullptr");
	// Checked before converting, because the conversion from pixels needs a valid descriptor.
	checkGeometry(*m_geometry);
	if (m_geometry->coordinateSystem() != CoordinateSystem::Image)
		m_geometry = m_geometry->convertTo(CoordinateSystem::Image);
}

// Defined here, where FrameGeometry is a complete type: the header only forward-declares it, and
// the unique_ptr member could not delete it there.
FanMask::~FanMask() = default;

unsigned char FanMask::maskValue(const Eigen::Vector3i& pixel, const Eigen::Vector4f& /*value*/) const
{
	const Eigen::Vector3d p = m_geometry->imgDesc().pixelToImage(pixel.cast<double>());
	// Only x and y decide, so the fan is the same on each slice.
	return m_geometry->contains(p.head<2>()) ? 1 : 0;
}

bool FanMask::isCompatible(const SharedImage* image) const
{
	if (!image)
		return false;
	// Pixel type is not among the compared properties, so an 8-bit and a float image of the same
	// layout can both match.
	const int flags = ImageDescriptor::CompareSize | ImageDescriptor::CompareMetric | ImageDescriptor::CompareSpacing |
	                  ImageDescriptor::CompareSlices;
	return m_geometry->imgDesc().isApprox(image->descriptor(), flags);
}

int FanMask::setIncludeArguments(GL::Program& program, const std::string& prefix) const
{
	const FrameGeometry& g = *m_geometry;
	const ImageDescriptor& desc = g.imgDesc();
	program.setArgument(prefix + "FanOffset", Eigen::Vector2f(g.offset().cast<float>()));
	program.setArgument(prefix + "FanTopDownSwitch", g.isTopDown() ? 1 : -1);
	program.setArgument(prefix + "ImageSize", Eigen::Vector2f(static_cast<float>(desc.width()), static_cast<float>(desc.height())));
	program.setArgument(prefix + "Spacing", Eigen::Vector3f(desc.spacing().cast<float>()));

	// The numbers 0 to 3 are the values the shader include receives as FanGeometry, so they must
	// change together with it. Angle and curvature stay 0 for kinds that have none, and FanLength
	// holds width and depth for a linear fan but short and long radius for the others.
	int kind = -1;
	float angle = 0.f;
	Eigen::Vector2f length = Eigen::Vector2f::Zero();
	float curvature = 0.f;
	if (const auto* linear = g.asLinear())
	{
		kind = 0;
		angle = radians(linear->steeringAngle());
		length = Eigen::Vector2d(linear->width(), linear->depth()).cast<float>();
	}
	else if (const auto* sector = g.asSector())
	{
		kind = 1;
		angle = radians(sector->openingAngle());
		length = Eigen::Vector2d(sector->shortRadius(), sector->longRadius()).cast<float>();
		curvature = static_cast<float>(sector->bottomCurvature());
	}
	else if (const auto* convex = g.asConvex())
	{
		kind = 2;
		angle = radians(convex->openingAngle());
		length = Eigen::Vector2d(convex->shortRadius(), convex->longRadius()).cast<float>();
	}
	else if (const auto* circular = g.asCircular())
	{
		kind = 3;
		length = Eigen::Vector2d(circular->shortRadius(), circular->longRadius()).cast<float>();
	}
	if (kind < 0)
	{
		Log::log(Log::Error, "", kUnsupported);
		return 0;
	}
	program.setArgument(prefix + "FanGeometry", kind);
	program.setArgument(prefix + "FanAngle", angle);
	program.setArgument(prefix + "FanLength", length);
	program.setArgument(prefix + "SectorBottomCurvature", curvature);
	return 0;
}

void FanMask::configuration(Properties* p) const
{
	if (!p)
		return;
	FrameGeometryMetadata metadata;
	metadata.setFrameGeometry(*m_geometry);
	metadata.configuration(p);
	// Written into the same block as the geometry, which is where tryConfigure looks for the
	// descriptor.
	m_geometry->imgDesc().configuration(p);
}

void FanMask::configure(const Properties* p)
{
	tryConfigure(p);
}

// Everything is read into locals and m_geometry is assigned last, so each refusal leaves the
// former geometry untouched.
bool FanMask::tryConfigure(const Properties* p)
{
	if (!p)
		return false;
	const Properties* block = p->subProperties("Geometry");
	FrameGeometryMetadata metadata;
	metadata.configure(block ? block : p);
	const FrameGeometry* read = metadata.frameGeometry();
	if (!read)
	{
		Log::log(Log::Warning, "", "FanMask: the configuration holds no frame geometry; the mask keeps its geometry.");
		return false;
	}
	if (!isSupported(*read))
	{
		Log::log(Log::Error, "", kUnsupported);
		return false;
	}
	ImageDescriptor descriptor;
	if (!descriptor.configure(p) || !descriptor.isValid())
	{
		Log::log(Log::Error, "", "FanMask: the configuration holds no valid image descriptor; the mask keeps its geometry.");
		return false;
	}
	// The geometry belongs to the local metadata object and is const, so a copy is taken to change
	// and keep.
	std::unique_ptr<FrameGeometry> geometry = read->clone();
	// Must come before the conversion, which takes its pixel size from this descriptor. At 0.2 mm
	// spacing, 100 pixels correspond to 20 mm.
	geometry->setImgDesc(descriptor);
	m_geometry = geometry->convertTo(CoordinateSystem::Image);
	return true;
}

}    // namespace Talvoren::US
