/*
 * Turns read and write failures that the library reports through return values into exceptions,
 * and switches for a limited time how native files deliver their pixels. Those switches are
 * TalvorenFile settings shared beyond the guard objects here, so each guard puts back the value it
 * found, and nested guards must end in reverse order. loadForViews builds on load: it reads with
 * pixels deferred, then has readPixelsLeft fetch them for image sets other than sweeps.
 */
#include "host/DataFiles.h"

#include "host/InfoCommand.h"
#include "sdk/lib/DataIO.h"
#include "sdk/lib/PngWriter.h"
#include "sdk/lib/SharedImage.h"
#include "sdk/lib/SharedImageSet.h"
#include "sdk/lib/TalvorenFile.h"
#include "sdk/lib/TrackedSharedImageSet.h"

#include <fmt/format.h>

#include <stdexcept>

namespace Talvoren::Host::DataFiles {

namespace {

// Native files read while it lives leave their pixel blocks of
// `smallestMappedBlock` bytes and more in the file until first used.
struct ReadPixelDataWhenUsed
{
	// Initialised before the constructor body runs, so it holds the setting from before the
	// switch.
	const bool before = TalvorenFile::readsPixelDataWhenUsed();
	ReadPixelDataWhenUsed() { TalvorenFile::setReadsPixelDataWhenUsed(true, smallestMappedBlock); }
	~ReadPixelDataWhenUsed() { TalvorenFile::setReadsPixelDataWhenUsed(before); }
	ReadPixelDataWhenUsed(const ReadPixelDataWhenUsed&) = delete;
	ReadPixelDataWhenUsed& operator=(const ReadPixelDataWhenUsed&) = delete;
};

}    // namespace

MappedPixelData::MappedPixelData()
    : m_before(TalvorenFile::mapsPixelData())
{
	TalvorenFile::setMapsPixelData(true, smallestMappedBlock);
}

MappedPixelData::~MappedPixelData()
{
	TalvorenFile::setMapsPixelData(m_before);
}

OwningDataList load(const std::filesystem::path& path)
{
	std::string error;
	std::unique_ptr<OwningDataList> data = DataIO::load(path, &error);
	if (!data)
		throw std::runtime_error(error.empty() ? fmt::format("Cannot read {}.", path.string()) : error);
	if (data->empty())
		throw std::runtime_error(fmt::format("The file {} holds no data.", path.string()));
	return std::move(*data);
}

bool isSweep(const Data& data)
{
	const bool tracked = dynamic_cast<const TrackedSharedImageSet*>(&data) != nullptr;
	// Being tracked is not enough by itself: a tracked set of another modality counts only if its
	// type name matches.
	return InfoCommand::typeName(data) == "UltrasoundSweep" || (tracked && data.modality() == Data::Ultrasound);
}

OwningDataList loadForViews(const std::filesystem::path& path)
{
	OwningDataList data;
	{
		// The inner scope restores the setting before the pixels are fetched below, and also when
		// load throws.
		const ReadPixelDataWhenUsed later;
		data = load(path);
	}
	for (Data* item : data)
	{
		auto* set = dynamic_cast<SharedImageSet*>(item);
		std::string why;
		if (set && !isSweep(*item) && readPixelsLeft(*set, why) > 0)
			throw std::runtime_error(fmt::format("Cannot read {}: {}", path.string(), why));
	}
	return data;
}

// One failing image does not stop the rest; `why` stays untouched when the result is 0.
int readPixelsLeft(SharedImageSet& set, std::string& why)
{
	int failed = 0;
	for (int i = 0; i < set.size(); ++i)
	{
		SharedImage* image = set.get(i);
		if (!image || !image->isMemPending())
			continue;
		try
		{
			// Thrown to the handler below, so that null pixels count like an exception.
			if (!image->mem())
				throw std::runtime_error("its pixels could not be read.");
		}
		catch (const std::exception& e)
		{
			// If the second and fourth of five images fail, `why` keeps the second's reason and
			// the result is 2.
			if (failed++ == 0)
				why = e.what();
		}
	}
	return failed;
}

void save(const DataList& data, const std::filesystem::path& path)
{
	std::string error;
	if (!DataIO::save(data, path, &error))
		throw std::runtime_error(error.empty() ? fmt::format("Cannot write {}.", path.string()) : error);
}

void savePicture(const Picture& picture, const std::filesystem::path& path)
{
	std::string error;
	if (!PngWriter::write(path, picture.pixels.data(), picture.width, picture.height, picture.channels, 8, error))
		throw std::runtime_error(error.empty() ? fmt::format("Cannot write {}.", path.string()) : error);
}

}    // namespace Talvoren::Host::DataFiles
