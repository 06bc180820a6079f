/*
 * Reads 3D recordings from Philips private elements: compressed scanline volumes, their probe
 * angles and depths, and an ECG. Two parallel tables, looked up by data type, give the size, time
 * and bytes of each frame. Volume dimensions are estimated from frame 0 and then hold for the
 * whole recording. Memory limits are checked before anything is decompressed; a damaged frame
 * rejects all volumes, while a missing geometry or ECG costs only itself. The control path in load
 * is volumes first, then optional scan conversion, then the ECG, which is attached to each set
 * that is returned.
 */
#include "us/dicom/PhilipsScanlineVolumeDatasetHandler.h"

#include "sdk/core/Log.h"
#include "sdk/core/Platform.h"
#include "sdk/core/Progress.h"
#include "sdk/core/Properties.h"
#include "sdk/dicom/CommonModule.h"
#include "sdk/dicom/DatasetModuleList.h"
#include "sdk/dicom/Element.h"
#include "sdk/dicom/ImageInfoDataComponent.h"
#include "sdk/dicom/MultiFrameImageIOD.h"
#include "sdk/dicom/SourceInfoComponent.h"
#include "sdk/lib/ImageProcessing.h"
#include "sdk/lib/MemImage.h"
#include "sdk/lib/OwningDataList.h"
#include "sdk/lib/PixelType.h"
#include "sdk/lib/SharedImageSet.h"
#include "sdk/lib/TypedImage.h"
#include "sdk/lib/VitalsDataComponent.h"
#include "us/dicom/VolumeDimensionEstimate.h"

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcsequen.h>
#include <fmt/format.h>
#include <zlib.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <numbers>
#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>

