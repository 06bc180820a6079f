/*
 * Converts between MetaImage files and `SharedImageSet` frames. Loading takes size, spacing and
 * pose from the parsed header, then walks the pixel data front to back with one reader, reading or
 * skipping one frame per step, so the loop must keep that order. Saving collects views of the
 * frames' pixels, builds a header and hands both to the writer. The two directions share one type
 * table and must mirror each other in the pose, because the file places the first pixel while the
 * set's matrix places the image centre.
 */
#include "sdk/lib/MetaImage.h"

#include "sdk/core/Log.h"
#include "sdk/lib/MemImage.h"
#include "sdk/lib/MetaImageReader.h"
#include "sdk/lib/MetaImageWriter.h"
#include "sdk/lib/SharedImageSet.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <Eigen/Core>

#include <charconv>
#include <cmath>
#include <map>

namespace Talvoren {

namespace {

using ET = MetaImageHeader::ElementType;

// Searched in both directions, by `pixelType` when loading and by `elementType` when saving, so
// each side may appear only once.
constexpr std::pair<ET, int> typeMap[] = {
	{ET::Char, PixelType::Byte},   {ET::UChar, PixelType::UByte}, {ET::Short, PixelType::Short}, {ET::UShort, PixelType::UShort},
	{ET::Int, PixelType::Int},     {ET::UInt, PixelType::UInt},   {ET::Float, PixelType::Float}, {ET::Double, PixelType::Double},
};

// "{}" gives the shortest text that reads back as the same double, so pose and spacing lose
// nothing in the header.
std::string numbers(const double* values, int n)
{
	std::string out;
	for (int i = 0; i < n; ++i)
		out += fmt::format("{}{}", i ? " " : "", values[i]);
	return out;
}

// The constant false lets `save` fail in one return statement; `load` ignores it and returns null
// itself.
bool setError(std::string* error, std::string message)
{
	if (error)
		*error = std::move(message);
	return false;
}

}    // namespace

int MetaImage::pixelType(MetaImageHeader::ElementType type)
{
	for (const auto& [t, p] : typeMap)
		if (t == type)
			return p;
	return PixelType::PixelTypeUnknown;
}

std::optional<MetaImageHeader::ElementType> MetaImage::elementType(int pixelType)
{
	for (const auto& [t, p] : typeMap)
		if (p == pixelType)
			return t;
	return std::nullopt;
}

// One per-frame field is enough. Only 3D headers qualify: in a 4D file the last axis already
// counts the volumes.
bool MetaImage::isFrameSequence(const MetaImageHeader& header)
{
	if (header.dimensions() != 3)
		return false;
	for (const auto& f : header.fields())
		if (MetaImageHeader::parseFrameFieldKey(f.key))
			return true;
	return false;
}

std::unique_ptr<SharedImageSet> MetaImage::load(const std::filesystem::path& path, std::string* error, const std::function<bool(std::int64_t)>& readNow)
{
	MetaImageReader reader;
	if (!reader.open(path))
	{
		setError(error, reader.error());
		return nullptr;
	}
	const auto& h = reader.header();
	const int dims = h.dimensions();
	const bool sequence = isFrameSequence(h);
	// Frames: the last axis of a sequence or of a 4D file; else a single image.
	const int frameDims = sequence ? 2 : std::min(dims, 3);
	// Sizes "640 480 100" give 100 frames of 640 × 480 for a sequence (`frameDims` 2), but one
	// volume of 100 slices otherwise (`frameDims` 3).
	const std::int64_t frames = dims > frameDims ? h.sizes()[static_cast<std::size_t>(frameDims)] : 1;

	Eigen::Vector3i size(1, 1, 1);
	Eigen::Vector3d spacing(1, 1, 1);
	for (int i = 0; i < frameDims; ++i)
	{
		size[i] = static_cast<int>(h.sizes()[static_cast<std::size_t>(i)]);
		spacing[i] = h.spacing()[static_cast<std::size_t>(i)];
	}
	ImageDescriptor descriptor(pixelType(h.elementType()), size, h.channels());
	descriptor.setSpacing(spacing, true);

	// Pose: world = Offset + D · (pixel · spacing); with the origin moved to the
	// image centre, the translation gains D · centre. TransformMatrix lists
	// the direction of each image axis in turn (D column by column), as every
	// other reader of the format takes it.
	Eigen::Matrix4d pose = Eigen::Matrix4d::Identity();
	// Counts the header's axes, not the frame's: a sequence has 2D frames but keeps its full 3D
	// pose. Axes beyond `n` stay as in the identity.
	const int n = std::min(dims, 3);
	for (int r = 0; r < n; ++r)
	{
		// The stride is `dims`, not `n`: in a 4D file the second direction starts at number 4, and
		// the fourth number of each direction is passed over.
		for (int c = 0; c < n; ++c)
			pose(r, c) = h.transformMatrix()[static_cast<std::size_t>(c * dims + r)];
		pose(r, 3) = h.offset()[static_cast<std::size_t>(r)];
	}
	// The header checked that the directions are orthogonal and span the
	// space; their lengths would scale the image a second time over its
	// spacing, so they are taken as unit directions, as other readers of
	// the format take them, and the change is said.
	std::vector<std::string> lengths;
	// This has to come before the shift to the centre, which multiplies by these directions and
	// would otherwise be stretched by their length.
	for (int c = 0; c < n; ++c)
		if (const double length = pose.block(0, c, n, 1).norm(); std::abs(length - 1.0) > MetaImageHeader::directionTolerance)
		{
			lengths.push_back(fmt::format("{:g}", length));
			pose.block(0, c, n, 1) /= length;
		}
	if (!lengths.empty())
	{
		const std::string* given = h.value("TransformMatrix");
		for (const char* other : {"Rotation", "Orientation"})
			given = given ? given : h.value(other);
		Log::logf(Log::Warning, "MetaImage",
		          "{}: the transform matrix '{}' holds directions of length {}, not 1; they were taken as unit directions (the spacing "
		          "alone gives the voxel size).",
		          path.string(), given ? *given : std::string(), fmt::join(lengths, ", "));
	}
	// Half the distance between the first and last pixel centres, hence size minus one: 5 pixels
	// with spacing 2 give 4. An axis of one pixel adds nothing.
	const Eigen::Vector3d centre = (size.cast<double>() - Eigen::Vector3d::Ones()).cwiseProduct(spacing) / 2.0;
	pose.block<3, 1>(0, 3) += pose.block<3, 3>(0, 0) * centre;

	// Keyed by frame number, so "Seq_Frame1_Timestamp" and "Seq_Frame0001_Timestamp" are the same
	// frame and the later one counts. A value that is not wholly a number leaves its frame without
	// an entry.
	std::map<std::int64_t, double> timestamps;
	for (const auto& f : h.fields())
		if (const auto field = MetaImageHeader::parseFrameFieldKey(f.key); field && field->name == "Timestamp")
		{
			double t = 0.0;
			const auto [end, ec] = std::from_chars(f.value.data(), f.value.data() + f.value.size(), t);
			if (ec == std::errc() && end == f.value.data() + f.value.size())
				timestamps[field->frame] = t;
		}
	// The keys are distinct and never negative, so at least `frames` of them, all below `frames`,
	// must be exactly 0 to `frames` - 1. For 3 frames, {0, 1, 2} passes, while {0, 1} and {0, 1,
	// 3} leave the whole set without timestamps.
	const bool withTimestamps = frames > 0 && static_cast<std::int64_t>(timestamps.size()) >= frames &&
	                            std::all_of(timestamps.begin(), timestamps.end(), [&](const auto& e) { return e.first < frames; });

	auto set = std::make_unique<SharedImageSet>();
	// Two extensions are dropped: "scan.seq.mha" becomes "scan".
	set->setName(path.stem().stem().string());
	// Other tools mark CT, MR and ultrasound; anything else stays unknown.
	if (const std::string* modality = h.value("Modality"))
	{
		if (*modality == "MET_MOD_CT")
			set->setModality(Data::CT);
		else if (*modality == "MET_MOD_MR")
			set->setModality(Data::MR);
		else if (*modality == "MET_MOD_US")
			set->setModality(Data::Ultrasound);
	}
	for (std::int64_t i = 0; i < frames; ++i)
	{
		// A file with a single frame is read at once without asking `readNow`.
		if (readNow && frames > 1 && !readNow(i))
		{
			// Moves the shared reader past this frame; without it the next frame would be filled
			// with these pixels.
			if (!reader.skipPixels(descriptor.byteSize()))
			{
				setError(error, reader.error());
				return nullptr;
			}
			// Runs after `load` has returned, so it captures copies and opens the file anew. For
			// frame 3 of 1000 bytes each, the header must announce at least 4000 bytes; 3000 are
			// skipped and 1000 read. Failure can only be thrown here, as there is no `error` left
			// to fill.
			auto later = std::make_shared<SharedImage>(descriptor, [path, descriptor, i]() {
				MetaImageReader again;
				std::unique_ptr<MemImage> mem = MemImage::createUnfilled(descriptor);
				if (!again.open(path) || again.header().pixelBytes() < static_cast<std::uint64_t>(i + 1) * descriptor.byteSize() ||
				    !again.skipPixels(static_cast<std::uint64_t>(i) * descriptor.byteSize()) ||
				    !again.readPixels({static_cast<std::uint8_t*>(mem->data()), static_cast<std::size_t>(mem->byteSize())}))
					throw std::runtime_error(fmt::format("Frame {} of the MetaImage '{}' could not be read again from its file ({}); it changed or went since it was loaded.",
					                                     i, path.string(), again.error()));
				return mem;
			});
			const int index = withTimestamps ? set->add(std::move(later), timestamps[i]) : set->add(std::move(later));
			set->setMatrix(pose, index);
			continue;
		}
		std::unique_ptr<MemImage> mem;
		try
		{
			// Sizes come from the file, so a failed allocation becomes an error message rather
			// than an exception leaving `load`.
			mem = MemImage::create(descriptor);
		}
		catch (const std::exception& e)
		{
			setError(error, fmt::format("Cannot read the MetaImage '{}': its frames cannot be held in memory ({}).", path.string(), e.what()));
			return nullptr;
		}
		if (!reader.readPixels({static_cast<std::uint8_t*>(mem->data()), static_cast<std::size_t>(mem->byteSize())}))
		{
			setError(error, reader.error());
			return nullptr;
		}
		const int index = withTimestamps ? set->add(std::make_shared<SharedImage>(std::move(mem)), timestamps[i])
		                                 : set->add(std::move(mem));
		set->setMatrix(pose, index);
	}
	return set;
}

bool MetaImage::save(const std::filesystem::path& path, const SharedImageSet& set, int compressionLevel, std::string* error)
{
	const auto failWith = [&](const std::string& why) { return setError(error, fmt::format("Cannot write the MetaImage '{}': {}", path.string(), why)); };
	if (set.empty())
		return failWith("the image set has no frames.");
	const MemImage* first = set.mem(0);
	if (!first)
		return failWith("its first frame has no pixels in memory.");
	const ImageDescriptor& d = first->descriptor();
	const auto type = elementType(d.pixelType());
	if (!type)
		return failWith(fmt::format("pixel type {} has no MetaImage element type.", d.pixelType()));
	// Views, not copies: the frames' buffers must stay alive and in place until the writer
	// returns.
	std::vector<std::span<const std::uint8_t>> pixels;
	for (int i = 0; i < set.size(); ++i)
	{
		const MemImage* mem = set.mem(i);
		if (!mem || !mem->descriptor().isPixelBufferCompatible(d))
			return failWith(fmt::format("frame {} differs in layout from the first frame; a MetaImage holds frames of one layout.", i));
		pixels.emplace_back(static_cast<const std::uint8_t*>(mem->data()), static_cast<std::size_t>(mem->byteSize()));
	}
	const bool volume = d.slices() > 1;
	const bool several = set.size() > 1;
	// The count of frames becomes the last axis: 2D frames give width, height, count; volumes give
	// width, height, slices, count. A count of one adds no axis.
	std::vector<std::int64_t> sizes = {d.width(), d.height()};
	if (volume)
		sizes.push_back(d.slices());
	if (several)
		sizes.push_back(set.size());
	auto header = MetaImageHeader::make(sizes, *type, d.channels());

	// A single 2D image keeps only its in-plane pose; sequences and volumes keep it all.
	const int n = static_cast<int>(std::min<std::size_t>(sizes.size(), 3));
	// The header has room for one pose, and the first frame gives it.
	const Eigen::Matrix4d pose = set.matrix(0);
	const Eigen::Vector3d centre = (d.dimensions().cast<double>() - Eigen::Vector3d::Ones()).cwiseProduct(d.spacing()) / 2.0;
	// Undoes the shift made in `load`. With an identity rotation, 5 pixels of spacing 2 and a
	// translation of 10, the offset is 10 - 4 = 6, and loading adds the 4 again.
	const Eigen::Vector3d offset = pose.block<3, 1>(0, 3) - pose.block<3, 3>(0, 0) * centre;
	const std::size_t all = sizes.size();
	// Starts as identity, zero offset and unit spacing, which is what the time axis of a series of
	// volumes keeps, since the loop below fills at most three axes.
	std::vector<double> matrix(all * all, 0.0), origin(all, 0.0), spacing(all, 1.0);
	for (std::size_t i = 0; i < all; ++i)
		matrix[i * all + i] = 1.0;
	for (int r = 0; r < n; ++r)
	{
		// Axis by axis: the numbers of column c are the direction of image axis c.
		for (int c = 0; c < n; ++c)
			matrix[static_cast<std::size_t>(c) * all + static_cast<std::size_t>(r)] = pose(r, c);
		origin[static_cast<std::size_t>(r)] = offset[r];
		spacing[static_cast<std::size_t>(r)] = d.spacing()[r];
	}
	// Each `setValue` interprets the whole header again, so a spacing that is not positive or
	// directions that are not orthogonal stop the save before the writer is called.
	if (!header.setValue("TransformMatrix", numbers(matrix.data(), static_cast<int>(matrix.size()))) ||
	    !header.setValue("Offset", numbers(origin.data(), static_cast<int>(origin.size()))) ||
	    !header.setValue("ElementSpacing", numbers(spacing.data(), static_cast<int>(spacing.size()))))
		return failWith("the frames' pose or spacing cannot be written.");
	switch (set.modality())
	{
		case Data::CT: header.addField("Modality", "MET_MOD_CT"); break;
		case Data::MR: header.addField("Modality", "MET_MOD_MR"); break;
		case Data::Ultrasound: header.addField("Modality", "MET_MOD_US"); break;
		default: break;
	}
	if (several && !volume)
	{
		// These fields tell a sequence from a volume when the file is loaded. The status is
		// written for each frame even without timestamps; otherwise `isFrameSequence` would find
		// nothing and the frames would come back as slices.
		header.addField("Kinds", "domain domain list");
		for (int i = 0; i < set.size(); ++i)
		{
			if (set.hasTimestamps())
				header.addField(fmt::format("Seq_Frame{:04}_Timestamp", i), fmt::format("{}", set.timestamp(i)));
			header.addField(fmt::format("Seq_Frame{:04}_ImageStatus", i), "OK");
		}
	}
	std::string why;
	if (!MetaImageWriter::write(path, header, pixels, compressionLevel, why))
		return setError(error, why);
	return true;
}

}    // namespace Talvoren
