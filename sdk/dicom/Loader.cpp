/*
 * Reads DICOM files or a block of memory through DCMTK and turns them into a list of image sets
 * and other data. Each input becomes a `DataSet`; handlers see them first, and those left are
 * sorted into series. An IOD per data set lists the frames and reads their pixels, and each group
 * of frames becomes a volume or a row of single images. Extensions then run over the finished
 * groups. Frame descriptors point to IODs owned by the `DataSet` entries, so these must live until
 * the output is complete.
 */
#include "sdk/dicom/Loader.h"

#include "sdk/core/Log.h"
#include "sdk/dicom/CommonModule.h"
#include "sdk/dicom/DatasetHandler.h"
#include "sdk/dicom/EnhancedMultiFrameImageIOD.h"
#include "sdk/dicom/IOD_Registry.h"
#include "sdk/dicom/ImageInfoDataComponent.h"
#include "sdk/dicom/MultiFrameImageIOD.h"
#include "sdk/dicom/Writer.h"
#include "sdk/lib/MemImage.h"
#include "sdk/lib/OwningDataList.h"
#include "sdk/lib/SharedImageSet.h"
#include "sdk/lib/TrackedSharedImageSet.h"
#include "sdk/lib/TrackingSequence.h"

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcistrmb.h>
#include <dcmtk/dcmdata/dcrledrg.h>
#include <dcmtk/dcmjpeg/djdecode.h>
#include <dcmtk/oflog/oflog.h>
#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <new>
#include <stdexcept>

