/*
 * Resamples one volume between a grid of scanline samples and a Cartesian grid in the probe frame,
 * in either direction, on the CPU or in OpenGL. The CPU kernels walk the output voxels, compute
 * where each one lies in the input, and share one sampling path that ends in an 8-bit store. The
 * GPU passes keep a fixed order: create the output texture, link the mask and set the geometry,
 * bind the images, run the program, then strip it of bindings and mask. The support queries ask an
 * installable probe first and OpenGL only without one.
 */
#include "us/processing/ScanConversion3DKernels.h"

#include "sdk/core/Log.h"
#include "sdk/gl/GlImage.h"
#include "sdk/gl/GlMask.h"
#include "sdk/gl/ImageProgram.h"
#include "sdk/gl/Program.h"
#include "sdk/gl/VersionInfo.h"
#include "sdk/lib/Mask.h"
#include "sdk/lib/MemImage.h"
#include "sdk/lib/PixelType.h"
#include "sdk/lib/SharedImage.h"
#include "us/processing/ScanConversion3D.h"

#include <epoxy/gl.h>

#include <algorithm>
#include <cmath>
#include <mutex>
#include <optional>

namespace Talvoren::US {

namespace {

constexpr const char* kScanConversion3DKernelsCategory = "ScanConversion3D";
constexpr double kHalfPi = 1.5707963267948966;

// Guards g_probe, which setGpuSupportProbe() may replace while another thread is in gpuSupport().
std::mutex g_probeMutex;
std::function<ScanConversion3D::GpuSupport()> g_probe;

// Reads the image being converted. One-channel 8-bit images (all that the
// factory admits) are read straight from memory: the conversion reads eight
// voxels for every output voxel.
class VoxelSource
{
public:
	explicit VoxelSource(const MemImage& image)
	    : m_image(image)
	    , m_bytes(image.type() == UByte && image.channels() == 1 ? static_cast<const uint8_t*>(image.data()) : nullptr)
	    , m_width(image.width())
	    , m_height(image.height())
	{
	}
	// Callers stay within the image: positions are strictly inside the open ranges.
	double value(int x, int y, int z) const
	{
		if (!m_bytes)
			return m_image.valueAsDouble(x, y, z, 0);
		// x runs fastest, then y, then z. Widening to size_t before the products keeps the index
		// of a very large volume from overflowing int.
		return m_bytes[(static_cast<size_t>(z) * m_height + y) * static_cast<size_t>(m_width) + x];
	}
	double interpolated(const Eigen::Vector3d& p) const
	{
		if (!m_bytes)
			return m_image.interpolatedValue(p, 0);
		// Truncation equals floor here because positions are above 0. With p.x() below width - 1,
		// x is at most width - 2, so x + 1 still exists; the same holds for y and z.
		const int x = static_cast<int>(p.x());
		const int y = static_cast<int>(p.y());
		const int z = static_cast<int>(p.z());
		const double fx = p.x() - x;
		const double fy = p.y() - y;
		const double fz = p.z() - z;
		// A neighbour of weight 0 is not read, as in the platform's lookup.
		const auto along = [&](int yy, int zz) {
			// Neighbours collapse along x first, then y, then z. Between the values 10 and 20, fx
			// = 0.25 gives 10 + 0.25 * 10 = 12.5.
			const double a = value(x, yy, zz);
			return fx > 0.0 ? a + fx * (value(x + 1, yy, zz) - a) : a;
		};
		const auto plane = [&](int zz) {
			const double a = along(y, zz);
			return fy > 0.0 ? a + fy * (along(y + 1, zz) - a) : a;
		};
		const double a = plane(z);
		return fz > 0.0 ? a + fz * (plane(z + 1) - a) : a;
	}

private:
	// Held by reference, so the image must outlive the source; the kernels build one per call on
	// their own stack.
	const MemImage& m_image;
	// Null for any other pixel type or channel count, which sends both readers through MemImage's
	// own lookups on channel 0.
	const uint8_t* m_bytes;
	int m_width;
	int m_height;
};

// The value of a voxel as the sampling sees it: absent when the mask rejects it.
std::optional<double> readVoxel(const VoxelSource& source, const Mask* mask, int x, int y, int z)
{
	// The mask judges the stored voxel value, not an interpolated one, so linear sampling has to
	// ask it once for each neighbour.
	const double value = source.value(x, y, z);
	if (mask && mask->maskValue(Eigen::Vector3i(x, y, z), Eigen::Vector4f(static_cast<float>(value), 0.f, 0.f, 0.f)) == 0)
		return std::nullopt;
	return value;
}

std::optional<double> sampleNearest(const VoxelSource& source, const Mask* mask, const Eigen::Vector3d& position)
{
	// Positions lie strictly between 0 and n - 1, so rounding cannot leave the image: with n =
	// 100, 98.7 goes to 99, the last index.
	return readVoxel(source, mask, static_cast<int>(std::round(position.x())), static_cast<int>(std::round(position.y())),
	                 static_cast<int>(std::round(position.z())));
}

// Mixes two neighbours, where a rejected one hands its whole weight to the other: 100 and 200 at t
// = 0.25 give 125, but 100 alone stays 100. This keeps masked voxels from darkening the border.
// The result is absent only when both are.
std::optional<double> blend(const std::optional<double>& a, const std::optional<double>& b, double t)
{
	if (a && b)
		return (1.0 - t) * *a + t * *b;
	return a ? a : b;
}

std::optional<double> sampleLinear(const VoxelSource& source, const Mask* mask, const Eigen::Vector3d& position)
{
	// Without a mask no neighbour can be absent, so the plain interpolation does and the eight
	// optionals are avoided.
	if (!mask)
		return source.interpolated(position);
	const Eigen::Vector3i base = position.cast<int>();
	const Eigen::Vector3d f = position - base.cast<double>();
	// Bit 0 of the index steps in x, bit 1 in y and bit 2 in z, so v[5] is the neighbour at (+1,
	// 0, +1). Entries 2i and 2i + 1 therefore differ only in x, which the next loop relies on.
	std::optional<double> v[8];
	for (int i = 0; i < 8; ++i)
		v[i] = readVoxel(source, mask, base.x() + (i & 1), base.y() + ((i >> 1) & 1), base.z() + ((i >> 2) & 1));
	std::optional<double> x[4];
	for (int i = 0; i < 4; ++i)
		x[i] = blend(v[2 * i], v[2 * i + 1], f.x());
	// x[0] and x[1] belong to the lower z slice, x[2] and x[3] to the upper one.
	const std::optional<double> y0 = blend(x[0], x[1], f.y());
	const std::optional<double> y1 = blend(x[2], x[3], f.y());
	return blend(y0, y1, f.z());
}

std::optional<double> sample(const VoxelSource& source, const Mask* mask, const Eigen::Vector3d& position, int mode)
{
	// Mode 0 takes the nearest voxel; every other value interpolates.
	return mode == 0 ? sampleNearest(source, mask, position) : sampleLinear(source, mask, position);
}

uint8_t storedValue(const std::optional<double>& value, bool ensureInsideAboveZero)
{
	// 0 stands for "no data": positions outside the input and fully masked samples both end up as
	// 0.
	if (!value)
		return 0;
	double v = *value;
	// Lifts dark samples to 1, so that 0 is left to voxels without data. It has to come after the
	// test above, or rejected samples would be lifted too.
	if (ensureInsideAboveZero)
		v = std::max(v, 1.0);
	// Fractions are cut, not rounded: 12.9 is stored as 12. Clamping comes before the cast because
	// converting a double outside the range of uint8_t is undefined.
	return static_cast<uint8_t>(std::clamp(std::trunc(v), 0.0, 255.0));
}

// Both ends are excluded so that the upper neighbour of a linear sample exists. For n = 100 the
// range is above 0 and below 99; n = 1 admits nothing. NaN fails both comparisons and so counts as
// outside.
bool strictlyInside(double v, int n)
{
	return v > 0.0 && v < n - 1;
}

std::unique_ptr<MemImage> createOutput(const Eigen::Vector3i& dims)
{
	try
	{
		// The kernels write each voxel of the output, zeros included, so they do not depend on its
		// initial content.
		return MemImage::create(ImageDescriptor(UByte, dims, 1));
	}
	catch (const std::exception& e)
	{
		Log::log(Log::Error, kScanConversion3DKernelsCategory, e.what());
		return nullptr;
	}
}

// For each Cartesian voxel, computes range and angles from its centre, turns them into a
// fractional scanline index (s, l, e) and samples there. The index formulas invert those in
// scanlineToProbe(), so a change to one geometry must be made in both.
void convertFrameForwardKernel(const MemImage& image, const Mask* mask, const ConversionParameters& params, MemImage& out)
{
	const Eigen::Vector3i dims = params.dimensions;
	const Eigen::Vector3i lines = params.scanlineDimensions;
	const double start = params.beamStartDepth;
	const double length = params.beamEndDepth - params.beamStartDepth;
	const bool pyramid = params.pyramidMode;
	const bool floorOne = params.ensureInsideAboveZero;
	const int mode = params.interpolationMode;
	const Eigen::Vector3d lower = params.volumeBox.lowerCorner();
	const VoxelSource source(image);
	uint8_t* data = static_cast<uint8_t*>(out.data());
#pragma omp parallel for schedule(static)
	// Threads share out the slices and write only their own rows. Mask lookups happen inside this
	// loop, so maskValue() must bear concurrent calls.
	for (int k = 0; k < dims.z(); ++k)
		for (int j = 0; j < dims.y(); ++j)
		{
			uint8_t* row = data + (static_cast<size_t>(k) * dims.y() + j) * static_cast<size_t>(dims.x());
			// Half a voxel is added to reach the centre; the inverse kernel takes the same half
			// off again.
			const double py = lower.y() + (j + 0.5) * params.spacing.y();
			const double pz = lower.z() + (k + 0.5) * params.spacing.z();
			// The beam axis points along -z: py = 0 and pz = -10 give atan2 = -pi/2 and so an
			// angle of 0. Neither value depends on x, so one angle serves the whole row.
			const double thetaE = std::atan2(pz, py) + kHalfPi;
			// The first line sits at the minimum angle and the last at minimum plus span. With a
			// minimum of -0.5, a span of 1 and 101 lines, angle 0 gives e = 50.
			const double e = (thetaE - params.steeringElevationalMin) * (lines.z() - 1) / params.steeringElevationalSpan;
			if (!strictlyInside(e, lines.z()))
			{
				std::fill(row, row + dims.x(), uint8_t(0));
				continue;
			}
			// Centre of the lateral fan in the y-z plane, zdiff behind the origin on the line of
			// this elevational angle. For angle 0 and zdiff = 5 it is (0, 5), and the point (0,
			// -10) gets rho = 15.
			const double cy = -std::sin(thetaE) * params.zdiff;
			const double cz = std::cos(thetaE) * params.zdiff;
			const double rho = std::hypot(py - cy, pz - cz);
			for (int i = 0; i < dims.x(); ++i)
			{
				const double px = lower.x() + (i + 0.5) * params.spacing.x();
				// In pyramid mode the range counts from the origin. Otherwise it counts from the
				// shifted centre, with rho as the distance within the y-z plane.
				const double r = pyramid ? std::sqrt(px * px + py * py + pz * pz) : std::sqrt(px * px + rho * rho);
				// Depth to sample index: with a start of 10, a length of 90 and 91 samples, r = 55
				// gives s = 45.
				const double s = (r - start) * (lines.x() - 1) / length;
				// Pyramid mode measures the angle in the x-z projection. The other mode measures
				// it in the tilted plane of this elevation, where -rho takes the part of pz; px =
				// 0 gives angle 0 in both.
				const double thetaL = (pyramid ? std::atan2(pz, px) : std::atan2(-rho, px)) + kHalfPi;
				const double l = (thetaL - params.steeringLateralMin) * (lines.y() - 1) / params.steeringLateralSpan;
				if (!strictlyInside(s, lines.x()) || !strictlyInside(l, lines.y()))
				{
					row[i] = 0;
					continue;
				}
				row[i] = storedValue(sample(source, mask, Eigen::Vector3d(s, l, e), mode), floorOne);
			}
		}
}

}    // namespace

// Works from the scanline index back to range and angles, then solves for the point. It lies
// outside the unnamed namespaces because the header declares it.
std::optional<Eigen::Vector3d> scanlineToProbe(const ConversionParameters& params, int s, int l, int e)
{
	const Eigen::Vector3i& n = params.scanlineDimensions;
	const double r = params.beamStartDepth + s * (params.beamEndDepth - params.beamStartDepth) / (n.x() - 1);
	const double thetaL = params.steeringLateralMin + l * params.steeringLateralSpan / (n.y() - 1);
	const double thetaE = params.steeringElevationalMin + e * params.steeringElevationalSpan / (n.z() - 1);
	if (params.pyramidMode)
	{
		// These tangents are the slopes pz / px and pz / py. Putting px = pz / Tl and py = pz / Te
		// into r * r = px * px + py * py + pz * pz gives the root below, taken negative because
		// beams run towards -z. Both angles 0 with r = 50 give about (0, 0, -50).
		const double Tl = std::tan(thetaL + kHalfPi);
		const double Te = std::tan(thetaE + kHalfPi);
		const double pz = -r / std::sqrt(1.0 / (Te * Te) + 1.0 / (Tl * Tl) + 1.0);
		return Eigen::Vector3d(pz / Tl, pz / Te, pz);
	}
	// The same fan centre as cy and cz in the forward kernel.
	const double a = -std::sin(thetaE) * params.zdiff;
	const double b = std::cos(thetaE) * params.zdiff;
	const double te = std::tan(thetaE - kHalfPi);
	const double tl = std::tan(thetaL - kHalfPi);
	// With px = -rho / tl, the range splits as r * r = rho * rho * (1 + 1 / (tl * tl)), which is
	// solved for rho squared here.
	const double rho2 = r * r / (1.0 / (tl * tl) + 1.0);
	// Quadratic in pz from intersecting the line py = pz / te with the circle of radius rho around
	// (a, b). For both angles 0, zdiff = 5 and r = 15: A = 1, B = -10, C = -200 and D = 900, up to
	// rounding.
	const double A = 1.0 / (te * te) + 1.0;
	const double B = -2.0 * a / te - 2.0 * b;
	const double C = a * a + b * b - rho2;
	const double D = B * B - 4.0 * A * C;
	if (D < 0.0)
		return std::nullopt;
	// The smaller root lies on the beam's side of the centre. In the example above the roots are
	// 20 and -10, and -10 is the point that the forward kernel maps to r = 15.
	const double pz = std::min((-B - std::sqrt(D)) / (2.0 * A), (std::sqrt(D) - B) / (2.0 * A));
	const double py = pz / te;
	const double px = -std::sqrt((py - a) * (py - a) + (pz - b) * (pz - b)) / tl;
	return Eigen::Vector3d(px, py, pz);
}

namespace {

void convertFrameInverseKernel(const MemImage& image, const Mask* mask, const ConversionParameters& params, MemImage& out)
{
	const Eigen::Vector3i n = params.scanlineDimensions;
	const Eigen::Vector3i dims = params.dimensions;
	const Eigen::Vector3d lower = params.volumeBox.lowerCorner();
	const bool floorOne = params.ensureInsideAboveZero;
	const int mode = params.interpolationMode;
	const VoxelSource source(image);
	uint8_t* data = static_cast<uint8_t*>(out.data());
#pragma omp parallel for schedule(static)
	for (int e = 0; e < n.z(); ++e)
		for (int l = 0; l < n.y(); ++l)
			for (int s = 0; s < n.x(); ++s)
			{
				uint8_t& voxel = data[(static_cast<size_t>(e) * n.y() + l) * static_cast<size_t>(n.x()) + s];
				// Cleared first, so each of the exits below leaves the voxel at 0.
				voxel = 0;
				const std::optional<Eigen::Vector3d> p = scanlineToProbe(params, s, l, e);
				if (!p)
					continue;
				// Turns the point into a voxel index that is whole at voxel centres: with a lower
				// corner of -50 and a spacing of 0.5, -39.75 becomes 20.5 - 0.5 = 20.
				const Eigen::Vector3d v = (*p - lower).cwiseQuotient(params.spacing) - Eigen::Vector3d::Constant(0.5);
				if (!strictlyInside(v.z(), dims.z()) || !strictlyInside(v.y(), dims.y()) || !strictlyInside(v.x(), dims.x()))
					continue;
				voxel = storedValue(sample(source, mask, v, mode), floorOne);
			}
}

}    // namespace

std::unique_ptr<MemImage> convertFrameForwardCPU(const MemImage& image, const Mask* mask, const ConversionParameters& params)
{
	std::unique_ptr<MemImage> out = createOutput(params.dimensions);
	if (!out)
		return nullptr;
	out->setSpacing(params.spacing, true);
	convertFrameForwardKernel(image, mask, params, *out);
	return out;
}

std::unique_ptr<MemImage> convertFrameInverseCPU(const MemImage& image, const Mask* mask, const ConversionParameters& params)
{
	// No spacing is set, unlike in the forward direction: two of the scanline axes step in angles,
	// not lengths.
	std::unique_ptr<MemImage> out = createOutput(params.scanlineDimensions);
	if (!out)
		return nullptr;
	convertFrameInverseKernel(image, mask, params, *out);
	return out;
}

// ---- GPU ----

void ScanConversion3D::setGpuSupportProbe(std::function<GpuSupport()> probe)
{
	// An empty function takes the probe away again, and gpuSupport() returns to asking OpenGL.
	std::lock_guard lock(g_probeMutex);
	g_probe = std::move(probe);
}

ScanConversion3D::GpuSupport ScanConversion3D::gpuSupport()
{
	{
		// The probe runs while the lock is held, so it must not call gpuSupport() or
		// setGpuSupportProbe() itself: the mutex is not recursive.
		std::lock_guard lock(g_probeMutex);
		if (g_probe)
			return g_probe();
	}
	const GL::VersionInfo version = GL::versionInfo();
	return {version.major, version.minor, version.release, GL::memoryInfo().available};
}

namespace {

bool versionAtLeast(const ScanConversion3D::GpuSupport& s, int major, int minor)
{
	// The minor number counts only for equal majors: 5.0 passes a test for 4.3, while 4.1 does
	// not.
	return s.major > major || (s.major == major && s.minor >= minor);
}

}    // namespace

bool ScanConversion3D::computeShaderSupported()
{
	const GpuSupport s = gpuSupport();
	// Compute shaders are core since OpenGL 4.3. A reported memory of 0 counts as no usable GPU,
	// whatever the version.
	return versionAtLeast(s, 4, 3) && s.memory != 0;
}

bool ScanConversion3D::fragmentShaderSupported()
{
	const GpuSupport s = gpuSupport();
	return versionAtLeast(s, 3, 0) && s.memory != 0;
}

int largest3DTextureSize()
{
	// Major version 0 stands for no context, where the GL query below must not be made.
	if (GL::versionInfo().major == 0)
		return 0;
	GLint limit = 0;
	glGetIntegerv(GL_MAX_3D_TEXTURE_SIZE, &limit);
	return limit;
}

std::unique_ptr<GL::Program> createComputeProgram(bool inverse)
{
	try
	{
		return GL::Program::createCompute(inverse ? "TalvorenUS/ScanConversion3DInverse.comp" : "TalvorenUS/ScanConversion3D.comp", "", 1);
	}
	catch (const std::exception& e)
	{
		Log::log(Log::Error, kScanConversion3DKernelsCategory, e.what());
		return nullptr;
	}
}

// The fragment passes cast their program to GL::ImageProgram, so they need one made here; with a
// compute program they return null.
std::unique_ptr<GL::Program> createFragmentProgram(bool inverse)
{
	try
	{
		return std::make_unique<GL::ImageProgram>(inverse ? "TalvorenUS/ScanConversion3DInverse.frag" : "TalvorenUS/ScanConversion3D.frag", "",
		                                          false, 0, 2);
	}
	catch (const std::exception& e)
	{
		Log::log(Log::Error, kScanConversion3DKernelsCategory, e.what());
		return nullptr;
	}
}

// A null result must not be passed on as the frame's mask: the conversions take null to mean "no
// mask" and would convert every voxel.
GlMask* volumeGlMask(Mask& mask)
{
	GlMask* glMask = mask.glMask();
	// Includes that read the masked image do so through a 2D sampler.
	if (!glMask || glMask->readsMaskedImage())
		return nullptr;
	return glMask;
}

std::shared_ptr<GlImage> volumeTexture(SharedImage& image)
{
	std::shared_ptr<GlImage> gl = image.sharedGl();
	if (gl && gl->kind() == GlImage::Kind::Texture3D)
		return gl;
	const MemImage* mem = image.mem();
	if (!mem)
		return nullptr;
	try
	{
		// The new texture goes to the caller only and is not stored in the image, so another call
		// for the same image uploads again.
		return std::make_shared<GlImage>(mem->descriptor(), GlImage::Kind::Texture3D, mem->data());
	}
	catch (const std::exception& e)
	{
		Log::log(Log::Error, kScanConversion3DKernelsCategory, e.what());
		return nullptr;
	}
}

namespace {

std::unique_ptr<GlImage> createOutputTexture(const Eigen::Vector3i& dims, const Eigen::Vector3d* spacing)
{
	try
	{
		ImageDescriptor desc(UByte, dims, 1);
		if (spacing)
			desc.setSpacing(*spacing, true);
		return std::make_unique<GlImage>(desc, GlImage::Kind::Texture3D);
	}
	catch (const std::exception& e)
	{
		Log::log(Log::Error, kScanConversion3DKernelsCategory, e.what());
		return nullptr;
	}
}

// Links the frame's mask (or none) into the program; false when it cannot be built.
bool setGeometryUniforms(GL::Program& program, GlMask* mask, const ConversionParameters& params)
{
	// Loops over a copy, since removing a definition changes the program's own list. Stale
	// includes go without compiling, which leaves the compilation to the mask added below.
	for (const GL::AbstractInclude* include : std::vector(program.abstractIncludes()))
		if (include != mask)
			program.removeAbstractIncludeDefinition(*include, GL::NoCompilation);
	if (mask && !program.hasAbstractIncludeDefinition(*mask))
		program.addAbstractIncludeDefinition(*mask, GL::CompileNow);
	// Uniforms are set only on an enabled program. A false result leaves clean-up to the caller,
	// which runs finish() on that path too.
	if (!program.enable())
	{
		Log::log(Log::Error, kScanConversion3DKernelsCategory, program.errorMessage());
		return false;
	}
	if (mask)
		mask->setIncludeArguments(program, "mask");
	program.setArgument("u_pyramidMode", params.pyramidMode);
	program.setArgument("u_beamStartDepth", params.beamStartDepth);
	program.setArgument("u_beamEndDepth", params.beamEndDepth);
	program.setArgument("u_beamLength", params.beamEndDepth - params.beamStartDepth);
	program.setArgument("u_volumeLowerLeftFront", Eigen::Vector3d(params.volumeBox.lowerCorner()));
	program.setArgument("u_volumeSpacing", params.spacing);
	program.setArgument("u_zdiff", params.zdiff);
	program.setArgument("u_steerLateralMin", params.steeringLateralMin);
	program.setArgument("u_steerLateralSpan", params.steeringLateralSpan);
	program.setArgument("u_steerElevationMin", params.steeringElevationalMin);
	program.setArgument("u_steerElevationSpan", params.steeringElevationalSpan);
	program.setArgument("u_ensureInsideAboveZero", params.ensureInsideAboveZero);
	program.setArgument("u_linearInterpolation", params.interpolationMode == 1);
	return true;
}

// Drops the mask include again, so the program never refers to a mask that is gone.
void finish(GL::Program& program)
{
	program.unbindImages(true);
	GL::Program::disable();
	for (const GL::AbstractInclude* include : std::vector(program.abstractIncludes()))
		program.removeAbstractIncludeDefinition(*include, GL::NoCompilation);
}

void dispatchOver(GL::Program& program, const Eigen::Vector3i& size)
{
	// The group counts assume a local size of 8 x 8 x 8 in both compute shaders; a change there
	// must be matched in workGroups().
	const Eigen::Vector3i g = workGroups(size);
	program.dispatch(static_cast<unsigned>(g.x()), static_cast<unsigned>(g.y()), static_cast<unsigned>(g.z()));
}

}    // namespace

// Cubes of 8 x 8 x 8 invocations, not slabs of 8 x 8 x 1: a software
// rasteriser (Mesa's llvmpipe, the headless context of the tests and of
// machines without a GPU) allocates a block of memory for every work group it
// runs, so 286 x 221 x 210 voxels in slabs cost 211,680 allocations per
// volume, in cubes 27,216. Under the address sanitizer each freed block waits
// in its quarantine, and three volumes in slabs held 6 GB there.
Eigen::Vector3i workGroups(const Eigen::Vector3i& size)
{
	// Rounds up so that a partial block still gets a group: 286 needs 36, which cover 288, so the
	// last invocations fall outside the volume. A size of 0 gives 0 groups.
	const auto groups = [](int n) { return (n + 7) / 8; };
	return Eigen::Vector3i(groups(size.x()), groups(size.y()), groups(size.z()));
}

std::unique_ptr<GlImage> convertFrameComputeForward(GL::Program* program, GlImage& input, GlMask* mask, const ConversionParameters& params)
{
	std::unique_ptr<GlImage> out = createOutputTexture(params.dimensions, &params.spacing);
	if (!out || !program)
		return nullptr;
	if (!setGeometryUniforms(*program, mask, params))
	{
		finish(*program);
		return nullptr;
	}
	program->bindImage("u_convertedVolume", *out, GL_WRITE_ONLY);
	program->setArgument("u_outputDimensions", params.dimensions);
	program->bindImage("u_scanLineImg", input, GL_READ_ONLY);
	program->setArgument("u_scanLineImgSize", input.dimensions());
	dispatchOver(*program, params.dimensions);
	finish(*program);
	// Image stores from a shader are not ordered against later reads, so without the barrier a
	// user of the texture could see old content.
	GL::memoryBarrier(GL_ALL_BARRIER_BITS);
	return out;
}

std::unique_ptr<GlImage> convertFrameComputeInverse(GL::Program* program, GlImage& input, GlMask* mask, const ConversionParameters& params)
{
	std::unique_ptr<GlImage> out = createOutputTexture(params.scanlineDimensions, nullptr);
	if (!out || !program)
		return nullptr;
	if (!setGeometryUniforms(*program, mask, params))
	{
		finish(*program);
		return nullptr;
	}
	const Eigen::Vector3i& n = params.scanlineDimensions;
	program->bindImage("u_scanLineImg", *out, GL_WRITE_ONLY);
	program->setArgument("u_scanLineImgSize", n);
	program->bindImage("u_cartesianVolume", input, GL_READ_ONLY);
	// The volume's size comes from the parameters, not from the texture, so the input must have
	// exactly params.dimensions.
	program->setArgument("u_volumeDimensions", params.dimensions);
	dispatchOver(*program, n);
	finish(*program);
	GL::memoryBarrier(GL_ALL_BARRIER_BITS);
	return out;
}

std::unique_ptr<GlImage> convertFrameFragmentForward(GL::Program* program, GlImage& input, GlMask* mask, const ConversionParameters& params)
{
	std::unique_ptr<GlImage> out = createOutputTexture(params.dimensions, &params.spacing);
	// Gives null both for a null program and for one that is not an ImageProgram, so the one test
	// below covers both.
	auto* pass = dynamic_cast<GL::ImageProgram*>(program);
	if (!out || !pass)
		return nullptr;
	if (!setGeometryUniforms(*pass, mask, params))
	{
		finish(*pass);
		return nullptr;
	}
	const Eigen::Vector3d extent = out->dimensions().cast<double>().cwiseProduct(params.spacing);
	pass->setArgument("u_scanLineImg", &input);
	pass->setArgument("u_volumeExtent", extent);
	pass->compute(*out, GL::Cuboid());
	finish(*pass);
	return out;
}

std::unique_ptr<GlImage> convertFrameFragmentInverse(GL::Program* program, GlImage& input, GlMask* mask, const ConversionParameters& params)
{
	std::unique_ptr<GlImage> out = createOutputTexture(params.scanlineDimensions, nullptr);
	auto* pass = dynamic_cast<GL::ImageProgram*>(program);
	if (!out || !pass)
		return nullptr;
	if (!setGeometryUniforms(*pass, mask, params))
	{
		finish(*pass);
		return nullptr;
	}
	// The extent is that of the Cartesian input, not of the output: 200 voxels at a spacing of 0.5
	// make 100.
	const Eigen::Vector3d extent = input.dimensions().cast<double>().cwiseProduct(params.spacing);
	pass->setArgument("u_cartesianVolume", &input);
	pass->setArgument("u_scanLineImgSize", params.scanlineDimensions);
	pass->setArgument("u_volumeExtent", extent);
	pass->compute(*out, GL::Cuboid());
	finish(*pass);
	return out;
}

}    // namespace Talvoren::US