namespace Talvoren::US {

namespace {

constexpr const char* philipsScanlineVolumeDatasetHandlerCategory = "US.DicomPhilips";
/// The depths of the private elements are 98 % of the true ones.
constexpr double depthScale = 1.0204081632653061;

DcmTagKey privateTag(uint16_t element)
{
	return DcmTagKey(0x200D, element);
}

/// The bytes of an OB element of the item, or none when it is missing or empty.
bool elementBytes(DcmItem& item, uint16_t element, const uint8_t*& bytes, std::size_t& length)
{
	const Uint8* data = nullptr;
	unsigned long count = 0;
	// The pointer refers to memory the element owns, so it must not outlive the data set. The
	// search does not descend into nested sequences.
	if (item.findAndGetUint8Array(privateTag(element), data, &count, false).bad() || !data)
		return false;
	bytes = data;
	length = count;
	return true;
}

/// N of (200D,3010): nothing when absent, -1 when unreadable (refused like a negative count).
std::optional<long long> entryCount(DcmItem& item)
{
	Dicom::Element<int> count(&item, DcmTag(privateTag(0x3010)));
	if (!count.exists())
		return std::nullopt;
	return count.isValid() ? count.value() : -1;
}

std::string column(const Eigen::Vector3i& v)
{
	return fmt::format("{}\n{}\n{}", v.x(), v.y(), v.z());
}

// Builds a little-endian value byte by byte, so neither the host's byte order nor the address's
// alignment matters: 34 12 gives 0x1234, FF FF gives -1.
int16_t readInt16(const uint8_t* p)
{
	return static_cast<int16_t>(uint16_t(p[0]) | uint16_t(p[1]) << 8);
}

/// A volume over bytes decompressed before its dimensions were known.
class OwnedBytesImage final : public TypedImage<uint8_t>
{
public:
	// The base takes the raw address before the member takes ownership. Bases are initialised
	// before members, so the pointer is still set when it is read.
	OwnedBytesImage(const ImageDescriptor& descriptor, std::unique_ptr<uint8_t[]> bytes)
	    : TypedImage<uint8_t>(descriptor, bytes.get())
	    , m_bytes(std::move(bytes))
	{
	}
	bool ownsMemory() const override { return true; }

private:
	std::unique_ptr<uint8_t[]> m_bytes;
};

/// Decompresses a zlib stream in one pass: its first `size` bytes into
/// `target`, the rest only counted, `length` all it holds. zlib's code as
/// `uncompress` gives it: Z_OK for a whole stream, Z_DATA_ERROR for damaged
/// or incomplete data, Z_BUF_ERROR for a stream of more than `limit` bytes.
int inflateInto(const uint8_t* payload, std::size_t payloadLength, uint8_t* target, uint64_t size, uint64_t limit, uint64_t& length)
{
	// The target needs room for `size` bytes and is not written past them. The count is reset here
	// so that it is defined on the early returns too.
	length = 0;
	z_stream stream{};
	// zlib counts its input in a uInt; a longer payload would be cut by the cast below.
	if (payloadLength > std::numeric_limits<uInt>::max())
		return Z_DATA_ERROR;
	if (inflateInit(&stream) != Z_OK)
		return Z_MEM_ERROR;
	stream.next_in = const_cast<Bytef*>(payload);
	stream.avail_in = static_cast<uInt>(payloadLength);
	std::vector<uint8_t> scratch(64 * 1024);
	constexpr uint64_t chunk = std::numeric_limits<uInt>::max();
	int code = Z_OK;
	while (code == Z_OK)
	{
		// The first phase fills the target in pieces no larger than a uInt can count. After that
		// the stream runs on into scratch, overwritten on each pass, so its true length becomes
		// known without storing the surplus.
		if (length < size)
		{
			stream.next_out = target + length;
			stream.avail_out = static_cast<uInt>(std::min(size - length, chunk));
		}
		else
		{
			// One byte past the limit tells a stream that ends there from a longer one.
			if (length > limit)
			{
				// Leaves by break, not by return, so that inflateEnd below still releases zlib's
				// state.
				code = Z_BUF_ERROR;
				break;
			}
			stream.next_out = scratch.data();
			// Never zero, as length is at most limit here. With a limit of 100 and 100 bytes read,
			// one byte of room is offered: a stream that ends there leaves it unused and passes,
			// one of 101 bytes fills it and is refused.
			stream.avail_out = static_cast<uInt>(std::min<uint64_t>(scratch.size(), limit + 1 - length));
		}
		const uInt before = stream.avail_out;
		code = inflate(&stream, Z_NO_FLUSH);
		length += before - stream.avail_out;
		// Without room lacking, no progress means the input ended early.
		if (code == Z_BUF_ERROR || code == Z_NEED_DICT)
			code = Z_DATA_ERROR;
	}
	inflateEnd(&stream);
	// A stream can end in the same call that passes the limit, before the check in the loop sees
	// it.
	if (code == Z_STREAM_END)
		return length > limit ? Z_BUF_ERROR : Z_OK;
	return code;
}

}    // namespace

namespace {

// Entry i of frames and entry i of chunks describe the same frame: its stated size in the first,
// its bytes in the second.
struct BlockTables
{
	std::vector<PhilipsScanlineVolumeDatasetHandler::FrameTableEntry> frames;
	std::vector<PhilipsScanlineVolumeDatasetHandler::VolumeTableEntry> chunks;
};

/// Both tables of the block of this data type, of equal non-zero length;
/// nothing when the block is missing or empty, or, with `failure` logged,
/// malformed.
std::optional<BlockTables> readBlock(DcmDataset& dataset, const char* dataType, const char* failure)
{
	using Handler = PhilipsScanlineVolumeDatasetHandler;
	DcmItem* item = Handler::findDataItem(dataset, dataType);
	if (!item)
		return std::nullopt;
	// Filled in by the frame table and needed to read the volume table, so the two must be read in
	// this order.
	int32_t entrySize = 0;
	auto frames = Handler::readFrameTable(*item, entrySize);
	auto chunks = frames ? Handler::readVolumeTable(*item, entrySize) : std::nullopt;
	// Two empty tables have equal lengths and pass this test, so an absent block ends below
	// without a warning; a table that cannot be parsed and a mismatch are logged.
	if (!frames || !chunks || frames->size() != chunks->size())
	{
		Log::log(Log::Warning, philipsScanlineVolumeDatasetHandlerCategory, failure);
		return std::nullopt;
	}
	if (frames->empty())
		return std::nullopt;
	return BlockTables{std::move(*frames), std::move(*chunks)};
}

}    // namespace

PhilipsScanlineVolumeDatasetHandler::PhilipsScanlineVolumeDatasetHandler() = default;

PhilipsScanlineVolumeDatasetHandler::~PhilipsScanlineVolumeDatasetHandler() = default;

// The presence of the private block sequence decides, without looking for volumes in it. With no
// output wanted the data set is still taken, but also left in the rest, so it is not lost to the
// handling of those.
Dicom::DatasetHandler::Split PhilipsScanlineVolumeDatasetHandler::split(const Datasets& datasets)
{
	Split result;
	const bool alsoLeave = loadScreencapture.value() || !wantsOutput();
	for (const auto& dataset : datasets)
	{
		if (!dataset)
			continue;
		DcmSequenceOfItems* blocks = nullptr;
		if (dataset->findAndGetSequence(privateTag(0x3CF5), blocks, false).good() && blocks)
		{
			result.taken.push_back(dataset);
			if (alsoLeave)
				result.rest.push_back(dataset);
		}
		else
			result.rest.push_back(dataset);
	}
	return result;
}

// Returns the data item of the first block of this type that holds exactly one; a matching block
// with none or several is passed over and the search goes on.
DcmItem* PhilipsScanlineVolumeDatasetHandler::findDataItem(DcmDataset& dataset, const std::string& dataType)
{
	DcmSequenceOfItems* blocks = nullptr;
	if (dataset.findAndGetSequence(privateTag(0x3CF5), blocks, false).bad() || !blocks)
		return nullptr;
	for (unsigned long i = 0; i < blocks->card(); ++i)
	{
		DcmItem* block = blocks->getItem(i);
		if (!block)
			continue;
		Dicom::Element<std::string> type(block, DcmTag(privateTag(0x300D)));
		if (type.value() != dataType)
			continue;
		DcmSequenceOfItems* data = nullptr;
		if (block->findAndGetSequence(privateTag(0x3CF1), data, false).good() && data && data->card() == 1)
			return data->getItem(0);
	}
	return nullptr;
}

// An empty vector means that there is no table to read, while nullopt comes from the parser alone.
// readBlock relies on that difference to stay silent about the first and to warn about the second.
// entrySize is reset so that it has a defined value on the early return.
std::optional<std::vector<PhilipsScanlineVolumeDatasetHandler::FrameTableEntry>> PhilipsScanlineVolumeDatasetHandler::readFrameTable(
	DcmItem& dataItem, int32_t& entrySize)
{
	entrySize = 0;
	const auto count = entryCount(dataItem);
	const uint8_t* bytes = nullptr;
	std::size_t length = 0;
	if (!count || !elementBytes(dataItem, 0x3CFB, bytes, length))
		return std::vector<FrameTableEntry>();
	return PhilipsVolumeTables::readFrameTable(bytes, length, *count, entrySize);
}

std::optional<std::vector<PhilipsScanlineVolumeDatasetHandler::VolumeTableEntry>> PhilipsScanlineVolumeDatasetHandler::readVolumeTable(
	DcmItem& dataItem, int32_t entrySize)
{
	const auto count = entryCount(dataItem);
	const uint8_t* bytes = nullptr;
	std::size_t length = 0;
	if (!count || !elementBytes(dataItem, 0x3CF3, bytes, length))
		return std::vector<VolumeTableEntry>();
	return PhilipsVolumeTables::readVolumeTable(bytes, length, *count, entrySize);
}

// Throws std::runtime_error for a missing, unreadable or non-finite number. Only the start of the
// text has to be a number: "12.5 mm" gives 12.5.
double PhilipsScanlineVolumeDatasetHandler::readPrivateDouble(DcmDataset& dataset, uint16_t element)
{
	Dicom::Element<std::string> text(&dataset, DcmTag(privateTag(element)), Dicom::ElementBase::Mandatory);
	if (!text.exists())
		throw std::runtime_error(fmt::format("(200D,{:04X}) is missing", element));
	std::string value = text.value();
	// from_chars does not skip leading spaces, so padding has to go first; a text of blanks
	// becomes empty and is refused below.
	const auto first = value.find_first_not_of(' ');
	value = first == std::string::npos ? std::string() : value.substr(first);
	double result = 0.0;
	const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), result);
	// from_chars accepts "inf" and "nan" as numbers, hence the separate test for a finite result.
	if (error != std::errc() || end == value.data() || !std::isfinite(result))
		throw std::runtime_error(fmt::format("(200D,{:04X}) is not a number: \"{}\"", element, value));
	return result;
}