namespace Talvoren::Dicom {

namespace {

constexpr const char* logCategory = "Dicom";

// Both ways into the loader call this before they parse anything, because the codecs are
// registered with DCMTK for the whole process and compressed pixels cannot be decoded without
// them. The once-flag lets loads start on several threads.
void initializeDcmtk()
{
	static std::once_flag once;
	std::call_once(once, [] {
		DJDecoderRegistration::registerCodecs();
		DcmRLEDecoderRegistration::registerCodecs();
		std::atexit([] {
			DJDecoderRegistration::cleanup();
			DcmRLEDecoderRegistration::cleanup();
		});
		// DCMTK's own messages would reach standard error beside ours; the
		// loader turns its failures into messages naming the file instead.
		OFLog::configure(OFLogger::FATAL_LOG_LEVEL);
	});
}

/// A stream over bytes in memory that DCMTK can open again: large values
/// are then read when first needed, as from a file, instead of being
/// allocated at the length a header claims before the bytes are checked.
class MemoryStreamFactory : public DcmInputStreamFactory
{
public:
	// Borrows the bytes: a clone copies only the pointer and the size, so whoever supplies the
	// block must keep it in place for as long as DCMTK may open a stream on it.
	MemoryStreamFactory(const void* data, std::size_t size) : m_data(data), m_size(size) {}
	DcmInputStream* create() const override;
	DcmInputStreamFactory* clone() const override { return new MemoryStreamFactory(*this); }
	DcmInputStreamFactoryType ident() const override { return DFT_DcmInputTempFileStreamFactory; }

private:
	const void* m_data;
	std::size_t m_size;
};

class MemoryInputStream : public DcmInputBufferStream
{
public:
	MemoryInputStream(const void* data, std::size_t size) : m_data(data), m_size(size)
	{
		// The whole block is handed over at once and marked as complete; without the end mark
		// DCMTK would treat running out of bytes as a pause and wait for another buffer.
		setBuffer(data, static_cast<offile_off_t>(size));
		setEos();
	}
	DcmInputStreamFactory* newFactory() const override { return new MemoryStreamFactory(m_data, m_size); }

private:
	const void* m_data;
	std::size_t m_size;
};

DcmInputStream* MemoryStreamFactory::create() const
{
	return new MemoryInputStream(m_data, m_size);
}

// One input on its way through the load. The IOD is declared after the file and is therefore
// destroyed before it, which matters because it was given a plain pointer to the file's data set.
struct DataSet
{
	std::shared_ptr<DcmFileFormat> file;
	/// Taken by a dataset handler: the image path may find no frames in it.
	bool taken = false;
	std::string name;
	std::string series;
	int instance = 0;
	std::unique_ptr<IOD> iod;
};

DataSet readFile(const std::filesystem::path& path)
{
	if (!Loader::isDicomFile(path))
	{
		// The error-code form keeps a failing file test from throwing an exception of its own in
		// place of the messages below.
		std::error_code ec;
		if (!std::filesystem::is_regular_file(path, ec))
			throw std::runtime_error(fmt::format("Cannot read {}: there is no such file.", path.string()));
		throw std::runtime_error(fmt::format("Cannot read {}: it is not a DICOM file (no \"DICM\" at byte 128).", path.string()));
	}
	DataSet d;
	d.name = path.string();
	d.file = std::make_shared<DcmFileFormat>();
	// Values longer than `DCM_MaxReadLength` stay in the file until they are asked for, so the
	// file must remain in place until the pixels are read. `ERM_fileOnly` refuses data without a
	// DICOM file header.
	const OFCondition status = d.file->loadFile(OFFilename(path.c_str()), EXS_Unknown, EGL_noChange, DCM_MaxReadLength, ERM_fileOnly);
	if (status.bad())
		throw std::runtime_error(fmt::format("Cannot read {}: the DICOM data cannot be parsed ({}).", d.name, status.text()));
	return d;
}

DataSet readMemory(const void* data, std::size_t size, const std::string& name)
{
	if (!Loader::hasDicomPrefix(data, size))
		throw std::runtime_error(fmt::format("Cannot read {}: it is not a DICOM file (no \"DICM\" at byte 128).", name));
	DataSet d;
	d.name = name;
	d.file = std::make_shared<DcmFileFormat>();
	MemoryInputStream stream(data, size);
	// DCMTK keeps its reading state in the objects and needs these two calls around a read from a
	// stream; `loadFile` makes them itself.
	d.file->transferInit();
	const OFCondition status = d.file->read(stream, EXS_Unknown, EGL_noChange, DCM_MaxReadLength);
	d.file->transferEnd();
	if (status.bad())
		throw std::runtime_error(fmt::format("Cannot read {}: the DICOM data cannot be parsed ({}).", d.name, status.text()));
	return d;
}

// The first loader test that returns an IOD wins, so an earlier registration hides a later one.
// The built-in choice comes only when all tests decline, and its last branch has no condition, so
// the result is never null.
std::unique_ptr<IOD> chooseIod(DcmDataset* dataset, const std::string& name)
{
	for (const auto& test : IOD_Registry::loaderIODs())
		if (auto iod = test(dataset, name))
			return iod;
	if (EnhancedMultiFrameImageIOD::hasPerFrameGroups(dataset))
		return std::make_unique<EnhancedMultiFrameImageIOD>(dataset, name);
	return std::make_unique<MultiFrameImageIOD>(dataset, name);
}

// Follows the first-answer rule of `chooseIod`, with a plain set as the last resort, so callers
// need no null test.
std::unique_ptr<SharedImageSet> makeContainer(DcmDataset* dataset, const std::string& name)
{
	for (const auto& factory : IOD_Registry::containerFactories())
		if (auto set = factory(dataset, name))
			return set;
	return std::make_unique<SharedImageSet>();
}

void logErrors(const IOD& iod)
{
	for (const Error& e : iod.errors())
		Log::logf(e.type == Error::Severe ? Log::Warning : Log::Info, logCategory, "{}: {}", iod.name(), e.message);
}

// The frames hold plain pointers to IODs owned elsewhere, so a group is usable only while its
// `DataSet` entries live.
struct Group
{
	std::vector<FrameDescriptor> frames;
	std::unique_ptr<SharedImageSet> set;
};

/// Whether a group is S copies of one frame of S slices: one volume.
bool isOneVolume(const std::vector<FrameDescriptor>& frames)
{
	// The group must not be empty; `loadSeries` drops empty groups before it asks.
	const FrameDescriptor& first = frames.front();
	const int slices = first.imageDescriptor.slices();
	// A descriptor of 40 slices needs exactly 40 entries in the group. Single-slice frames never
	// qualify, which leaves them to the stacking test.
	if (slices < 2 || frames.size() != static_cast<size_t>(slices))
		return false;
	return std::all_of(frames.begin(), frames.end(), [&](const FrameDescriptor& f) {
		return f.iod == first.iod && f.frameNumber == first.frameNumber && f.imageDescriptor == first.imageDescriptor;
	});
}

/// A group of 2D frames of one layout whose poses are parallel planes at
/// one distance from each other: the slices of a volume.
struct Stack
{
	// `order[k]` is the index of the frame whose pixels fill slice k.
	std::vector<size_t> order;
	double distance = 0.0;
	Eigen::Matrix4d pose = Eigen::Matrix4d::Identity();
};

// The first two frames set the step, and frame i must then lie i steps from the first, with the
// same rotation, layout and IOD. One missing slice is enough to fail: positions 0, 2 and 6 give a
// step of 2, so the third frame is expected at 4. `stack` is written only on success.
bool stackedSlices(const std::vector<FrameDescriptor>& frames, Stack& stack)
{
	if (frames.size() < 2)
		return false;
	const FrameDescriptor& first = frames.front();
	if (first.imageDescriptor.slices() != 1 || !first.matrixSet)
		return false;
	const Eigen::Matrix3d rotation = first.matrix.block<3, 3>(0, 0);
	const Eigen::Vector3d step = frames[1].matrix.block<3, 1>(0, 3) - first.matrix.block<3, 1>(0, 3);
	const double distance = step.norm();
	const Eigen::Vector3d normal = rotation.col(2);
	// The step must not vanish, the normal must have length one, and the step must run along it. A
	// step of (0, 1, 2) with the normal (0, 0, 1) is about 2.24 long but reaches only 2 along the
	// normal, so such sheared frames are refused.
	if (distance <= 1e-9 || std::abs(normal.norm() - 1.0) > 1e-6 || std::abs(std::abs(normal.dot(step)) - distance) > 1e-6 * std::max(1.0, distance))
		return false;
	for (size_t i = 0; i < frames.size(); ++i)
	{
		const FrameDescriptor& f = frames[i];
		if (!f.matrixSet || f.iod != first.iod || f.imageDescriptor != first.imageDescriptor ||
			!f.matrix.block<3, 3>(0, 0).isApprox(rotation, 1e-9))
			return false;
		const Eigen::Vector3d expected = first.matrix.block<3, 1>(0, 3) + step * static_cast<double>(i);
		if ((f.matrix.block<3, 1>(0, 3) - expected).norm() > 1e-6 * std::max(1.0, distance))
			return false;
	}
	// Slices run along the frames' normal, so that the volume's axes stay
	// right-handed: frames stacked against it are taken in reverse.
	const bool reverse = normal.dot(step) < 0;
	stack.order.resize(frames.size());
	// Five frames stacked against the normal give the order 4, 3, 2, 1, 0.
	for (size_t i = 0; i < frames.size(); ++i)
		stack.order[i] = reverse ? frames.size() - 1 - i : i;
	stack.distance = distance;
	stack.pose = first.matrix;
	// The volume's position is its centre, halfway between the outer frames: positions 0 to 8 give
	// 4. The sum does not depend on the direction, so a reversed stack needs no other formula.
	stack.pose.block<3, 1>(0, 3) = 0.5 * (first.matrix.block<3, 1>(0, 3) + frames.back().matrix.block<3, 1>(0, 3));
	return true;
}

/// A tracked container (a sweep) keeps frame poses as tracking: one sample
/// per frame, at the frame's time, with identity calibration.
void poseAsTracking(Group& group)
{
	// Runs after the images were added, since poses and times are read back from the set. Tracking
	// that is already there is kept, and a group in which no frame has a pose gets none.
	auto* tracked = dynamic_cast<TrackedSharedImageSet*>(group.set.get());
	if (!tracked || tracked->numTracking() > 0 ||
		std::none_of(group.frames.begin(), group.frames.end(), [](const FrameDescriptor& f) { return f.matrixSet; }))
		return;
	auto tracking = std::make_unique<TrackingSequence>("DICOM");
	// As soon as one frame has a pose, every image adds a sample, so that sample i belongs to
	// image i.
	for (int i = 0; i < tracked->size(); ++i)
	{
		if (tracked->hasTimestamps())
			tracking->add(tracked->matrix(i), tracked->timestamp(i));
		else
			tracking->add(tracked->matrix(i));
	}
	tracked->setUseTracking(tracked->addTracking(std::move(tracking)));
}

/// Turns the data sets of one series into image sets; throws when any
/// frame cannot be read.
std::vector<Group> loadSeries(std::vector<DataSet*>& series)
{
	std::vector<FrameDescriptor> frames;
	for (DataSet* d : series)
	{
		DcmDataset* dataset = d->file->getDataset();
		d->iod = chooseIod(dataset, d->name);
		std::vector<FrameDescriptor> found;
		try
		{
			found = d->iod->loadFrames();
		}
		catch (const std::exception& e)
		{
			// A handler read this data set already; an image it lacks costs
			// nothing of that.
			if (!d->taken)
				throw;
			Log::logf(Log::Info, logCategory, "{}: no image besides the data a handler read ({})", d->name, e.what());
			continue;
		}
		for (auto& f : found)
		{
			// Set here for whatever IOD was chosen, because later steps go through this pointer to
			// read pixels and to find the data set of a frame. The indices stay at -1 until the
			// groups are formed.
			f.iod = d->iod.get();
			f.groupIndex = f.indexInGroup = -1;
		}
		frames.insert(frames.end(), std::make_move_iterator(found.begin()), std::make_move_iterator(found.end()));
	}
	// A series that handlers took completely may end without images; as soon as one data set was
	// not taken, having no frames is an error.
	if (frames.empty() && std::all_of(series.begin(), series.end(), [](const DataSet* d) { return d->taken; }))
		return {};
	if (frames.empty())
		throw std::runtime_error(fmt::format("Cannot read {}: it holds no image frames.", series.front()->name));

	// The IOD of the first data set groups the frames of the whole series, so frames from several
	// files can meet in one group.
	auto grouped = series.front()->iod->sortAndGroupFrames(std::move(frames));
	std::vector<Group> groups;
	// The container hooks are asked once per data set (they may warn); its
	// further groups get copies of the empty container it made.
	std::map<const DcmDataset*, std::unique_ptr<SharedImageSet>> containerFor;
	for (size_t g = 0; g < grouped.size(); ++g)
	{
		if (grouped[g].empty())
			continue;
		Group group;
		group.frames = std::move(grouped[g]);
		// Counts the groups kept so far, so an empty one that was skipped leaves no gap in the
		// numbering.
		const int groupIndex = static_cast<int>(groups.size());
		for (size_t i = 0; i < group.frames.size(); ++i)
		{
			group.frames[i].groupIndex = groupIndex;
			group.frames[i].indexInGroup = static_cast<int>(i);
		}
		IOD* first = group.frames.front().iod;
		auto& prototype = containerFor[first->dataset()];
		if (!prototype)
		{
			group.set = makeContainer(first->dataset(), first->name());
			// Cloned before any image is added; otherwise later groups would start out with the
			// images of this one.
			prototype = group.set->clone();
		}
		else
			group.set = prototype->clone();
		// One frame is no tracked sequence: a lone frame split off by its
		// layout is an image of its own.
		if (group.frames.size() < 2 && dynamic_cast<TrackedSharedImageSet*>(group.set.get()))
		{
			Log::logf(Log::Warning, logCategory, "{}: frame {} differs in layout from the frames beside it and is loaded as an image of its own.",
			          first->name(), group.frames.front().frameNumber);
			group.set = std::make_unique<SharedImageSet>();
		}
		if (isOneVolume(group.frames))
		{
			// Every copy is asked for its slice; an IOD that reads a whole
			// volume at once ignores the calls past the first.
			auto image = MemImage::create(group.frames.front().imageDescriptor);
			for (size_t k = 0; k < group.frames.size(); ++k)
				group.frames[k].iod->loadFrameData(group.frames[k], *image, static_cast<int>(k));
			const int index = group.set->add(std::shared_ptr<MemImage>(std::move(image)));
			group.frames.front().iod->loadFrameProperties(group.frames.front(), *group.set, index);
		}
		else if (Stack stack; !dynamic_cast<TrackedSharedImageSet*>(group.set.get()) && stackedSlices(group.frames, stack))
		{
			// The frame count becomes the depth and the step between frames the slice spacing: 30
			// frames of 256 x 256 pixels lying 2 apart give 256 x 256 x 30 with a slice spacing of
			// 2. Tracked sets do not come here; their frames stay single images with a pose each.
			ImageDescriptor descriptor = group.frames.front().imageDescriptor;
			descriptor.setDimensions(Eigen::Vector3i(descriptor.width(), descriptor.height(), static_cast<int>(group.frames.size())));
			descriptor.setSpacing(Eigen::Vector3d(descriptor.spacing().x(), descriptor.spacing().y(), stack.distance), descriptor.isMetric());
			auto image = MemImage::create(descriptor);
			// k counts slices and `order[k]` picks the frame, so a reversed stack is filled from
			// its last frame.
			for (size_t k = 0; k < stack.order.size(); ++k)
				group.frames[stack.order[k]].iod->loadFrameData(group.frames[stack.order[k]], *image, static_cast<int>(k));
			const int index = group.set->add(std::shared_ptr<MemImage>(std::move(image)));
			// The pose is the one worked out for the centre of the stack, not that of a single
			// frame.
			group.set->setMatrix(stack.pose, index);
		}
		else
			for (const FrameDescriptor& frame : group.frames)
			{
				// Each frame has an image to itself here, hence slice 0.
				auto image = MemImage::create(frame.imageDescriptor);
				frame.iod->loadFrameData(frame, *image, 0);
				const int index = group.set->add(std::shared_ptr<MemImage>(std::move(image)));
				frame.iod->loadFrameProperties(frame, *group.set, index);
			}
		poseAsTracking(group);

		// The patient, study and series texts come from the data set of the group's first frame,
		// even when other files contributed frames.
		CommonModule common(*first, 1);
		auto info = std::make_unique<ImageInfoDataComponent>();
		common.load(*info);
		group.set->setModality(common.modality.value(Data::AnyModality));
		// A set read from scans/heart.dcm is named heart.
		group.set->setName(std::filesystem::path(first->name()).stem().string());
		group.set->components().add(std::move(info));
		groups.push_back(std::move(group));
	}
	for (DataSet* d : series)
	{
		// Done once per data set after all groups are read, so a file with many frames or groups
		// does not repeat its messages.
		d->iod->checkErrors(false);
		logErrors(*d->iod);
	}
	return groups;
}

/// Offers the data sets to the handlers in order; returns what they loaded
/// and leaves in `dataSets` only those still to be read as images.
std::vector<std::unique_ptr<Data>> runHandlers(std::vector<DataSet>& dataSets, const std::vector<DatasetHandler*>& handlers, Progress* progress)
{
	std::vector<std::unique_ptr<Data>> loaded;
	if (handlers.empty())
		return loaded;
	DatasetHandler::Datasets remaining;
	// These pointers share ownership of the whole file object while pointing at its data set, so a
	// handler that keeps one also keeps the file alive.
	for (DataSet& d : dataSets)
		remaining.push_back(std::shared_ptr<DcmDataset>(d.file, d.file->getDataset()));
	auto find = [&dataSets](const DcmDataset* dataset) -> DataSet* {
		for (DataSet& d : dataSets)
			if (d.file->getDataset() == dataset)
				return &d;
		return nullptr;
	};
	// A handler sees only what earlier ones passed on. A data set it lists in both parts is loaded
	// by it and still goes on towards the image path; one it lists in neither goes no further.
	for (DatasetHandler* handler : handlers)
	{
		if (!handler || remaining.empty())
			continue;
		DatasetHandler::Split split = handler->split(remaining);
		for (const auto& dataset : split.taken)
		{
			DataSet* d = find(dataset.get());
			if (!d)
				continue;
			// Set before the handler loads, so `loadSeries` tolerates a lack of images even when
			// the handler returns no list.
			d->taken = true;
			auto list = handler->load(dataset, progress);
			if (!list)
				continue;
			for (auto& item : list->extractAll())
				if (item)
					loaded.push_back(std::move(item));
		}
		// Only data sets of this load go on, each once.
		DatasetHandler::Datasets rest;
		for (const auto& dataset : split.rest)
			if (dataset && find(dataset.get()) &&
				std::none_of(rest.begin(), rest.end(), [&](const auto& r) { return r.get() == dataset.get(); }))
				rest.push_back(dataset);
		remaining = std::move(rest);
	}
	std::vector<DataSet> left;
	// Walks `dataSets` and not `remaining`, so the survivors keep the order in which the files
	// were given, whatever order the handlers returned.
	for (DataSet& d : dataSets)
		if (std::any_of(remaining.begin(), remaining.end(), [&](const auto& r) { return r.get() == d.file->getDataset(); }))
			left.push_back(std::move(d));
	dataSets = std::move(left);
	return loaded;
}

std::unique_ptr<OwningDataList> loadDataSets(std::vector<DataSet>& dataSets, const std::vector<DatasetHandler*>& handlers, Progress* progress)
{
	std::vector<std::unique_ptr<Data>> handled = runHandlers(dataSets, handlers, progress);
	if (dataSets.empty())
	{
		auto output = std::make_unique<OwningDataList>();
		for (auto& item : handled)
			output->add(std::move(item));
		return output;
	}

	// Series in the order their first file was given; within a series, by
	// Instance Number (files without a Series Instance UID stand alone).
	std::vector<std::vector<DataSet*>> series;
	std::map<std::string, size_t> seriesIndex;
	for (DataSet& d : dataSets)
	{
		DcmDataset* dataset = d.file->getDataset();
		Element<std::string> uid(dataset, DCM_SeriesInstanceUID);
		Element<int> instance(dataset, DCM_InstanceNumber);
		d.series = uid.value();
		// A missing Instance Number counts as 0 and sorts before 1. The stable sort below leaves
		// files with equal numbers in the order given.
		d.instance = instance.value(0);
		if (d.series.empty() || !seriesIndex.count(d.series))
		{
			if (!d.series.empty())
				seriesIndex[d.series] = series.size();
			series.emplace_back();
		}
		// Files of the series A, B, none, A make three series, the first holding both A files. The
		// addresses stored here point into `dataSets`, which must not change its size from now on.
		series[d.series.empty() ? series.size() - 1 : seriesIndex[d.series]].push_back(&d);
	}
	for (auto& s : series)
		std::stable_sort(s.begin(), s.end(), [](const DataSet* a, const DataSet* b) { return a->instance < b->instance; });

	std::vector<Group> groups;
	for (auto& s : series)
	{
		auto loaded = loadSeries(s);
		groups.insert(groups.end(), std::make_move_iterator(loaded.begin()), std::make_move_iterator(loaded.end()));
	}

	auto output = std::make_unique<OwningDataList>();
	// What handlers read is the data proper; images of the same data sets
	// (screen captures) follow.
	for (auto& item : handled)
		output->add(std::move(item));
	// Sets made by extensions are held back, so that in the output they follow the groups of all
	// series.
	std::vector<std::unique_ptr<SharedImageSet>> further;
	for (Group& group : groups)
	{
		const std::string& file = group.frames.front().iod->name();
		// Each group gets clones of its own, which see all its frames in turn; state an extension
		// gathers in its members does not carry over to the next group.
		auto extensions = IOD_Registry::cloneDefaultExtensions();
		for (auto& extension : extensions)
		{
			// The handler refers to `file` without copying it, which holds because the clones end
			// with this turn of the loop while the IOD that owns the name lives on.
			extension->registerErrorHandler([&file](const Error& e) {
				Log::logf(e.type == Error::Severe ? Log::Warning : Log::Info, logCategory, "{}: {}", file, e.message);
			});
			for (const FrameDescriptor& frame : group.frames)
			{
				// A failure costs the extension only this frame: the next frames, the other
				// extensions and the images already read go on.
				try
				{
					auto more = extension->load(frame, *group.set);
					for (auto& set : more)
						if (set)
							further.push_back(std::move(set));
				}
				catch (const std::exception& e)
				{
					Log::logf(Log::Error, logCategory, "Extension '{}' failed on {}: {}", extension->name(), file, e.what());
				}
			}
		}
	}
	for (Group& group : groups)
		output->add(std::move(group.set));
	for (auto& set : further)
		output->add(std::move(set));
	return output;
}

// Turns memory and descriptor failures into the loader's usual kind of message; other exceptions
// pass through unchanged.
std::unique_ptr<OwningDataList> guarded(std::vector<DataSet>& dataSets, const std::vector<DatasetHandler*>& handlers, Progress* progress)
{
	try
	{
		return loadDataSets(dataSets, handlers, progress);
	}
	catch (const std::bad_alloc&)
	{
		throw std::runtime_error(fmt::format("Cannot read {}: there is not enough memory for its frames.", dataSets.front().name));
	}
	catch (const std::invalid_argument& e)
	{
		// MemImage refuses descriptors it cannot hold.
		throw std::runtime_error(fmt::format("Cannot read {}: {}", dataSets.front().name, e.what()));
	}
}

// The result only borrows, so the owning vector must outlive its use; both callers hold it in a
// local variable until the load returns.
std::vector<DatasetHandler*> pointers(const std::vector<std::unique_ptr<DatasetHandler>>& handlers)
{
	std::vector<DatasetHandler*> result;
	for (const auto& handler : handlers)
		result.push_back(handler.get());
	return result;
}

}    // namespace

std::unique_ptr<OwningDataList> Loader::load(const std::vector<std::filesystem::path>& files)
{
	const auto handlers = IOD_Registry::createDatasetHandlers();
	return load(files, pointers(handlers), nullptr);
}

// No files give an empty list, not an error. All files are parsed before any handler runs, so one
// unreadable file fails the whole load before anything is produced.
std::unique_ptr<OwningDataList> Loader::load(const std::vector<std::filesystem::path>& files, const std::vector<DatasetHandler*>& handlers,
                                             Progress* progress)
{
	initializeDcmtk();
	if (files.empty())
		return std::make_unique<OwningDataList>();
	std::vector<DataSet> dataSets;
	for (const auto& path : files)
		dataSets.push_back(readFile(path));
	return guarded(dataSets, handlers, progress);
}

std::unique_ptr<OwningDataList> Loader::load(const std::filesystem::path& file)
{
	return load(std::vector<std::filesystem::path>{file});
}

// `name` takes the place of a path: it appears in messages, and its stem becomes the name of the
// image sets.
std::unique_ptr<OwningDataList> Loader::loadFromMemory(const void* data, std::size_t size, const std::string& name)
{
	initializeDcmtk();
	std::vector<DataSet> dataSets;
	dataSets.push_back(readMemory(data, size, name));
	const auto handlers = IOD_Registry::createDatasetHandlers();
	return guarded(dataSets, pointers(handlers), nullptr);
}

DataIO::Format Loader::dataIoFormat()
{
	DataIO::Format format;
	format.name = "DICOM";
	format.extensions = {".dcm"};
	format.magic = "DICM";
	format.magicOffset = 128;
	format.save = [](const DataList& data, const std::filesystem::path& path, std::string* error) { return Writer::save(data, path, error); };
	// Callers of this hook get failures as a null result with the text in `error`, if they passed
	// one, and not as exceptions.
	format.load = [](const std::filesystem::path& path, std::string* error) -> std::unique_ptr<OwningDataList> {
		try
		{
			return load(path);
		}
		catch (const std::exception& e)
		{
			if (error)
				*error = e.what();
			return nullptr;
		}
	};
	return format;
}

bool Loader::hasDicomPrefix(const void* data, std::size_t size)
{
	// The mark follows a preamble of 128 bytes, so 128 + 4 = 132 bytes are the least that can be
	// tested. A null pointer or a shorter block gives false.
	return data && size >= 132 && std::memcmp(static_cast<const char*>(data) + 128, "DICM", 4) == 0;
}

bool Loader::isDicomFile(const std::filesystem::path& file)
{
	std::ifstream in(file, std::ios::binary);
	char header[132];
	// The read fails for a file that cannot be opened as well as for one shorter than 132 bytes,
	// and both give false without an exception.
	if (!in.read(header, sizeof(header)))
		return false;
	return hasDicomPrefix(header, sizeof(header));
}

}    // namespace Talvoren::Dicom
