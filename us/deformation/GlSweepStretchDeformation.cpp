/*
 * Supplies GPU programs with the data for stretching the frames of an ultrasound sweep in height,
 * steered by two optimiser values or by a distance volume. createAndApply enlarges the frames by a
 * margin and puts one shared deformation on all of them; remove reverses this through the stored
 * scale factor. setParameters turns the two values into one four-float record per frame, and
 * updateBuffers packs these records, or one matrix per frame when a volume is present, into
 * storage buffers. setIncludeArguments rebuilds the buffers only when they are missing or out of
 * date, then binds them. Sweep and volume are held as plain pointers, which the deletion signals
 * reset to null.
 */
#include "us/deformation/GlSweepStretchDeformation.h"

#include "sdk/core/Log.h"
#include "sdk/gl/GlImage.h"
#include "sdk/gl/Program.h"
#include "sdk/gl/Sampler.h"
#include "sdk/gl/ShaderStorageBuffer.h"
#include "sdk/lib/SharedImageSet.h"
#include "us/sweep/FrameGeometry.h"
#include "us/sweep/FrameGeometryConvex.h"
#include "us/sweep/UltrasoundSweep.h"

#include <cmath>
#include <cstring>
#include <numbers>
#include <stdexcept>

namespace Talvoren::US {

namespace {

constexpr const char* kGlSweepStretchDeformationCategory = "GlSweepStretchDeformation";
constexpr unsigned kStaticDraw = 35044;
constexpr unsigned kClampToEdge = 33071;
constexpr unsigned kLinear = 9729;

// Copies the bits instead of converting the value, so that an integer can travel in a float array:
// 1 keeps the bit pattern of the integer 1, not that of 1.0f.
float wordFromInt(int value)
{
	float word;
	static_assert(sizeof(word) == sizeof(value));
	std::memcpy(&word, &value, sizeof(word));
	return word;
}

}    // namespace

// Whether a volume is given decides here which shader include is used; updateBuffers picks the
// matching record layout by the same pointer.
GlSweepStretchDeformation::GlSweepStretchDeformation(const UltrasoundSweep& sweep, double scaleY, const SharedImageSet* distanceVolume)
    : ParametricDeformation(distanceVolume ? "TalvorenUS/SweepStretchDeformationDistanceVolume.glh" : "TalvorenUS/SweepStretchDeformation.glh")
    , m_sweep(&sweep)
    , m_distanceVolume(distanceVolume)
    , m_scaleY(scaleY)
{
	m_frameRecords.max_load_factor(1.0f);
	m_frameRecords.rehash(8);
	connectSignals();
}

// The signal base starts empty and connectSignals runs again, because the connections of the other
// object call that object, not this one. The GPU buffers are not copied either; the copy builds
// its own at first use.
GlSweepStretchDeformation::GlSweepStretchDeformation(const GlSweepStretchDeformation& other)
    : ParametricDeformation(other)
    , SignalReceiver()
    , m_sweep(other.m_sweep)
    , m_frameRecords(other.m_frameRecords)
    , m_distanceVolume(other.m_distanceVolume)
    , m_parameters(other.m_parameters)
    , m_scaleY(other.m_scaleY)
{
	connectSignals();
}

GlSweepStretchDeformation::~GlSweepStretchDeformation() = default;

void GlSweepStretchDeformation::connectSignals()
{
	// Signals are connected through the data's non-const side; connecting
	// changes nothing the deformation reads.
	if (m_sweep)
	{
		auto* sweep = const_cast<UltrasoundSweep*>(m_sweep);
		sweep->deleted.connect(this, &GlSweepStretchDeformation::onSweepDeleted);
		sweep->framesChanged.connect(this, [this] { markOutOfDate(); });
		sweep->matrixChanged.connect(this, [this](Data*) { markOutOfDate(); });
	}
	if (m_distanceVolume)
	{
		auto* volume = const_cast<SharedImageSet*>(m_distanceVolume);
		volume->deleted.connect(this, &GlSweepStretchDeformation::onDistanceVolumeDeleted);
		volume->framesChanged.connect(this, [this] { markOutOfDate(); });
		volume->matrixChanged.connect(this, [this](Data*) { markOutOfDate(); });
	}
}

void GlSweepStretchDeformation::onSweepDeleted(Data* data)
{
	if (data != m_sweep)
		return;
	m_sweep = nullptr;
	// The records are keyed by frame address, which means nothing once the sweep is gone.
	m_frameRecords.clear();
	markOutOfDate();
}

void GlSweepStretchDeformation::onDistanceVolumeDeleted(Data* data)
{
	if (data != m_distanceVolume)
		return;
	Log::log(Log::Error, kGlSweepStretchDeformationCategory, "Input distance volume has been deleted. Deformation will no longer be valid.");
	m_distanceVolume = nullptr;
	markOutOfDate();
}

std::unique_ptr<Deformation> GlSweepStretchDeformation::clone() const { return std::make_unique<GlSweepStretchDeformation>(*this); }

std::shared_ptr<GlSweepStretchDeformation> GlSweepStretchDeformation::createAndApply(UltrasoundSweep& sweep, double margin,
                                                                                     const SharedImageSet* distanceVolume)
{
	if (sweep.size() == 0 || !(sweep.sizeY() > 0.0))
		throw std::invalid_argument("A sweep stretch needs a sweep with frames of some height.");
	// A second stretch replaces the first: its margin comes off before the new one goes on.
	if (dynamic_cast<const GlSweepStretchDeformation*>(sweep.deformation(-1).get()))
		remove(sweep);
	const double h = sweep.sizeY();
	const double H = h + 2.0 * margin;
	if (!(H > 0.0))
		throw std::invalid_argument("A sweep stretch cannot take away the whole frame height.");
	// The scale is stretched height over original height: a height of 40 with a margin of 5 gives
	// H = 50 and a scale of 1.25. A negative margin shrinks the frames, as long as H stays above
	// zero.
	auto deformation = std::make_shared<GlSweepStretchDeformation>(sweep, H / h, distanceVolume);
	sweep.setSize(sweep.sizeX(), H, true);
	for (int i = 0; i < sweep.size(); ++i)
		sweep.setDeformation(deformation, i);
	// Has to follow setSize, because setParameters takes the sweep's current height as the
	// stretched one and divides it by the scale.
	deformation->setParameters({0.25, 0.5});
	return deformation;
}

void GlSweepStretchDeformation::remove(UltrasoundSweep& sweep)
{
	if (const auto* stretch = dynamic_cast<const GlSweepStretchDeformation*>(sweep.deformation(-1).get()))
	{
		// Undoes the enlargement, for example 50 / 1.25 = 40. This comes before the loop below,
		// which may release the last reference to the deformation that holds the scale.
		const double h0 = sweep.sizeY() / stretch->scaleY();
		if (h0 != sweep.sizeY())
			sweep.setSize(sweep.sizeX(), h0, true);
	}
	for (int i = 0; i < sweep.size(); ++i)
		sweep.setDeformation(nullptr, i);
}

// Stores a circle relative to the frame size: the centre as fractions of width and height, the
// radius as a squared fraction of the width. A radius of 1000 on a frame 50 wide becomes 20 * 20 =
// 400. An existing record of the frame is overwritten.
void GlSweepStretchDeformation::setFrameParameters(const SharedImage* frame, const Eigen::Vector2d& centre, double radius, double strength)
{
	if (!frame)
		return;
	const Eigen::Vector3d e = frame->descriptor().extent();
	m_frameRecords[frame] = {static_cast<float>(centre.x() / e.x() + 0.5), static_cast<float>(m_scaleY * centre.y() / e.y() - 0.5),
	                         static_cast<float>((radius / e.x()) * (radius / e.x())), static_cast<float>(strength)};
	markOutOfDate();
}

std::array<float, 4> GlSweepStretchDeformation::frameParameters(const SharedImage* frame) const
{
	const auto it = m_frameRecords.find(frame);
	return it == m_frameRecords.end() ? std::array<float, 4>{} : it->second;
}

// Anything but exactly two values is ignored without notice to the listeners. Without a sweep the
// values are still kept and announced, but no records are written.
void GlSweepStretchDeformation::setParameters(const std::vector<double>& p)
{
	if (p.size() != 2)
		return;
	m_parameters = {p[0], p[1]};
	if (m_sweep)
	{
		const double H = m_sweep->sizeY();
		const double h0 = H / m_scaleY;
		// With H = 50, h0 = 40 and p = {0.25, 0.5} the offset is 10 * 0.5 * 0.25 * 0.01 = 0.0125.
		// The centre then lies at y = 20 - 1000 - 0.0125 = -980.0125, so the circle of radius 1000
		// crosses the middle axis at 19.9875, just short of half the original height. The strength
		// is 0.011.
		const double offset = (H - h0) * 0.5 * p[0] * 0.01;
		for (int i = 0; i < m_sweep->size(); ++i)
			setFrameParameters(m_sweep->get(i), Eigen::Vector2d(0.0, h0 / 2.0 - 1000.0 - offset), 1000.0, p[1] * 0.02 + 0.001);
	}
	notifyListeners(DeformationEvent{this, DeformationEvent::ParametersChanged});
}

void GlSweepStretchDeformation::parameters(std::vector<double>& out) const { out.assign(m_parameters.begin(), m_parameters.end()); }

// Requires a sweep; setIncludeArguments checks for it before calling.
void GlSweepStretchDeformation::updateBuffers() const
{
	if (!m_infoBuffer)
	{
		m_infoBuffer = std::make_unique<GL::ShaderStorageBuffer>(kStaticDraw);
		m_perFrameBuffer = std::make_unique<GL::ShaderStorageBuffer>(kStaticDraw);
		m_sampler = std::make_unique<GL::Sampler>(kClampToEdge, kLinear, kLinear);
	}

	// The shader reads these eight words by position, so their order is fixed. Words 3 to 6 stay
	// zero unless the geometry is convex.
	std::array<float, 8> info{};
	const SharedImage* focus = m_sweep->size() > 0 ? m_sweep->get(-1) : nullptr;
	const Eigen::Vector3d e = focus ? focus->descriptor().extent() : Eigen::Vector3d::Ones();
	// Width over original height: 60 * 1.25 / 50 equals 60 / 40 = 1.5.
	info[0] = static_cast<float>(e.x() * m_scaleY / e.y());
	info[1] = static_cast<float>(m_scaleY);
	info[2] = wordFromInt(0);
	std::unique_ptr<FrameGeometry> geometry;
	try
	{
		geometry = m_sweep->frameGeometry(CoordinateSystem::Pixel);
	}
	catch (const std::exception&)
	{
		// Without a pixel geometry the frames count as linear.
	}
	if (const auto* convex = geometry ? geometry->asConvex() : nullptr; convex && focus)
	{
		const double w = focus->descriptor().width();
		const double h = focus->descriptor().height();
		// The apex of the fan lies one short radius before the offset along y and may fall outside
		// the image: an offset of 50 and a radius of 100 give -50, stored as -0.1 for a height of
		// 500.
		const Eigen::Vector2d apex = convex->offset() - Eigen::Vector2d(0.0, convex->shortRadius());
		info[2] = wordFromInt(1);
		info[3] = static_cast<float>(apex.x() / w);
		info[4] = static_cast<float>(apex.y() / h);
		info[5] = static_cast<float>(convex->shortRadius() / h);
		info[6] = static_cast<float>(convex->openingAngle() * std::numbers::pi / 180.0);
	}
	// Same formula as the strength in setParameters; the two must change together. With a volume
	// the frame records are not uploaded, so the strength reaches the GPU only through this word.
	info[7] = static_cast<float>(m_parameters[1] * 0.02 + 0.001);
	m_infoBuffer->setData(info.data(), sizeof(info));

	const int n = m_sweep->size();
	std::vector<float> records;
	if (m_distanceVolume && !m_distanceVolume->empty())
	{
		const Eigen::Matrix4d T = m_distanceVolume->get(-1)->worldToTextureMatrix();
		records.reserve(static_cast<size_t>(n) * 16);
		for (int i = 0; i < n; ++i)
		{
			const Eigen::Vector3d ei = m_sweep->get(i)->descriptor().extent();
			// S maps texture coordinates from 0 to 1 onto lengths centred on the frame, so a width
			// of 60 runs from -30 to 30. The product below then goes through world space into the
			// volume's texture space.
			Eigen::Matrix4d S = Eigen::Matrix4d::Identity();
			S(0, 0) = ei.x();
			S(1, 1) = ei.y();
			S(0, 3) = -ei.x() / 2.0;
			S(1, 3) = -ei.y() / 2.0;
			const Eigen::Matrix4f M = (T * m_sweep->matrixToWorld(i) * S).cast<float>();
			records.insert(records.end(), M.data(), M.data() + 16);    // column order
		}
	}
	else
	{
		records.reserve(static_cast<size_t>(n) * 4);
		for (int i = 0; i < n; ++i)
		{
			// Each frame adds four floats, recorded or not, which keeps frame i at float 4 * i in
			// step with the frame index.
			const auto& r = m_frameRecords[m_sweep->get(i)];    // a frame without a record gets zeros
			records.insert(records.end(), r.begin(), r.end());
		}
	}
	if (!records.empty())
		m_perFrameBuffer->setData(records);
	m_buffersOutOfDate = false;
}

// Returns 1 when the distance volume texture was set as an argument, otherwise 0. Without an image
// or a sweep the program is left untouched.
int GlSweepStretchDeformation::setIncludeArguments(GL::Program& program, const SharedImage* image, const std::string& prefix) const
{
	if (!image || !m_sweep)
		return 0;
	if (m_buffersOutOfDate || !m_infoBuffer)
		updateBuffers();
	int frame = -1;
	for (int i = 0; i < m_sweep->size() && frame < 0; ++i)
		if (m_sweep->get(i) == image)
			frame = i;
	program.bindBuffer(prefix + "Info", *m_infoBuffer);
	if (m_perFrameBuffer->size() > 0)
		program.bindBuffer(prefix + "PerFrameInfo", *m_perFrameBuffer);
	// An image that is not a frame of the sweep falls back to the record of frame 0, while the
	// extent below still comes from the image itself.
	program.setArgument(prefix + "FrameIndex", std::max(frame, 0));
	program.setArgument(prefix + "FrameExtent", Eigen::Vector2f(image->descriptor().extent().head<2>().cast<float>()));
	if (!m_distanceVolume || m_distanceVolume->empty())
		return 0;
	const GlImage* texture = const_cast<SharedImageSet*>(m_distanceVolume)->gl(-1);
	program.setArgument("u_distanceVolume", texture, m_sampler.get());
	return 1;
}

}    // namespace Talvoren::US
