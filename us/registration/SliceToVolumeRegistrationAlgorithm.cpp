/*
 * Registers a volume with a tracked sweep: frames are simulated from the volume, scored against
 * the sweep's own, and an optimiser varies pose, motion, calibration and deformation. The
 * simulation object made in the constructor holds nearly all settings, and the setters, configure
 * and configuration work on it directly. compute installs this object as the optimiser's cost
 * function; for each candidate evaluate(n, x) lets applyParameters write the vector into the data
 * and then has the simulation render and score. When the optimiser is done, compute moves the data
 * to the best vector, or back to the start if the run failed or was cancelled. The evaluate
 * without arguments is the interactive path, which renders the present state and emits
 * outputChanged.
 */
#include "us/registration/SliceToVolumeRegistrationAlgorithm.h"

#include "sdk/core/Log.h"
#include "sdk/core/Properties.h"
#include "sdk/core/SettingRefusals.h"
#include "sdk/gl/ParametricDeformation.h"
#include "sdk/lib/DataList.h"
#include "sdk/lib/ErrorFunction.h"
#include "sdk/lib/GatingMetadata.h"
#include "sdk/lib/OptimizerNL.h"
#include "sdk/lib/SharedImage.h"
#include "sdk/lib/SharedImageSet.h"
#include "sdk/lib/TrackingSequence.h"
#include "us/deformation/GlProbeDeformation.h"
#include "us/registration/SweepGlobalInitAlgorithm.h"
#include "us/simulation/GlUltrasoundSimulation.h"
#include "us/sweep/UltrasoundSweep.h"

#include <Eigen/LU>
#include <fmt/format.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>

