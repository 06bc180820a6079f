// The frame pipeline of the hybrid simulation: rays of a frame, their trace,
// gain, envelope, compression and the 8-bit frame in the probe's geometry.
#include "sdk/cl/ClImage.h"
#include "sdk/core/Log.h"
#include "sdk/core/MathUtils.h"
#include "sdk/core/Timer.h"
#include "sdk/gl/GlImage.h"
#include "sdk/gl/GlPolarToCartesian.h"
#include "sdk/lib/ImageProcessing.h"
#include "sdk/lib/MemImage.h"
#include "sdk/lib/SharedImage.h"
#include "sdk/lib/SharedImageSet.h"
#include "us/simulation/ClRayModel.h"
#include "us/simulation/ClRayTracing.h"
#include "us/simulation/SyntheticUltrasoundSweepAlgorithm.h"
#include "us/simulation/UltrasoundSimulationHybrid.h"
#include "us/sweep/FrameGeometryConvex.h"
#include "us/sweep/FrameGeometryLinear.h"
#include "us/sweep/UltrasoundSweep.h"

#include <Eigen/Geometry>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <numbers>
#include <random>

namespace Talvoren::US {

namespace {

constexpr double pi = std::numbers::pi;

// Below this many values a pixel loop runs on the calling thread: a frame
// (128 x 512 values by default) takes well under a millisecond, less than
// waking and joining a team of threads costs on a busy machine, where a
// parallel region waits for its slowest thread to be scheduled again.
constexpr std::int64_t parallelValues = std::int64_t(1) << 20;

// Spreads `count` positions evenly over [-half, half]; a single one sits in the centre.
double spread(int index, int count, double half)
{
	// For instance, count 5 and half 10 give -10, -5, 0, 5 and 10, with both ends included. The
	// test on count also keeps the division by count - 1 away from zero.
	return count > 1 ? index * (2.0 * half / (count - 1)) - half : 0.0;
}

// Reading the timer also restarts it, so each logged time covers only the step since the previous
// call.
std::string elapsed(Timer& timer)
{
	return fmt::format("{}", timer.getPassedMsAndReset());
}

}    // namespace

// Entries are keyed by the address of the image and built once from its memory copy. A later call
// with the same address returns the cached object without looking at the pixels, so an entry has
// to go when its image is replaced or edited. The cache owns the returned pointer.
ClImage* UltrasoundSimulationHybrid::getClImage(SharedImage& image)
{
	auto it = m_clImageCache.find(&image);
	if (it != m_clImageCache.end())
		return it->second.get();
	const MemImage* memory = image.mem();
	if (!memory)
		throw std::runtime_error("An image handed to the ray tracer has no memory copy.");
	auto made = std::make_unique<ClImage>(*memory, ClImage::ImageObject, ClImage::ReadOnly);
	return m_clImageCache.emplace(&image, std::move(made)).first->second.get();
}

// Turns an exception from any step of the trace into a logged error and false, and drops the
// simulation data so that the next attempt starts from newly built objects.
bool UltrasoundSimulationHybrid::simulateFrame(float* frame)
{
	try
	{
		return traceFrame(frame);
	}
	catch (const std::exception& e)
	{
		Log::log(Log::Error, "", std::string("Ultrasound Simulation: Sweep simulation failed! ") + e.what());
		removeData();
		return false;
	}
}

bool UltrasoundSimulationHybrid::traceFrame(float* frame)
{
	const FrameGeometryLinear* linear = m_frameGeometry->asLinear();
	const FrameGeometryConvex* convex = m_frameGeometry->asConvex();
	if (!linear && !convex)
	{
		Log::log(Log::Error, "", "The hybrid simulation traces linear and convex frame geometries only.");
		return false;
	}
	// The gradient volume has to exist before the tracer is built further down, because it is one
	// of the images bound there.
	if (!computeGradient())
	{
		Log::log(Log::Error, "", "US Simulation failed to create the gradient volume!");
		return false;
	}
	parametersChanged();
	// The ray model is built only when there is none, with the sizes valid at that moment. A
	// change of line count, elevation rays, reflections or samples therefore needs the model
	// dropped before the next frame.
	rayCount = linesCount * elevationRayCount;
	if (!m_rayModel)
		m_rayModel = std::make_unique<ClRayModel>(static_cast<unsigned>(rayCount), static_cast<unsigned>(multReflection + 1), linesCount,
		                                          static_cast<unsigned>(axialSamplePoints), depth, soundSpeed);

	// Scanline origins and directions in world coordinates.
	const Eigen::Matrix4d& M = m_slice.matrix();
	// Directions go through this 3x3 part alone, so the translation of the slice does not leak
	// into them; origins use the full matrix.
	const Eigen::Matrix3d M3 = M.topLeftCorner<3, 3>();
	const Eigen::Vector3d normal = m_slice.normal();
	std::vector<Eigen::Vector3d> origins(static_cast<size_t>(linesCount)), directions(static_cast<size_t>(linesCount));
	if (linear)
	{
		const double a = linear->steeringAngle() * pi / 180.0;
		// The two vectors are perpendicular, so a steered beam starts from a line tilted with it.
		// At 0 degrees they are (0, 1) and (1, 0); at 30 degrees they are (0.5, 0.866) and (0.866,
		// -0.5).
		const Eigen::Vector3d beam(std::sin(a), std::cos(a), 0.0), lateral(std::cos(a), -std::sin(a), 0.0);
		const Eigen::Vector3d o(linear->offset().x(), linear->offset().y(), 0.0);
		for (int i = 0; i < linesCount; ++i)
		{
			const Eigen::Vector3d local = o + spread(i, linesCount, lateralWidth * 0.5) * lateral;
			origins[static_cast<size_t>(i)] = (M * local.homogeneous()).head<3>();
			directions[static_cast<size_t>(i)] = M3 * beam;
		}
	}
	else
	{
		Eigen::Vector3d down = m_slice.corner(3) - m_slice.corner(0);
		if (down.norm() > 0.0)
			down.normalize();
		if (!m_frameGeometry->isTopDown())
			down = -down;
		const Eigen::Vector2d apex2 = convex->apex();
		const Eigen::Vector3d apex = (M * Eigen::Vector4d(apex2.x(), apex2.y(), 0.0, 1.0)).head<3>();
		for (int i = 0; i < linesCount; ++i)
		{
			// The opening angle is used as a half angle: 30 degrees with three lines gives -30, 0
			// and 30, a fan of 60 degrees. The scan conversion passes twice the angle for the same
			// reason.
			const double theta = spread(i, linesCount, convex->openingAngle()) * pi / 180.0;
			const Eigen::Vector3d direction = Eigen::AngleAxisd(theta, normal) * down;
			directions[static_cast<size_t>(i)] = direction;
			// Lines start on the arc of the short radius, not in the apex, and point away from the
			// apex.
			origins[static_cast<size_t>(i)] = apex + convex->shortRadius() * direction;
		}
	}

	// Elevation rays across the element height, in the tissue volume's frame (origin at its corner).
	const Eigen::Matrix4d A = m_labelMap->Data::matrixFromWorld();
	const Eigen::Matrix3d A3 = A.topLeftCorner<3, 3>();
	// Added to positions relative to the volume's centre, this moves the origin to the corner:
	// with an extent of 100, a coordinate of -50 becomes 0.
	const Eigen::Vector3d halfExtent = m_labelMap->get(-1)->descriptor().extent() * 0.5;
	const float rootState[4] = {1.0f, 0.0f, 0.0f, 1.0f};
	for (int i = 0; i < linesCount; ++i)
		for (int j = 0; j < elevationRayCount; ++j)
		{
			const Eigen::Vector3d p = origins[static_cast<size_t>(i)] + spread(j, elevationRayCount, elementsHeight * 0.5) * normal;
			const Eigen::Vector3f start = ((A * p.homogeneous()).head<3>() + halfExtent).cast<float>();
			const Eigen::Vector3f direction = (A3 * directions[static_cast<size_t>(i)]).cast<float>();
			m_rayModel->setRay(static_cast<unsigned>(i * elevationRayCount + j), static_cast<unsigned>(i), start.data(), direction.data(), rootState);
		}
	for (int k = 0; k < 3; ++k)
		m_rayModel->elevationDirection[k] = static_cast<float>(normal[k]);

	Timer timer;
	// The tracer works on the ray model and tissue table through raw pointers, so it must not be
	// used after either is replaced. Images are bound only here, so a new label map or gradient
	// needs a new tracer, while the random textures are kept and reused.
	if (!m_rayTracer)
	{
		if (!m_scatterTextures)
			m_scatterTextures = generateRandomTextures(256, 256, 256);
		m_rayTracer = std::make_unique<ClRayTracing>(m_rayModel.get(), &m_tissues);
		m_rayTracer->setImages(getClImage(*m_labelMap->get(0)), getClImage(*m_gradientVolume), getClImage(*m_scatterTextures->get(0)),
		                       getClImage(*m_scatterTextures->get(1)));
	}
	// Set for every frame, so changes to these values need no new tracer. The clamp keeps a
	// negative run count from wrapping to a huge unsigned number.
	m_rayTracer->setParameters(static_cast<float>(intensityThreshold), static_cast<float>(signalFreq), static_cast<float>(noiseSizeScale),
	                           static_cast<float>(noiseIntensityScale), static_cast<float>(waveWidth), static_cast<float>(wavePerPulse),
	                           static_cast<float>(SxFactor), static_cast<float>(SyFactor), static_cast<float>(attenuationCoefficient),
	                           static_cast<float>(focusDepth), static_cast<float>(beamSmoothness), static_cast<float>(reflectFactor),
	                           static_cast<unsigned>(std::max(convolutionParallelRuns, 0)));
	Log::log(Log::Diagnostic, "", "RayTracing : Initializing, " + elapsed(timer) + " ms.");
	const bool traced = m_rayTracer->run(m_rayModel->maxDepth);
	Log::log(Log::Diagnostic, "", fmt::format("RayTracing : {} rays, {} ms.", 2ull * m_rayModel->capacity, elapsed(timer)));

	// The buffer holds one row per axial sample and one column per scanline, so sample r of line l
	// is at r * linesCount + l. The caller must provide room for this many floats.
	const size_t values = static_cast<size_t>(linesCount) * static_cast<size_t>(axialSamplePoints);
	if (!traced || !m_rayTracer->download(frame))
	{
		Log::log(Log::Error, "", "Simulation failed!");
		std::fill(frame, frame + values, 0.0f);
		removeData();
		return false;
	}
	for (int r = 1; r < axialSamplePoints; ++r)
		for (int l = 0; l < linesCount; ++l)
		{
			const float v = frame[static_cast<size_t>(r) * linesCount + l];
			if (!std::isfinite(v))
				Log::log(Log::Error, "", fmt::format("NOT FINITE {} {} {} {}", l, r, linesCount, v));
		}
	TGC(frame);
	Log::log(Log::Diagnostic, "", "TGC : " + elapsed(timer) + " ms.");

	std::vector<double> line(static_cast<size_t>(axialSamplePoints));
	for (int i = 0; i < linesCount; ++i)
	{
		for (int s = 0; s < axialSamplePoints; ++s)
		{
			const float x = frame[static_cast<size_t>(s) * linesCount + i];
			// A power that keeps the sign, since the echo signal swings around zero: with exponent
			// 2, -3 becomes -9, and with exponent 1 values stay as they are.
			line[static_cast<size_t>(s)] = x * std::pow(static_cast<double>(std::abs(x)), scaleExponent1 - 1.0);
		}
		if (envelopeEnabled)
			envelopeDetectionConv(line.data(), static_cast<unsigned>(axialSamplePoints), static_cast<unsigned>(hilbertLength));
		for (int s = 0; s < axialSamplePoints; ++s)
		{
			const double b = line[static_cast<size_t>(s)];
			// The comparison is strict, so a value equal to the threshold becomes 0, and so does a
			// NaN.
			frame[static_cast<size_t>(s) * linesCount + i] = b > rejectThreshold ? static_cast<float>(b) : 0.0f;
		}
	}
	Log::log(Log::Diagnostic, "", "Envelope detection : " + elapsed(timer) + " ms.");
	return true;
}

// Applies a gain that grows exponentially with depth: row r is multiplied by step to the power r.
// With depth 100, 500 samples, scale 1, alpha 0.5 and frequency 5, g is exp(-0.1) and step is
// exp(0.2), about 1.22, so row 10 is amplified about 7.4 times.
void UltrasoundSimulationHybrid::TGC(float* frame)
{
	const int n = axialSamplePoints;
	const double g = std::exp((depth / static_cast<float>(n) / 10.0) * (TGCScaleFactor * (-2.0) * static_cast<float>(TGCAlpha)) * signalFreq);
	const float gf = static_cast<float>(g);
	const float step = 1.0f / (gf * gf);
	const auto clock = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
	// Seeding from the clock gives each call its own noise, so two runs with equal settings differ
	// unless RFNoise is 0.
	std::seed_seq seed{static_cast<std::uint32_t>(clock & 0xffffffffu)};
	std::mt19937 generator(seed);
	const float noise = static_cast<float>(RFNoise);
	float gain = 1.0f;
	// Row 0 gets neither noise nor gain.
	for (int r = 1; r < n; ++r)
	{
		gain *= step;
		for (int l = 0; l < linesCount; ++l)
		{
			const float u01 = std::generate_canonical<float, 24>(generator);
			// Maps [0, 1) to [-noise, noise): 0.25 with noise 2 gives -1. It is added before the
			// gain, so the noise is amplified with depth like the signal.
			const float u = -noise + u01 * 2.0f * noise;
			float& v = frame[static_cast<size_t>(r) * linesCount + l];
			v = (v + u) * gain;
		}
	}
}

// Replaces a line by the magnitude of its analytic signal, the root of the squared signal plus its
// squared Hilbert transform. A line shorter than the filter is left unchanged. The work buffers
// are members, so calls on one object must not overlap.
void UltrasoundSimulationHybrid::envelopeDetectionConv(double* line, unsigned n, unsigned m)
{
	// Sized by the line, so lines of any length work; entries are used from 1.
	auto& [signal, hilbert, envelope, filter] = m_envelopeBuffers;
	for (std::vector<double>* buffer : {&signal, &hilbert, &envelope})
		if (buffer->size() < n + 1)
			buffer->resize(n + 1);
	filter.assign(m + 1, 0.0);
	const int half = static_cast<int>(m / 2);
	// The offset of 0.5 keeps the denominator from reaching zero and makes an even filter
	// antisymmetric: for m = 4 the divisors are pi times -1.5, -0.5, 0.5 and 1.5.
	for (int k = 1; k <= static_cast<int>(m); ++k)
		filter[static_cast<size_t>(k)] = 1.0 / (pi * ((k - half) - 0.5));
	for (unsigned k = 1; k <= n; ++k)
	{
		signal[k] = line[k - 1];
		hilbert[k] = 0.0;
		envelope[k] = 0.0;
	}
	if (n < m)
	{
		Log::log(Log::Error, "", "Hilbert transform: Insufficient data. Length of filter is larger than the number of points.");
		return;
	}
	convolve(signal.data(), hilbert.data(), filter.data(), static_cast<int>(n), static_cast<int>(m));
	// The filter does not fully cover half its length at either end, so the envelope stays 0
	// there: with n = 8 and m = 4 only samples 3 to 6 are computed.
	for (int k = half + 1; k <= static_cast<int>(n) - half; ++k)
		envelope[static_cast<size_t>(k)] = std::sqrt(signal[static_cast<size_t>(k)] * signal[static_cast<size_t>(k)] +
		                                             hilbert[static_cast<size_t>(k)] * hilbert[static_cast<size_t>(k)]);
	for (unsigned k = 1; k <= n; ++k)
		line[k - 1] = envelope[k];
}

// Arrays are one-based and n must be at least m, which the caller checks. The raw sums are
// averaged, shifted to the centre of the filter and zeroed at the ends, all in place in result.
void UltrasoundSimulationHybrid::convolve(const double* signal, double* result, const double* filter, int n, int m) const
{
	const int K = n - m;
	const int half = m / 2;
	for (int t = 1; t <= K + 1; ++t)
	{
		double c = 0.0;
		for (int k = 0; k < m; ++k)
			c += signal[t + k] * filter[m - k];
		result[t] = c;
	}
	// With an even filter each sum is centred between two samples, and averaging neighbours puts
	// it on one: for m = 4 the centres 2.5 and 3.5 give 3. Going upwards, result[t + 1] is still
	// the raw sum when read.
	for (int t = 1; t <= K; ++t)
		result[t] = (result[t] + result[t + 1]) / 2.0;
	// Runs downwards because source and target overlap; upwards, entries would be overwritten
	// before they were moved.
	for (int t = K; t >= 1; --t)
		result[half + t] = result[t];
	for (int t = 1; t <= half; ++t)
	{
		result[t] = 0.0;
		result[n + 1 - t] = 0.0;
	}
}

// Compresses with a power, not a logarithm: each value becomes (v / maximum) ^ scaleExponent2.
// With maximum 4 and exponent 0.5, 1 becomes 0.5 and 4 becomes 1. The maximum is taken over the
// whole buffer, so everything in it shares one brightness scale.
void UltrasoundSimulationHybrid::logCompress()
{
	if (m_rfFrame.empty())
		return;
	float maximum = 0.0f;
	for (float v : m_rfFrame)
		maximum = std::max(maximum, v);
	// A buffer with nothing in it (a failed frame) stays black instead of 0/0.
	if (!(maximum > 0.0f))
	{
		std::fill(m_rfFrame.begin(), m_rfFrame.end(), 0.0f);
		return;
	}
	const double scale = std::pow(static_cast<double>(maximum), scaleExponent2);
	const auto count = static_cast<std::int64_t>(m_rfFrame.size());
	float* data = m_rfFrame.data();
	const double exponent = scaleExponent2;
#pragma omp parallel for schedule(static) if (count >= parallelValues)
	for (std::int64_t i = 0; i < count; ++i)
		data[i] = static_cast<float>(std::pow(static_cast<double>(data[i]), exponent) / scale);
}

// Expects values scaled so that 1.0 is white; anything beyond the 8-bit range is clamped. Linear
// frames are written directly in memory, while convex ones go through an intermediate image of
// scanlines that the GPU bends into the fan.
void UltrasoundSimulationHybrid::scanlinesToFrame(const float* frame)
{
	const int width = linesCount, height = axialSamplePoints;
	const double wx = m_slice.halfWidth(), wy = m_slice.halfHeight();
	auto fill = [&](MemImage& image) {
		auto* pixels = static_cast<std::uint8_t*>(image.data());
		const auto count = static_cast<std::int64_t>(width) * height;
#pragma omp parallel for schedule(static) if (count >= parallelValues)
		for (std::int64_t i = 0; i < count; ++i)
			pixels[i] = Math::castClampRound<std::uint8_t>(255.0 * static_cast<double>(frame[i]));
	};
	if (m_frameGeometry->isLinear())
	{
		// The output image is created once and overwritten by later frames, so a new frame size
		// needs it reset first, and a holder of the shared pointer sees its content change.
		if (!m_outputFrame)
			m_outputFrame = std::make_shared<SharedImage>(std::shared_ptr<MemImage>(MemImage::create(ImageDescriptor(UByte, width, height, 1, 1))));
		MemImage& image = *m_outputFrame->mem();
		fill(image);
		const Eigen::Vector3d spacing(2.0 * wx / width, 2.0 * wy / height, 1.0);
		image.setSpacing(spacing, true);
		m_outputFrame->setSpacing(spacing, true);
		if (flips[2])
			ImageProcessing::computeFlipped(image, 0);
		if (flips[3])
			ImageProcessing::computeFlipped(image, 1);
		// Marked only after the flips, so that the memory copy counts as the newer one with its
		// final pixels.
		m_outputFrame->setDirtyMem();
		return;
	}
	const FrameGeometryConvex* convex = m_frameGeometry->asConvex();
	if (!convex)
		return;
	if (!m_scanlineFrame)
		m_scanlineFrame = std::make_unique<SharedImage>(std::shared_ptr<MemImage>(MemImage::create(ImageDescriptor(UByte, width, height, 1, 1))));
	fill(*m_scanlineFrame->mem());
	// Has to come before gl(), so that the texture is refreshed from the pixels just written.
	m_scanlineFrame->setDirtyMem();
	GlImage* lines = m_scanlineFrame->gl();
	if (!lines)
		throw std::runtime_error("The convex frame is scan-converted on the GPU and there is no OpenGL context.");
	lines->setSpacing(Eigen::Vector3d(1.0, depth / lines->height(), 1.0), true);
	int outWidth = 0, outHeight = 0;
	if (m_syntheticSweepAlgorithm)
	{
		// The fan is 2 * longRadius * sin(angle) wide at its far end, so this gives four pixels
		// per unit of length: a radius of 60 and 30 degrees give a width of 60 and 240 pixels.
		outWidth = static_cast<int>(8.0 * convex->longRadius() * std::sin(convex->openingAngle() * pi / 180.0));
		outHeight = axialSamplePoints;
	}
	else
	{
		outWidth = m_sweep->get(-1)->width();
		outHeight = m_sweep->get(-1)->height();
	}
	if (!m_outputFrame)
	{
		ImageDescriptor d(UByte, outWidth, outHeight, 1, 1);
		m_outputFrame = std::make_shared<SharedImage>(std::make_shared<GlImage>(d));
	}
	GlImage* output = m_outputFrame->gl();
	// The spacing comes from the size of the existing texture, so the image spans the slice
	// exactly whatever its pixel count.
	output->setSpacing(Eigen::Vector3d(2.0 * wx / output->width(), 2.0 * wy / output->height(), 1.0), true);
	m_outputFrame->setSpacing(output->spacing(), true);
	GlPolarToCartesian conversion;
	const double angle = convex->openingAngle();
	// The third value is zero when the ends of the short arc lie on the frame edge at y = -wy:
	// apex y -60, wy 50, short radius 20 and 60 degrees give -(-60 + 50 + 10) = 0.
	conversion.setParam(static_cast<float>(2.0 * angle), static_cast<float>(convex->shortRadius()),
	                    static_cast<float>(-(convex->apex().y() + wy + convex->shortRadius() * std::cos(angle * pi / 180.0))), !flips[2], flips[3]);
	conversion.compute(*lines, *output);
	// The new pixels exist only in the texture at this point, so it is marked as the newer copy
	// before the sync.
	m_outputFrame->setDirtyGl();
	m_outputFrame->sync();
}

}    // namespace Talvoren::US
