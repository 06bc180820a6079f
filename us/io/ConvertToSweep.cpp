/*
 * Builds a new sweep from an image set in a fixed order that `run` keeps: tracking, images,
 * mapping of frames to poses, metadata, optional time offset, selection. The tracking has to come
 * first, because a volume is cut into one frame per tracking pose. The image and mapping steps
 * fill the same unfinished sweep and report a status; one that is not `Success` ends the run, and
 * the sweep goes with its local pointer. A finished sweep waits in `m_output` until `takeOutput`
 * moves it out.
 */
#include "us/io/ConvertToSweep.h"

#include "sdk/core/Log.h"
#include "sdk/core/Properties.h"
#include "sdk/lib/DataList.h"
#include "sdk/lib/MemImage.h"
#include "sdk/lib/PixelType.h"
#include "sdk/lib/Selection.h"
#include "sdk/lib/SharedImage.h"
#include "sdk/lib/TrackedSharedImageSet.h"
#include "sdk/lib/TrackingSequenceIO.h"
#include "us/sweep/FrameGeometryMetadata.h"
#include "us/io/VolumeReslicingAlgorithm.h"
#include "us/sweep/UltrasoundSweep.h"

#include <algorithm>
#include <cmath>

namespace Talvoren::US {

namespace {
constexpr const char* displayCategory = "Convert to Sweep";
constexpr const char* convertToSweepCategory = "ConvertToSweep";
}

// Both pointers are borrowed, so the images and the tracking must stay alive for as long as
// `compute` may be called.
ConvertToSweep::ConvertToSweep(SharedImageSet* images, TrackingSequence* tracking)
	: m_images(images)
	, m_tracking(tracking)
{
	offsetImageTimestampsToTrackingTime.setLabel("Offset Image Timestamps to Tracking Time");
	fitImageSetToTracking.setLabel("Fit Image Set to Tracking");
	setSettingDescription("Tracking sequence file",
		"tracking file the sweep takes its poses from when no tracking is given as input; empty: the images' own tracking");
}

ConvertToSweep::~ConvertToSweep() = default;

bool ConvertToSweep::createCompatible(const DataList& data, Algorithm** algorithm)
{
	if (data.size() < 1 || data.size() > 2)
		return false;
	SharedImageSet* images = data.getImage(Data::AnyKind, Data::Ultrasound);
	const auto sequences = data.getTrackingSequences();
	TrackingSequence* tracking = sequences.empty() ? nullptr : sequences.front();
	// With two items one of them must be a tracking sequence, else an item would go unused without
	// notice; the emptiness check also has to precede the `img()` call below.
	if ((data.size() == 2 && !tracking) || !images || images->empty())
		return false;
	const ImageDescriptor& d = images->img()->descriptor();
	if (d.dimension() == 3 && (images->size() != 1 || (d.pixelType() != PixelType::UByte && d.pixelType() != PixelType::Float)))
		return false;
	if (d.dimension() == 2 && dynamic_cast<UltrasoundSweep*>(images))
		return false;
	if (algorithm)
		*algorithm = new ConvertToSweep(images, tracking);
	return true;
}

void ConvertToSweep::configure(const Properties* p)
{
	if (!p)
		return;
	Algorithm::configure(p);
	std::string path;
	if (!p->param("Tracking sequence file", path))
		p->param("Tracking stream file", path);
	if (!path.empty())
		m_trackingFile = path;
	const Properties* reader = p->subProperties("Tracking Sequence");
	if (!reader)
		reader = p->subProperties("Tracking Stream");
	// The block alone counts as a configured reader: without a location the path becomes empty,
	// and the later load fails with a logged error instead of being skipped. A location given here
	// wins over the path read above.
	if (reader)
	{
		// The reader's own settings: where it reads from.
		if (!m_trackingFile)
			m_trackingFile = std::string();
		std::string location;
		if (reader->param("location", location))
			m_trackingFile = location;
	}
}

void ConvertToSweep::configuration(Properties* p) const
{
	if (!p)
		return;
	Algorithm::configuration(p);
	const std::string path = m_trackingFile.value_or(std::string());
	// The block is written once a reader exists, so that reading it back restores the same state,
	// empty path included.
	if (m_trackingFile)
		p->addSubProperties("Tracking Sequence")->setParam("location", path);
	if (!m_tracking)
	{
		p->setParam("Tracking sequence file", path);
		p->setParamType("Tracking sequence file", 10);
		p->setParamAttributes("Tracking sequence file", "type: OpenFile");
	}
}

std::unique_ptr<TrackingSequence> ConvertToSweep::loadTrackingFromFile() const
{
	// Null stands for two cases: no file configured, which is silent, and a failed load, which is
	// logged. `copyTracking` treats them alike and goes on to the next source.
	if (!m_trackingFile)
		return nullptr;
	auto sequence = std::make_unique<TrackingSequence>();
	std::string error;
	if (m_trackingFile->empty() || !TrackingSequenceIO::load(*sequence, *m_trackingFile, &error))
	{
		Log::log(Log::Error, convertToSweepCategory, "Could not load tracking from file " + *m_trackingFile);
		if (!error.empty())
			Log::log(Log::Diagnostic, convertToSweepCategory, error);
		return nullptr;
	}
	return sequence;
}

void ConvertToSweep::copyTracking(UltrasoundSweep& sweep) const
{
	if (m_tracking)
	{
		Log::log(Log::Diagnostic, displayCategory, "Tracking sequence is provided explicitly. All other sources will be ignored.");
		sweep.addTracking(std::make_unique<TrackingSequence>(*m_tracking));
		sweep.setUseTracking(0);
		return;
	}
	if (auto loaded = loadTrackingFromFile())
	{
		Log::log(Log::Diagnostic, displayCategory, "Using tracking sequence which was loaded from file. All other sources will be ignored.");
		sweep.addTracking(std::move(loaded));
		sweep.setUseTracking(0);
		return;
	}
	if (auto* tracked = dynamic_cast<const TrackedSharedImageSet*>(m_images); tracked && tracked->numTracking() > 0)
	{
		Log::log(Log::Diagnostic, displayCategory, "Using tracking sequences attached to the image set");
		for (int i = 0; i < tracked->numTracking(); ++i)
			sweep.addTracking(std::make_unique<TrackingSequence>(*tracked->tracking(i)));
		if (tracked->useTimestamps())
			sweep.setUseTimestamps(true);
		sweep.setUseTracking(tracked->trackingUsed());
		return;
	}
	Log::log(Log::Warning, displayCategory, "No tracking attached creating default empty tracking");
	// One pose per image, so the frames of a 2D set map one to one. A single volume yields one
	// pose here, which `run` then rejects as fewer than two.
	auto sequence = std::make_unique<TrackingSequence>();
	for (int i = 0; i < m_images->size(); ++i)
		if (m_images->hasTimestamps())
			sequence->add(m_images->matrixToWorld(i), m_images->timestamp(i));
		else
			sequence->add(m_images->matrixToWorld(i));
	sweep.addTracking(std::move(sequence));
	sweep.setUseTracking(0);
}

int ConvertToSweep::copyImages(UltrasoundSweep& sweep) const
{
	const int dimension = m_images->img()->descriptor().dimension();
	if (dimension == 3)
	{
		if (m_images->size() > 1)
		{
			Log::log(Log::Error, convertToSweepCategory, "There are several volume images in the image set. Not clear which one to choose.");
			return InvalidInput;
		}
		const int status = resliceVolumeImage(sweep);
		if (status != Success)
			Log::log(Log::Error, convertToSweepCategory, "Volume reslicing failed unexpectedly.");
		return status;
	}
	if (dimension != 2)
	{
		Log::log(Log::Error, convertToSweepCategory, "Unsupported image dimensions.");
		return InvalidInput;
	}
	for (int i = 0; i < m_images->size(); ++i)
	{
		// The sweep gets its own copy of the pixels; a frame without pixel data ends the
		// conversion rather than leaving a gap that would shift later frames against their poses.
		const MemImage* mem = m_images->mem(i);
		if (!mem)
		{
			Log::logf(Log::Error, convertToSweepCategory, "Frame {} of the image set holds no pixel data.", i);
			return InvalidInput;
		}
		std::shared_ptr<MemImage> copy = mem->clone();
		const int index = sweep.add(copy);
		if (m_images->hasTimestamps())
			sweep.setTimestamp(m_images->timestamp(i), index);
	}
	// This turns on mapping by time even when the tracking came without times, which is why `run`
	// checks for tracking timestamps after this step.
	if (m_images->hasTimestamps())
		sweep.setUseTimestamps(true);
	return Success;
}

int ConvertToSweep::resliceVolumeImage(UltrasoundSweep& sweep) const
{
	const ImageDescriptor& volume = m_images->img(0)->descriptor();
	// Square frames as wide as the volume's diagonal, at the volume's mean
	// spacing, hold the whole volume whichever way a frame cuts it.
	const double s = std::sqrt(volume.spacing().squaredNorm() / 3.0);
	// With a spacing of 0.5 on each axis, s is 0.5; an extent of 100 on each axis has a diagonal
	// of about 173.2, so the frames get ceil(346.4) = 347 pixels a side.
	const double steps = std::ceil(volume.extent().norm() / s);
	// The negated comparisons also catch NaN, for which both tests are false, and the upper limit
	// is checked before the cast to int. A zero spacing gives s = 0 and ends here.
	if (!(s > 0.0) || !(steps >= 1.0) || steps > 16384.0)
	{
		Log::logf(Log::Error, convertToSweepCategory, "The volume's frames would be {} pixels wide; the volume cannot be resliced.", steps);
		return InvalidInput;
	}
	const int n = static_cast<int>(steps);
	ImageDescriptor frame(volume.pixelType(), n, n, 1, volume.channels());
	frame.setSpacing(Eigen::Vector3d(s, s, 1.0), true);
	// Every frame is overwritten by the reslicing, so one placeholder serves all.
	auto placeholder = std::make_shared<SharedImage>(frame);
	// Frames of a sweep that samples its tracking by time need the times of
	// their tracking elements, else every frame would sit at the first pose.
	const TrackingSequence& tracking = *sweep.tracking();
	const bool timed = sweep.useTimestamps() && tracking.hasTimestamps();
	for (int i = 0; i < tracking.size(); ++i)
		if (timed)
			sweep.add(placeholder, tracking.timestamp(i));
		else
			sweep.add(placeholder);
	sweep.setSelection(Selection::fromAll(sweep.size()));

	// The reslicing hands out a separate sweep, which is swapped into ours only after it
	// succeeded.
	VolumeReslicingAlgorithm reslicing(m_images, &sweep);
	reslicing.compute();
	if (reslicing.status() != Success)
		return Error;
	auto resliced = reslicing.takeOutput().extractFirst<UltrasoundSweep>();
	if (!resliced)
		return Error;
	resliced->setSelection(Selection::fromAll(resliced->size()));
	sweep.swapWithImageSet(*resliced);
	return Success;
}

int ConvertToSweep::fitImageSetIfNecessary(UltrasoundSweep& sweep) const
{
	const TrackingSequence& tracking = *sweep.tracking();
	// Timestamps place frames by time, and equal counts pair frame i with pose i; in both cases no
	// fitting is needed. A resliced volume without times has one frame per pose and leaves here.
	if (sweep.useTimestamps() || sweep.size() == tracking.size())
	{
		if (fitImageSetToTracking)
			Log::log(Log::Warning, convertToSweepCategory, "\"Fitting Image Set to Tracking\" flag is ignored. There is enough data to map images to tracking. ");
		return Success;
	}
	Log::logf(Log::Warning, convertToSweepCategory, "Provided image set does not use timestamps and its size ({}) is {} tracking size ({}).", sweep.size(),
			  sweep.size() < tracking.size() ? "less than" : "greater than", tracking.size());
	if (!fitImageSetToTracking)
	{
		Log::log(Log::Error, convertToSweepCategory, "\"Fitting Image Set to Tracking\" flag is set false. Cannot map images to the tracking.");
		return InvalidInput;
	}
	Log::log(Log::Warning, convertToSweepCategory, "\"Fitting Image Set to Tracking\" flag is set true. Trying to fit images into tracking.");
	if (!tracking.hasTimestamps() || tracking.timestamps().empty())
	{
		Log::log(Log::Error, convertToSweepCategory, "There are no timestamps in tracking. Cannot fit images into tracking.");
		return InvalidInput;
	}
	// A sorted copy, so that front and back are the earliest and latest times whatever the order
	// of the poses.
	std::vector<double> times = tracking.timestamps();
	std::sort(times.begin(), times.end());
	double t = times.front();
	// Dividing by size - 1 puts the last frame at the end of the span: 5 frames over times 0 to 2
	// get dt = 0.5 and land on 0, 0.5, 1, 1.5 and 2. A single frame gets dt = 0, which avoids a
	// division by zero, and sits at the earliest time.
	const double dt = sweep.size() > 1 ? (times.back() - times.front()) / (sweep.size() - 1) : 0.0;
	for (int i = 0; i < sweep.size(); ++i)
	{
		sweep.setTimestamp(t, i);
		t += dt;
	}
	sweep.setUseTimestamps(true);
	return Success;
}

int ConvertToSweep::run()
{
	auto sweep = std::make_unique<UltrasoundSweep>();
	copyTracking(*sweep);
	const TrackingSequence* used = sweep->tracking();
	if (!used || used->size() < 2)
	{
		Log::logf(Log::Error, convertToSweepCategory, "Provided tracking size is {}. At least 2 elements needed.", used ? used->size() : 0);
		return IncompleteInput;
	}
	if (const int status = copyImages(*sweep); status != Success)
		return status;
	if (sweep->useTimestamps() && !sweep->tracking()->hasTimestamps())
	{
		Log::log(Log::Error, convertToSweepCategory, "Input tracked image set uses timestamps. But the used tracking does not have any");
		return InvalidInput;
	}
	if (const int status = fitImageSetIfNecessary(*sweep); status != Success)
		return status;
	sweep->properties().copyFrom(m_images->properties());
	for (const auto& component : m_images->components())
		if (!component->isTemporary())
			sweep->components().add(component->clone());
	// Frames that carry their fan themselves keep it on the sweep.
	if (!m_images->components().get<FrameGeometryMetadata>())
		if (const auto* geometry = m_images->components(0).get<FrameGeometryMetadata>())
			sweep->components().add(geometry->clone());
	// Bounded by both sizes: a volume is one image that became many frames, so only the first
	// frame receives components from it.
	for (int i = 0; i < sweep->size() && i < m_images->size(); ++i)
		sweep->components(i).copyFrom(m_images->components(i));
	if (offsetImageTimestampsToTrackingTime)
	{
		if (sweep->useTimestamps())
		{
			// The first pose's time is added to every frame: with tracking that starts at 1000, an
			// image time of 0.04 becomes 1000.04.
			const double offset = sweep->tracking()->timestamp(0);
			for (int i = 0; i < sweep->size(); ++i)
				sweep->setTimestamp(sweep->timestamp(i) + offset, i);
		}
		else
			Log::log(Log::Warning, convertToSweepCategory, "Timestamp offset flag ignored. Timestamps cannot be shifted because there no use of timestamps.");
	}
	sweep->setSelection(Selection::fromAll(sweep->size()));
	m_output = std::move(sweep);
	return Success;
}

void ConvertToSweep::compute()
{
	// Dropped first, so that a failed run cannot leave the result of an earlier one to be taken.
	m_output.reset();
	if (!m_images || m_images->empty())
	{
		Log::log(Log::Error, displayCategory, "Unsuitable input: the algorithm expects at least one 2D image");
		setStatus(IncompleteInput);
		return;
	}
	setStatus(run());
}

OwningDataList ConvertToSweep::takeOutput()
{
	// The sweep is moved out, so a second call returns an empty list until `compute` succeeds
	// again.
	OwningDataList out;
	if (m_output)
		out.add(std::move(m_output));
	return out;
}

}    // namespace Talvoren::US
