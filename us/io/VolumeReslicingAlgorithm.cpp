/*
 * Cuts a volume along the planes of a tracked ultrasound sweep on the GPU, giving each selected
 * frame an image of the volume at that frame's pose. createCompatible picks the two inputs, and
 * configure and configuration exchange the settings. compute checks inputs and settings, then run
 * finds the source volume for each frame and has renderCut draw it. With one slice per frame the
 * result is a sweep, with more it is a set of thin volumes. Either waits in a member until
 * takeOutput moves it out.
 */
#include "us/io/VolumeReslicingAlgorithm.h"

#include "sdk/core/Log.h"
#include "sdk/core/Properties.h"
#include "sdk/core/SettingRefusals.h"
#include "sdk/gl/GlImage.h"
#include "sdk/gl/ImageProgram.h"
#include "sdk/gl/Sampler.h"
#include "sdk/gl/NormalisedRange.h"
#include "sdk/lib/DataList.h"
#include "sdk/lib/GatingMetadata.h"
#include "sdk/lib/SharedImage.h"
#include "sdk/lib/SharedImageSet.h"
#include "sdk/lib/TrackingSequence.h"
#include "us/sweep/UltrasoundSweep.h"

#include <Eigen/Dense>
#include <epoxy/gl.h>
#include <fmt/format.h>

#include <cmath>
#include <map>
#include <stdexcept>
#include <vector>

