#include "sdk/dicom/Loader.h"

#include "sdk/core/Log.h"
#include "sdk/dicom/CommonModule.h"
#include "sdk/dicom/IOD_Registry.h"
#include "sdk/dicom/ImageInfoDataComponent.h"
#include "sdk/dicom/MultiFrameImageIOD.h"
#include "sdk/lib/MemImage.h"
#include "sdk/lib/OwningDataList.h"
#include "sdk/lib/SharedImageSet.h"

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

struct DataSet
{
	std::unique_ptr<DcmFileFormat> file;
	std::string name;
	std::string series;
	int instance = 0;
	std::unique_ptr<IOD> iod;
};

DataSet readFile(const std::filesystem::path& path)
{
	if (!Loader::isDicomFile(path))
	{
		std::error_code ec;
		if (!std::filesystem::is_regular_file(path, ec))
			throw std::runtime_error(fmt::format("Cannot read {}: there is no such file.", path.string()));
		throw std::runtime_error(fmt::format("Cannot read {}: it is not a DICOM file (no \"DICM\" at byte 128).", path.string()));
	}
	DataSet d;
	d.name = path.string();
	d.file = std::make_unique<DcmFileFormat>();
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
	d.file = std::make_unique<DcmFileFormat>();
	MemoryInputStream stream(data, size);
	d.file->transferInit();
	const OFCondition status = d.file->read(stream, EXS_Unknown, EGL_noChange, DCM_MaxReadLength);
	d.file->transferEnd();
	if (status.bad())
		throw std::runtime_error(fmt::format("Cannot read {}: the DICOM data cannot be parsed ({}).", d.name, status.text()));
	return d;
}

std::unique_ptr<IOD> chooseIod(DcmDataset* dataset, const std::string& name)
{
	for (const auto& test : IOD_Registry::loaderIODs())
		if (auto iod = test(dataset, name))
			return iod;
	return std::make_unique<MultiFrameImageIOD>(dataset, name);
}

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

struct Group
{
	std::vector<FrameDescriptor> frames;
	std::unique_ptr<SharedImageSet> set;
};

/// Turns the data sets of one series into image sets; throws when any
/// frame cannot be read.
std::vector<Group> loadSeries(std::vector<DataSet*>& series)
{
	std::vector<FrameDescriptor> frames;
	for (DataSet* d : series)
	{
		DcmDataset* dataset = d->file->getDataset();
		d->iod = chooseIod(dataset, d->name);
		auto found = d->iod->loadFrames();
		for (auto& f : found)
		{
			f.iod = d->iod.get();
			f.groupIndex = f.indexInGroup = -1;
		}
		frames.insert(frames.end(), std::make_move_iterator(found.begin()), std::make_move_iterator(found.end()));
	}
	if (frames.empty())
		throw std::runtime_error(fmt::format("Cannot read {}: it holds no image frames.", series.front()->name));

	auto grouped = series.front()->iod->sortAndGroupFrames(std::move(frames));
	std::vector<Group> groups;
	for (size_t g = 0; g < grouped.size(); ++g)
	{
		if (grouped[g].empty())
			continue;
		Group group;
		group.frames = std::move(grouped[g]);
		const int groupIndex = static_cast<int>(groups.size());
		for (size_t i = 0; i < group.frames.size(); ++i)
		{
			group.frames[i].groupIndex = groupIndex;
			group.frames[i].indexInGroup = static_cast<int>(i);
		}
		IOD* first = group.frames.front().iod;
		group.set = makeContainer(first->dataset(), first->name());
		for (const FrameDescriptor& frame : group.frames)
		{
			auto image = MemImage::create(frame.imageDescriptor);
			frame.iod->loadFrameData(frame, *image, 0);
			const int index = group.set->add(std::shared_ptr<MemImage>(std::move(image)));
			frame.iod->loadFrameProperties(frame, *group.set, index);
		}

		CommonModule common(*first, 1);
		auto info = std::make_unique<ImageInfoDataComponent>();
		common.load(*info);
		group.set->setModality(common.modality.value(Data::AnyModality));
		group.set->setName(std::filesystem::path(first->name()).stem().string());
		group.set->components().add(std::move(info));
		groups.push_back(std::move(group));
	}
	for (DataSet* d : series)
	{
		d->iod->checkErrors(false);
		logErrors(*d->iod);
	}
	return groups;
}

std::unique_ptr<OwningDataList> loadDataSets(std::vector<DataSet>& dataSets)
{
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
		d.instance = instance.value(0);
		if (d.series.empty() || !seriesIndex.count(d.series))
		{
			if (!d.series.empty())
				seriesIndex[d.series] = series.size();
			series.emplace_back();
		}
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
	std::vector<std::unique_ptr<SharedImageSet>> further;
	for (Group& group : groups)
	{
		const std::string& file = group.frames.front().iod->name();
		auto extensions = IOD_Registry::cloneDefaultExtensions();
		for (auto& extension : extensions)
		{
			extension->registerErrorHandler([&file](const Error& e) {
				Log::logf(e.type == Error::Severe ? Log::Warning : Log::Info, logCategory, "{}: {}", file, e.message);
			});
			for (const FrameDescriptor& frame : group.frames)
			{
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

std::unique_ptr<OwningDataList> guarded(std::vector<DataSet>& dataSets)
{
	try
	{
		return loadDataSets(dataSets);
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

}    // namespace

std::unique_ptr<OwningDataList> Loader::load(const std::vector<std::filesystem::path>& files)
{
	initializeDcmtk();
	if (files.empty())
		return std::make_unique<OwningDataList>();
	std::vector<DataSet> dataSets;
	for (const auto& path : files)
		dataSets.push_back(readFile(path));
	return guarded(dataSets);
}

std::unique_ptr<OwningDataList> Loader::load(const std::filesystem::path& file)
{
	return load(std::vector<std::filesystem::path>{file});
}

std::unique_ptr<OwningDataList> Loader::loadFromMemory(const void* data, std::size_t size, const std::string& name)
{
	initializeDcmtk();
	std::vector<DataSet> dataSets;
	dataSets.push_back(readMemory(data, size, name));
	return guarded(dataSets);
}

DataIO::Format Loader::dataIoFormat()
{
	DataIO::Format format;
	format.name = "DICOM";
	format.extensions = {".dcm"};
	format.magic = "DICM";
	format.magicOffset = 128;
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
	return data && size >= 132 && std::memcmp(static_cast<const char*>(data) + 128, "DICM", 4) == 0;
}

bool Loader::isDicomFile(const std::filesystem::path& file)
{
	std::ifstream in(file, std::ios::binary);
	char header[132];
	if (!in.read(header, sizeof(header)))
		return false;
	return hasDicomPrefix(header, sizeof(header));
}

}    // namespace Talvoren::Dicom
