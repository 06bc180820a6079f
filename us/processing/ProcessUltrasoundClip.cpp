/*
 * Runs a per-frame ultrasound processor over the selected frames of an image set and puts the
 * results into a clone or back into the set itself. The processor is the shared state: the
 * geometry methods and configure change its fan and parameters, and compute reads both later.
 * compute collects the processed images in a side list, reduces the set to the selection, corrects
 * the tracking calibrations, then swaps the images in and removes the frames that gave none. After
 * a successful run into a new set, takeOutput hands the result over once.
 */
#include "us/processing/ProcessUltrasoundClip.h"

#include "sdk/core/Log.h"
#include "sdk/core/Progress.h"
#include "sdk/core/Properties.h"
#include "sdk/lib/DataList.h"
#include "sdk/lib/OwningDataList.h"
#include "sdk/lib/ReduceToSelection.h"
#include "sdk/lib/SharedImage.h"
#include "sdk/lib/SharedImageSet.h"
#include "sdk/lib/TrackedSharedImageSet.h"
#include "sdk/lib/TrackingSequence.h"
#include "sdk/lib/TypedImage.h"
#include "us/io/ConvertToSweep.h"
#include "us/processing/GeometryDetection.h"
#include "us/sweep/FrameGeometry.h"
#include "us/sweep/FrameGeometryMetadata.h"
#include "us/sweep/FrameGeometryUtils.h"
#include "us/sweep/UltrasoundSweep.h"

#include <algorithm>
#include <sstream>
#include <string_view>

