#include "us/compounding/GlSweepCompounding.h"

#include "sdk/core/StageClock.h"
#include "sdk/core/Log.h"
#include "sdk/core/Plane.h"
#include "sdk/core/Progress.h"
#include "sdk/core/Properties.h"
#include "sdk/gl/ContextManager.h"
#include "sdk/gl/Debug.h"
#include "sdk/gl/Framebuffer.h"
#include "sdk/gl/GlImage.h"
#include "sdk/gl/ImageProgram.h"
#include "sdk/gl/NormalisedRange.h"
#include "sdk/gl/StateGuard.h"
#include "sdk/gl/ViewState.h"
#include "sdk/gl/WorkInFlight.h"
#include "sdk/lib/DataList.h"
#include "sdk/lib/MemImage.h"
#include "sdk/lib/DistanceTransform.h"
#include "sdk/lib/PointsOnImage.h"
#include "sdk/lib/PointsStorageComponent.h"
#include "sdk/lib/SharedImage.h"
#include "sdk/lib/TrackingSequence.h"
#include "us/compounding/CompoundingVolumeLayout.h"
#include "us/compounding/GlSweepReconstruction.h"
#include "us/sweep/FanMask.h"
#include "us/sweep/FrameGeometry.h"
#include "us/sweep/UltrasoundSweep.h"

#include <Eigen/Dense>
#include <cmath>
#include <epoxy/gl.h>
#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <optional>
#include <utility>
#include <stdexcept>

namespace Talvoren::US {

namespace {

constexpr const char* kGlSweepCompoundingCategory = "GlSweepCompounding";
// A status of this algorithm's own: the GPU could not render the sweep into
// the volume (the log holds the reason).
constexpr int kStatusRenderFailed = 6;
constexpr const char* kRenderFailedMeaning = "the sweep could not be rendered into the volume on the GPU";
constexpr const char* kCanceledMeaning = "cancelled";
constexpr const char* kProgressTitle = "Compounding...";

Eigen::Matrix4d translation(const Eigen::Vector3d& v)
{
	Eigen::Matrix4d t = Eigen::Matrix4d::Identity();
	t.block<3, 1>(0, 3) = v;
	return t;
}

void drainGlErrors()
{
	for (int i = 0; i < 32 && glGetError() != GL_NO_ERROR; ++i)
	{
	}
}

// A 3D texture whose storage the driver could not provide; null then.
std::unique_ptr<GlImage> allocateVolume(const Eigen::Vector3i& dims, int channels, unsigned pixelType)
{
	drainGlErrors();
	std::unique_ptr<GlImage> image;
	try
	{
		image = std::make_unique<GlImage>(dims, channels, pixelType);
	}
	catch (const std::exception& e)
	{
		Log::logf(Log::Warning, kGlSweepCompoundingCategory, "Could not create the compounding volume: {}", e.what());
		return nullptr;
	}
	if (glGetError() != GL_NO_ERROR)
		return nullptr;
	return image;
}

// Fan masks lent to sweeps without a mask for one computation, so that the
// distance to the fan's edge reaches the engine; taken back from every frame
// they were given to on every way out.
// The sweep's annotated points, at their world positions, on the volume
// under the same names; empty sets stay behind.
void transferPointSets(UltrasoundSweep& sweep, SharedImageSet& volume)
{
	PointsStorageComponent* storage = sweep.components().get<PointsStorageComponent>();
	if (!storage)
		return;
	for (const std::string& name : storage->names())
	{
		const std::shared_ptr<PointsOnImage> source = storage->getOrCreate<PointsOnImage>(&sweep, name);
		if (!source || source->size() == 0)
			continue;
		const std::shared_ptr<PointsOnImage> target =
		    volume.components().getOrCreate<PointsStorageComponent>().getOrCreate<PointsOnImage>(&volume, name);
		if (!target)
			continue;
		for (int i = 0; i < source->size(); ++i)
			target->addPoint(source->point(i));
	}
}

class TemporaryFanMasks
{
public:
	TemporaryFanMasks() = default;
	TemporaryFanMasks(const TemporaryFanMasks&) = delete;
	TemporaryFanMasks& operator=(const TemporaryFanMasks&) = delete;
	~TemporaryFanMasks()
	{
		for (const auto& [sweep, frame] : m_given)
			sweep->setMask(nullptr, frame);
	}