void PhilipsScanlineVolumeDatasetHandler::updateZeroBounds(const MemImage& image, Eigen::Vector3i& lower, Eigen::Vector3i& upper)
{
	const Eigen::Vector3i dims = image.descriptor().dimensions();
	const auto* data = static_cast<const uint8_t*>(image.data());
	Eigen::Vector3i smallest = dims - Eigen::Vector3i::Ones();
	Eigen::Vector3i largest = Eigen::Vector3i::Zero();
	bool any = false;
	// Row by row: the first and the last non-zero sample of a row bound x,
	// and any one marks its row and slice.
	const auto width = static_cast<std::size_t>(dims.x());
	for (int z = 0; z < dims.z(); ++z)
		for (int y = 0; y < dims.y(); ++y)
		{
			const uint8_t* row = data + (static_cast<std::size_t>(z) * static_cast<std::size_t>(dims.y()) + static_cast<std::size_t>(y)) * width;
			const uint8_t* end = row + width;
			const uint8_t* first = std::find_if(row, end, [](uint8_t v) { return v != 0; });
			if (first == end)
				continue;
			const uint8_t* last = end - 1;
			// Cannot run past the row's start, as find_if has already found a non-zero sample in
			// it.
			while (*last == 0)
				--last;
			any = true;
			smallest = smallest.cwiseMin(Eigen::Vector3i(static_cast<int>(first - row), y, z));
			largest = largest.cwiseMax(Eigen::Vector3i(static_cast<int>(last - row), y, z));
		}
	// An empty volume says nothing about where the data lies; taking its
	// start values would make the crop larger than the volume.
	if (!any)
		return;
	lower = lower.cwiseMin(smallest);
	upper = upper.cwiseMin(dims - Eigen::Vector3i::Ones() - largest);
	// The start of x is never cropped. loadScanlineVolumes also relies on this write to tell that
	// data was found.
	lower.x() = 0;
}

