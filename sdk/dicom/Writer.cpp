/*
 * Builds a DICOM data set in memory from one image set and then puts it on disk under a temporary
 * name before it takes the final one. The list overload only checks its input and passes the set
 * on. The registered writers are asked in order, and the first that accepts decides the outcome.
 */
#include "sdk/dicom/Writer.h"

#include "sdk/dicom/IOD_Registry.h"
#include "sdk/lib/DataList.h"
#include "sdk/lib/SharedImageSet.h"

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <fmt/format.h>

#include <system_error>

namespace Talvoren::Dicom {

namespace {

bool fail(std::string* error, std::string message)
{
	if (error)
		*error = std::move(message);
	return false;
}

}    // namespace

bool Writer::save(const DataList& data, const std::filesystem::path& path, std::string* error)
{
	const auto sets = data.getImages();
	// Both counts matter: one image set beside another object gives 1 and 2, and is refused rather
	// than written without the other object.
	if (sets.size() != 1 || data.size() != 1)
		return fail(error, fmt::format("Cannot write '{}': a DICOM file holds exactly one image set, and {} objects were given.", path.string(), data.size()));
	return save(*sets.front(), path, error);
}

bool Writer::save(const SharedImageSet& set, const std::filesystem::path& path, std::string* error)
{
	const auto writers = IOD_Registry::writers();
	for (const auto& writer : writers)
	{
		const std::string sopClass = writer.sopClass(set);
		// An empty UID means that this writer declines. Once one accepts, a failure ends the save
		// and no later writer is tried.
		if (sopClass.empty())
			continue;
		DcmFileFormat file;
		try
		{
			auto iod = writer.create(file.getDataset(), set);
			if (!iod)
				return fail(error, fmt::format("Cannot write '{}': the DICOM writer '{}' made no data set.", path.string(), writer.name));
			if (!iod->savePixelData(set) || !iod->save())
				return fail(error, fmt::format("Cannot write '{}': the DICOM writer '{}' cannot store the set.", path.string(), writer.name));
		}
		catch (const std::exception& e)
		{
			return fail(error, fmt::format("Cannot write '{}': {}", path.string(), e.what()));
		}
		std::filesystem::path partial = path;
		// Appends to the full name, so "scan.dcm" becomes "scan.dcm.partial" in the same directory
		// and the rename need not move data elsewhere.
		partial += ".partial";
		const OFCondition status = file.saveFile(OFFilename(partial.c_str()), EXS_LittleEndianExplicit, EET_ExplicitLength, EGL_recalcGL, EPD_withoutPadding);
		// Taking an error code keeps the file system calls from throwing, since they lie outside
		// the try block.
		std::error_code ec;
		if (status.bad())
		{
			std::filesystem::remove(partial, ec);
			return fail(error, fmt::format("Cannot write '{}': {}.", path.string(), status.text()));
		}
		std::filesystem::rename(partial, path, ec);
		if (ec)
		{
			std::filesystem::remove(partial, ec);
			return fail(error, fmt::format("Cannot write '{}': the finished file cannot take its name.", path.string()));
		}
		return true;
	}
	return fail(error, fmt::format("Cannot write '{}': no DICOM writer takes '{}' ({} writers are registered; the ultrasound plug-in's writes sweeps).",
		path.string(), set.name(), writers.size()));
}

}    // namespace Talvoren::Dicom