	void give(UltrasoundSweep& sweep)
	{
		if (sweep.size() == 0 || sweep.mask(-1))
			return;
		std::shared_ptr<Mask> mask;
		try
		{
			mask = std::make_shared<FanMask>(sweep.frameGeometry());
		}
		catch (const std::exception& e)
		{
			Log::logf(Log::Warning, kGlSweepCompoundingCategory, "No fan mask for blending; distances are measured to the frame border: {}", e.what());
			return;
		}
		for (int i = 0; i < sweep.size(); ++i)
		{
			if (sweep.mask(i))
				continue;
			sweep.setMask(mask, i);
			m_given.emplace_back(&sweep, i);
		}
	}

private:
	std::vector<std::pair<UltrasoundSweep*, int>> m_given;
};

// Layer k across the volume's slices, drawn in colour attachment
// `attachment` of the bound framebuffer, written into the volume: stacked
// along y the layer's rows run along the volume's x, stacked along x its
// columns run along y; either way slice z of the volume takes one line.
void copyLayerAcross(const GL::Framebuffer& framebuffer, int attachment, const GlImage& volume, int stackAxis, int k)
{
	glNamedFramebufferReadBuffer(framebuffer.id(), GL_COLOR_ATTACHMENT0 + static_cast<GLenum>(attachment));
	for (int z = 0; z < volume.slices(); ++z)
	{
		if (stackAxis == 1)
			glCopyTextureSubImage3D(volume.texId(), 0, 0, k, z, 0, z, volume.width(), 1);
		else
			glCopyTextureSubImage3D(volume.texId(), 0, k, 0, z, z, 0, 1, volume.height());
	}
	GL::Debug::checkAndThrow("copying a compounded layer into the volume");
}

// Layer k, drawn into `layer`, read back into slice k of the memory volume
// (without a container the layers are stacked along z).
void readLayerIntoMemory(const GlImage& layer, MemImage& volume, int k)
{
	const std::size_t slice = static_cast<std::size_t>(volume.descriptor().pixelSize()) * static_cast<std::size_t>(volume.width()) *
	                          static_cast<std::size_t>(volume.height());
	layer.download(static_cast<std::uint8_t*>(volume.data()) + slice * static_cast<std::size_t>(k));
}

}    // namespace

GlSweepCompounding::GlSweepCompounding(UltrasoundSweep& sweep)
    : m_firstSweep(&sweep)
    , m_sweeps{&sweep}
{
	describeSettings();
}

GlSweepCompounding::GlSweepCompounding(const std::vector<UltrasoundSweep*>& sweeps)
{
	for (auto* s : sweeps)
		if (s)
			m_sweeps.push_back(s);
	if (m_sweeps.empty())
		throw std::invalid_argument("No valid sweep pointers provided");
	m_firstSweep = m_sweeps.front();
	describeSettings();
}

GlSweepCompounding::~GlSweepCompounding() = default;

bool GlSweepCompounding::createCompatible(const DataList& data, Algorithm** out)
{
	const auto images = data.getImages(Data::ImageSet, Data::Ultrasound);
	if (images.empty() || static_cast<int>(images.size()) != data.size())
		return false;
	std::vector<UltrasoundSweep*> sweeps;
	for (auto* image : images)
	{
		auto* sweep = dynamic_cast<UltrasoundSweep*>(image);
		if (!sweep)
			return false;
		sweeps.push_back(sweep);
	}
	if (out)
		*out = sweeps.size() == 1 ? new GlSweepCompounding(*sweeps.front()) : new GlSweepCompounding(sweeps);
	return true;
}

OwningDataList GlSweepCompounding::takeOutput()
{
	m_container = nullptr;
	OwningDataList list;
	for (auto& output : m_outputs)
		list.add(std::move(output));
	m_outputs.clear();
	return list;
}

void GlSweepCompounding::compute()
{
	m_outputs.clear();
	m_distanceMaps.clear();
	// One step per volume; each computation's layers fill its step.
	Progress::Task task(progress(), m_individualCompoundings ? static_cast<int>(m_sweeps.size()) : 1, kProgressTitle);
	// One volume (blended when asked), or none: a blending that fails hands
	// out nothing rather than a volume never filled.
	auto finish = [this](std::unique_ptr<SharedImageSet> volume) -> std::unique_ptr<SharedImageSet> {
		if (!volume || !m_maxBlendingDistance || m_distanceMaps.empty())
			return volume;
		return blendWithDistanceMap(*volume, *m_distanceMaps.back());
	};
	if (!m_individualCompoundings)
	{
		if (auto volume = finish(computeImpl()))
		{
			transferPointSets(*m_firstSweep, *volume);
			m_outputs.push_back(std::move(volume));
		}
		return;
	}
	// One volume per sweep; a sweep that fails leaves no entry and the
	// others go on. The status is the last sweep's.
	const std::vector<UltrasoundSweep*> all = m_sweeps;
	for (auto* sweep : all)
	{
		if (task.wasCanceled())
		{
			setStatus(Canceled, kCanceledMeaning);
			break;
		}
		m_sweeps = {sweep};
		m_firstSweep = sweep;
		if (auto volume = finish(computeImpl()))
			m_outputs.push_back(std::move(volume));
		if (status() == Canceled)
			break;
		task.incrementStep();
	}
	m_sweeps = all;
	m_firstSweep = m_sweeps.front();
	// The volumes of the sweeps done before the cancellation go too: the
	// user asked for the run to stop, not for part of its results.
	if (status() == Canceled)
	{
		m_outputs.clear();
		m_distanceMaps.clear();
	}
}

std::unique_ptr<SharedImageSet> GlSweepCompounding::blendWithDistanceMap(SharedImageSet& volume, const GlImage& distanceMap)
{
	constexpr const char* kBlendCategory = "GlSweepCompounding.DistanceBlending";
	SharedImage* image = volume.get(-1);
	GlImage* input = image ? image->gl() : nullptr;
	if (!input)
	{
		Log::log(Log::Error, kBlendCategory, "The compounded volume has no GPU image to blend.");
		setStatus(Error);
		return nullptr;
	}
	const Eigen::Vector3d spacing = volume.img(-1)->descriptor().spacing();
	try
	{
		// The region the sweeps reached is where a distance was written;
		// each voxel's distance to its border, in mm, together with the
		// distance to the fan's edge that the engine wrote, says how near
		// the border the voxel lies.
		std::vector<float> encoded(static_cast<size_t>(distanceMap.dimensions().prod()));
		distanceMap.download(encoded.data());
		ImageDescriptor maskDesc(5121, distanceMap.dimensions(), 1);
		maskDesc.setSpacing(spacing, true);
		TypedImage<uint8_t> reached(maskDesc);
		for (size_t i = 0; i < encoded.size(); ++i)
			reached.pointer()[i] = encoded[i] > 0.f ? 255 : 0;
		auto distances = DistanceTransform::computeChamfer(reached, true, true, DistanceTransform::OutsideIsBackground);
		for (size_t i = 0; i < encoded.size(); ++i)
			distances->pointer()[i] = std::min(distances->pointer()[i], encoded[i]);
		GlImage distanceImage(distances->descriptor(), GlImage::Kind::Texture3D, distances->pointer());
		distanceImage.setSpacing(spacing, true);

		auto target = std::make_shared<GlImage>(volume.img(-1)->descriptor());
		m_blendingProgram =
		    std::make_unique<GL::ImageProgram>("TalvorenLib/GL/GlSweepCompoundingDistanceBlending.frag", "", false, GL::ImageProgram::Normalized,
		                                       GL::CompileOnEnable);
		if (!m_blendingProgram->enable())
			throw std::runtime_error("the blending program could not be built: " + m_blendingProgram->errorMessage());
		m_blendingProgram->setArgument("distanceMap", &distanceImage);
		m_blendingProgram->setArgument("inputImage", input);
		m_blendingProgram->setArgument("borderSize", static_cast<float>(m_maxBlendingDistance.value_or(0.0)));
		m_blendingProgram->compute(*target);
		m_blendingProgram->unbindImages(true);
		GL::Program::disable();
		target->setSpacing(spacing, true);
		auto blended = std::make_unique<SharedImageSet>();
		blended->add(std::make_shared<SharedImage>(std::move(target)));
		blended->setModality(volume.modality());
		blended->setMatrix(volume.matrix(-1), -1);
		return blended;
	}
	catch (const std::exception& e)
	{
		GL::Program::disable();
		Log::log(Log::Error, kBlendCategory, std::string("Init error: ") + e.what());
		m_blendingProgram.reset();
		setStatus(Error);
		return nullptr;
	}
}

std::unique_ptr<SharedImageSet> GlSweepCompounding::computeImpl()
{
	// With diagnostics on: where the time goes. The GPU's queue is emptied
	// before each lap, so that its work counts in the stage that gave it.
	StageClock clock(kGlSweepCompoundingCategory);
	auto lap = [&clock](std::string_view stage) {
		if (!clock.isActive())
			return;
		glFinish();
		clock.lap(stage);
	};
	if (m_mode != GPU && m_mode != GPU_NEAREST && m_mode != GPU_BACKWARD)
	{
		Log::log(Log::Error, "", "CPU compounding is not supported anymore.");
		setStatus(Error);
		return nullptr;
	}
	// An empty selection stands for every frame, as in the sweep's own boxes.
	const int selected = m_firstSweep->selection().size() == 0 ? m_firstSweep->size() : m_firstSweep->selection().size();
	if (selected < 2)
	{
		Log::log(Log::Error, "", "Can not compute sweep compounding because less than two frames are selected!");
		setStatus(InvalidInput);
		return nullptr;
	}
	for (auto* sweep : m_sweeps)
		if (!sweep || !sweep->tracking(-1))
		{
			Log::log(Log::Error, "", "Can not compute sweep compounding because tracking information is missing.");
			setStatus(InvalidInput);
			return nullptr;
		}
	for (size_t i = 1; i < m_sweeps.size(); ++i)
		if (m_sweeps[i]->tracking(-1)->registration() != m_firstSweep->tracking(-1)->registration())
		{
			Log::log(Log::Warning, "", "Sweeps have different registration, using first only");
			m_sweeps.resize(1);
			break;
		}
	// Without a context every GPU image would be refused as too large, and
	// the run would end blaming the GPU's memory.
	if (!GL::ContextManager::hasCurrentContext() && !GL::ContextManager::get().makeCurrentOrLog(kGlSweepCompoundingCategory))
	{
		setStatus(Error);
		return nullptr;
	}

	Eigen::Matrix4d r = Eigen::Matrix4d::Identity();
	Eigen::Vector3d c, e;
	Eigen::Vector3i dims;
	double s = 0.0;
	Eigen::Vector3d spacing;    // per axis: a container's voxels need not be cubes
	int stackAxis = 2;          // the box axis along which layers are rendered
	unsigned pixelType = 0;
	std::shared_ptr<GlImage> volume;
	// In a one-shot run each layer goes to memory as soon as it is drawn, so
	// that the volume is held once: a GPU volume read back at the end stood
	// beside its copy in memory. A container, and the blending that reads
	// the GPU volume, keep the GPU volume.
	std::unique_ptr<MemImage> memoryVolume;
	const bool layersToMemory = singleUseInputs() && !m_container && !m_maxBlendingDistance;
	std::shared_ptr<GlImage> containerVolume;
	SharedImage* containerImage = m_container ? m_container->get(-1) : nullptr;
	if (m_container && !containerImage)
	{
		Log::log(Log::Error, "", "Cannot compound into an empty container image.");
		setStatus(InvalidInput);
		return nullptr;
	}
	if (containerImage)
	{
		// The container decides everything: its pose, extent and spacing.
		const ImageDescriptor& desc = containerImage->descriptor();
		spacing = desc.spacing();
		dims = desc.dimensions();
		const Eigen::Matrix4d pose = m_container->matrix(-1);
		r.block<3, 3>(0, 0) = pose.block<3, 3>(0, 0).inverse();
		c = r.block<3, 3>(0, 0) * pose.block<3, 1>(0, 3);
		// The container cannot be turned to suit the frames, so the layers
		// go along whichever of its axes cuts across them; the backward
		// pass reconstructs every pixel by itself and keeps to z.
		if (m_mode != GPU_BACKWARD)
			stackAxis = axisAcrossFrames(r);
		pixelType = static_cast<unsigned>(desc.pixelType());
		containerVolume = containerImage->sharedGl();
		if (!containerVolume || dims.minCoeff() <= 1)
		{
			Log::logf(Log::Error, "", "Cannot compound into degenerate volume of size {} x {} x {}", dims.x(), dims.y(), dims.z());
			setStatus(InvalidInput);
			return nullptr;
		}
		// The layers go to a volume of the container's own format; the
		// container takes them only once all are drawn, so that a cancelled
		// or failed run leaves it as it was.
		volume = allocateVolume(containerVolume->dimensions(), containerVolume->channels(), containerVolume->pixelType());
		if (!volume)
		{
			Log::logf(Log::Error, "", "Not enough GPU memory to compound into the container of {} x {} x {} voxels", dims.x(), dims.y(), dims.z());
			setStatus(OutOfMemoryGPU);
			return nullptr;
		}
		volume->setSpacing(spacing, true);
	}
	else
	{
		r = orientation();
		Geometry::AlignedBox box;
		for (auto* sweep : m_sweeps)
			box.extend(sweep->boundingBox(true, m_boxMode != FRAME_NORMAL, r));
		c = box.center();
		e = box.extent();

		const ImageDescriptor& frame0 = m_firstSweep->img(0)->descriptor();
		const double px = m_firstSweep->sizeX() / m_firstSweep->width();
		const double py = m_firstSweep->sizeY() / m_firstSweep->height();
		GLint maxTexture = 0;
		glGetIntegerv(GL_MAX_3D_TEXTURE_SIZE, &maxTexture);
		const CompoundingVolumeLayout layout = CompoundingVolumeLayout::compute(
		    e, m_spacing, m_memoryLimit, std::min(px, py), static_cast<int>(frame0.pixelSize()), maxTexture);
		dims = layout.dimensions;
		s = layout.spacing;
		if (dims.minCoeff() <= 1)
		{
			// A spacing the user chose that is coarser than the box is thick
			// is the one thing to change: say so rather than leave the sizes
			// to puzzle over.
			const std::string cause =
				m_spacing > 0.0 && e.minCoeff() > 0.0
					? fmt::format(": the spacing of {:.4g} mm leaves fewer than two voxels across the frames' box of {:.3g} x {:.3g} x {:.3g} mm",
						  m_spacing, e.x(), e.y(), e.z())
					: std::string();
			Log::logf(Log::Error, "", "Cannot compound into degenerate volume of size {} x {} x {}{}", dims.x(), dims.y(), dims.z(), cause);
			setStatus(InvalidInput);
			return nullptr;
		}
		// A spacing the user asked for is only ever coarsened with a warning that says so.
		if (layout.clampedToTextureSize && m_spacing > 0.0)
			Log::logf(Log::Warning, kGlSweepCompoundingCategory,
			          "Compounding at a spacing of {:.4g} mm instead of the requested {:.4g} mm: the volume would exceed the GPU's largest 3D texture of {} voxels",
			          s, m_spacing, maxTexture);
		else if (layout.clampedToTextureSize && m_verbose)
			Log::log(Log::Info, "", "Clamped volume dimension to maximum texture size");
		if (m_verbose)
		{
			Log::logf(Log::Info, "", "Compounding volume size {} x {} x {}", dims.x(), dims.y(), dims.z());
			Log::logf(Log::Info, "", "Center [{:.3g} {:.3g} {:.3g}], extent [{:.3g} {:.3g} {:.3g}], spacing {:.3g}", c.x(), c.y(), c.z(),
			          e.x(), e.y(), e.z(), s);
		}

		pixelType = static_cast<unsigned>(m_firstSweep->img(-1)->descriptor().pixelType());
		const auto allocate = [&] {
			if (!layersToMemory)
				return (volume = allocateVolume(dims, frame0.channels(), pixelType)) != nullptr;
			try
			{
				// Every voxel is written by its layer's read-back.
				memoryVolume = MemImage::createUnfilled(ImageDescriptor(static_cast<int>(pixelType), dims, frame0.channels()));
			}
			catch (const std::exception& e)
			{
				Log::logf(Log::Warning, kGlSweepCompoundingCategory, "Could not create the compounding volume: {}", e.what());
			}
			return memoryVolume != nullptr;
		};
		if (!allocate())
		{
			// One retry at half the resolution before giving up, rounded up
			// so that the volume still holds the whole box.
			dims = (dims + Eigen::Vector3i::Ones()) / 2;
			s *= 2.0;
			if (dims.minCoeff() > 1)
			{
				Log::logf(Log::Warning, kGlSweepCompoundingCategory, "Retrying at half the resolution: {} x {} x {} voxels of {:.4g} mm", dims.x(),
				          dims.y(), dims.z(), s);
				allocate();
			}
			if (!volume && !memoryVolume)
			{
				Log::logf(Log::Error, "", "Not enough GPU memory for a compounding volume of {} x {} x {}", dims.x(), dims.y(), dims.z());
				setStatus(OutOfMemoryGPU);
				return nullptr;
			}
		}
		spacing = Eigen::Vector3d::Constant(s);
		if (volume)
			volume->setSpacing(spacing, true);
		else
			memoryVolume->setSpacing(spacing, true);
		// A volume that leaves part of the frames' box out would hand back a
		// piece of the sweep as if it were the whole.
		const Eigen::Vector3d covered = dims.cast<double>() * s;
		for (int a = 0; a < 3; ++a)
			if (covered[a] < e[a] * (1.0 - 1e-9))
			{
				Log::logf(Log::Error, "",
					"The compounding volume of {} x {} x {} voxels of {:.4g} mm covers {:.4g} x {:.4g} x {:.4g} mm, less than the frames' box of {:.4g} x {:.4g} x {:.4g} mm",
					dims.x(), dims.y(), dims.z(), s, covered.x(), covered.y(), covered.z(), e.x(), e.y(), e.z());
				setStatus(Error);
				return nullptr;
			}
	}
	e = dims.cast<double>().cwiseProduct(spacing);
	lap("box and volume");

	GlSweepReconstruction engine;
	engine.setMode(GlSweepReconstruction::Orthogonal);
	engine.setNearestNeighbor(m_mode == GPU_NEAREST);
	// Bands that overlap (a sweep passing over a region again) are shaded
	// once, the latest on top, as painted in order.
	engine.setLatestBandOnTop(true);
	if (m_mode == GPU_BACKWARD)
	{
		engine.setMode(GlSweepReconstruction::Backward);
		engine.setThickness(usableFrameThickness());
		if (engine.mode() != GlSweepReconstruction::Backward)
		{
			setStatus(Error, "the backward compounding (mode GPU_BACKWARD) is not available on this OpenGL context; choose another compounding mode");
			return nullptr;
		}
	}
	// With blending, every sweep without a mask gets its fan's for this
	// computation, before the engine takes the masks.
	TemporaryFanMasks fanMasks;
	if (m_maxBlendingDistance)
		for (auto* sweep : m_sweeps)
			fanMasks.give(*sweep);
	engine.setEncodeDistToBorder(m_maxBlendingDistance.has_value());
	// In a one-shot run the frames are held once, in the GPU array.
	engine.setDropFrameMemory(singleUseInputs());
	if (m_sweeps.size() > 1)
		engine.setSweeps(std::vector<const UltrasoundSweep*>(m_sweeps.begin(), m_sweeps.end()));
	else
		engine.setSweep(m_firstSweep, nullptr);
	lap("sweep bound");
	engine.prepareFrames();
	lap("frames uploaded");
	if (!engine.prepare())
	{
		Log::log(Log::Error, "", "Compounding failed: the sweep could not be reconstructed on the GPU.");
		setStatus(kStatusRenderFailed, kRenderFailedMeaning);
		return nullptr;
	}
	if (m_mode == GPU_BACKWARD)
		lap("grid");

	// The distances go to a float volume cleared to 0, so that 0 marks the
	// voxels no frame reached.
	GlImage* distanceMap = nullptr;
	if (m_maxBlendingDistance)
	{
		auto map = allocateVolume(dims, 1, GL_FLOAT);
		if (!map)
		{
			Log::logf(Log::Error, "", "Not enough GPU memory for the distance map of {} x {} x {} voxels", dims.x(), dims.y(), dims.z());
			setStatus(OutOfMemoryGPU);
			return nullptr;
		}
		map->setSpacing(spacing, true);
		distanceMap = map.get();
		m_distanceMaps.push_back(std::move(map));
	}

	const Eigen::Matrix4d rInverse = r.inverse();
	// Each layer is drawn in its own view: screen axes u and v and the
	// stacking axis w are box axes, turned so that the view stays right-handed.
	const int w = stackAxis;
	const int u = w == 0 ? 2 : 0;
	const int v = w == 1 ? 2 : 1;
	Eigen::Matrix4d layerTurn = Eigen::Matrix4d::Zero();
	layerTurn(0, u) = 1.0;
	layerTurn(1, v) = 1.0;
	layerTurn(2, w) = 1.0;
	if (layerTurn.block<3, 3>(0, 0).determinant() < 0.0)
		layerTurn(2, w) = -1.0;
	layerTurn(3, 3) = 1.0;
	// The plane's normal is the gradient of the box's w coordinate, which
	// stays right for containers whose matrix is not a pure rotation.
	const Eigen::Vector3d worldNormal = r.block<1, 3>(w, 0).transpose().normalized();
	// A failure inside the layers ends the computation without a result; the
	// guards put the GL state, the framebuffer and the lent masks back.
	try
	{
		GL::StateGuard state(GL::StateGuard::All);
		GL::Framebuffer framebuffer;
		auto bound = framebuffer.guardedBind();
		// Layers across the volume's slices are drawn into a scratch image
		// first and copied into place row by row. Layers that go to memory
		// are all drawn into scratch images, two in turn: layer k is read
		// back once layer k + 1 is under way, so that the drawing does not
		// wait for the read-back.
		const int volumeChannels = volume ? volume->channels() : memoryVolume->channels();
		std::unique_ptr<GlImage> scratch, scratchDistance;
		std::unique_ptr<GlImage> scratches[2];
		int pendingLayer = -1;
		const auto readBack = [&](int layer) { readLayerIntoMemory(*scratches[layer % 2], *memoryVolume, layer); };
		if (memoryVolume && w != 2)
			throw std::logic_error("layers across the slices cannot go to memory");
		if (memoryVolume)
			for (auto& image : scratches)
				image = std::make_unique<GlImage>(Eigen::Vector3i(dims[u], dims[v], 1), volumeChannels, pixelType, nullptr, GlImage::Kind::Texture2D);
		else if (w != 2)
		{
			scratch = std::make_unique<GlImage>(Eigen::Vector3i(dims[u], dims[v], 1), volume->channels(), volume->pixelType(), nullptr,
			                                    GlImage::Kind::Texture2D);
			if (distanceMap)
				scratchDistance = std::make_unique<GlImage>(Eigen::Vector3i(dims[u], dims[v], 1), 1, GL_FLOAT, nullptr, GlImage::Kind::Texture2D);
		}
		// The orthogonal pass keeps the latest band on top by depth.
		std::unique_ptr<GlImage> depth;
		if (m_mode != GPU_BACKWARD)
		{
			depth = GlImage::createDepth(dims[u], dims[v]);
			framebuffer.attachDepth(*depth);
		}
		glViewport(0, 0, dims[u], dims[v]);
		glDepthMask(GL_TRUE);
		glDisable(GL_DEPTH_TEST);
		glDisable(GL_BLEND);
		glDisable(GL_CULL_FACE);
		glDisable(GL_SCISSOR_TEST);
		const double hx = 0.5 * e[u];
		const double hy = 0.5 * e[v];
		GL::ViewState view;
		view.projection = GL::createOrtho(-hx, hx, -hy, hy, -1, 1);
		// The background is given in the frames' intensities. One set through
		// the interface, or a container of another type, may lie beyond what
		// the volume holds: it is clamped, and said so.
		double background = m_background;
		if (const auto range = storableRange(pixelType); range && (background < range->first || background > range->second))
		{
			background = std::clamp(background, range->first, range->second);
			Log::logf(Log::Warning, kGlSweepCompoundingCategory,
			          "The background intensity {} lies outside the volume's values ({} to {}); {} is used instead.", m_background,
			          range->first, range->second, background);
		}
		const float clear = static_cast<float>(GL::toNormalised(pixelType, background));
		// Each layer's draw of every band is queued faster than the
		// rasteriser carries it out; two layers ahead keep it fed without
		// the queue's memory growing with the volume's slices.
		GL::WorkInFlight inFlight(2);
		Progress::Task layers(progress(), dims[w], kProgressTitle);
		for (int k = 0; k < dims[w]; ++k)
		{
			if (layers.wasCanceled())
			{
				Log::log(Log::Info, kGlSweepCompoundingCategory, "Compounding cancelled.");
				setStatus(Canceled, kCanceledMeaning);
				return nullptr;
			}
			Eigen::Vector3d ck = c;
			ck[w] += ((k + 0.5) / dims[w] - 0.5) * e[w];
			view.modelView = layerTurn * translation(-ck) * r;
			if (memoryVolume)
				framebuffer.attach(*scratches[k % 2], 0);
			else if (scratch)
			{
				framebuffer.attach(*scratch, 0);
				if (distanceMap)
					framebuffer.attach(*scratchDistance, 1);
			}
			else
			{
				framebuffer.attach(*volume, 0, 0, k);
				if (distanceMap)
					framebuffer.attach(*distanceMap, 1, 0, k);
			}
			if (k == 0)
				framebuffer.setDrawBuffers();
			if (k == 0 && !framebuffer.isComplete())
			{
				Log::logf(Log::Error, "", "Cannot render into the compounding volume: {}", framebuffer.incompleteReason());
				setStatus(kStatusRenderFailed, kRenderFailedMeaning);
				return nullptr;
			}
			const float background[4] = {clear, clear, clear, clear};
			glClearBufferfv(GL_COLOR, 0, background);
			if (depth)
			{
				const float farthest = 1.f;
				glClearBufferfv(GL_DEPTH, 0, &farthest);
			}
			if (distanceMap)
			{
				const float zero[4] = {0.f, 0.f, 0.f, 0.f};
				glClearBufferfv(GL_COLOR, 1, zero);
			}
			const Eigen::Vector3d centre = (rInverse * ck.homogeneous()).head<3>();
			if (!engine.renderSlice(view, Geometry::Plane::fromPointAndNormal(centre, worldNormal)))
			{
				Log::log(Log::Error, "", "Compounding failed: the sweep could not be reconstructed on the GPU.");
				setStatus(kStatusRenderFailed, kRenderFailedMeaning);
				return nullptr;
			}
			if (memoryVolume)
			{
				if (pendingLayer >= 0)
					readBack(pendingLayer);
				pendingLayer = k;
			}
			else if (scratch)
			{
				copyLayerAcross(framebuffer, 0, *volume, w, k);
				if (distanceMap)
					copyLayerAcross(framebuffer, 1, *distanceMap, w, k);
			}
			inFlight.passDone();
			layers.setCurrentStep(k + 1);
		}
		if (pendingLayer >= 0)
			readBack(pendingLayer);
		framebuffer.detach(0);
		if (distanceMap)
			framebuffer.detach(1);
		if (depth)
			framebuffer.detachDepth();
		lap("layers");
	}
	catch (const std::exception& e)
	{
		Log::logf(Log::Error, "", "Compounding failed while the layers were rendered: {}", e.what());
		setStatus(kStatusRenderFailed, kRenderFailedMeaning);
		return nullptr;
	}

	// The set's matrix is its pose (volume coordinates to world): the box
	// centre c in the rotated frame, taken back to world.
	const Eigen::Matrix4d pose = rInverse * translation(c);
	if (containerImage)
	{
		drainGlErrors();
		const Eigen::Vector3i size = volume->dimensions();
		glCopyImageSubData(volume->texId(), volume->target(), 0, 0, 0, 0, containerVolume->texId(), containerVolume->target(), 0, 0, 0, 0,
		                   size.x(), size.y(), size.z());
		if (const GLenum error = glGetError(); error != GL_NO_ERROR)
		{
			Log::logf(Log::Error, "", "Compounding failed: the result could not be copied into the container (GL error 0x{:x}).", error);
			setStatus(kStatusRenderFailed, kRenderFailedMeaning);
			return nullptr;
		}
		containerImage->setDirtyGl();
		m_container->setModality(Data::Ultrasound);
		m_container->setMatrix(pose, -1);
		setStatus(Success);
		return nullptr;
	}
	auto set = std::make_unique<SharedImageSet>();
	if (memoryVolume)
		set->add(std::shared_ptr<MemImage>(std::move(memoryVolume)));
	else
		set->add(std::make_shared<SharedImage>(std::move(volume)));
	set->setModality(Data::Ultrasound);
	set->setMatrix(pose, -1);
	setStatus(Success);
	return set;
}

}    // namespace Talvoren::US