// An empty text means that the recording may be loaded. Available memory of 0 skips the check;
// otherwise half of it is the budget, so with 8 GiB available the estimated need may reach 4 GiB.
std::string PhilipsScanlineVolumeDatasetHandler::memoryRefusal(uint64_t volumeBytes, std::size_t count, uint64_t available)
{
	// The estimate runs on frame 0 alone (its bytes and about 28 bytes a
	// sample beside them); the other volumes, and the copy of one volume
	// that cropping makes, come after it: counting all volumes and the
	// estimate together stays above the peak either way.
	const uint64_t needed = volumeBytes * count + estimateWorkingBytes(volumeBytes);
	const uint64_t budget = available / 2;
	if (available == 0 || needed <= budget)
		return {};
	return fmt::format("The {} volumes of {:.1f} MiB and the estimate of their dimensions need about {:.0f} MiB, more than the {:.0f} MiB of memory "
	                   "available to them (half of the {:.0f} MiB of memory available); the recording is not loaded",
	                   count, double(volumeBytes) / 1048576.0, double(needed) / 1048576.0, double(budget) / 1048576.0, double(available) / 1048576.0);
}

// Returns null on the first failure or on cancellation, so there is no partial recording. Only the
// probe geometry may be missing from a set that is returned.
std::unique_ptr<SharedImageSet> PhilipsScanlineVolumeDatasetHandler::loadScanlineVolumes(DcmDataset& dataset, Progress* progress)
{
	auto tables = readBlock(dataset, volumeDataType, "Could not extract number of volumes");
	if (!tables)
		return nullptr;
	const auto* frames = &tables->frames;
	const auto* volumes = &tables->chunks;
	const std::size_t count = frames->size();
	Log::logf(Log::Info, philipsScanlineVolumeDatasetHandlerCategory, "Found Philips 3D raw data, frame count {}", count);
	// Every frame states frame 0's size (checked below) and decompresses
	// straight into its volume: the whole recording, and the dimension
	// estimate's working memory beside it, must fit before anything is
	// decompressed.
	const uint64_t size0 = (*frames)[0].size;
	if (size0 > largestVolumeBytes)
	{
		Log::logf(Log::Warning, philipsScanlineVolumeDatasetHandlerCategory,
		          "The volumes of {} bytes exceed the limit of {} bytes (1 GiB) a volume; the recording is not loaded", size0, largestVolumeBytes);
		return nullptr;
	}
	if (size0 * count > Dicom::MultiFrameImageIOD::maxDecodedBytes())
	{
		Log::log(Log::Warning, philipsScanlineVolumeDatasetHandlerCategory, "Could not allocate volume buffer");
		return nullptr;
	}
	if (const std::string refusal = memoryRefusal(size0, count, Platform::memoryInfo().available.numBytes()); !refusal.empty())
	{
		Log::log(Log::Warning, philipsScanlineVolumeDatasetHandlerCategory, refusal);
		return nullptr;
	}
	Progress::Task task(progress, static_cast<int>(std::min<std::size_t>(count, std::numeric_limits<int>::max())), "Loading Frames...");

	// The largest int stands for "no data yet": the first volume with data replaces it through
	// cwiseMin.
	constexpr int unbounded = std::numeric_limits<int>::max();
	Eigen::Vector3i lower = Eigen::Vector3i::Constant(unbounded), upper = Eigen::Vector3i::Constant(unbounded);
	ImageDescriptor descriptor;
	std::vector<std::unique_ptr<MemImage>> images;
	uint64_t firstLength = 0;
	for (std::size_t i = 0; i < count; ++i)
	{
		if (task.wasCanceled())
			return nullptr;
		const VolumeTableEntry& chunk = (*volumes)[i];
		const uint32_t size = (*frames)[i].size;
		// Frame 0's bytes go to a buffer that becomes its volume once the
		// estimate has given their dimensions; later frames go straight into
		// a volume of those.
		std::unique_ptr<uint8_t[]> firstBytes;
		std::unique_ptr<MemImage> image;
		// A throw and a null result are treated alike: both leave the two pointers empty and reach
		// the one message below.
		try
		{
			if (i == 0)
				firstBytes.reset(new uint8_t[std::max<uint64_t>(size0, 1)]);
			else
				image = MemImage::createUnfilled(descriptor);
		}
		catch (const std::exception&)
		{
		}
		if (!firstBytes && !image)
		{
			Log::log(Log::Warning, philipsScanlineVolumeDatasetHandlerCategory, "Could not allocate volume buffer");
			return nullptr;
		}
		uint8_t* target = firstBytes ? firstBytes.get() : static_cast<uint8_t*>(image->data());
		uint64_t length = 0;
		// size0 bounds the write whatever size this frame states, because the target was allocated
		// for frame 0's size. A longer stream is not an error: with a size of 1000 and 1200 bytes
		// decompressed, the last 200 are only counted.
		const int code = inflateInto(chunk.payload, static_cast<std::size_t>(chunk.length), target, size0, largestVolumeBytes, length);
		if (code != Z_OK)
		{
			Log::logf(Log::Warning, philipsScanlineVolumeDatasetHandlerCategory, "Decompression error {} at frame {}", code, i);
			return nullptr;
		}
		if (i == 0)
			firstLength = length;
		else if (length != firstLength)
		{
			Log::logf(Log::Warning, philipsScanlineVolumeDatasetHandlerCategory, "Frame {} has different size {} bytes (vs. {} before)", i, length, firstLength);
			return nullptr;
		}
		else if (size != size0)
		{
			// Every volume holds frame 0's byte count: a frame stating another
			// would be cut or read past its data.
			Log::logf(Log::Warning, philipsScanlineVolumeDatasetHandlerCategory, "Frame {} has different size {} bytes (vs. {} before)", i, size, size0);
			return nullptr;
		}
		if (length < size)
		{
			Log::log(Log::Warning, philipsScanlineVolumeDatasetHandlerCategory, "Uncompressed frame data too small");
			return nullptr;
		}
		if (i == 0)
		{
			const Eigen::Vector3i dims =
				size <= static_cast<uint32_t>(std::numeric_limits<int>::max()) ? estimateVolumeDimensions(target, static_cast<int>(size)) : Eigen::Vector3i::Zero();
			// Computed in 64 bits, as the product of three ints can overflow one. It must match
			// the stated size exactly, because later volumes are allocated from these dimensions
			// and filled with up to size0 bytes.
			const int64_t product = int64_t(dims.x()) * int64_t(dims.y()) * int64_t(dims.z());
			if (product != int64_t(size) || product == 0)
			{
				Log::log(Log::Warning, philipsScanlineVolumeDatasetHandlerCategory, "Could not retrieve exact raw volume dimensions");
				return nullptr;
			}
			descriptor = ImageDescriptor(UByte, dims, 1);
			// Moving firstBytes hands over the buffer without copying it, so the image shows the
			// very bytes decompressed through target.
			image = std::make_unique<OwnedBytesImage>(descriptor, std::move(firstBytes));
		}
		updateZeroBounds(*image, lower, upper);
		images.push_back(std::move(image));
		task.setCurrentStep(static_cast<int>(std::min<std::size_t>(i, std::numeric_limits<int>::max())));
	}
	if (images.empty())
		return nullptr;
	const Eigen::Vector3i dims = descriptor.dimensions();
	Log::logf(Log::Info, philipsScanlineVolumeDatasetHandlerCategory, "Volume buffer size {}, image dimensions {}, zero bounds lower [{}], upper [{}]", firstLength, column(dims),
		column(lower), column(upper));

	// No non-zero sample anywhere: nothing tells where to crop.
	const bool anyData = lower.x() != unbounded;
	// One crop serves all volumes, so they keep equal dimensions. For 100 x 50 x 40 with lower 0,
	// 5, 4 and upper 10, 5, 0 it is 90 x 40 x 36.
	const Eigen::Vector3i cropped = anyData ? Eigen::Vector3i(dims - lower - upper) : dims;
	auto set = std::make_unique<SharedImageSet>();
	for (auto& image : images)
	{
		std::unique_ptr<MemImage> volume = cropped != dims ? ImageProcessing::createCropped(*image, ImageProcessing::CropSize{cropped}, lower) : std::move(image);
		// The uncropped volume goes at once: the volumes are held once, not
		// as both their forms.
		image.reset();
		if (!volume)
		{
			Log::log(Log::Warning, philipsScanlineVolumeDatasetHandlerCategory, "Could not allocate volume buffer");
			return nullptr;
		}
		// Flipping has to come after cropping, since lower counts slices in the stored order.
		ImageProcessing::computeFlipped(*volume, 2);
		set->add(std::shared_ptr<MemImage>(std::move(volume)));
	}
	set->setName("Philips 3D scanlines");
	set->properties().setParam("topDown", true);
	set->setModality(Data::Ultrasound);
	// The stored integers are divided by ten million: 25,000,000 becomes 2.5.
	for (std::size_t i = 0; i < count; ++i)
		set->setTimestamp(static_cast<double>((*frames)[i].timestamp) / 10000000.0, static_cast<int>(i));

	Dicom::DatasetModuleList modules(&dataset);
	Dicom::CommonModule common(modules, 1);
	common.load(set->components().getOrCreate<Dicom::ImageInfoDataComponent>());
	const std::string sopInstance = common.sopInstanceUid.value();
	const std::string series = common.seriesInstanceUid.value();
	for (int i = 0; i < set->size(); ++i)
	{
		auto& source = set->components(i).getOrCreate<Dicom::SourceInfoComponent>();
		// The lists get one entry per slice of the volume as cropped, not as decompressed.
		const auto slices = static_cast<std::size_t>(cropped.z());
		source.files.assign(slices, std::string());
		source.sopInstanceUids.assign(slices, sopInstance);
		source.seriesInstanceUids.assign(slices, series);
	}

	// The elements are all read before applyTo runs, so a missing one leaves the set without this
	// geometry instead of with half of it, and the volumes are still returned.
	try
	{
		const double end = readPrivateDouble(dataset, 0x3103);
		const double start = readPrivateDouble(dataset, 0x3101) + readPrivateDouble(dataset, 0x3102);
		// Negation swaps which of the two is smaller, so minimum and maximum are taken afterwards.
		// 0.5236 and -0.3491 become -30 and 20 degrees: a minimum of -30 and a span of 50.
		const double elevation1 = -readPrivateDouble(dataset, 0x3204);
		const double elevation2 = -readPrivateDouble(dataset, 0x3203);
		const double lateral1 = readPrivateDouble(dataset, 0x3105);
		const double lateral2 = readPrivateDouble(dataset, 0x3104);
		const double latMin = std::min(lateral1, lateral2) * 180.0 / std::numbers::pi;
		const double latMax = std::max(lateral1, lateral2) * 180.0 / std::numbers::pi;
		const double elevMin = std::min(elevation1, elevation2) * 180.0 / std::numbers::pi;
		const double elevMax = std::max(elevation1, elevation2) * 180.0 / std::numbers::pi;
		ScanlineGeometry geometry;
		geometry.lateralMin = latMin;
		geometry.lateralSpan = latMax - latMin;
		geometry.elevationalMin = elevMin;
		geometry.elevationalSpan = elevMax - elevMin;
		// A stored start of 9.8 and end of 107.8 give depths of 10 and 110 and a span of 100.
		geometry.axialSpan = (end - start) * depthScale;
		geometry.axialMin = start * depthScale;
		geometry.zAxialMin = start * depthScale;
		geometry.beamStartDepth = start * depthScale;
		geometry.beamEndDepth = end * depthScale;
		geometry.pyramidMode = true;
		geometry.applyTo(*set);
	}
	catch (const std::exception& e)
	{
		Log::log(Log::Warning, philipsScanlineVolumeDatasetHandlerCategory, "Could not extract 3D fan geometry parameters");
		Log::logf(Log::Diagnostic, philipsScanlineVolumeDatasetHandlerCategory, "{}", e.what());
	}
	return set;
}