namespace Talvoren::US {

namespace {

constexpr const char* kProgram = "TalvorenUS/VolumeReslicing.frag";
constexpr const char* kIntensityUnits = "intensity";
constexpr const char* kNormalisedUnits = "normalised";
// These range texts also complete the sentence "it must be ..." in the refusal messages of
// configure, so they must stay noun or adjective phrases.
constexpr const char* kUnitsRange = "\"intensity\" or \"normalised\"";
// The slices lie symmetrically around the frame's plane, the middle one on it.
constexpr const char* kSlicesRange = "an odd number, 1 or more";
constexpr const char* kSpacingRange = "greater than 0 mm";

// A copy of the sweep holding only its selected frames, each keeping its
// world pose: frames tracked by index lose their tracking samples with them.
std::unique_ptr<UltrasoundSweep> reduceToSelection(const UltrasoundSweep& sweep)
{
	// The copy starts out with the input's images; run later replaces them one by one in the copy,
	// so the input sweep keeps its own.
	auto reduced = sweep.clone(SharedImageSet::ShareImages);
	const Selection& selection = sweep.selection();
	// No selection means the whole sweep, as with EmptyIsAll in run. Both must agree, or the frame
	// counts compared there would differ.
	if (selection.isNone())
		return reduced;
	// Tracking sampled by index holds one sample per frame; its samples go
	// with their frames.
	const int count = reduced->size();
	// A tracking whose sample count equals the frame count is taken as paired by index. With
	// timestamps in use the poses are looked up by time, so the samples can stay.
	std::vector<TrackingSequence*> byIndex;
	if (!reduced->useTimestamps())
		for (int t = 0; t < reduced->numTracking(); ++t)
			if (reduced->tracking(t)->size() == count)
				byIndex.push_back(reduced->tracking(t));
	// Going backwards keeps the indices still to be visited valid. With 1 and 3 selected out of 5
	// frames, 4, 2 and 0 are removed, and the old frames 1 and 3 become 0 and 1.
	for (int i = count - 1; i >= 0; --i)
	{
		if (selection.isSelected(i))
			continue;
		reduced->remove(i);
		for (TrackingSequence* tracking : byIndex)
			tracking->remove(i);
	}
	// The cloned selection would refer to the old frame numbers; after the removal every remaining
	// frame is a selected one.
	reduced->setSelection(Selection::fromAll(reduced->size()));
	return reduced;
}

Eigen::Matrix4d scaling(const Eigen::Vector3d& s)
{
	Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
	m.diagonal().head<3>() = s;
	return m;
}

Eigen::Matrix4d translation(const Eigen::Vector3d& v)
{
	Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
	m.block<3, 1>(0, 3) = v;
	return m;
}

// Target pixel (x, y, slice) to image coordinates of a frame whose slices
// lie `spacing.z()` apart around the frame's plane.
Eigen::Matrix4d pixelToImage(const Eigen::Vector3i& dims, const Eigen::Vector3d& spacing)
{
	// Shifting by half of (size - 1) before scaling puts the middle of the grid at the origin.
	// Five pixels at 0.5 mm run from -1 to 1 mm, and three slices 2 mm apart lie at -2, 0 and 2
	// mm. A single slice lies at 0 whatever its spacing.
	return scaling(spacing) * translation(-0.5 * (dims.cast<double>() - Eigen::Vector3d::Ones()));
}

}    // namespace

VolumeReslicingAlgorithm::VolumeReslicingAlgorithm(SharedImageSet* volume, const UltrasoundSweep* sweep)
    : m_volume(volume)
    , m_sweep(sweep)
{
	interpolationMode.setDescription("sampling between voxel centres: 0 nearest voxel, 1 linear");
	// Any other number would be sampled as linear without a word.
	interpolationMode.setRange(Nearest, Linear);
	setSettingDescription("Background Intensity", "value of the pixels that lie outside the volume, in the volume's intensities");
	setSettingDescription("Background Intensity Units",
		"\"intensity\" (the volume's values) or \"normalised\" (0 to 1 over an 8- or 16-bit type's range, as older settings files hold it)");
	setSettingDescription("Use 2D display options", "kept in settings files, not used by the reslicing");
	setSettingDescription("Slices per frame", "parallel slices cut at each frame, an odd number; above 1 gives one thin volume per frame");
	setSettingRange("Slices per frame", kSlicesRange);
	setSettingDescription("Slice spacing", "distance between those slices, mm, above 0");
	setSettingRange("Slice spacing", kSpacingRange);
	setSettingRange("Background Intensity Units", kUnitsRange);
	setSettingDescription("Labels as SharedImageSets", "a label map gives a plain label image set with the frames' poses (off: a sweep)");
}

VolumeReslicingAlgorithm::~VolumeReslicingAlgorithm() = default;

// Accepts exactly two data sets: a volume, or failing that a volume set, and a sweep. With a null
// `out` it only tells whether the data fits; otherwise `out` receives a newly allocated algorithm.
bool VolumeReslicingAlgorithm::createCompatible(const DataList& data, Algorithm** out)
{
	if (data.size() != 2)
		return false;
	SharedImageSet* volume = data.getImage(Data::SingleVolume, Data::AnyModality);
	if (!volume)
		volume = data.getImage(Data::VolumeSet, Data::AnyModality);
	if (!volume)
		return false;
	// An ultrasound volume selected before the sweep is not the sweep.
	UltrasoundSweep* sweep = nullptr;
	// The volume may be of ultrasound modality too, so the first set that really is an
	// UltrasoundSweep is taken, not simply the first match.
	for (SharedImageSet* set : data.getImages(Data::AnyKind, Data::Ultrasound))
		if ((sweep = dynamic_cast<UltrasoundSweep*>(set)))
			break;
	if (!sweep || static_cast<SharedImageSet*>(sweep) == volume)
		return false;
	if (out)
		*out = new VolumeReslicingAlgorithm(volume, sweep);
	return true;
}

// A missing key leaves its setting unchanged, and a refused value is reported while the setting
// keeps its earlier value.
void VolumeReslicingAlgorithm::configure(const Properties* p)
{
	Algorithm::configure(p);
	if (!p)
		return;
	// These are refused whatever the data: a run would stop on them only
	// after reading the volume and the sweep, or take another value unsaid.
	const auto refuseAnyData = [p](const char* key, std::string reason) {
		SettingRefusals::refuse("VolumeReslicing", key, p->paramText(key).value_or(""), std::move(reason), SettingRefusals::AnyData);
	};
	std::string units;
	const bool hasUnits = p->param("Background Intensity Units", units);
	// With unknown units the background value is skipped too, since its scale cannot be told.
	const bool unitsKnown = !hasUnits || units == kIntensityUnits || units == kNormalisedUnits;
	if (!unitsKnown)
		refuseAnyData("Background Intensity Units", fmt::format("it must be {}", kUnitsRange));
	double background = 0.0;
	// Without units, 0.5 and even 1 are read as normalised, so 1 means the type's maximum and not
	// intensity 1, while 300 is read as an intensity.
	if (p->param("Background Intensity", background) && unitsKnown)
	{
		// Older configurations carry no units and a value of 0 ... 1 as the
		// GPU stored it; values beyond that range were never normalised.
		const bool normalised = hasUnits ? units == kNormalisedUnits : background >= 0.0 && background <= 1.0;
		// A background the volume's pixels cannot hold would be clamped
		// without a word: refused, naming the range.
		const double maximum = normalisedMaximum();
		// A positive maximum implies that the volume and its image exist, which is why they are
		// dereferenced here without another check.
		const double minimum = maximum > 0.0 ? GL::normalisedMinimum(static_cast<unsigned>(m_volume->img()->descriptor().pixelType())) : 0.0;
		// What the pixel type holds is the data's: another volume may hold it.
		const auto refuse = [&](std::string reason, SettingRefusals::Scope scope) {
			SettingRefusals::refuse("VolumeReslicing", "Background Intensity", p->paramText("Background Intensity").value_or(""), std::move(reason),
				scope);
		};
		// This test must come first: comparisons with NaN are false, so NaN would slip through
		// both range checks below and be stored.
		if (!std::isfinite(background))
			refuse("it is not a finite number", SettingRefusals::AnyData);
		else if (normalised && (background < 0.0 || background > 1.0))
			refuse("with the units \"normalised\" it must lie between 0 and 1", SettingRefusals::AnyData);
		else if (!normalised && maximum > 0.0 && (background < minimum || background > maximum))
			refuse(fmt::format("it must lie between {} and {}, the values the volume's pixel type holds", minimum, maximum), SettingRefusals::ThisData);
		else
		{
			m_background = background;
			m_backgroundNormalised = normalised;
		}
	}
	p->param("Use 2D display options", m_use2dDisplayOptions);
	// Only a true value has an effect; false leaves interpolationMode as it is and does not force
	// linear sampling.
	bool nearest = false;
	if (p->param("Nearest neighbor interpolation", nearest) && nearest)
		interpolationMode = Nearest;
	if (int slices = m_slicesPerFrame; p->param("Slices per frame", slices))
	{
		// An even count would leave no slice on the frame's plane: four slices would lie at -1.5,
		// -0.5, 0.5 and 1.5 spacings.
		if (slices >= 1 && slices % 2 == 1)
			m_slicesPerFrame = slices;
		else
			refuseAnyData("Slices per frame", fmt::format("it must be {}", kSlicesRange));
	}
	if (double spacing = m_sliceSpacing; p->param("Slice spacing", spacing))
	{
		if (std::isfinite(spacing) && spacing > 0.0)
			m_sliceSpacing = spacing;
		else
			refuseAnyData("Slice spacing", fmt::format("it must be {}", kSpacingRange));
	}
	p->param("Labels as SharedImageSets", m_labelsAsImageSets);
}

void VolumeReslicingAlgorithm::configuration(Properties* p) const
{
	Algorithm::configuration(p);
	if (!p)
		return;
	// Once the volume is known the value is written in its intensities; the
	// range follows its pixel type.
	const double maximum = normalisedMaximum();
	// The normalised form is written only while there is no volume image to convert it with.
	// Writing the units each time keeps an intensity such as 1 from being read back as normalised.
	const bool normalised = m_backgroundNormalised && !(m_volume && m_volume->img());
	p->setParam("Background Intensity", normalised ? m_background : backgroundIntensity());
	p->setParam("Background Intensity Units", std::string(normalised ? kNormalisedUnits : kIntensityUnits));
	if (maximum > 0.0)
	{
		const double minimum = GL::normalisedMinimum(static_cast<unsigned>(m_volume->img()->descriptor().pixelType()));
		p->setParamAttributes("Background Intensity", Properties::Attributes{{"min", fmt::format("{}", minimum)},
		                                                                     {"max", fmt::format("{}", maximum)},
		                                                                     {"step", "1"}});
	}
	p->setParam("Use 2D display options", m_use2dDisplayOptions);
	p->setParam("Slices per frame", m_slicesPerFrame);
	p->setParam("Slice spacing", m_sliceSpacing);
	p->setParam("Labels as SharedImageSets", m_labelsAsImageSets);
}

// Returns 0 when there is no volume image; callers take anything not above 0 as "no known range"
// and then neither convert nor limit the background.
double VolumeReslicingAlgorithm::normalisedMaximum() const
{
	const Image* image = m_volume ? m_volume->img() : nullptr;
	return image ? GL::normalisedMaximum(static_cast<unsigned>(image->descriptor().pixelType())) : 0.0;
}

// Resolves the stored background to the volume's intensities: a normalised 0.5 with a maximum of
// 255 gives 127.5. Without a positive maximum the stored number is returned as it is.
double VolumeReslicingAlgorithm::backgroundIntensity() const
{
	const double maximum = normalisedMaximum();
	return m_backgroundNormalised && maximum > 0.0 ? m_background * maximum : m_background;
}

void VolumeReslicingAlgorithm::compute()
{
	if (!m_volume || !m_sweep)
	{
		Log::log(Log::Error, "", "VolumeReslicingAlgorithm: Input missing.");
		setStatus(IncompleteInput);
		return;
	}
	// Written as a negated comparison so that a NaN spacing is rejected as well.
	if (m_slicesPerFrame <= 0 || m_slicesPerFrame % 2 == 0 || !(m_sliceSpacing > 0.0))
	{
		Log::log(Log::Error, "",
		         "VolumeReslicingAlgorithm: Number of slices per frame must be odd and positive, slice spacing must be positive as well.");
		setStatus(InvalidInput);
		return;
	}
	if (!m_volume->get(0) || !m_sweep->get(0))
		return;
	setStatus(run());
}

// Draws one cut into `target`, whose size decides how many pixels and slices are computed.
// `targetSpacing` is passed separately because run uses another z spacing for single slices.
// Returns false only when the program cannot be built.
bool VolumeReslicingAlgorithm::renderCut(GlImage& volume, const Eigen::Matrix4d& volumeWorldToTexture, GlImage& target,
                                         const Eigen::Vector3d& targetSpacing, const Eigen::Matrix4d& pose)
{
	// Built at the first cut and reused for the following frames, until run releases it.
	if (!m_program)
		m_program = std::make_unique<GL::ImageProgram>(kProgram, std::string(), false, GL::ImageProgram::Pixels, GL::CompileNow);
	if (!m_program->isCompiled())
	{
		Log::logf(Log::Error, "", "VolumeReslicingAlgorithm: The reslicing program could not be built: {}", m_program->errorMessage());
		return false;
	}
	GL::ImageProgram* program = m_program.get();
	// Clamping makes linear filtering at the volume's border repeat the outermost voxels instead
	// of wrapping to the opposite side.
	GL::Sampler sampler(GL_CLAMP_TO_EDGE, m_nearest ? GL_NEAREST : GL_LINEAR, m_nearest ? GL_NEAREST : GL_LINEAR);
	// Read from right to left: target pixel to millimetres around the frame's centre, then to
	// world by the pose, then to the volume's texture coordinates. The product is formed in double
	// and cast to float only at the end, so that large world translations can cancel before
	// precision is lost.
	const Eigen::Matrix4d targetToVolume = volumeWorldToTexture * pose * pixelToImage(target.dimensions(), targetSpacing);
	program->setArgument("volume", &volume, &sampler);
	program->setArgument("targetToVolume", Eigen::Matrix4f(targetToVolume.cast<float>()));
	// The target has the volume's type; the program writes what it stores.
	const auto type = static_cast<unsigned>(volume.pixelType());
	// toNormalised is given an intensity, so a background stored as normalised goes through
	// backgroundIntensity first and is not scaled twice.
	program->setArgument("background", static_cast<float>(GL::toNormalised(type, backgroundIntensity())));
	program->compute(target);
	program->unbindImages();
	GL::Program::disable();
	return true;
}

// Returns the status that compute sets. Results are built in local objects and moved into the
// members only after the last frame, so a failure midway leaves no partial output there.
int VolumeReslicingAlgorithm::run()
{
	// Interpolating a label map would invent classes between two labels.
	m_nearest = interpolationMode == Nearest || m_volume->modality() == Data::Label;

	// The first frame's size and spacing are used for every target, so all cuts share one pixel
	// grid.
	const ImageDescriptor& frameDesc = m_sweep->img(0)->descriptor();
	const int w = frameDesc.width();
	const int h = frameDesc.height();
	if (w < 1 || h < 1)
	{
		Log::log(Log::Error, "", "VolumeReslicingAlgorithm: The sweep's frames hold no pixels.");
		return InvalidInput;
	}

	// A gated sweep takes each frame from the volume of its phase; otherwise
	// every frame comes from the focused volume.
	const GatingMetadata* gating = m_sweep->components().get<GatingMetadata>();
	// Gating data without phases for the sweep's frames is treated as no gating at all, which
	// makes every frame use the focused volume.
	if (gating && !gating->hasPhase(m_sweep->size()))
		gating = nullptr;
	struct Source
	{
		GlImage* gl = nullptr;
		// Takes a world point into the volume's image and pixel coordinates, adds 0.5 and divides
		// by the size. Voxel centres thus meet texel centres: along an axis of 4 voxels, voxel 0
		// lands at 0.125 and voxel 3 at 0.875.
		Eigen::Matrix4d worldToTexture;
		ImageDescriptor descriptor;
	};
	// Keyed by volume index, so frames of the same phase share one entry and its matrix is
	// computed once.
	std::map<int, Source> sources;
	// Finds or prepares the volume for a frame, numbered as in the input sweep. Null means that
	// the failure has been logged and the run must end with Error.
	auto sourceFor = [&](int frame) -> const Source* {
		int index = m_volume->focus();
		if (gating && m_volume->size() > 1)
			index = gating->referenceIndex(frame, m_volume->size());
		if (auto it = sources.find(index); it != sources.end())
			return &it->second;
		SharedImage* image = m_volume->get(index);
		Source source;
		source.gl = image ? image->gl() : nullptr;
		if (!source.gl)
		{
			Log::logf(Log::Error, "", "VolumeReslicingAlgorithm: Volume {} cannot be brought onto the GPU.", index);
			return nullptr;
		}
		source.descriptor = image->descriptor();
		// OpenGL cannot filter integer textures linearly, and shaders need a different sampler
		// type for them.
		if (source.gl->format().integer)
		{
			Log::logf(Log::Error, "", "VolumeReslicingAlgorithm: Volumes of pixel type {} cannot be resliced.", source.descriptor.pixelType());
			return nullptr;
		}
		// World to the volume's normalised texture coordinates.
		source.worldToTexture = scaling(source.descriptor.dimensions().cast<double>().cwiseInverse()) *
		                        translation(Eigen::Vector3d::Constant(0.5)) * source.descriptor.imageToPixelMatrix() *
		                        m_volume->matrix(index).inverse();
		// References to elements of a std::map survive later insertions, so the returned pointer
		// stays valid while other volumes are added.
		return &sources.emplace(index, std::move(source)).first->second;
	};

	// The target combines the frame's pixel grid with the volume's channels and pixel type,
	// because it shows the volume's content on the frame's plane.
	auto makeTarget = [&](const Source& source, int slices) {
		const ImageDescriptor& volumeDesc = source.descriptor;
		auto target = std::make_shared<GlImage>(Eigen::Vector3i(w, h, slices), volumeDesc.channels(), static_cast<unsigned>(volumeDesc.pixelType()),
		                                        nullptr, slices > 1 ? GlImage::Kind::Texture3D : GlImage::Kind::Texture2D);
		// Only a stack takes its z spacing from the slice setting; a single cut keeps the frame's
		// own.
		target->setSpacing(Eigen::Vector3d(frameDesc.spacing().x(), frameDesc.spacing().y(), slices > 1 ? m_sliceSpacing : frameDesc.spacing().z()),
		                   frameDesc.isMetric());
		// The pixels are stored as in the volume, so they need its shift and scale to stand for
		// the same intensities.
		target->setShiftScale(volumeDesc.shift(), volumeDesc.scale());
		return target;
	};

	// The program lives for one computation: it belongs to the context current now.
	struct ProgramRelease
	{
		// A reference to the member, so the destructor clears m_program itself on each way out of
		// run, early returns and exceptions included.
		std::unique_ptr<GL::ImageProgram>& program;
		~ProgramRelease() { program.reset(); }
	} release{m_program};
	try
	{
		// These numbers refer to the input sweep and stay needed after the reduced copy has
		// renumbered its frames, because gating is looked up by them.
		std::vector<int> frames;    // the selected frames of the input sweep
		const Selection& selection = m_sweep->selection();
		for (int i = 0; i < m_sweep->size(); ++i)
			if (selection.isSelected(i, Selection::EmptyIsAll))
				frames.push_back(i);

		if (m_slicesPerFrame > 1)
		{
			auto volumes = std::make_unique<SharedImageSet>();
			for (int frame : frames)
			{
				const Source* source = sourceFor(frame);
				if (!source)
					return Error;
				const Eigen::Matrix4d pose = m_sweep->matrix(frame);
				auto target = makeTarget(*source, m_slicesPerFrame);
				if (!renderCut(*source->gl, source->worldToTexture, *target, target->spacing(), pose))
					return Error;
				const int index = volumes->add(std::make_shared<SharedImage>(target));
				// A plain image set has no tracking to supply poses, so each thin volume carries
				// its frame's pose as its matrix.
				volumes->setMatrix(pose, index);
			}
			volumes->setModality(m_volume->modality());
			m_frameVolumes = std::move(volumes);
			return Success;
		}

		auto resliced = reduceToSelection(*m_sweep);
		// Frame i of the reduced sweep is paired with frames[i] below; with differing counts a
		// frame could be cut from the volume of another frame's phase.
		if (resliced->size() != static_cast<int>(frames.size()))
		{
			Log::log(Log::Error, "", "VolumeReslicingAlgorithm: The selected frames could not be taken from the sweep.");
			return Error;
		}
		for (int i = 0; i < resliced->size(); ++i)
		{
			// Gating needs the input's number: with frames 1 and 3 selected, i = 1 stands for
			// input frame 3. The pose below comes from the reduced sweep and is read with i.
			const Source* source = sourceFor(frames[static_cast<size_t>(i)]);
			if (!source)
				return Error;
			auto target = makeTarget(*source, 1);
			// The single slice lies at z = 0 whatever the z spacing, so 1 does not move it, and it
			// keeps the matrix invertible even if a frame states a z spacing of 0.
			const Eigen::Vector3d spacing(target->spacing().x(), target->spacing().y(), 1.0);
			if (!renderCut(*source->gl, source->worldToTexture, *target, spacing, resliced->matrix(i)))
				return Error;
			resliced->replace(i, std::make_shared<SharedImage>(target));
		}
		m_reslicedSweep = std::move(resliced);
		return Success;
	}
	catch (const std::exception& e)
	{
		// Most likely the GPU could not hold another frame.
		Log::logf(Log::Error, "", "VolumeReslicingAlgorithm: Reslicing failed: {}", e.what());
		// Cuts finished before the exception are discarded with the local objects.
		return Error;
	}
}

// Moves the results out, so a second call without another computation in between returns an empty
// list.
OwningDataList VolumeReslicingAlgorithm::takeOutput()
{
	OwningDataList list;
	if (m_reslicedSweep)
	{
		if (m_volume && m_volume->modality() == Data::Label && m_labelsAsImageSets)
		{
			// The sweep derives its poses from its tracking, which a plain set lacks, so each one
			// is written out as a matrix.
			auto labels = std::make_unique<SharedImageSet>();
			for (int i = 0; i < m_reslicedSweep->size(); ++i)
			{
				// The images are held by shared pointers, so they outlive the sweep that is
				// dropped below.
				labels->add(m_reslicedSweep->getShared(i));
				labels->setMatrixToWorld(m_reslicedSweep->matrix(i), i, false);
			}
			labels->setModality(Data::Label);
			m_reslicedSweep.reset();
			list.add(std::move(labels));
		}
		else
			list.add(std::move(m_reslicedSweep));
	}
	if (m_frameVolumes)
		list.add(std::move(m_frameVolumes));
	return list;
}

}    // namespace Talvoren::US
