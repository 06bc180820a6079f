#include "us/compounding/GlSweepReconBackward.h"

#include "sdk/core/Log.h"
#include "sdk/gl/Debug.h"
#include "sdk/gl/GlImage.h"
#include "sdk/gl/Program.h"
#include "sdk/gl/ShaderStorageBuffer.h"
#include "sdk/lib/SharedImage.h"

#include <Eigen/Geometry>
#include <epoxy/gl.h>
#include <fmt/format.h>

#include <cmath>
#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#if defined(__GLIBC__)
#include <malloc.h>
#endif
#include <set>
#include <string>
#include <stdexcept>

namespace Talvoren::US {

namespace {

constexpr const char* kGlSweepReconBackwardCategory = "GlSweepReconBackward";
// The grid's cells along the main direction and in all.
constexpr int kMaxCellsAlong = 1024;
constexpr int kMaxCells = 1 << 20;
bool g_frameRuns = true;    // false lists every frame on its own, for tests

/// Frames read from a file are blocks of the heap (the command-line host
/// gives only blocks of 32 MiB and more pages of their own), and the heap keeps the
/// pages of blocks freed amid it for its next takers: frames that left
/// memory would stay resident beside the arrays that took them, the
/// recording held twice. Their pages go back to the system here, before
/// the next array is made and once all are in.
void returnFreedPages()
{
#if defined(__GLIBC__)
	malloc_trim(0);
#endif
}

// What the programs read per frame: the plane with its normal turned along
// the sweep's main direction (so the signed distance tells the side), the
// rows giving a point's texture coordinates (exact for image axes of any
// angle and scale: the dual axes u*, v* with u*·u = v*·v = 1 and u*·v =
// v*·u = u*·n = v*·n = 0, offset so that the corner maps to 0), and the share
// of its layer that the frame's pixels fill.
struct GpuFrameRecord
{
	Eigen::Vector4f plane;
	Eigen::Vector4f uRow;
	Eigen::Vector4f vRow;
	Eigen::Vector4f layerShare;    // x, y; z: 1 when the frame takes part
};
static_assert(sizeof(GpuFrameRecord) == 64);

// The grid as the program reads it.
struct GpuGrid
{
	float axes[12];    // three axes, each with the grid's low side along it as w
	float cell[4];
	int32_t dims[4];
};
static_assert(sizeof(GpuGrid) == 80);

GpuFrameRecord gpuRecord(const GlSweepReconBackward::FrameInfo& info, const Eigen::Vector3f& main)
{
	GpuFrameRecord r;
	const float turn = info.normal.dot(main) < 0.f ? -1.f : 1.f;
	const Eigen::Vector3f n = info.normal;
	const Eigen::Vector3f vn = info.v.cross(n);
	const Eigen::Vector3f nu = n.cross(info.u);
	const float du = info.u.dot(vn);
	const float dv = info.v.dot(nu);
	const bool usable = n.squaredNorm() > 0.f && du != 0.f && dv != 0.f;
	const Eigen::Vector3f uDual = usable ? Eigen::Vector3f(vn / du) : Eigen::Vector3f::Zero();
	const Eigen::Vector3f vDual = usable ? Eigen::Vector3f(nu / dv) : Eigen::Vector3f::Zero();
	r.plane << turn * n, turn * info.w;
	r.uRow << uDual, -uDual.dot(info.corner0);
	r.vRow << vDual, -vDual.dot(info.corner0);
	r.layerShare << info.layerWidth, info.layerHeight, usable && info.selected != 0.f ? 1.f : 0.f, 0.f;
	return r;
}

// The mean frame normal, each turned towards the first usable one's: turning
// them towards +x instead would cancel them out for a sweep whose frames face
// along y or z and wobble about x = 0.
Eigen::Vector3f mainDirection(const std::vector<GlSweepReconBackward::FrameInfo>& infos)
{
	Eigen::Vector3f reference = Eigen::Vector3f::Zero();
	Eigen::Vector3f sum = Eigen::Vector3f::Zero();
	for (const auto& info : infos)
	{
		if (info.normal.isZero())
			continue;
		if (reference.isZero())
			reference = info.normal;
		sum += info.normal.dot(reference) >= 0.f ? info.normal : Eigen::Vector3f(-info.normal);
	}
	return sum.norm() > 0.f ? Eigen::Vector3f(sum.normalized()) : Eigen::Vector3f::UnitZ();
}

}    // namespace

GlSweepReconBackward::GlSweepReconBackward() = default;

GlSweepReconBackward::~GlSweepReconBackward() = default;

GlSweepReconBackward::FrameInfo GlSweepReconBackward::makeFrameInfo(const std::array<Eigen::Vector3d, 4>& corners, bool selected)
{
	FrameInfo info;
	info.corner0 = corners[0].cast<float>();
	info.selected = selected ? 1.f : 0.f;
	info.u = (corners[1] - corners[0]).cast<float>();
	info.v = (corners[3] - corners[0]).cast<float>();
	const Eigen::Vector3f n = info.u.cross(info.v);
	const float length = n.norm();
	info.normal = length > 0.f ? Eigen::Vector3f(n / length) : Eigen::Vector3f::Zero();
	info.w = -info.normal.dot(info.corner0);
	return info;
}

int GlSweepReconBackward::Partition::cellOf(const Eigen::Vector3f& p) const
{
	const Eigen::Vector3f g = (axes * p - origin).cwiseQuotient(cell);
	const Eigen::Vector3i c(static_cast<int>(std::floor(g.x())), static_cast<int>(std::floor(g.y())), static_cast<int>(std::floor(g.z())));
	if ((c.array() < 0).any() || (c.array() >= dims.array()).any())
		return -1;
	return (c.z() * dims.y() + c.y()) * dims.x() + c.x();
}

GlSweepReconBackward::Partition GlSweepReconBackward::buildPartition(const std::vector<FrameInfo>& infos, double thickness,
                                                                     const std::vector<int>& mergeKeys)
{
	Partition grid;
	const float t = static_cast<float>(std::max(thickness, 0.0));
	// Axes: two across the sweep, the main direction last.
	const Eigen::Vector3f main = mainDirection(infos);
	Eigen::Index least = 0;
	main.cwiseAbs().minCoeff(&least);
	const Eigen::Vector3f across = main.cross(Eigen::Vector3f::Unit(least)).normalized();
	grid.axes.row(0) = across;
	grid.axes.row(1) = main.cross(across).normalized();
	grid.axes.row(2) = main;

	Eigen::AlignedBox3f box;
	for (const auto& info : infos)
		for (const Eigen::Vector3f& c : {info.corner0, Eigen::Vector3f(info.corner0 + info.u), Eigen::Vector3f(info.corner0 + info.u + info.v),
		                                 Eigen::Vector3f(info.corner0 + info.v)})
			box.extend(grid.axes * c);
	if (infos.empty())
		box.extend(Eigen::Vector3f::Zero());
	const Eigen::Vector3f lo = box.min() - Eigen::Vector3f::Constant(t);
	const Eigen::Vector3f extent = (box.max() + Eigen::Vector3f::Constant(t) - lo).cwiseMax(1e-3f);

	// Thin cells along the main direction, where the frames follow each other;
	// wider ones across, within the budget of cells.
	const float along = std::max({0.5f * t, extent.z() / static_cast<float>(kMaxCellsAlong), 1e-3f});
	grid.dims.z() = std::max(1, static_cast<int>(std::ceil(extent.z() / along)));
	const float perLayer = static_cast<float>(kMaxCells) / static_cast<float>(grid.dims.z());
	const float side = std::max({along, std::sqrt(extent.x() * extent.y() / perLayer), 1e-3f});
	grid.dims.x() = std::max(1, static_cast<int>(std::ceil(extent.x() / side)));
	grid.dims.y() = std::max(1, static_cast<int>(std::ceil(extent.y() / side)));
	grid.cell = Eigen::Vector3f(side, side, along);
	grid.origin = lo;

	// Each frame goes into every cell that holds a point within the thickness
	// of its plane and within the box of its corners grown by the thickness.
	// The lists are laid out in one array in two passes over the frames, the
	// first counting each cell's frames: a list per cell would cost a heap
	// block per cell, several times the index itself on a grid of a million cells.
	const Eigen::Vector3f halfCell = 0.5f * grid.cell;
	const size_t cells = static_cast<size_t>(grid.cellCount());
	std::vector<unsigned> counts(cells + 1, 0u);
	auto forEachListing = [&](auto&& list) {
		// A frame whose record is the same as an earlier one's (a sweep passing
		// again over the same poses) finds every point at the same distance and
		// texture position; the program takes the earlier of equally near
		// frames, so the later one is never chosen and is listed nowhere.
		std::set<std::pair<std::string, int>> seen;
		for (size_t f = 0; f < infos.size(); ++f)
		{
			const FrameInfo& info = infos[f];
			// Frames that take no part, or have no area, are listed nowhere.
			if (info.selected == 0.f || info.normal.isZero())
				continue;
			if (f < mergeKeys.size() && mergeKeys[f] >= 0 &&
			    !seen.emplace(std::string(reinterpret_cast<const char*>(&info), sizeof(FrameInfo)), mergeKeys[f]).second)
				continue;
			Eigen::AlignedBox3f own;
			for (const Eigen::Vector3f& c : {info.corner0, Eigen::Vector3f(info.corner0 + info.u), Eigen::Vector3f(info.corner0 + info.u + info.v),
			                                 Eigen::Vector3f(info.corner0 + info.v)})
				own.extend(grid.axes * c);
			const Eigen::Vector3f first = ((own.min() - Eigen::Vector3f::Constant(t) - lo).cwiseQuotient(grid.cell)).array().floor();
			const Eigen::Vector3f last = ((own.max() + Eigen::Vector3f::Constant(t) - lo).cwiseQuotient(grid.cell)).array().floor();
			const Eigen::Vector3i from = first.cast<int>().cwiseMax(0);
			const Eigen::Vector3i to = last.cast<int>().cwiseMin(grid.dims - Eigen::Vector3i::Ones());
			// The plane in grid coordinates: m · x + w0 = signed distance.
			const Eigen::Vector3f m = grid.axes * info.normal;
			const float reach = t + halfCell.cwiseProduct(m.cwiseAbs()).sum();
			const bool flat = info.normal.isZero();
			for (int k = from.z(); k <= to.z(); ++k)
				for (int j = from.y(); j <= to.y(); ++j)
				{
					const float y = lo.y() + (static_cast<float>(j) + 0.5f) * grid.cell.y();
					const float z = lo.z() + (static_cast<float>(k) + 0.5f) * grid.cell.z();
					// Along x the distance changes by m.x per millimetre: solve for the run of cells within reach.
					const float rest = m.y() * y + m.z() * z + info.w;
					int i0 = from.x(), i1 = to.x();
					if (!flat && std::abs(m.x()) > 1e-6f)
					{
						const float a = (-reach - rest) / m.x(), b = (reach - rest) / m.x();
						const float xa = std::min(a, b), xb = std::max(a, b);
						i0 = std::max(i0, static_cast<int>(std::floor((xa - lo.x()) / grid.cell.x())));
						i1 = std::min(i1, static_cast<int>(std::floor((xb - lo.x()) / grid.cell.x())));
					}
					else if (!flat && std::abs(rest) > reach)
						continue;
					for (int i = i0; i <= i1; ++i)
						list(static_cast<size_t>((k * grid.dims.y() + j) * grid.dims.x() + i), static_cast<unsigned>(f));
				}
		}
	};
	// Each cell receives its frames in rising order. A dense sweep lists some
	// twenty neighbouring frames in each cell: as runs the index is a tenth
	// of the list, which at 4,000 small frames is 80 MiB. Per cell the entry
	// of its last run; kNone before any.
	constexpr unsigned kNone = ~0u;
	if (infos.size() > (size_t{1} << kRunFrameBits))
		throw std::length_error(fmt::format("The backward reconstruction's grid lists at most {} frames.", size_t{1} << kRunFrameBits));
	const bool runs = g_frameRuns;
	std::vector<unsigned> lastRun(cells, kNone);
	// Whether frame f lengthens the cell's last run, and that run's entry with f added.
	auto extended = [&lastRun, runs](size_t cell, unsigned f) -> std::optional<unsigned> {
		const unsigned run = lastRun[cell];
		if (!runs || run == kNone)
			return std::nullopt;
		const unsigned first = run & ((1u << kRunFrameBits) - 1u), length = (run >> kRunFrameBits) + 1u;
		if (first + length != f || length == kLongestRun)
			return std::nullopt;
		return run + (1u << kRunFrameBits);
	};
	forEachListing([&](size_t cell, unsigned f) {
		const std::optional<unsigned> longer = extended(cell, f);
		if (!longer)
			++counts[cell];
		lastRun[cell] = longer.value_or(f);
	});
	// Cell c's entries start after the header and the lists of the cells before it.
	size_t start = cells + 1;
	for (size_t c = 0; c <= cells; ++c)
	{
		const size_t n = counts[c];
		if (start > std::numeric_limits<unsigned>::max())
			throw std::length_error("The backward reconstruction's grid lists more frames than its index can address.");
		counts[c] = static_cast<unsigned>(start);
		start += n;
	}
	grid.index.assign(start, 0u);
	std::copy(counts.begin(), counts.end(), grid.index.begin());
	std::fill(lastRun.begin(), lastRun.end(), kNone);
	forEachListing([&](size_t cell, unsigned f) {
		unsigned& next = counts[cell];
		if (const std::optional<unsigned> longer = extended(cell, f))
			lastRun[cell] = grid.index[next - 1] = *longer;
		else
			lastRun[cell] = grid.index[next++] = f;
	});
	return grid;
}

int GlSweepReconBackward::Partition::framesIn(int cell) const
{
	int n = 0;
	for (size_t e = index[static_cast<size_t>(cell)], end = index[static_cast<size_t>(cell) + 1]; e < end; ++e)
		n += static_cast<int>(index[e] >> kRunFrameBits) + 1;
	return n;
}

std::vector<unsigned> GlSweepReconBackward::Partition::framesOf(int cell) const
{
	std::vector<unsigned> frames;
	for (size_t e = index[static_cast<size_t>(cell)], end = index[static_cast<size_t>(cell) + 1]; e < end; ++e)
	{
		const unsigned first = index[e] & ((1u << kRunFrameBits) - 1u);
		const unsigned length = (index[e] >> kRunFrameBits) + 1u;
		for (unsigned f = first; f < first + length; ++f)
			frames.push_back(f);
	}
	return frames;
}

void GlSweepReconBackward::setFrameRuns(bool runs)
{
	g_frameRuns = runs;
}

void GlSweepReconBackward::release()
{
	m_arrays.clear();
	m_layersPerArray = 0;
	m_frameIds.clear();
	m_layerShares.clear();
	m_corners.clear();
	m_selected.clear();
	m_frameInfo.reset();
	m_partitionInfo.reset();
	m_index.reset();
	m_infos.clear();
	m_partition = Partition();
	m_partitionThickness = -1.0;
	m_box.clear();
	m_meanFrameDistance = 0.0;
}

namespace {
int g_layerLimit = 0;    // a lower limit than the GPU's, for tests; 0 none

/// Whether a layer of the pixel type gives back exactly the values put in:
/// signed types are stored normalised, where the lowest value comes back as
/// the one above it, and doubles as floats, so those frames keep their memory.
bool layerKeepsValues(int pixelType)
{
	switch (pixelType)
	{
		case PixelType::UByte:
		case PixelType::UShort:
		case PixelType::Int:
		case PixelType::UInt:
		case PixelType::Float:
			return true;
		default:
			return false;
	}
}
}    // namespace

int GlSweepReconBackward::layerLimit()
{
	GLint maxLayers = 0;
	glGetIntegerv(GL_MAX_ARRAY_TEXTURE_LAYERS, &maxLayers);
	if (g_layerLimit > 0 && (maxLayers <= 0 || g_layerLimit < maxLayers))
		return g_layerLimit;
	return std::max(maxLayers, 1);
}

void GlSweepReconBackward::setLayerLimit(int limit)
{
	g_layerLimit = std::max(limit, 0);
}

std::string GlSweepReconBackward::programDefines() const
{
	return m_arrays.size() > 1 ? fmt::format("#define FRAME_ARRAYS {}\n", m_arrays.size()) : std::string();
}

void GlSweepReconBackward::bindArrays(GL::Program& program, const GL::Sampler* sampler) const
{
	if (m_arrays.empty())
		return;
	program.setArgument("images", m_arrays.front().get(), sampler);
	if (m_arrays.size() < 2)
		return;
	program.setArgument("layersPerArray", m_layersPerArray);
	for (size_t a = 1; a < m_arrays.size(); ++a)
		program.setArgument(fmt::format("images{}", a), m_arrays[a].get(), sampler);
}

bool GlSweepReconBackward::buildArray(const std::vector<SharedImage*>& frames, bool dropMemoryCopies)
{
	m_arrays.clear();
	m_frameIds.clear();
	const ImageDescriptor& first = frames.front() ? frames.front()->descriptor() : ImageDescriptor();
	// Every frame is checked before anything is allocated: a frame of another
	// format cannot become a layer. Frames of other sizes (recordings at
	// other depths) fill the corner of a layer as large as the largest.
	Eigen::Vector2i size(1, 1);
	for (size_t i = 0; i < frames.size(); ++i)
	{
		const SharedImage* f = frames[i];
		if (!f)
		{
			Log::logf(Log::Error, kGlSweepReconBackwardCategory, "Frame {} has no image; backward reconstruction is not possible.", i);
			return false;
		}
		const ImageDescriptor& d = f->descriptor();
		if (d.slices() != 1 || d.pixelType() != first.pixelType() || d.channels() != first.channels())
		{
			Log::logf(Log::Error, kGlSweepReconBackwardCategory,
			          "Frame {} differs in format from the first frame; backward reconstruction needs frames of one pixel type and channel "
			          "count.",
			          i);
			return false;
		}
		size = size.cwiseMax(Eigen::Vector2i(d.width(), d.height()));
	}
	// A recording longer than one array holds goes into several, each as
	// full as the GPU allows, so that frame f's array and layer follow from f.
	const int layers = layerLimit();
	if (!fits(frames.size()))
	{
		Log::logf(Log::Error, "",
		          "The number of slices in the sweep ({}) exceeds what {} texture arrays of {} layers hold ({})", frames.size(), kMaxArrays,
		          layers, static_cast<size_t>(kMaxArrays) * static_cast<size_t>(layers));
		return false;
	}
	dropMemoryCopies = dropMemoryCopies && layerKeepsValues(first.pixelType());
	// A driver may fill an array's whole memory when it is made. Frames that
	// leave memory as they go into it would then sit beside an array as
	// large as they are: past 64 MiB they go into arrays of an eighth of
	// them each (as many arrays as the programs take), each made when the
	// frames before it have left memory.
	size_t perArray = static_cast<size_t>(layers);
	if (dropMemoryCopies)
	{
		const std::uint64_t pixelBytes = first.byteSize() / std::max<std::uint64_t>(first.numberOfPixels(), 1);
		const size_t layerBytes = static_cast<size_t>(size.x()) * static_cast<size_t>(size.y()) * static_cast<size_t>(pixelBytes);
		const size_t spread = (frames.size() + static_cast<size_t>(kMaxArrays) - 1) / static_cast<size_t>(kMaxArrays);
		const size_t small = (size_t{64} << 20) / std::max<size_t>(layerBytes, 1);
		perArray = std::min(perArray, std::max({spread, small, size_t{1}}));
	}

	GL::Debug::takeErrors();
	std::vector<std::unique_ptr<GlImage>> arrays;
	const auto makeArray = [&](size_t a) {
		if (a > 0 && dropMemoryCopies)
			returnFreedPages();
		const size_t inThis = std::min(perArray, frames.size() - a * perArray);
		try
		{
			arrays.push_back(std::make_unique<GlImage>(Eigen::Vector3i(size.x(), size.y(), static_cast<int>(inThis)), first.channels(),
			                                           static_cast<unsigned>(first.pixelType()), nullptr, GlImage::Kind::Texture2DArray));
		}
		catch (const std::exception& e)
		{
			Log::logf(Log::Error, kGlSweepReconBackwardCategory, "Could not create the texture array of the frames: {}", e.what());
			return false;
		}
		if (const std::string errors = GL::Debug::takeErrors(); !errors.empty())
		{
			Log::logf(Log::Error, kGlSweepReconBackwardCategory, "Could not create the texture array of the frames ({}).", errors);
			return false;
		}
		arrays.back()->setFilter(GL_LINEAR, GL_LINEAR);
		return true;
	};
	// A frame already on the GPU is copied into its layer there and its
	// texture then swapped for a view of the layer, so that whoever holds its
	// GPU image keeps a valid one. A full-size frame only in memory goes
	// straight into its layer: a view of the layer becomes its GPU image.
	m_layerShares.clear();
	try
	{
		for (size_t i = 0; i < frames.size(); ++i)
		{
			if (i % perArray == 0 && !makeArray(i / perArray))
				return false;
			SharedImage& frame = *frames[i];
			GlImage& array = *arrays[i / perArray];
			const int layer = static_cast<int>(i % perArray);
			const ImageDescriptor& d = frame.descriptor();
			const Eigen::Vector2i own(d.width(), d.height());
			m_layerShares.emplace_back(static_cast<float>(own.x()) / static_cast<float>(size.x()),
			                           static_cast<float>(own.y()) / static_cast<float>(size.y()));
			// A frame smaller than its layer keeps its own texture.
			std::shared_ptr<GlImage> view;
			if (own == size)
			{
				try
				{
					view = array.createView(layer, 1);
					view->setFilter(GL_LINEAR, GL_LINEAR);
				}
				catch (const std::exception& e)
				{
					view.reset();
					Log::logf(Log::Warning, kGlSweepReconBackwardCategory, "Frame {} keeps its own texture: {}", i, e.what());
				}
			}
			if (view && !frame.hasGl() && frame.isMemValid() && frame.uploadInto(view))
			{
				if (dropMemoryCopies)
					frame.releaseMem();
				continue;
			}
			GlImage* gl = frame.gl();
			if (!gl)
				throw std::runtime_error(fmt::format("frame {} could not be uploaded", i));
			glCopyImageSubData(gl->texId(), gl->target(), 0, 0, 0, 0, array.texId(), GL_TEXTURE_2D_ARRAY, 0, 0, 0, layer, own.x(), own.y(), 1);
			if (view)
				gl->swapTexID(*view);    // its former texture goes with the view
			if (dropMemoryCopies)
				frame.releaseMem();
		}
	}
	catch (const std::exception& e)
	{
		// Said once for these frames: every drawing tries again, and a line
		// at each would push the window's advice (open the file again) off
		// its status bar.
		const std::vector<const SharedImage*> failed(frames.begin(), frames.end());
		if (failed != m_failedFrames)
			Log::logf(Log::Error, kGlSweepReconBackwardCategory, "Could not put the frames into the texture array: {}", e.what());
		m_failedFrames = failed;
		return false;
	}
	m_failedFrames.clear();
	if (const std::string errors = GL::Debug::takeErrors(); !errors.empty())
	{
		Log::logf(Log::Error, kGlSweepReconBackwardCategory, "Could not copy the frames into the texture array ({}).", errors);
		return false;
	}
	if (dropMemoryCopies)
		returnFreedPages();
	m_arrays = std::move(arrays);
	m_layersPerArray = static_cast<int>(perArray);
	for (SharedImage* f : frames)
	{
		const GlImage* gl = f->hasGl() ? f->gl() : nullptr;
		m_frameIds.push_back({f, gl, gl ? gl->texId() : 0u});
	}
	++m_arrayBuilds;
	return true;
}

bool GlSweepReconBackward::update(const std::vector<SharedImage*>& frames, const std::vector<std::array<Eigen::Vector3d, 4>>& corners,
                                  const std::vector<char>& selected, bool dropMemoryCopies)
{
	if (frames.empty() || frames.size() != corners.size() || frames.size() != selected.size())
	{
		release();
		if (!frames.empty())
			throw std::invalid_argument("The backward cache needs one corner set and one selection flag per frame.");
		return false;
	}
	bool same = !m_arrays.empty() && m_frameIds.size() == frames.size();
	// A frame whose memory changed since is brought up to date through its
	// GPU image, a view of its layer, and so stays the same.
	for (size_t i = 0; same && i < frames.size(); ++i)
	{
		const GlImage* gl = frames[i] && frames[i]->hasGl() ? frames[i]->gl() : nullptr;
		same = frames[i] && m_frameIds[i] == FrameId{frames[i], gl, gl ? gl->texId() : 0u};
	}
	if (!same)
	{
		if (!m_arrays.empty() && m_frameIds.size() != frames.size())
			Log::logf(Log::Info, kGlSweepReconBackwardCategory, "The number of frames changed from {} to {}; the frames are gathered anew.", m_frameIds.size(),
			          frames.size());
		release();
		if (!buildArray(frames, dropMemoryCopies))
		{
			release();
			return false;
		}
	}

	else if (corners == m_corners && selected == m_selected)
		return true;    // nothing changed since the last update

	const size_t count = frames.size();
	m_dropMemoryCopies = dropMemoryCopies;
	m_corners = corners;
	m_selected = selected;
	m_infos.resize(count);
	m_box.clear();
	m_meanFrameDistance = 0.0;
	Eigen::Vector3f previousCentre = Eigen::Vector3f::Zero();
	std::vector<GpuFrameRecord> records(count);
	for (size_t i = 0; i < count; ++i)
	{
		m_infos[i] = makeFrameInfo(corners[i], selected[i] != 0);
		m_infos[i].layerWidth = m_layerShares[i].x();
		m_infos[i].layerHeight = m_layerShares[i].y();
		for (const auto& c : corners[i])
			m_box.addPoint(c);
		const Eigen::Vector3f centre = m_infos[i].corner0 + 0.5f * m_infos[i].u + 0.5f * m_infos[i].v;
		if (i > 0)
			m_meanFrameDistance += (centre - previousCentre).norm();
		previousCentre = centre;
	}
	m_meanFrameDistance /= static_cast<double>(std::max<size_t>(count - 1, 1));
	const Eigen::Vector3f main = mainDirection(m_infos);
	for (size_t i = 0; i < count; ++i)
		records[i] = gpuRecord(m_infos[i], main);
	if (!m_frameInfo)
		m_frameInfo = std::make_unique<GL::ShaderStorageBuffer>(GL_STATIC_DRAW);
	m_frameInfo->setData(records);
	m_partitionThickness = -1.0;    // the grid follows at the next backward draw
	return true;
}

void GlSweepReconBackward::preparePartition(double thickness, const std::vector<int>& mergeKeys)
{
	if (!isValid() || (thickness == m_partitionThickness && mergeKeys == m_partitionMergeKeys))
		return;
	m_partition = buildPartition(m_infos, thickness, mergeKeys);
	m_partitionThickness = thickness;
	m_partitionMergeKeys = mergeKeys;
	++m_partitionBuilds;
	GpuGrid grid{};
	for (int a = 0; a < 3; ++a)
	{
		for (int k = 0; k < 3; ++k)
			grid.axes[a * 4 + k] = m_partition.axes(a, k);
		grid.axes[a * 4 + 3] = m_partition.origin[a];
		grid.cell[a] = m_partition.cell[a];
		grid.dims[a] = m_partition.dims[a];
	}
	if (!m_partitionInfo)
	{
		m_partitionInfo = std::make_unique<GL::ShaderStorageBuffer>(GL_STATIC_DRAW);
		m_index = std::make_unique<GL::ShaderStorageBuffer>(GL_STATIC_DRAW);
	}
	m_partitionInfo->setData(&grid, sizeof(grid));
	m_index->setData(m_partition.index);
	if (Log::isAccepted(Log::Diagnostic, kGlSweepReconBackwardCategory))
	{
		int largest = 0;
		size_t listed = 0, used = 0;
		for (int c = 0; c < m_partition.cellCount(); ++c)
		{
			const int n = m_partition.framesIn(c);
			largest = std::max(largest, n);
			listed += static_cast<size_t>(n);
			used += n > 0;
		}
		Log::logf(Log::Diagnostic, kGlSweepReconBackwardCategory, "Grid of {} x {} x {} cells: {:.1f} frames per reached cell, at most {}", m_partition.dims.x(),
		          m_partition.dims.y(), m_partition.dims.z(), used ? static_cast<double>(listed) / static_cast<double>(used) : 0.0,
		          largest);
	}
	// A one-shot run holds the index once, on the GPU: on a grid of a
	// million cells the copy in memory is some 25 MiB.
	if (m_dropMemoryCopies)
		std::vector<unsigned>().swap(m_partition.index);
}

}    // namespace Talvoren::US