// Each sample is a record of at least 38 bytes, with the ECG value in the first two and the heart
// rate in bytes 36 and 37. The lengths are all checked before a record is decoded, so a short one
// yields no ECG instead of a partial one.
std::unique_ptr<VitalsDataComponent> PhilipsScanlineVolumeDatasetHandler::loadEcgSignal(DcmDataset& dataset)
{
	auto tables = readBlock(dataset, physioDataType, "Could not extract number of ECG samples");
	if (!tables)
		return nullptr;
	const auto* samples = &tables->chunks;
	constexpr int32_t sampleBytes = 38;
	for (std::size_t i = 0; i < samples->size(); ++i)
		if ((*samples)[i].length < sampleBytes)
		{
			Log::logf(Log::Warning, philipsScanlineVolumeDatasetHandlerCategory, "ECG sample {} holds {} bytes, fewer than {}; the ECG is not loaded", i, (*samples)[i].length, sampleBytes);
			return nullptr;
		}
	auto ecg = std::make_unique<VitalsDataComponent>();
	ecg->addTimeSeries(VitalsDataComponent::ECG);
	ecg->addTimeSeries(VitalsDataComponent::HeartRate);
	double lastRate = std::numeric_limits<double>::infinity();
	for (std::size_t i = 0; i < samples->size(); ++i)
	{
		const VolumeTableEntry& sample = (*samples)[i];
		ecg->add(sample.timestamp, readInt16(sample.payload), VitalsDataComponent::ECG);
		const double rate = readInt16(sample.payload + 36);
		// The heart rate is stored at changes and at both ends, so the series still covers the
		// whole recording: rates of 60, 60, 60, 72, 72 keep samples 0, 3 and 4.
		if (i == 0 || i + 1 == samples->size() || rate != lastRate)
		{
			ecg->add(sample.timestamp, rate, VitalsDataComponent::HeartRate);
			lastRate = rate;
		}
	}
	return ecg;
}

