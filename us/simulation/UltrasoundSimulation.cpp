/*
 * Renders ultrasound frames out of a volume by steering a GPU simulator that works on the focus
 * frame of a sweep. Without a sweep from the caller, a private sweep of one frame takes its place,
 * and its pose and pixel spacing are rewritten from the current slice before each compute.
 * computeSweep moves the focus through a whole sweep and clones each result, after laying a
 * synthetic sweep first when splines drive it. The main settings also live in members, because a
 * simulator is bound to one sweep and is replaced together with it.
 */
#include "us/simulation/UltrasoundSimulation.h"

#include "sdk/core/Log.h"
#include "sdk/core/Properties.h"
#include "sdk/core/SettingRefusals.h"
#include "sdk/lib/DataList.h"
#include "sdk/lib/OwningDataList.h"
#include "sdk/lib/SharedImage.h"
#include "sdk/lib/SharedImageSet.h"
#include "sdk/lib/TrackingSequence.h"
#include "sdk/lib/TypedImage.h"
#include "us/simulation/GlUltrasoundSimulation.h"
#include "us/simulation/SyntheticUltrasoundSweepAlgorithm.h"
#include "us/sweep/FrameGeometryLinear.h"
#include "us/sweep/FrameGeometryUtils.h"
#include "us/sweep/UltrasoundSweep.h"

#include <fmt/format.h>

#include <cmath>
#include <stdexcept>
#include <string_view>