namespace Talvoren::US {

namespace {

constexpr const char* kSliceCategory = "US.SliceToVolumeRegistration";
// The pixel type by which createCompatible recognises the 32-bit float volume.
constexpr int kSliceFloatPixels = 5126;
constexpr int kSliceSSD = 1;
constexpr int kSliceNCC = 2;
// Measures are numbered from 0, so the highest is 7, the learned one, which configure accepts and
// compute refuses.
constexpr int kSliceMeasureCount = 8;
// The panel's ranges: LC2 patches up to 49 pixels, frames shrunk by up to 99.
constexpr int kSliceMaxPatchSize = 49;
constexpr int kSliceMaxDownsampling = 99;
// The default optimiser's layout: 21 fixed entries, then deformation,
// compression and gating offset.
constexpr int kSliceDefaultDimension = 24;

/// Percent to the stored single-precision fraction.
float sliceFraction(double percent) { return static_cast<float>(percent) * 0.01f; }

/// The stored fraction back in percent. Rounded: truncating the product
/// made 30 % read back as 29.
int slicePercent(float fraction) { return static_cast<int>(std::lround(fraction * 100.f)); }

// Both ends are included. A selection shorter than the range is read only as far as it goes, and
// an empty one gives false.
bool sliceAnySelected(const std::vector<bool>& selection, int first, int last)
{
	for (int i = first; i <= last && i < int(selection.size()); ++i)
		if (selection[size_t(i)])
			return true;
	return false;
}

/// Whether any frame of the sweep reaches into the volume's box: the four
/// corners of each frame taken into the volume's image coordinates (origin at
/// its centre), their bounding box against the volume's. Frames that all lie
/// beside the volume render nothing from it, and every pose scores alike.
bool sliceFramesReachVolume(const UltrasoundSweep& sweep, const SharedImageSet& volume)
{
	const Image* volumeImage = volume.img(-1);
	if (!volumeImage)
		return false;
	// The volume's box runs from -half to half on each axis, since its image coordinates start at
	// the centre.
	const Eigen::Vector3d half = volumeImage->descriptor().extent() * 0.5;
	const Eigen::Matrix4d worldToVolume = volume.matrix(-1).inverse();
	for (int i = 0; i < sweep.size(); ++i)
	{
		const Image* frame = sweep.img(i);
		if (!frame)
			continue;
		const Eigen::Vector3d frameHalf = frame->descriptor().extent() * 0.5;
		const Eigen::Matrix4d toVolume = worldToVolume * sweep.matrix(i);
		// The box starts inverted, so the first corner sets both bounds.
		Eigen::Vector3d low = Eigen::Vector3d::Constant(std::numeric_limits<double>::infinity());
		Eigen::Vector3d high = -low;
		for (double sx : {-1.0, 1.0})
			for (double sy : {-1.0, 1.0})
			{
				// A frame is a flat image, so its corners lie at z = 0 in its own coordinates.
				const Eigen::Vector3d corner = (toVolume * Eigen::Vector4d(sx * frameHalf.x(), sy * frameHalf.y(), 0.0, 1.0)).head<3>();
				low = low.cwiseMin(corner);
				high = high.cwiseMax(corner);
			}
		// Two boxes overlap when they do so on every axis; touching counts. With half = 100 on an
		// axis, a frame from 90 to 130 reaches in and one from 101 to 130 does not. A tilted
		// frame's bounding box is larger than the frame, so a near miss may pass, but a frame that
		// does reach in is not turned away. Corners that are not finite do not count as reaching.
		if (low.allFinite() && high.allFinite() && (low.array() <= half.array()).all() && (high.array() >= -half.array()).all())
			return true;
	}
	return false;
}

}    // namespace

SliceToVolumeRegistrationAlgorithm::SliceToVolumeRegistrationAlgorithm(SharedImageSet* volume, UltrasoundSweep* sweep, SharedImageSet* third)
    : SweepOptimization(sweep)
    , m_volume(volume)
    , m_third(third)
{
	// Checked before the simulation is made, as the lines below dereference the volume.
	if (!volume || !sweep)
		throw std::invalid_argument("The slice-to-volume registration needs a volume and a sweep.");
	m_simulation = std::make_unique<GlUltrasoundSimulation>(volume, sweep, nullptr);
	// The simulation decides whether the run starts with one frame or all. m_singleFrame is the
	// inverse of its multiFrame, and setSingleFrame, configure and evaluate(n, x) keep the two in
	// step.
	m_singleFrame = !m_simulation->multiFrame;
	// All frames at every step: on a software rasteriser each small frame
	// leaves most of its threads idle, the CPU's cores take them all at once.
	m_simulation->cpuFrames = true;
	// Other volumes keep the measure the simulation starts with.
	if (volume->modality() == Data::Ultrasound)
		m_simulation->setSimilarityMeasure(kSliceNCC);
	// Takes over the values of a deformation already attached; otherwise the first
	// updateDeformation would replace them with the simulation's own. The order is that of
	// updateDeformation, in percent: {30, 10} becomes compression 0.3 and deformation 0.1.
	if (ParametricDeformation* d = defInstance())
	{
		std::vector<double> p;
		d->parameters(p);
		if (p.size() >= 2)
		{
			m_simulation->compression = float(p[0] * 0.01);
			m_simulation->deformation = float(p[1] * 0.01);
		}
	}
	setSettingDescription("similarityGPU", "Compute the similarity on the GPU");
	setSettingDescription(
	    "similarityMeasure", "0 SAD, 1 SSD, 2 NCC, 3 LCC, 4 LC2, 5 NMI, 6 HIST, 7 learned (not evaluated in this build: the run fails saying so); unless set, 4 on a CT "
	    "or MR volume, 2 on an ultrasound one");
	setSettingDescription("patchSize", "Patch size of the local correlation (pixels, 1 to 49)");
	setSettingDescription("downsampling", "Frames are rendered at their size divided by this (1 to 99)");
	setSettingDescription("debugOut", "Show the per-pixel LC2 instead of the simulated frame");
	setSettingDescription("singleFrame", "Evaluate the focus frame only");
	setSettingDescription("framesOnCPU",
	                      "With every frame taking part and LC2 on the GPU: render and score the frames on the CPU's cores instead, the same "
	                      "per-frame mean (off: on the GPU)");
	setSettingDescription("attenuation", "Attenuation of the simulation (fraction, 0 to 1; 0 extracts the volume's values)");
	setSettingDescription("gain", "Gain of the simulation (fraction, 0 to 1)");
	setSettingDescription("deformation", "Non-linearity of the simulated probe compression (fraction, 0 to 1)");
	setSettingDescription("compression", "Amplitude of the simulated probe compression (fraction, 0 to 1); above 0 attaches a probe deformation");
	setSettingDescription("mLModelFilePath", "Model of the learned similarity (measure 7, which this build cannot evaluate)");
	// The bounds `configure` checks.
	setSettingRange("similarityMeasure", fmt::format("between 0 and {}", kSliceMeasureCount - 1));
	setSettingRange("patchSize", fmt::format("between 1 and {}", kSliceMaxPatchSize));
	setSettingRange("downsampling", fmt::format("between 1 and {}", kSliceMaxDownsampling));
	for (const char* key : {"attenuation", "gain", "deformation", "compression"})
		setSettingRange(key, "between 0 and 1");
}

SliceToVolumeRegistrationAlgorithm::~SliceToVolumeRegistrationAlgorithm()
{
	// The simulation holds GPU objects made for the sweep and volume; it
	// goes before the bases.
	m_simulation.reset();
	detachPenaltyProvider(*this, m_errorFunction);
}

std::string SliceToVolumeRegistrationAlgorithm::inputsDescription()
{
	return "a tracked sweep and a volume, and optionally a second volume of 32-bit float values (a distance map, "
	       "such as the anatomy's surface distance that US.SweepGlobalInit hands out for a label map), which the "
	       "simulation reads and \"Reslice\" needs; of two volumes, one that is not float is the one registered";
}

bool SliceToVolumeRegistrationAlgorithm::createCompatible(const DataList& data, Algorithm** out)
{
	if (data.size() < 2 || data.size() > 3)
		return false;
	auto* sweep = dynamic_cast<UltrasoundSweep*>(data.getImage(Data::ImageSet, Data::Ultrasound));
	if (!sweep)
		return false;
	const std::vector<SharedImageSet*> volumes = data.getImages(Data::SingleVolume);
	// With the sweep as one item, the volumes must account for all the others: three items of
	// which one is a volume (1 + 1 < 3) are refused.
	if (int(volumes.size()) + 1 < int(data.size()))
		return false;
	if (volumes.empty())
		return false;
	SharedImageSet* volume = volumes[0];
	SharedImageSet* third = nullptr;
	if (volumes.size() == 2)
	{
		// A volume without an image counts as not float.
		auto isFloat = [](const SharedImageSet* v) { return v->img(-1) && v->img(-1)->descriptor().pixelType() == kSliceFloatPixels; };
		const bool first = isFloat(volumes[0]);
		const bool second = isFloat(volumes[1]);
		if (!first && !second)
			return false;
		// If only the first is float the two swap roles. If only the second is, or both are, the
		// given order stands: the first is registered and the second is the distance map.
		if (first && !second)
		{
			volume = volumes[1];
			third = volumes[0];
		}
		else
			third = volumes[1];
	}
	// The caller owns the new algorithm; without an output pointer the call is only a test.
	if (out)
		*out = new SliceToVolumeRegistrationAlgorithm(volume, sweep, third);
	return true;
}

// Settings ------------------------------------------------------------------

bool SliceToVolumeRegistrationAlgorithm::simGPU() const { return m_simulation->simGPU; }
void SliceToVolumeRegistrationAlgorithm::setSimGPU(bool on) { m_simulation->setSimGPU(on); }
int SliceToVolumeRegistrationAlgorithm::similarityMeasure() const { return m_simulation->similarityMeasure(); }
void SliceToVolumeRegistrationAlgorithm::setSimilarityMeasure(int mode)
{
	if (mode != similarityMeasure())
		m_simulation->setSimilarityMeasure(mode);
}
int SliceToVolumeRegistrationAlgorithm::LC2PatchSize() const { return m_simulation->LC2PatchSize; }
void SliceToVolumeRegistrationAlgorithm::setLC2PatchSize(int size)
{
	if (size != m_simulation->LC2PatchSize)
		m_simulation->LC2PatchSize = size;
}
int SliceToVolumeRegistrationAlgorithm::downsampling() const { return m_simulation->downsampling; }
void SliceToVolumeRegistrationAlgorithm::setDownsampling(int factor)
{
	if (factor != m_simulation->downsampling)
		m_simulation->setDownsampling(factor);
}
bool SliceToVolumeRegistrationAlgorithm::LC2DebugOut() const { return m_simulation->LC2DebugOut; }
void SliceToVolumeRegistrationAlgorithm::setLC2DebugOut(bool on)
{
	if (on != m_simulation->LC2DebugOut)
		m_simulation->setLC2DebugOut(on);
}
bool SliceToVolumeRegistrationAlgorithm::framesOnCPU() const { return m_simulation->cpuFrames; }
void SliceToVolumeRegistrationAlgorithm::setFramesOnCPU(bool on) { m_simulation->cpuFrames = on; }
bool SliceToVolumeRegistrationAlgorithm::singleFrame() const { return m_singleFrame; }
// Renders at once, unlike configure, which sets the same two fields without an evaluation.
void SliceToVolumeRegistrationAlgorithm::setSingleFrame(bool on)
{
	if (on == m_singleFrame)
		return;
	m_singleFrame = on;
	m_simulation->multiFrame = !on;
	evaluate();
}
int SliceToVolumeRegistrationAlgorithm::attenuation() const { return slicePercent(m_simulation->attenuation); }
void SliceToVolumeRegistrationAlgorithm::setAttenuation(double percent) { m_simulation->setAttenuation(sliceFraction(percent)); }
int SliceToVolumeRegistrationAlgorithm::gain() const { return slicePercent(m_simulation->gain); }
void SliceToVolumeRegistrationAlgorithm::setGain(double percent) { m_simulation->gain = sliceFraction(percent); }
int SliceToVolumeRegistrationAlgorithm::deformation() const { return slicePercent(m_simulation->deformation); }
void SliceToVolumeRegistrationAlgorithm::setDeformation(double percent)
{
	m_simulation->deformation = sliceFraction(percent);
	updateDeformation();
}
int SliceToVolumeRegistrationAlgorithm::compression() const { return slicePercent(m_simulation->compression); }
// Like setDeformation, this only stores the value unless a parametric deformation is attached. It
// attaches none itself; configure does that through setDeformable.
void SliceToVolumeRegistrationAlgorithm::setCompression(double percent)
{
	m_simulation->compression = sliceFraction(percent);
	updateDeformation();
}
const std::string& SliceToVolumeRegistrationAlgorithm::mLModelFilePath() const { return m_simulation->mLModelFilePath; }
void SliceToVolumeRegistrationAlgorithm::setMLModelFilePath(const std::string& path) { m_simulation->mLModelFilePath = path; }
int SliceToVolumeRegistrationAlgorithm::maxFrames() const { return m_simulation->maxFrames; }
void SliceToVolumeRegistrationAlgorithm::setMaxFrames(int frames)
{
	if (frames != m_simulation->maxFrames)
		m_simulation->maxFrames = frames;
}
void SliceToVolumeRegistrationAlgorithm::setSimulationMode(bool on) { m_simulation->simulationMode = on; }

void SliceToVolumeRegistrationAlgorithm::configure(const Properties* p)
{
	if (!p)
		return;
	// Numbers are read as doubles whatever their kind, so that a value out
	// of range is refused as such (1e300 is a number, 1e9 a whole one),
	// naming the range, and the setting keeps its value.
	auto refuse = [&](const char* key, const std::string& why) {
		SettingRefusals::refuse(kSliceCategory, key, p->paramText(key).value_or(""), why, SettingRefusals::AnyData);
	};
	// Returns true only when the key is present and valid; otherwise target keeps its value. The
	// range test is negated as a whole so that NaN fails it too, and it comes before the
	// conversion to int, which is undefined for a number such as 1e300. 4.5 is in range for
	// patchSize but differs from its floor, so it is refused.
	auto whole = [&](const char* key, int low, int high, const std::string& why, int& target) {
		double value = 0.0;
		if (!p->param(key, value))
			return false;
		if (!(value >= low && value <= high) || value != std::floor(value))
		{
			refuse(key, why);
			return false;
		}
		target = int(value);
		return true;
	};
	// The fractions are the panel's sliders (0 to 100 %); beyond them, or
	// no number, would reach the shader as it stands.
	auto fraction = [&](const char* key, float& target) {
		double value = 0.0;
		if (!p->param(key, value))
			return false;
		if (!(value >= 0.0 && value <= 1.0))
		{
			refuse(key, "it must be a fraction from 0 to 1 (0 to 100 %)");
			return false;
		}
		target = float(value);
		return true;
	};
	bool on = simGPU();
	if (p->param("similarityGPU", on))
		setSimGPU(on);
	int measure = similarityMeasure();
	if (whole("similarityMeasure", 0, kSliceMeasureCount - 1,
	          "it must be a whole number from 0 to 7 (0 SAD, 1 SSD, 2 NCC, 3 LCC, 4 LC2, 5 NMI, 6 HIST, 7 learned)", measure) &&
	    measure != similarityMeasure())
		m_simulation->setSimilarityMeasure(measure);
	int patch = LC2PatchSize();
	if (whole("patchSize", 1, kSliceMaxPatchSize, fmt::format("it must be a whole number from 1 to {}", kSliceMaxPatchSize), patch))
		m_simulation->LC2PatchSize = patch;
	// The current value serves as the start, and an unchanged factor is not passed on to the
	// simulation.
	int factor = downsampling();
	if (whole("downsampling", 1, kSliceMaxDownsampling, fmt::format("it must be a whole number from 1 to {}", kSliceMaxDownsampling), factor) &&
	    factor != downsampling())
		m_simulation->setDownsampling(factor);
	on = LC2DebugOut();
	if (p->param("debugOut", on))
		setLC2DebugOut(on);
	on = m_singleFrame;
	if (p->param("singleFrame", on))
	{
		m_singleFrame = on;
		m_simulation->multiFrame = !on;
	}
	p->param("framesOnCPU", m_simulation->cpuFrames);
	float attenuationFraction = m_simulation->attenuation;
	if (fraction("attenuation", attenuationFraction))
		m_simulation->setAttenuation(attenuationFraction);
	// The results can be ignored, because a missing or refused value leaves the field as it was.
	fraction("gain", m_simulation->gain);
	fraction("deformation", m_simulation->deformation);
	// Only a compression above 0 attaches a deformation. A 0 does not remove one that is there,
	// which then gets amplitude 0 from the update below.
	if (fraction("compression", m_simulation->compression) && m_simulation->compression > 0.f)
		setDeformable(true);
	p->param("mLModelFilePath", m_simulation->mLModelFilePath);
	// Needed although setDeformable may have updated already: it returns early when a deformation
	// exists, and a changed deformation fraction alone does not reach it.
	updateDeformation();
}

void SliceToVolumeRegistrationAlgorithm::configuration(Properties* p) const
{
	if (!p)
		return;
	p->setParam("similarityGPU", simGPU());
	p->setParam("similarityMeasure", similarityMeasure());
	p->setParam("patchSize", LC2PatchSize());
	p->setParam("downsampling", downsampling());
	p->setParam("debugOut", LC2DebugOut());
	p->setParam("singleFrame", m_singleFrame);
	p->setParam("framesOnCPU", m_simulation->cpuFrames);
	// These four are written as fractions, as configure reads them, not as the percentages the
	// getters return.
	p->setParam("attenuation", m_simulation->attenuation);
	p->setParam("gain", m_simulation->gain);
	p->setParam("deformation", m_simulation->deformation);
	p->setParam("compression", m_simulation->compression);
	p->setParam("mLModelFilePath", m_simulation->mLModelFilePath);
}

// Deformation ---------------------------------------------------------------

ParametricDeformation* SliceToVolumeRegistrationAlgorithm::defInstance() const
{
	// The volume's deformation comes before the sweep's. One on the volume that is not parametric
	// is passed over, and the sweep's is tried.
	if (auto* d = dynamic_cast<ParametricDeformation*>(m_volume->deformation(-1).get()))
		return d;
	if (UltrasoundSweep* s = sweep())
		return dynamic_cast<ParametricDeformation*>(s->deformation(-1).get());
	return nullptr;
}

void SliceToVolumeRegistrationAlgorithm::setDeformable(bool deformable)
{
	if (deformable)
	{
		// An existing parametric deformation is kept, on the volume or on the sweep; a new one
		// goes on the volume.
		if (defInstance())
			return;
		m_volume->setDeformation(std::make_shared<GlProbeDeformation>(), -1);
		updateDeformation();
		return;
	}
	// Removal takes a deformation of any kind, and looks at the sweep only when the volume has
	// none.
	if (m_volume->deformation(-1))
		m_volume->setDeformation(nullptr, -1);
	else if (sweep() && sweep()->deformation(-1))
		sweep()->setDeformation(nullptr, -1);
}

void SliceToVolumeRegistrationAlgorithm::updateDeformation()
{
	ParametricDeformation* d = defInstance();
	if (!d)
		return;
	// Amplitude comes first here, so fractions of 0.3 compression and 0.1 deformation become {30,
	// 10}. The optimiser's vector has the two the other way round, see applyParameters.
	d->setParameters({double(m_simulation->compression) * 100.0, double(m_simulation->deformation) * 100.0});
	if (auto* probe = dynamic_cast<GlProbeDeformation*>(d); probe && probe->numberOfParameters() == 2)
		probe->setProbeParameters(sweep());
}

// Compares exactly with the pose at the last evaluate without arguments; the optimiser's
// evaluations take no snapshot.
bool SliceToVolumeRegistrationAlgorithm::volMatChanged() const { return m_volume->matrix(-1) != m_volumeSnapshot; }

void SliceToVolumeRegistrationAlgorithm::setMoveVolume(bool moveVolume)
{
	// Remembered because compute passes the choice on again before it defines the reference state.
	m_moveVolume = moveVolume;
	setMovingVolume(moveVolume ? m_volume : nullptr);
	update();
}

void SliceToVolumeRegistrationAlgorithm::update()
{
	parametersChanged.emitSignal();
	evaluate();
}

// Evaluation ----------------------------------------------------------------

void SliceToVolumeRegistrationAlgorithm::bindDistanceVolume()
{
	// Binding is tried once, at the first evaluation and not in the constructor. The flag is set
	// before the image is fetched, so a third volume without one is not asked again.
	if (m_distanceBound || !m_third)
		return;
	m_distanceBound = true;
	if (SharedImage* image = m_third->get(-1))
		m_simulation->distanceTexture = image->gl();
}

SharedImage* SliceToVolumeRegistrationAlgorithm::resultImage() const { return m_simulation->resultImage(); }

void SliceToVolumeRegistrationAlgorithm::evaluate()
{
	// Must precede simulate, which reads the distance texture.
	bindDistanceVolume();
	m_simulation->simulate();
	m_volumeSnapshot = m_volume->matrix(-1);
	outputChanged.emitSignal();
}

// Writes an optimiser vector into the data; k counts the entries used so far. In AllBySelection
// the layout is fixed: 0 to 5 and 6 to 11 are the two registration groups, 12 to 17 the
// calibration, 18 the temporal offset, 19 and 20 the image size. Motion parameters follow, then
// those of a parametric deformation on the sweep. The last three are deformation, compression and
// gating offset, which makes 24 entries when the optional groups are absent.
bool SliceToVolumeRegistrationAlgorithm::applyParameters(int n, const double* x)
{
	int k = 0;
	if (m_mode == RegistrationOnly)
	{
		if (n >= 6)
		{
			applyRegistrationPars(x, nullptr);
			k = 6;
		}
	}
	else if (m_mode == MotionOnly)
	{
		// Without motion parameters there is no group to apply (applying
		// zero of them would only report a mismatch).
		const int m = int(referenceMotionParameters().size());
		if (m > 0 && m <= n)
		{
			applyMotionPars(m, x);
			k = m;
		}
	}
	else if (m_mode == AllBySelection)
	{
		// Only the optimiser knows which entries are selected, so this mode cannot work without
		// one; evaluate then returns 0 without rendering.
		if (!optimizer())
		{
			Log::log(Log::Error, "", "Missing optimizer.");
			setStatus(Error);
			return false;
		}
		const std::vector<bool>& sel = optimizer()->selection();
		const int s = int(sel.size());
		// One selected entry is enough for its group of six to be applied whole. When both groups
		// are selected they go in a single call, and a null pointer stands for the group left out.
		// Both n and the selection's length are checked, so a short vector is not read past its
		// end.
		if (n >= 12 && s >= 12 && sliceAnySelected(sel, 0, 5) && sliceAnySelected(sel, 6, 11))
			applyRegistrationPars(x, x + 6);
		else if (n >= 6 && s >= 6 && sliceAnySelected(sel, 0, 5))
			applyRegistrationPars(x, nullptr);
		else if (n >= 12 && s >= 12 && sliceAnySelected(sel, 6, 11))
			applyRegistrationPars(nullptr, x + 6);

		TrackingSequence* tracking = sweep() ? sweep()->tracking(-1) : nullptr;
		bool trackingChanged = false;
		{
			// Up to three groups change the tracking. Its signal is held back in this block and
			// sent once after it, when the blocker is gone, so listeners see only the finished
			// state.
			std::unique_ptr<SignalBlocker> blocker;
			if (tracking)
				blocker = std::make_unique<SignalBlocker>(tracking->trackingChanged);
			// The call stands to the left of the ||, so an earlier change does not keep it from
			// running.
			if (n >= 18 && s >= 18 && sliceAnySelected(sel, 12, 17))
				trackingChanged = applyCalibrationPars(x + 12) || trackingChanged;
			if (n >= 19 && s >= 19 && sel[18])
				trackingChanged = applyTemporalOffsetPar(x + 18, 0.1) || trackingChanged;
			if (n >= 21 && s >= 21 && sliceAnySelected(sel, 19, 20))
				trackingChanged = applyImageSizePars(x + 19, 1.0) || trackingChanged;
		}
		if (tracking && trackingChanged)
			tracking->emitTrackingChanged();

		// The positions are fixed, so 21 entries count as used whether or not they were selected.
		// With 12 motion parameters k becomes 33, and the last three entries are 33 to 35.
		k = 21;
		const int m = int(referenceMotionParameters().size());
		if (motion() && m > 0 && 21 + m <= n)
		{
			applyMotionPars(m, x + 21);
			k = 21 + m;
		}
		const int d = int(referenceDeformationParameters().size());
		if (sweep() && dynamic_cast<ParametricDeformation*>(sweep()->deformation(-1).get()) && d > 0 && k + d <= n)
		{
			applyDeformationPars(d, x + k);
			k += d;
		}
	}
	// Deformation comes first and compression second, both in percent: x[21] = 10 and x[22] = 30
	// give fractions of 0.1 and 0.3. They are written even when not selected, which is why compute
	// fills them with the current settings.
	if (k + 2 <= n)
	{
		m_simulation->deformation = static_cast<float>(x[k]) * 0.01f;
		m_simulation->compression = static_cast<float>(x[k + 1]) * 0.01f;
		updateDeformation();
	}
	if (k + 3 <= n && sweep())
	{
		// A sweep without gating gets a component only for an offset that
		// is not 0: a run that does not touch the entry leaves the sweep as
		// it was.
		auto* gating = sweep()->components().get<GatingMetadata>();
		if (!gating && x[k + 2] != 0.0)
			gating = sweep()->components().add(std::make_unique<GatingMetadata>());
		// The entry is relative to the offset compute found at the start, so 0 restores that
		// offset.
		if (gating)
			gating->setOffset(x[k + 2] + m_gatingReference);
	}
	// Lets compute tell where the data stand after the run.
	m_lastApplied.assign(x, x + n);
	return true;
}

double SliceToVolumeRegistrationAlgorithm::evaluate(int n, const double* x, double* /*gradient*/)
{
	if (!applyParameters(n, x))
		return 0.0;
	if (m_errorFunction)
	{
		// A result of 0 or less is returned in place of the similarity, and the costly rendering
		// is skipped. A positive one only lets the candidate through; it does not scale the
		// similarity here.
		const double p = m_errorFunction->penalize(1.0, {});
		if (p <= 0.0)
		{
			m_lastResult = p;
			return p;
		}
	}
	// The same parameters give the same similarity: the sweep, the volume
	// and the simulation's settings do not change during a `compute`, and
	// every entry of the vector is applied above.
	const size_t entries = size_t(std::max(n, 0));
	// The lookup comes after applyParameters, so the data follow x even when the value is reused.
	// The comparison is bytewise: 0.0 and -0.0 count as different, which costs no more than
	// another rendering.
	if (m_keepEvaluations)
		for (const auto& [parameters, value] : m_evaluated)
			if (parameters.size() == entries && std::memcmp(parameters.data(), x, entries * sizeof(double)) == 0)
			{
				++m_repeats;
				m_lastResult = value;
				return value;
			}
	bindDistanceVolume();
	m_simulation->multiFrame = !m_singleFrame;
	m_lastResult = m_simulation->simulate();
	// The optimiser is told to stop, and the Error status makes compute take the data back to the
	// start. The failed value is not remembered.
	if (!m_simulation->canEvaluate())
	{
		if (optimizer())
			optimizer()->abort();
		setStatus(Error, fmt::format("the simulated frames could not be compared with the sweep by similarityMeasure {}", similarityMeasure()));
	}
	else if (m_keepEvaluations)
		m_evaluated.emplace_back(std::vector<double>(x, x + entries), m_lastResult);
	return m_lastResult;
}

std::shared_ptr<Optimizer> SliceToVolumeRegistrationAlgorithm::createDefaultOptimizer() const
{
	// BOBYQA works without derivatives, which is why evaluate leaves its gradient argument
	// untouched.
	auto optimizer = std::make_shared<OptimizerNL>(kSliceDefaultDimension, OptimizerNL::Bobyqa);
	optimizer->setProgress(progress());
	optimizer->setProgressText("Computing Registration...");
	std::vector<bool> selection(size_t(kSliceDefaultDimension), false);
	// Only the first six entries vary by default; the others stay at the values compute starts
	// them with.
	for (int i = 0; i < 6; ++i)
		selection[size_t(i)] = true;
	optimizer->setSelection(selection);
	// Millimetres and degrees: a hundredth is well below what frames resolve,
	// and without it the local search refines noise of the rendering.
	optimizer->setAbsoluteTolerance(0.01);
	return optimizer;
}

void SliceToVolumeRegistrationAlgorithm::compute()
{
	try
	{
		// An optimiser set beforehand is kept, along with its selection and tolerances.
		if (!optimizer())
			setOptimizer(createDefaultOptimizer());
		Optimizer* o = optimizer();
		if (!o)
		{
			Log::log(Log::Error, "", "Missing optimizer.");
			setStatus(Error);
			return;
		}
		if (sweep() && !sliceFramesReachVolume(*sweep(), *m_volume))
		{
			Log::log(Log::Error, kSliceCategory,
			         "No frame of the sweep reaches into the volume, so no pose can be told from another; nothing was moved. "
			         "Place the volume over the sweep first.");
			setStatus(Error);
			return;
		}
		// The learned measure has no implementation to evaluate it: every
		// evaluation would fail, and the run end without a cause.
		if (similarityMeasure() == kSliceMeasureCount - 1)
		{
			const std::string why = mLModelFilePath().empty()
			    ? "the learned similarity (similarityMeasure 7) needs a model in mLModelFilePath, and none is given; choose a measure from 0 to 6"
			    : "the learned similarity (similarityMeasure 7) cannot be evaluated in this build, whatever mLModelFilePath names; choose a "
			      "measure from 0 to 6";
			Log::log(Log::Error, kSliceCategory, "Nothing was registered: " + why + ".");
			setStatus(Error, why);
			return;
		}
		o->setMinimize(similarityMeasure() == kSliceSSD);
		o->setCostFunction(this);
		if (m_errorFunction)
			o->setErrorFunction(m_errorFunction);
		const int n = o->dimension();
		// The moving data are chosen and the reference taken before any vector is applied, so that
		// a zero in a pose entry means the starting pose.
		setMovingVolume(m_moveVolume ? m_volume : nullptr);
		defineReferenceState();
		const GatingMetadata* gating = sweep() ? sweep()->components().get<GatingMetadata>() : nullptr;
		m_gatingReference = gating ? gating->offset() : 0.0;

		std::vector<double> x(size_t(n), 0.0);
		// The last three entries are deformation, compression and gating offset: 21, 22 and 23 of
		// 24. The first two start from the current settings, as zeros would overwrite these at the
		// first evaluation. The gating entry stays 0, meaning no change.
		if (n >= kSliceDefaultDimension)
		{
			x[size_t(n - 3)] = double(m_simulation->deformation) * 100.0;
			x[size_t(n - 2)] = double(m_simulation->compression) * 100.0;
		}
		if (m_singleFrame && sweep())
		{
			// A long sweep starts in this mode: a user who did not choose
			// it must hear that the other frames had no say in the pose.
			Selection selection = sweep()->selection();
			// A sweep with nothing selected counts as selected entirely.
			if (selection.isNone())
				selection.setAll(sweep()->size());
			if (selection.size() > 1)
				Log::logf(Log::Warning, kSliceCategory,
				          "Only the focus frame (frame {}) of the {} selected frames was registered; set singleFrame=false to register all of "
				          "them (slower, as every frame is rendered at every step).",
				          selection.focus(), selection.size());
		}
		// Set before the run, because evaluate reports its failures through the status, which is
		// tested afterwards.
		setStatus(Success);
		m_lastApplied.clear();
		m_evaluated.clear();
		m_repeats = 0;
		// Stored values hold only as long as data and settings stand still, so this is on just for
		// the run; the catch block switches it off as well.
		m_keepEvaluations = true;
		// The volume's voxels do not change during the run: the CPU's copy
		// of them is made once.
		m_simulation->holdVolumeCopy(true);
		// execute overwrites x, and a failed run needs the starting vector again.
		const std::vector<double> start = x;
		const bool ran = o->execute(x.data());
		m_simulation->holdVolumeCopy(false);
		m_keepEvaluations = false;
		// Logged before the list is cleared: 40 stored vectors and 3 repeats read "3 of 43".
		// Candidates stopped by the penalty count in neither.
		if (m_repeats > 0)
			Log::logf(Log::Diagnostic, kSliceCategory, "{} of {} evaluations were of parameters evaluated before.", m_repeats,
			          m_evaluated.size() + size_t(m_repeats));
		m_evaluated.clear();
		// The status is tested too, so that a more precise error set by evaluate is not replaced
		// by this general one.
		if (!ran && status() == Success)
		{
			Log::log(Log::Error, kSliceCategory, "The optimizer could not run: " + o->stopReason());
			std::string why = o->stopReason();
			// Trailing full stops are dropped because the reason goes inside parentheses in the
			// middle of a sentence.
			while (!why.empty() && why.back() == '.')
				why.pop_back();
			setStatus(Error, "the optimiser could not run or failed (" + why + "); nothing was moved");
		}
		else if (o->wasCanceled() && status() == Success)
			setStatus(Error, "the registration was cancelled; nothing was moved");
		// A run that failed, or was cancelled, found no pose: the data go
		// back to where it started. Otherwise the optimiser hands back its
		// best vector, but its last evaluation may have been elsewhere: the
		// data follow the best vector.
		if (status() != Success)
		{
			// Nothing needs undoing when no candidate was applied or the last one was the start
			// itself.
			if (!m_lastApplied.empty() && m_lastApplied != start)
				applyParameters(n, start.data());
		}
		else if (!m_lastApplied.empty() && m_lastApplied != x)
			applyParameters(n, x.data());
		// Sent after a failed or cancelled run too, since the data may have moved and come back.
		parametersChanged.emitSignal();
	}
	catch (const std::exception& e)
	{
		// An exception skips the resets after execute, so they are repeated here; otherwise a
		// later evaluation could use stored values or a held volume copy that no longer fit.
		m_keepEvaluations = false;
		m_simulation->holdVolumeCopy(false);
		Log::log(Log::Error, kSliceCategory, std::string("The slice-to-volume registration failed: ") + e.what());
		setStatus(Error);
	}
}

// Diagnostics ---------------------------------------------------------------

double SliceToVolumeRegistrationAlgorithm::penalty() const
{
	const UltrasoundSweep* s = sweep();
	const int frames = s ? s->size() : 0;
	if (frames == 0 || !m_volume->img(-1))
		return 0.0;
	// A quarter of the extent is the limit on each side of the origin: an extent of 200 allows
	// positions from -50 to 50.
	const Eigen::Vector3d e = m_volume->img(-1)->descriptor().extent() * 0.25;
	int outside = 0;
	for (int i = 0; i < frames; ++i)
	{
		const Eigen::Vector3d t = s->matrix(i).block<3, 1>(0, 3);
		// One axis beyond its limit is enough. With one frame of four outside the result is 0.75;
		// without frames or without a volume image it is 0.
		if ((t.cwiseAbs().array() > e.array()).any())
			++outside;
	}
	return 1.0 - double(outside) / double(frames);
}

void SliceToVolumeRegistrationAlgorithm::printSpacing() const
{
	const UltrasoundSweep* s = sweep();
	const TrackingSequence* tracking = s ? s->tracking(-1) : nullptr;
	if (!tracking)
		return;
	Selection selection = s->selection();
	if (selection.isNone())
		selection.setAll(s->size());
	double sum = 0.0, smallest = 1e10, largest = 0.0;
	int count = 0;
	Eigen::Vector3d previous = Eigen::Vector3d::Zero();
	for (int i = 0; i < s->size(); ++i)
	{
		// A frame left out does not reset previous, so the next distance spans the gap between the
		// two selected neighbours.
		if (!selection.isSelected(i))
			continue;
		const Eigen::Vector3d t = tracking->matrix(i).block<3, 1>(0, 3);
		if (count > 0)
		{
			const double d = (t - previous).norm();
			sum += d;
			// The first distance replaces both starting values. Positions 0, 1 and 3 along a line
			// give distances 1 and 2: average 1.5, min 1, max 2.
			if (count == 1)
				smallest = largest = d;
			smallest = std::min(smallest, d);
			largest = std::max(largest, d);
		}
		previous = t;
		++count;
	}
	// There is one distance fewer than frames, hence count - 1; a single frame has none and
	// nothing is logged.
	if (count >= 2)
		Log::logf(Log::Info, "", "Slice spacing average {}, min {}, max {}", sum / double(count - 1), smallest, largest);
}

}    // namespace Talvoren::US