// Without volumes the result stays empty and the ECG is not even read, as it is attached to an
// image set and has no entry of its own in the list.
std::unique_ptr<OwningDataList> PhilipsScanlineVolumeDatasetHandler::load(const std::shared_ptr<DcmDataset>& dataset, Progress* progress)
{
	auto result = std::make_unique<OwningDataList>();
	if (!dataset || !wantsOutput())
		return result;
	const bool cartesianWanted = loadCartesian.value();
	Progress::Task task(progress, cartesianWanted ? 2 : 1, "Loading dataset");
	std::unique_ptr<SharedImageSet> scanlines = loadScanlineVolumes(*dataset, progress);
	if (!scanlines)
		return result;
	std::unique_ptr<SharedImageSet> cartesian;
	if (cartesianWanted)
	{
		task.setCurrentStep(1);
		cartesian = scanConvert(*scanlines, progress, philipsScanlineVolumeDatasetHandlerCategory);
		if (cartesian)
			cartesian->setName("Philips 3D volumes");
		// A failed conversion costs only the Cartesian set.
		if (!cartesian && !loadScanlines.value())
			return result;
	}
	const bool keepScanlines = loadScanlines.value();
	std::unique_ptr<VitalsDataComponent> ecg = loadEcgSignal(*dataset);
	if (ecg)
	{
		// With two sets to return, the scanlines get their copy first, because the next statement
		// moves the original away. With one set, the original goes to that one.
		if (keepScanlines && cartesian)
			scanlines->components().add(std::make_unique<VitalsDataComponent>(*ecg));
		(cartesian ? cartesian : scanlines)->components().add(std::move(ecg));
	}
	if (keepScanlines)
	{
		attachTagStore(*scanlines, dataset);
		result->add(std::move(scanlines));
	}
	if (cartesian)
	{
		attachTagStore(*cartesian, dataset);
		result->add(std::move(cartesian));
	}
	return result;
}

}    // namespace Talvoren::US
