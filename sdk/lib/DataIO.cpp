/*
 * Chooses a reader or writer by the lower-cased extension of a path, trying the built-in formats
 * before those that plug-ins registered. The registry is shared by the whole process and copied
 * under its lock before a plug-in's load or save runs, so these may use the registry themselves.
 * Failures come back as null or false with a message for the caller, and standard exceptions from
 * a registered format are turned into such a message.
 */
#include "sdk/lib/DataIO.h"

#include "sdk/core/Log.h"
#include "sdk/lib/MemImage.h"
#include "sdk/lib/Mesh.h"
#include "sdk/lib/MeshIO.h"
#include "sdk/lib/PointCloud.h"
#include "sdk/lib/SafeFileWriter.h"
#include "sdk/lib/MetaImage.h"
#include "sdk/lib/MetaImageReader.h"
#include "sdk/lib/OwningDataList.h"
#include "sdk/lib/PngWriter.h"
#include "sdk/lib/SharedImageSet.h"
#include "sdk/lib/TalvorenFile.h"
#include "sdk/lib/TrackedSharedImageSet.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <limits>
#include <mutex>
#include <optional>

namespace Talvoren::DataIO {

namespace {

// Gives the part from the last dot on, so "a.b.MHA" yields ".mha" and a name without a dot yields
// an empty string. The unsigned char parameter matters because tolower is undefined for negative
// values other than EOF.
std::string extension(const std::filesystem::path& path)
{
	std::string e = path.extension().string();
	std::transform(e.begin(), e.end(), e.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
	return e;
}

struct FormatRegistry
{
	std::mutex mutex;
	std::vector<Format> formats;
};

// The registry is built on first use, so a format can be registered from another file's static
// initialiser regardless of initialisation order.
FormatRegistry& formatRegistry()
{
	static FormatRegistry r;
	return r;
}

// The extensions that registered formats cannot claim. ".png" and ".ply" are absent because they
// are built in for saving alone: a plug-in may register them for loading, while save still takes
// its own branch for them.
bool isBuiltIn(const std::string& e)
{
	return e == ".tvf" || e == ".mha" || e == ".mhd" || e == ".obj";
}

bool hasMagic(const std::filesystem::path& path, const Format& format)
{
	// An empty magic would equal the zero bytes read and so match every readable file.
	if (format.magic.empty())
		return false;
	std::ifstream in(path, std::ios::binary);
	if (!in || !in.seekg(static_cast<std::streamoff>(format.magicOffset)))
		return false;
	std::string bytes(format.magic.size(), '\0');
	// A file that ends too early fails the read: 4 magic bytes at offset 10 need at least 14
	// bytes.
	return in.read(bytes.data(), static_cast<std::streamsize>(bytes.size())) && bytes == format.magic;
}

/// The registered format that reads the file: by extension first, then by
/// magic bytes.
std::optional<Format> registeredFormat(const std::filesystem::path& path)
{
	const auto e = extension(path);
	std::vector<Format> formats;
	{
		// Working on a copy keeps the lock free while hasMagic opens files. The two passes below
		// let an extension match in a later format win over a magic match in an earlier one.
		std::lock_guard lock(formatRegistry().mutex);
		formats = formatRegistry().formats;
	}
	for (const Format& f : formats)
		if (std::find(f.extensions.begin(), f.extensions.end(), e) != f.extensions.end())
			return f;
	for (const Format& f : formats)
		if (hasMagic(path, f))
			return f;
	return std::nullopt;
}

std::string knownExtensions()
{
	std::string list = ".tvf, .mha, .mhd, .obj";
	// The mutex is not recursive, so callers must not hold it here.
	std::lock_guard lock(formatRegistry().mutex);
	for (const Format& f : formatRegistry().formats)
		for (const std::string& e : f.extensions)
			list += ", " + e;
	return list;
}

// The constant false lets callers report and fail in one expression, as in "return ok ||
// setError(...)". A null error drops the message.
bool setError(std::string* error, std::string message)
{
	if (error)
		*error = std::move(message);
	return false;
}

/// Why a list is not the one object of `what` a single-object format holds.
std::string givenInstead(const DataList& data, const char* what)
{
	if (data.size() == 1)
		return fmt::format("the one data object given is no {}", what);
	return fmt::format("{} data objects were given", data.size());
}

const SharedImageSet* singleImageSet(const DataList& data, const std::filesystem::path& path, const char* format, std::string* error)
{
	const auto sets = data.getImages();
	// Both counts are needed: an image set next to a mesh gives one set but two objects, and
	// writing it would silently lose the mesh.
	if (sets.size() != 1 || data.size() != 1)
	{
		setError(error, fmt::format("Cannot write '{}': a {} file holds one image set, but {}.", path.string(), format, givenInstead(data, "image set")));
		return nullptr;
	}
	return sets.front();
}

bool savePng(const SharedImageSet& set, const std::filesystem::path& path, std::string* error)
{
	const MemImage* mem = set.empty() ? nullptr : set.mem(-1);
	if (!mem)
		return setError(error, fmt::format("Cannot write '{}': the image set has no frame to show.", path.string()));
	const ImageDescriptor& d = mem->descriptor();
	if (d.slices() > 1)
		return setError(error, fmt::format("Cannot write '{}': a PNG picture holds a 2D image, but the frame is a volume of {} slices.", path.string(), d.slices()));
	std::string why;
	bool ok = false;
	// These two layouts are written unchanged. 16-bit images with several channels do not fit
	// either and go through the scaling below, which keeps the first channel alone.
	if (d.pixelType() == PixelType::UByte && d.channels() <= 4)
		ok = PngWriter::write(path, mem->data(), d.width(), d.height(), d.channels(), 8, why);
	else if (d.pixelType() == PixelType::UShort && d.channels() == 1)
		ok = PngWriter::write(path, mem->data(), d.width(), d.height(), 1, 16, why);
	else
	{
		// Other types: the first channel, scaled from its range onto 0..255.
		double low = std::numeric_limits<double>::max(), high = std::numeric_limits<double>::lowest();
		for (int y = 0; y < d.height(); ++y)
			for (int x = 0; x < d.width(); ++x)
			{
				const double v = mem->valueAsDouble(x, y);
				// NaN and infinite values stay out of the range, since an infinite bound would
				// make the scale useless.
				if (std::isfinite(v))
				{
					low = std::min(low, v);
					high = std::max(high, v);
				}
			}
		// With low -100 and high 300 the scale is 0.6375, so the value 0 becomes 63.75 and is
		// stored as 64. A constant image, or one without finite values, gets scale 0 and comes out
		// black instead of dividing by zero.
		const double scale = high > low ? 255.0 / (high - low) : 0.0;
		std::vector<std::uint8_t> gray(static_cast<std::size_t>(d.width()) * static_cast<std::size_t>(d.height()));
		for (int y = 0; y < d.height(); ++y)
			for (int x = 0; x < d.width(); ++x)
			{
				const double v = mem->valueAsDouble(x, y);
				// Non-finite pixels become 0, the same gray as the lowest value. They must not
				// reach lround, whose result for them is unspecified.
				gray[static_cast<std::size_t>(y) * static_cast<std::size_t>(d.width()) + static_cast<std::size_t>(x)] =
				    std::isfinite(v) ? static_cast<std::uint8_t>(std::lround((v - low) * scale)) : 0;
			}
		ok = PngWriter::write(path, gray.data(), d.width(), d.height(), 1, 8, why);
	}
	return ok || setError(error, why);
}

}    // namespace

void registerFormat(Format format)
{
	std::lock_guard lock(formatRegistry().mutex);
	auto& formats = formatRegistry().formats;
	// Lookups compare with the lower-cased extension of the path, so the registered ones must be
	// lower-case too.
	for (auto& e : format.extensions)
		std::transform(e.begin(), e.end(), e.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
	// A built-in extension is dropped without rejecting the format, which can still be found by
	// its other extensions or its magic.
	std::erase_if(format.extensions, isBuiltIn);
	// The replacement goes to the end of the list. Where two formats share an extension, the
	// earlier one wins, so registering again can change which is picked.
	std::erase_if(formats, [&](const Format& f) { return f.name == format.name; });
	formats.push_back(std::move(format));
}

bool canLoad(const std::filesystem::path& path)
{
	// For an extension that neither a built-in nor a registered format claims, this opens the file
	// to compare magic bytes, so the answer can depend on its contents.
	return isBuiltIn(extension(path)) || registeredFormat(path).has_value();
}

bool canSave(const std::filesystem::path& path)
{
	const auto e = extension(path);
	if (isBuiltIn(e) || e == ".png" || e == ".ply")
		return true;
	std::lock_guard lock(formatRegistry().mutex);
	for (const Format& f : formatRegistry().formats)
		if (f.save && std::find(f.extensions.begin(), f.extensions.end(), e) != f.extensions.end())
			return true;
	return false;
}

std::unique_ptr<OwningDataList> load(const std::filesystem::path& path, std::string* error)
{
	const auto e = extension(path);
	if (e == ".tvf")
	{
		TalvorenFile file(path);
		auto list = file.load();
		if (!list)
			setError(error, file.error());
		return list;
	}
	if (e == ".mha" || e == ".mhd")
	{
		auto set = MetaImage::load(path, error);
		if (!set)
			return nullptr;
		auto list = std::make_unique<OwningDataList>();
		list->add(std::move(set));
		return list;
	}
	if (e == ".obj")
	{
		auto mesh = MeshIO::load(path, error);
		if (!mesh)
			return nullptr;
		auto list = std::make_unique<OwningDataList>();
		list->add(std::move(mesh));
		return list;
	}
	// A format registered without a load function falls through to the message about unknown
	// types.
	if (auto format = registeredFormat(path); format && format->load)
	{
		std::string why;
		std::unique_ptr<OwningDataList> list;
		try
		{
			list = format->load(path, &why);
		}
		catch (const std::exception& ex)
		{
			why = ex.what();
		}
		// A null list counts as failure even if the format gave no reason; a general message then
		// stands in.
		if (!list)
			setError(error, why.empty() ? fmt::format("Cannot read '{}' as {}.", path.string(), format->name) : why);
		return list;
	}
	setError(error, fmt::format("Cannot read '{}': files of type '{}' are not known ({} are).", path.string(), e, knownExtensions()));
	return nullptr;
}

std::vector<std::filesystem::path> companionsRead(const std::filesystem::path& path)
{
	const auto e = extension(path);
	if (e != ".mha" && e != ".mhd")
		return {};
	MetaImageReader reader;
	std::error_code error;
	// The comparison asks the file system whether both paths name the same file, so different
	// spellings of one path match. Passing an error code makes a missing data file compare as
	// different instead of throwing, and it is still listed.
	if (!reader.open(path) || std::filesystem::equivalent(reader.dataPath(), path, error))
		return {};
	return {reader.dataPath()};
}

std::vector<std::filesystem::path> companionsWritten(const std::filesystem::path& path)
{
	const auto e = extension(path);
	// As `save` writes them: uncompressed, the pixels in the header's file
	// only for the exact extension ".mha".
	if ((e != ".mha" && e != ".mhd") || path.extension() == ".mha")
		return {};
	// Both "scan.mhd" and "scan.MHA" give "scan.raw". This has to stay in step with what the
	// MetaImage writer does, or callers are told of the wrong file.
	return {std::filesystem::path(path).replace_extension(".raw")};
}

bool save(const DataList& data, const std::filesystem::path& path, std::string* error)
{
	const auto e = extension(path);
	if (e == ".tvf")
	{
		TalvorenFile file(path);
		return file.save(data) || setError(error, file.error());
	}
	if (e == ".mha" || e == ".mhd")
	{
		const SharedImageSet* set = singleImageSet(data, path, "MetaImage", error);
		if (!set || !MetaImage::save(path, *set, 0, error))
			return false;
		// The save still succeeds here; the lost tracking is reported in the log and not through
		// the error text.
		if (const auto* tracked = dynamic_cast<const TrackedSharedImageSet*>(set); tracked && tracked->numTracking() > 0)
			Log::logf(Log::Warning, "DataIO", "The tracking of '{}' is not stored in the MetaImage '{}'; save it as .tvf to keep it.", set->name(), path.string());
		return true;
	}
	if (e == ".obj")
	{
		// The size is checked before the first object is looked at, and the cast gives null for an
		// object of another type, so both cases end in the same message.
		const auto* mesh = data.size() == 1 ? dynamic_cast<const Mesh*>(data.at(0)) : nullptr;
		if (!mesh)
			return setError(error, fmt::format("Cannot write '{}': a Wavefront OBJ file holds one mesh, but {}.", path.string(), givenInstead(data, "mesh")));
		return MeshIO::save(*mesh, path, error);
	}
	if (e == ".png")
	{
		const SharedImageSet* set = singleImageSet(data, path, "PNG", error);
		return set && savePng(*set, path, error);
	}
	if (e == ".ply")
	{
		const auto* cloud = data.size() == 1 ? dynamic_cast<const PointCloud*>(data.at(0)) : nullptr;
		if (!cloud)
			return setError(error, fmt::format("Cannot write '{}': a PLY file holds one point cloud, but {}.", path.string(), givenInstead(data, "point cloud")));
		SafeFileWriter writer(path);
		// The chain stops at the first step that fails, so commit is reached after the whole text
		// was written, and the writer's error describes the failed step.
		if (!writer.open() || !writer.write(PointCloudIO::plyText(*cloud)) || !writer.commit())
			return setError(error, fmt::format("Cannot write '{}': {}", path.string(), writer.error()));
		return true;
	}
	std::vector<Format> formats;
	{
		std::lock_guard lock(formatRegistry().mutex);
		formats = formatRegistry().formats;
	}
	// Magic bytes play no part in saving. The first format with a save function and the extension
	// decides alone: when it fails, later formats are not tried.
	for (const Format& f : formats)
		if (f.save && std::find(f.extensions.begin(), f.extensions.end(), e) != f.extensions.end())
		{
			std::string why;
			try
			{
				if (f.save(data, path, &why))
					return true;
			}
			catch (const std::exception& ex)
			{
				why = ex.what();
			}
			return setError(error, why.empty() ? fmt::format("Cannot write '{}' as {}.", path.string(), f.name) : why);
		}
	return setError(error, fmt::format("Cannot write '{}': files of type '{}' are not known (.tvf, .mha, .mhd, .obj, .png and .ply are).", path.string(), e));
}

}    // namespace Talvoren::DataIO