namespace Talvoren::US {

namespace {

constexpr const char* processUltrasoundClipCategory = "US.ProcessUltrasoundClip";

Eigen::Matrix4d translation(const Eigen::Vector2d& v)
{
	Eigen::Matrix4d t = Eigen::Matrix4d::Identity();
	t(0, 3) = v.x();
	t(1, 3) = v.y();
	return t;
}

// The shift is multiplied on the right, so it acts on image points before the calibration does: a
// point p of the changed frame goes where p + v went before. Repeated calls add up their shifts.
void moveCalibrations(TrackedSharedImageSet& set, const Eigen::Vector2d& v)
{
	for (int i = 0; i < set.numTracking(); ++i)
		if (TrackingSequence* t = set.tracking(i))
			t->setCalibration(t->calibration() * translation(v));
}

bool hasElementwiseComponents(const SharedImageSet& set)
{
	for (int i = 0; i < set.size(); ++i)
		if (!set.components(i).empty())
			return true;
	return false;
}

// The frames the selection holds, all of them when it holds none.
std::vector<int> selectedFrames(const SharedImageSet& set)
{
	std::vector<int> indices;
	for (int i = 0; i < set.size(); ++i)
		if (set.selection().isSelected(i, Selection::EmptyIsAll))
			indices.push_back(i);
	return indices;
}

}    // namespace

// The input is held by reference and must outlive this object. The fan is set up last because
// initGeometry reads m_input and writes to m_processor.
ProcessUltrasoundClip::ProcessUltrasoundClip(SharedImageSet& input, TrackingSequence* tracking)
	: m_input(input)
	, m_tracking(tracking)
{
	createNewImage.setDescription("write the processed frames into a new sweep; otherwise the clip changes in place");
	convertToSweep.setDescription("make the new image set a tracked sweep");
	frameGeometryCalibCorrection.setDescription("move the calibration with the fan as the frames are cropped and scaled");
	initGeometry();
}

ProcessUltrasoundClip::~ProcessUltrasoundClip() = default;

// Accepts one set of 2D frames, alone or with one more entry if tracking sequences are found. The
// current image (-1) decides the dimension for the whole set. With a null `algorithm` the call
// only answers whether the data fit; otherwise the caller receives a new object to own.
bool ProcessUltrasoundClip::createCompatible(const DataList& data, Algorithm** algorithm)
{
	if (data.size() < 1 || data.size() > 2)
		return false;
	const auto sequences = data.getTrackingSequences();
	if (sequences.empty() && data.size() != 1)
		return false;
	SharedImageSet* images = data.getImage(Data::AnyKind, Data::AnyModality);
	if (!images || images->empty() || !images->img(-1) || images->img(-1)->descriptor().dimension() != 2)
		return false;
	if (algorithm)
		*algorithm = new ProcessUltrasoundClip(*images, sequences.empty() ? nullptr : sequences.front());
	return true;
}

// Strips the block name and asks the processor, which registers its settings without it:
// "processing/parameters/depth" is looked up as "parameters/depth".
std::string ProcessUltrasoundClip::settingDescription(const std::string& key) const
{
	constexpr std::string_view block = "processing/";
	if (key.starts_with(block))
		return m_processor.settingDescription(key.substr(block.size()));
	return Algorithm::settingDescription(key);
}

std::string ProcessUltrasoundClip::settingRange(const std::string& key) const
{
	constexpr std::string_view block = "processing/";
	if (key.starts_with(block))
		return m_processor.settingRange(key.substr(block.size()));
	return Algorithm::settingRange(key);
}

void ProcessUltrasoundClip::configure(const Properties* p)
{
	if (!p)
		return;
	Algorithm::configure(p);
	// Without a "processing" block the processor keeps the fan and parameters it has, including
	// the fan found at construction.
	if (const Properties* block = p->subProperties("processing"))
		m_processor.configure(block);
}

void ProcessUltrasoundClip::configuration(Properties* p) const
{
	if (!p)
		return;
	Algorithm::configuration(p);
	m_processor.configuration(p->addSubProperties("processing"));
}

void ProcessUltrasoundClip::compute()
{
	// Error holds until the last line, so each early return below reports failure without setting
	// a status itself.
	setStatus(Error);
	m_output.reset();
	// Frames processed before (the panel's first look at the current frame,
	// an earlier run) must not make the clip's first frame a duplicate.
	m_processor.restartDuplicateRemoval();
	const std::vector<int> indices = selectedFrames(m_input);
	const int n = static_cast<int>(indices.size());
	const int frameCount = m_input.size();
	Progress::Task task(progress(), std::max(n, 1), "Processing frames...");
	// Copied before anything changes: an in-place run replaces these very images, while the
	// calibration needs the size and spacing of the uncropped frame.
	const std::optional<ImageDescriptor> current =
		m_input.img(-1) ? std::optional<ImageDescriptor>(m_input.img(-1)->descriptor()) : std::nullopt;

	// Every selected frame is processed before anything changes: a run in
	// which no frame survives (a crop larger than the frames, say) fails and
	// leaves the input as it was, instead of emptying it or handing out a
	// sweep without frames.
	std::vector<std::unique_ptr<MemImage>> processed(static_cast<std::size_t>(n));
	// The fan of the last frame that survived; it is given to the whole sweep at the end.
	std::unique_ptr<FrameGeometry> lastGeometry;
	int survivors = 0;
	for (int k = 0; k < n; ++k)
	{
		task.setCurrentStep(k);
		const int i = indices[static_cast<std::size_t>(k)];
		const MemImage* frame = m_input.mem(i);
		std::unique_ptr<ProcessedFrame> r = frame ? m_processor.processFrame(*frame) : nullptr;
		if (!r || !r->image)
		{
			Log::logf(0, processUltrasoundClipCategory, "Unsuccessful processing of frame {}; skipping", i);
			continue;
		}
		// Stored by position k, so a frame that gave nothing leaves a null entry, which marks it
		// for removal later.
		processed[static_cast<std::size_t>(k)] = std::move(r->image);
		lastGeometry = std::move(r->frameGeometry);
		++survivors;
	}
	if (survivors == 0)
	{
		if (n == 0)
			Log::log(Log::Error, processUltrasoundClipCategory, "The clip has no frames to process; nothing was changed.");
		else
			Log::logf(Log::Error, processUltrasoundClipCategory, "None of the {} frames could be processed (is the crop larger than the frames?); nothing was changed.", n);
		return;
	}

	enum class Mode
	{
		Append,
		Replace,
		InPlace
	};
	const bool elementwise = hasElementwiseComponents(m_input);
	Mode mode = Mode::InPlace;
	// With timestamps and no elementwise components, 10 of 40 frames give Append; without
	// timestamps they give Replace; 40 of 40 always give Append. Both clone the input below and
	// differ only in the diagnostics logged.
	if (createNewImage)
		mode = n == frameCount || (m_input.hasTimestamps() && !elementwise) ? Mode::Append : Mode::Replace;

	// The working set starts as the selected frames; processed frames replace
	// them where they stand and dropped ones leave afterwards, so every kept
	// frame keeps its timestamp, components and pose (tracking samples taken
	// by index go with the frames removed). The copy shares the input's
	// images, which are only read.
	SharedImageSet* work = &m_input;
	if (mode != Mode::InPlace)
	{
		if (mode == Mode::Replace)
		{
			if (!m_input.hasTimestamps())
				Log::log(Log::Diagnostic, processUltrasoundClipCategory,
				         "Data without timestamps require a cloning of all images to process clip. Consider reducing to selection "
				         "beforehand to avoid overhead.");
			if (elementwise)
				Log::log(Log::Diagnostic, processUltrasoundClipCategory,
				         "Data with elementwise components require a cloning of all images to process clip. Consider reducing to "
				         "selection beforehand to avoid overhead.");
		}
		m_output = m_input.clone(SharedImageSet::ShareImages);
		work = m_output.get();
	}
	else if (m_input.selection().isNone())
	{
		// With nothing selected, selectedFrames took all the frames, so n is the set's size and
		// this selection names the same frames explicitly for the reduction.
		Selection all;
		all.setAll(n);
		m_input.setSelection(all);
	}
	ReduceToSelection(*work).compute();

	// This comes before the in-place branch gives the sweep its new fan, because
	// correctCalibration still has to read the old one from m_input. If the set carries no
	// tracking yet, the correction waits until after the conversion; doing both would shift the
	// calibrations twice.
	auto* tracked = dynamic_cast<TrackedSharedImageSet*>(work);
	if (tracked && current)
		correctCalibration(*tracked, *current);

	// The working set holds the selected frames in their order, as processed above.
	std::vector<int> dropped;
	// If frames 1 and 3 of four gave nothing, 0 and 2 are replaced here and `dropped` becomes {1,
	// 3}; the loop after it removes 3, then 1.
	for (int k = 0; k < work->size(); ++k)
	{
		if (k < n && processed[static_cast<std::size_t>(k)])
			work->replace(k, std::make_shared<SharedImage>(std::shared_ptr<MemImage>(std::move(processed[static_cast<std::size_t>(k)]))));
		else
			dropped.push_back(k);
	}
	// From the last to the first, so the indices stay valid.
	for (auto it = dropped.rbegin(); it != dropped.rend(); ++it)
		work->remove(*it, 1);
	task.setCurrentStep(std::max(n, 1));

	if (createNewImage)
	{
		if (convertToSweep && !dynamic_cast<UltrasoundSweep*>(m_output.get()))
		{
			ConvertToSweep conversion(m_output.get(), m_tracking);
			conversion.compute();
			if (conversion.status() != Success)
			{
				m_output.reset();
				return;
			}
			OwningDataList converted = conversion.takeOutput();
			std::unique_ptr<Data> first = converted.size() > 0 ? converted.extract(0) : nullptr;
			auto* sweep = dynamic_cast<UltrasoundSweep*>(first.get());
			if (!sweep)
			{
				m_output.reset();
				return;
			}
			// The cast succeeded, so ownership moves from `first` to m_output. Before this point a
			// return would still destroy the converted data through `first`.
			first.release();
			m_output.reset(sweep);
			// Tracking that joined only now (handed in, or built from the
			// frames' poses) still describes the uncropped frames.
			if (!tracked && current)
				correctCalibration(*sweep, *current);
		}
		m_output->setSelection(Selection::fromAll(m_output->size()));
		m_output->setModality(Data::Ultrasound);
		if (auto* sweep = dynamic_cast<UltrasoundSweep*>(m_output.get()); sweep && lastGeometry)
			sweep->setFrameGeometry(std::move(lastGeometry));
	}
	else if (auto* sweep = dynamic_cast<UltrasoundSweep*>(&m_input); sweep && lastGeometry)
		sweep->setFrameGeometry(std::move(lastGeometry));
	setStatus(Success);
}

// Applies up to two shifts: one for the difference between the sweep's fan and the processing fan,
// one for the move of the frame centre by the crop. Both are in image coordinates.
void ProcessUltrasoundClip::correctCalibration(TrackedSharedImageSet& set, const ImageDescriptor& current)
{
	const ProcessUltrasoundParameters params = m_processor.parameters();
	// The test is on m_input, not on `set`, because the sweep's own fan is read from the input;
	// the static_cast below relies on it.
	const bool fanCorrection = frameGeometryCalibCorrection && dynamic_cast<UltrasoundSweep*>(&m_input);
	if (!fanCorrection && !params.applyCrop)
		return;
	std::unique_ptr<FrameGeometry> geometry = m_processor.frameGeometry();
	if (!geometry)
	{
		Log::log(Log::Warning, processUltrasoundClipCategory, "The processing has no frame geometry, so the calibration is not corrected.");
		return;
	}
	try
	{
		// The conversions and the crop box need the fan to carry the descriptor of the uncropped
		// frame.
		geometry->setImgDesc(current);
		double s = 1.0;
		if (fanCorrection)
		{
			const std::unique_ptr<FrameGeometry> q = geometry->convertTo(CoordinateSystem::Image);
			// The scale that applying the depth gives the pixels: a fan 100 mm deep set to 120 mm
			// gives s = 1.2. It stays 1 without the fan correction.
			if (params.applyDepth && params.depth > 0.0001 && q->depth() > 0.0)
				s = params.depth / q->depth();
			const std::unique_ptr<FrameGeometry> own = static_cast<UltrasoundSweep&>(m_input).frameGeometry(CoordinateSystem::Image);
			// With own offset y = -50, processing offset y = -40 and s = 1.2, the shift is -50 +
			// 48 = -2.
			moveCalibrations(set, own->offset() - s * q->offset());
		}
		if (params.applyCrop)
		{
			// The centre of the box the frames are cropped to, in the image
			// coordinates of the uncropped frame.
			const std::unique_ptr<FrameGeometry> pixels = geometry->convertTo(CoordinateSystem::Pixel);
			const ProcessUltrasound::CropBox box = ProcessUltrasound::computeCropBox(*pixels, params.extraCrop, params.extraCropAbsolute);
			Eigen::Vector2d v = Eigen::Vector2d::Zero();
			if (box.valid)
			{
				// Pixel positions count from 0, hence the width - 1. For a frame 200 wide with
				// spacing 0.5, a box at x = 20 of width 100 has its centre at 69.5 against a
				// middle of 99.5: -30 pixels, or -15, times s. An invalid box leaves the shift at
				// zero.
				const Eigen::Vector2d centre(box.x + 0.5 * (box.width - 1), box.y + 0.5 * (box.height - 1));
				const Eigen::Vector2d middle(0.5 * (current.width() - 1), 0.5 * (current.height() - 1));
				v = s * (centre - middle).cwiseProduct(current.spacing().head<2>());
			}
			if (Log::isAccepted(Log::Info, processUltrasoundClipCategory))
			{
				std::ostringstream text;
				text << "Calibration matrix adjusted to compensate for frame geometry offset (" << v.x() << ", " << v.y() << ")";
				Log::log(Log::Info, processUltrasoundClipCategory, text.str());
			}
			moveCalibrations(set, v);
		}
	}
	catch (const std::exception& e)
	{
		// A fan that cannot be converted costs only the correction; compute goes on and can still
		// succeed.
		Log::logf(Log::Warning, processUltrasoundClipCategory, "The calibration is not corrected: {}", e.what());
	}
}

// An in-place run has nothing to hand over: the list is empty and the status stays. Otherwise the
// status becomes Error, so a second call returns an empty list.
OwningDataList ProcessUltrasoundClip::takeOutput()
{
	OwningDataList list;
	if (!createNewImage)
		return list;
	if (status() == Success && m_output)
		list.add(std::move(m_output));
	setStatus(Error);
	return list;
}

// Only frames with unsigned 8-bit pixels reach the detector. If there are none, or no fan is
// found, the processor keeps its present fan.
bool ProcessUltrasoundClip::detectGeometry()
{
	if (m_input.empty())
		return false;
	std::vector<int> indices = selectedFrames(m_input);
	if (indices.empty())
		for (int i = 0; i < std::min(8, m_input.size()); ++i)
			indices.push_back(i);
	std::vector<const TypedImage<unsigned char>*> frames;
	for (int i : indices)
		// Frames of another pixel type tell the detector nothing.
		if (const auto* typed = dynamic_cast<const TypedImage<unsigned char>*>(m_input.mem(i)))
			frames.push_back(typed);
	GeometryDetection detection;
	std::unique_ptr<FrameGeometry> geometry = frames.empty() ? nullptr : detection.compute(frames);
	if (!geometry)
	{
		Log::log(Log::Error, processUltrasoundClipCategory, "Geometry detection failed");
		return false;
	}
	// A depth of -1 is not above 0, so updateGeometry leaves the depth parameter alone.
	m_processor.updateGeometry(std::move(geometry), -1.0);
	return true;
}

// The processed image is discarded; the call matters for what the processor remembers, which is
// why compute restarts the duplicate removal.
void ProcessUltrasoundClip::init()
{
	if (const MemImage* frame = m_input.empty() ? nullptr : m_input.mem(-1))
		m_processor.processFrame(*frame);
}

void ProcessUltrasoundClip::initGeometry()
{
	const Image* current = m_input.empty() ? nullptr : m_input.img(-1);
	if (!current)
		return;
	// A set without this metadata gets the processor's default fan; with it, the stored fan is
	// used.
	auto* metadata = m_input.components().get<FrameGeometryMetadata>();
	if (!metadata)
	{
		m_processor.initGeometry(current->descriptor());
		return;
	}
	// This writes to the input set itself: metadata without a fan receives one covering the entire
	// image.
	if (!metadata->frameGeometry())
		metadata->setFrameGeometry(FrameGeometryUtils::entireImage(current->descriptor()));
	try
	{
		// The processor gets its own converted fan, so later changes to it do not reach the
		// metadata. A failed conversion falls back to the default fan instead of making the
		// constructor throw.
		m_processor.updateGeometry(metadata->frameGeometry()->convertTo(CoordinateSystem::Pixel), -1.0);
	}
	catch (const std::exception& e)
	{
		Log::logf(Log::Warning, processUltrasoundClipCategory, "The set's frame geometry cannot be used ({}); a default fan is fitted instead.", e.what());
		m_processor.initGeometry(current->descriptor());
	}
}

void ProcessUltrasoundClip::setGeometryToWholeImage()
{
	if (const Image* current = m_input.empty() ? nullptr : m_input.img(-1))
		m_processor.setGeometryToWholeImage(current->descriptor());
}

// Takes ownership of the fan and keeps the depth parameter. Null makes the processor throw
// std::invalid_argument.
void ProcessUltrasoundClip::updateGeometry(std::unique_ptr<FrameGeometry> g)
{
	m_processor.updateGeometry(std::move(g), -1.0);
}

std::optional<ProcessUltrasoundParameters> ProcessUltrasoundClip::currentProcessingParameters()
{
	// A copy taken under the processor's lock, so the optional is never empty here and changing it
	// does not affect the processing.
	return m_processor.parameters();
}

}    // namespace Talvoren::US