namespace Talvoren::US {

namespace {

const char* const ultrasoundSimulationCategory = "UltrasoundSimulation";

// The single-slice frame: rendered at this many pixels whatever the slice's extent.
constexpr int slicePixels = 480;
// The single slice before the view gives one: 50 x 80 mm.
constexpr int initialWidth = 50;
constexpr int initialHeight = 80;

// Spreads the extent over the image's pixels. A slice 50 mm wide has a half width of 25, so each
// of 480 pixels gets 2 x 25 / 480 = 0.104 mm; a height of 80 mm gives 0.167 mm. Pixels therefore
// need not be square.
void setImageSpacing(SharedImage& image, double halfWidth, double halfHeight)
{
	const ImageDescriptor& d = image.descriptor();
	image.setSpacing(Eigen::Vector3d(2.0 * halfWidth / d.width(), 2.0 * halfHeight / d.height(), 1.0), true);
}

}    // namespace

UltrasoundSimulation::UltrasoundSimulation(SharedImageSet* volume, UltrasoundSweep* sweep, SharedImageSet* third)
    : m_volume(volume)
    , m_sweep(sweep)
    , m_third(third)
    , m_singleSliceSweep(std::make_unique<UltrasoundSweep>())
{
	if (!volume)
		throw std::invalid_argument("The ultrasound simulation needs a volume to simulate from, but none was given.");
	// With the default of 0.1, an echo from 10 cm deep keeps exp(-1), about 37 percent, of its
	// strength.
	setSettingDescription("attenuation", "loss of the sound with depth, exp(-attenuation x depth in cm); 0 shows the volume's own values in the fan instead");
	setSettingDescription("gain", "factor on the brightness of every echo");
	setSettingDescription("noiseStrength", "speckle: each echo varies at random by up to this share of itself; 0 none");
	setSettingDescription("noiseSize", "size of the speckle's grains, in voxels of the volume");
	for (const char* key : {"attenuation", "gain", "noiseStrength", "maskSuppressionFactor"})
		setSettingRange(key, "at least 0");    // what `configure` refuses below
	setSettingRange("noiseSize", "greater than 0");
	setSettingDescription("maskSuppressionFactor", "with a blood volume only (the application's cardiac simulation): how far echoes inside it are suppressed");
	if (sweep)
	{
		// With a sweep given, m_syntheticAlgorithm stays null for good, and that is how
		// computeSweep and the settings methods tell the two modes apart.
		m_slice.setWidth(sweep->sizeX());
		m_slice.setHeight(sweep->sizeY());
		m_simulator = createSimulator(sweep);
		return;
	}
	m_syntheticAlgorithm = std::make_unique<SyntheticUltrasoundSweepAlgorithm>(volume);
	m_slice.setWidth(initialWidth);
	m_slice.setHeight(initialHeight);
	m_slice.setMatrix(volume->matrix());
	// A shared image uploads itself when the simulator first reads it, so
	// that the algorithm can be made (and configured) without a GPU context.
	auto frame = std::make_shared<SharedImage>(
		std::static_pointer_cast<MemImage>(std::make_shared<TypedImage<uint8_t>>(ImageDescriptor(5121, slicePixels, slicePixels, 1, 1))));
	setImageSpacing(*frame, m_slice.halfWidth(), m_slice.halfHeight());
	// The fan covers the whole slice, in pixels, so that it follows the
	// slice's extent: the simulated frame shows the whole plane the view shows
	// (the editors' default layout would be a small fan off the centre).
	auto geometry = FrameGeometryUtils::entireImage(frame->descriptor());
	m_singleSliceSweep->add(frame);
	m_singleSliceSweep->setUseTimestamps(false);
	m_singleSliceSweep->setFrameGeometry(std::move(geometry));
	// The simulator renders the frame that holds the focus, so the one frame of this sweep must
	// have it.
	Selection selection = m_singleSliceSweep->selection();
	selection.setFocus(0);
	m_singleSliceSweep->setSelection(selection);
	m_simulator = createSimulator(m_singleSliceSweep.get());
}

UltrasoundSimulation::~UltrasoundSimulation() = default;

// Checks everything before making an object, and with a null out it only answers whether the data
// fits. A lone volume gives a slice-driven algorithm; of two items, one has to be a sweep, or the
// pair is turned down.
bool UltrasoundSimulation::createCompatible(const DataList& data, Algorithm** out)
{
	if (data.size() < 1 || data.size() > 2)
		return false;
	SharedImageSet* volume = data.getImage(Data::SingleVolume, Data::AnyModality);
	if (!volume)
		return false;
	auto* sweep = dynamic_cast<UltrasoundSweep*>(data.getImage(Data::AnyKind, Data::Ultrasound));
	if (data.size() == 2 && !sweep)
		return false;
	if (out)
		*out = new UltrasoundSimulation(volume, sweep, nullptr);
	return true;
}

// Reads attenuation, gain and noise from the members, so a simulator made for a new sweep goes on
// with the values of the one it replaces.
std::unique_ptr<GlUltrasoundSimulation> UltrasoundSimulation::createSimulator(UltrasoundSweep* sweep) const
{
	auto simulator = std::make_unique<GlUltrasoundSimulation>(m_volume, sweep, m_third);
	simulator->setDownsampling(1);
	simulator->simulationMode = true;
	simulator->hounsfieldEchogenicity = true;
	simulator->multiFrame = false;
	simulator->setAttenuation(m_attenuation);
	simulator->gain = m_gain;
	simulator->noiseAmp = m_noiseStrength;
	simulator->noiseSize = m_noiseSize;
	return simulator;
}

// When sweep-driven, moving the sweep's focus is enough to change the answer; computeSweep relies
// on this to step through the poses.
Eigen::Matrix4d UltrasoundSimulation::candidatePose() const
{
	if (m_sweep)
		return m_sweep->matrix(m_sweep->focus());
	return m_slice.matrix();
}

// m_result is a plain pointer to the image the simulator hands out, so it must be cleared before
// that simulator goes. The slice is recorded even if no image came back, so sliceChanged stays
// false until the pose or extent changes.
void UltrasoundSimulation::simulateFocus()
{
	m_simulator->simulate();
	m_result = m_simulator->resultImage();
	if (m_result)
		setImageSpacing(*m_result, m_slice.halfWidth(), m_slice.halfHeight());
	m_lastSlice = m_slice;
}

void UltrasoundSimulation::compute()
{
	if (m_sweep)
		m_slice.setMatrix(candidatePose());
	else
	{
		// Only spacing and pose change between renders. The frame keeps its 480 x 480 pixels, so a
		// larger slice gives coarser pixels, not a larger image.
		setImageSpacing(*m_singleSliceSweep->get(0), m_slice.halfWidth(), m_slice.halfHeight());
		m_singleSliceSweep->setMatrix(m_slice.matrix(), 0);
	}
	simulateFocus();
	setStatus(m_result ? Success : Error);
}

UltrasoundSweep* UltrasoundSimulation::computeSweep()
{
	// A failure on the way leaves the status at Error; only a finished sweep clears it.
	setStatus(Error);
	m_sweepFailure.clear();
	const auto failure = [this](std::string why) {
		Log::log(Log::Error, ultrasoundSimulationCategory, why);
		m_sweepFailure = std::move(why);
	};
	if (m_syntheticAlgorithm)
	{
		// Runs on each call, so splines redrawn since the last one take effect. If it fails, an
		// earlier synthetic sweep and its simulator stay in place.
		m_syntheticAlgorithm->compute();
		const std::string& reason = m_syntheticAlgorithm->failureReason();
		if (m_syntheticAlgorithm->status() != Success)
		{
			failure(reason.empty() ? "Splines are not defined correctly." : "Splines are not defined correctly. " + reason);
			return nullptr;
		}
		OwningDataList list = m_syntheticAlgorithm->takeOutput();
		std::unique_ptr<UltrasoundSweep> synthetic = list.extractFirst<UltrasoundSweep>();
		if (!synthetic)
		{
			failure("Splines are not defined correctly.");
			return nullptr;
		}
		synthetic->setSelection(Selection::fromAll(synthetic->size()));
		// The old simulator still points at the sweep it replaces: it goes first.
		m_result = nullptr;
		m_simulator.reset();
		// On a repeated call this destroys the previous synthetic sweep, to which m_sweep still
		// points, so m_sweep is redirected right after.
		m_syntheticSweep = std::move(synthetic);
		m_sweep = m_syntheticSweep.get();
		m_slice.setWidth(m_sweep->sizeX());
		m_slice.setHeight(m_sweep->sizeY());
		m_simulator = createSimulator(m_sweep);
	}
	if (!m_sweep || m_sweep->size() == 0)
	{
		failure("There is no frame to simulate.");
		return nullptr;
	}

	// The loop below moves the focus of the source sweep itself, so the original is kept here and
	// put back both when a frame fails and at the end.
	const int focus = m_sweep->focus();
	const bool timestamps = m_sweep->hasTimestamps();
	auto output = std::make_unique<UltrasoundSweep>();
	// Each track is copied, so the output does not depend on the source sweep's tracking objects.
	for (int i = 0; i < m_sweep->numTracking(); ++i)
		output->addTracking(std::make_unique<TrackingSequence>(*m_sweep->tracking(i)));
	output->setUseTracking(m_sweep->trackingUsed());
	output->setUseTimestamps(m_sweep->useTimestamps());
	output->setFrameGeometry(m_sweep->frameGeometry().clone());
	if (m_sweep == m_syntheticSweep.get())
		output->setName(m_volume && !m_volume->name().empty() ? m_volume->name() + " simulated sweep" : "simulated sweep");
	else
		output->setName(m_sweep->name().empty() ? "simulated sweep" : m_sweep->name() + " simulated");

	const int n = m_sweep->size();
	for (int i = 0; i < n; ++i)
	{
		// The focus has to move first, because candidatePose and the simulator both work from it.
		Selection selection = m_sweep->selection();
		selection.setFocus(i);
		m_sweep->setSelection(selection);
		m_slice.setMatrix(candidatePose());
		simulateFocus();
		if (!m_result)
		{
			// Frames count from 0 in this message. The partly filled output is freed on return, so
			// the caller gets either a whole sweep or null.
			failure(fmt::format("Frame {} could not be simulated.", i));
			selection.setFocus(focus);
			m_sweep->setSelection(selection);
			return nullptr;
		}
		// A clone goes in because m_result belongs elsewhere and is set anew on the next pass.
		output->add(m_result->clone());
		if (timestamps)
			output->setTimestamp(m_sweep->timestamp(i), i);
	}
	Selection all = Selection::fromAll(n);
	all.setFocus(focus);
	output->setSelection(all);
	Selection restored = m_sweep->selection();
	restored.setFocus(focus);
	m_sweep->setSelection(restored);
	setStatus(Success);
	return output.release();
}

// Leaves m_result in place, so a second call without a compute in between yields another copy of
// the same frame.
OwningDataList UltrasoundSimulation::takeOutput()
{
	OwningDataList list;
	if (!m_result)
		return list;
	auto set = std::make_unique<SharedImageSet>();
	set->add(m_result->clone());
	list.add(std::move(set));
	return list;
}

void UltrasoundSimulation::parameters(float& attenuation, float& gain, float& noiseStrength, float& noiseSize) const
{
	attenuation = m_attenuation;
	gain = m_gain;
	noiseStrength = m_noiseStrength;
	noiseSize = m_noiseSize;
}

// Takes the values as they come; the range checks are in configure. The members keep them for
// configuration and for simulators made later, while the assignments to the simulator make them
// count from the next frame.
void UltrasoundSimulation::setParameters(float attenuation, float gain, float noiseStrength, float noiseSize, float maskSuppressionFactor,
	int gradientHalfKernelSize)
{
	m_attenuation = attenuation;
	m_gain = gain;
	m_noiseStrength = noiseStrength;
	m_noiseSize = noiseSize;
	m_maskSuppressionFactor = maskSuppressionFactor;
	m_gradientHalfKernelSize = gradientHalfKernelSize;
	m_simulator->setAttenuation(attenuation);
	m_simulator->gain = gain;
	m_simulator->noiseAmp = noiseStrength;
	m_simulator->noiseSize = noiseSize;
	m_simulator->bloodSuppression = maskSuppressionFactor;
	m_simulator->gradientHalfKernelSize = gradientHalfKernelSize;
}

void UltrasoundSimulation::setSlice(const Slice& slice)
{
	// This also holds once computeSweep has laid a synthetic sweep, since m_sweep is set from then
	// on and the views no longer steer the plane.
	if (m_sweep)
		return;
	// A view's slice maps slice coordinates to the world, as the frames'
	// poses do: the simulated plane is the plane the view shows, wherever the
	// volume lies (the simulator takes it into the volume itself).
	m_slice.setMatrix(slice.matrix());
	m_slice.setWidth(slice.width());
	m_slice.setHeight(slice.height());
}

bool UltrasoundSimulation::sliceChanged() const
{
	const Eigen::Matrix4d candidate = candidatePose();
	const Eigen::Matrix4d& last = m_lastSlice.matrix();
	// Compares exactly, with no tolerance. The negated equality makes a NaN, which equals nothing,
	// count as a change.
	for (int i = 0; i < 16; ++i)
		if (!(candidate(i) == last(i)))
			return true;
	return !(m_lastSlice.halfWidth() == m_slice.halfWidth()) || !(m_lastSlice.halfHeight() == m_slice.halfHeight());
}

std::string UltrasoundSimulation::settingDescription(const std::string& key) const
{
	// The prefix is cut off before the key is passed on, so
	// "SyntheticUltrasoundSweepAlgorithm/abc" asks the inner algorithm for "abc".
	constexpr std::string_view block = "SyntheticUltrasoundSweepAlgorithm/";
	if (m_syntheticAlgorithm && key.starts_with(block))
		return m_syntheticAlgorithm->settingDescription(key.substr(block.size()));
	return Algorithm::settingDescription(key);
}

void UltrasoundSimulation::addSettingsBeyondConfiguration(Properties& p) const
{
	// configuration writes this key only when there is a third input; otherwise it is added here,
	// and a value already present is kept.
	if (!p.hasParam("maskSuppressionFactor"))
		p.setParam("maskSuppressionFactor", m_maskSuppressionFactor);
}

void UltrasoundSimulation::configure(const Properties* p)
{
	if (!p)
		return;
	// Each a size or a factor: below 0 (or, for the grains, at 0) the
	// picture shows no echo, inverted echoes or speckle of no size.
	const auto read = [p](const char* key, float& target, bool positive) {
		// Each key is judged on its own, and a missing, non-finite or refused value leaves the
		// current one. A gain of -0.5 is refused and the old gain stays; an attenuation of 0
		// passes, but a noiseSize of 0 does not, as it is read with positive set.
		float value = target;
		if (!p->param(key, value) || !std::isfinite(value))
			return;    // the read says it
		if (positive ? value > 0.0f : value >= 0.0f)
			target = value;
		else
			SettingRefusals::refuse("UltrasoundSimulation", key, p->paramText(key).value_or(""),
				positive ? "it must be greater than 0" : "it must be 0 or more", SettingRefusals::AnyData);
	};
	read("attenuation", m_attenuation, false);
	read("gain", m_gain, false);
	read("noiseStrength", m_noiseStrength, false);
	read("noiseSize", m_noiseSize, true);
	read("maskSuppressionFactor", m_maskSuppressionFactor, false);
	// The simulator was made with the values before these; a configured
	// attenuation of 0 must switch it to extraction before the next frame.
	setParameters(m_attenuation, m_gain, m_noiseStrength, m_noiseSize, m_maskSuppressionFactor, m_gradientHalfKernelSize);
	if (m_syntheticAlgorithm)
		m_syntheticAlgorithm->configure(p->subProperties("SyntheticUltrasoundSweepAlgorithm"));
}

void UltrasoundSimulation::configuration(Properties* p) const
{
	if (!p)
		return;
	p->setParam("attenuation", m_attenuation);
	p->setParam("gain", m_gain);
	p->setParam("noiseStrength", m_noiseStrength);
	p->setParam("noiseSize", m_noiseSize);
	if (m_third)
		p->setParam("maskSuppressionFactor", m_maskSuppressionFactor);
	// The block name has to match the one configure reads, or the inner algorithm's settings would
	// not be found again.
	if (m_syntheticAlgorithm)
		m_syntheticAlgorithm->configuration(p->subProperties("SyntheticUltrasoundSweepAlgorithm", true));
}

}    // namespace Talvoren::US
