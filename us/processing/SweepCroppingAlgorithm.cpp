/*
 * Cuts, downsamples and mirrors the frames of ultrasound sweeps, and moves the fan geometry,
 * tracking calibration and "topDown" property along with the pixels. The work is split in two:
 * compute checks the settings against every frame of every input, and only then does process
 * change the sets one by one, or their clones when createNew is on. Crops are stored in pixels of
 * the unbinned frame, and both steps turn them into binned pixels by the same integer division, so
 * the two must change together. The static helpers place a fan in pixel coordinates and derive
 * crop margins from it; setCropToFan writes those margins into the settings that compute reads
 * later.
 */
#include "us/processing/SweepCroppingAlgorithm.h"

#include "sdk/core/Log.h"
#include "sdk/core/Properties.h"
#include "sdk/core/SettingRefusals.h"
#include "sdk/lib/DataList.h"
#include "sdk/lib/ImageProcessing.h"
#include "sdk/lib/SharedImage.h"
#include "sdk/lib/SharedImageSet.h"
#include "sdk/lib/TrackedSharedImageSet.h"
#include "sdk/lib/TrackingSequence.h"
#include "us/sweep/FanMask.h"
#include "us/sweep/FrameGeometry.h"
#include "us/sweep/FrameGeometryLinear.h"
#include "us/sweep/FrameGeometryMetadata.h"
#include "us/sweep/FrameGeometryUtils.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace Talvoren::US {

namespace {

/// The fan's box in pixels, or null with the reason.
std::optional<Geometry::AlignedBox> reachableBox(const FrameGeometry& geometry, std::string* why)
{
	// Returns nullopt itself, so that a caller can store the reason and leave in a single return
	// statement; why may be null.
	const auto refuse = [why](std::string reason) {
		if (why)
			*why = std::move(reason);
		return std::nullopt;
	};
	Geometry::AlignedBox box;
	// Converting the geometry or mapping its corners may throw; that becomes a reason here, so
	// callers of the fan checks see a plain refusal.
	try
	{
		box = SweepCroppingAlgorithm::cropBounds(geometry);
	}
	catch (const std::exception& e)
	{
		return refuse(fmt::format("the fan has no place in pixels ({})", e.what()));
	}
	// Finiteness is tested before the reach, because comparisons with NaN are false and such a box
	// would pass the limits below. Only x and y matter; the depth of the box is ignored.
	const Eigen::Vector3d low = box.lowerCorner();
	const Eigen::Vector3d high = box.upperCorner();
	if (box.isEmpty() || !low.head<2>().allFinite() || !high.head<2>().allFinite())
		return refuse("the fan's extent is not finite");
	const Eigen::Vector3i dims = geometry.imgDesc().dimensions();
	const double reach = SweepCroppingAlgorithm::maxFanReach;
	for (int axis = 0; axis < 2; ++axis)
		if (low[axis] < -reach || high[axis] > dims[axis] + reach)
			return refuse(fmt::format("the fan reaches from {:g} to {:g} pixels {} on frames of {} pixels, more than {:g} pixels beyond them", low[axis],
			                          high[axis], axis == 0 ? "across" : "down", dims[axis], reach));
	return box;
}

}    // namespace

SweepCroppingAlgorithm::SweepCroppingAlgorithm(SharedImageSet& set)
	: SweepCroppingAlgorithm(std::vector<SharedImageSet*>{&set})
{
}

// The sets are held as plain pointers and not owned, so they must outlive this object. The range
// texts registered here only describe the limits; configure and compute enforce them.
SweepCroppingAlgorithm::SweepCroppingAlgorithm(std::vector<SharedImageSet*> sets)
	: m_inputs(std::move(sets))
{
	setSettingDescription("cropLower", "pixels removed at the left and the top, counted before binning");
	setSettingDescription("cropUpper", "pixels removed at the right and the bottom, counted before binning");
	setSettingDescription("binning", "downsampling factors in x and y (1: none)");
	setSettingRange("cropLower", "at least 0 across and down");
	setSettingRange("cropUpper", "at least 0 across and down");
	setSettingRange("binning", "at least 1 across and down");
	setSettingDescription("flip", "flip every frame upside down");
	setSettingDescription("createNew", "work on copies, which become the outputs; otherwise the sets change in place");
}

SweepCroppingAlgorithm::~SweepCroppingAlgorithm() = default;

// With a null algorithm this only answers whether the data fits. Otherwise the caller receives a
// new object made with plain new and has to take ownership of it.
bool SweepCroppingAlgorithm::createCompatible(const DataList& data, Algorithm** algorithm)
{
	std::vector<SharedImageSet*> sets = imageSetsWithFrameGeometry(data);
	if (sets.empty())
		return false;
	if (algorithm)
		*algorithm = new SweepCroppingAlgorithm(std::move(sets));
	return true;
}

void SweepCroppingAlgorithm::configure(const Properties* properties)
{
	if (!properties)
		return;
	// Counts of pixels and factors are known wrong whatever the frames: said
	// here, before a sweep is read, and the old value kept.
	const auto take = [properties](const char* key, Eigen::Vector2i& member, int least, const char* reason) {
		// Starts from the current value, and the member is assigned only after the whole pair has
		// passed. A binning of "2 0" is therefore refused as a pair and does not change x alone.
		Eigen::Vector2i value = member;
		if (!properties->param(key, value))
			return;
		if ((value.array() < least).any())
			SettingRefusals::refuse("SweepCropping", key, properties->paramText(key).value_or(""), reason, SettingRefusals::AnyData);
		else
			member = value;
	};
	take("cropLower", m_cropLower, 0, "it counts the pixels removed, 0 or more across and down");
	take("cropUpper", m_cropUpper, 0, "it counts the pixels removed, 0 or more across and down");
	take("binning", m_binning, 1, "it must be at least 1 across and down (1: no binning)");
	properties->param("flip", m_flip);
	properties->param("createNew", m_createNew);
}

void SweepCroppingAlgorithm::configuration(Properties* properties) const
{
	if (!properties)
		return;
	properties->setParam("cropLower", m_cropLower);
	properties->setParam("cropUpper", m_cropUpper);
	properties->setParam("binning", m_binning);
	properties->setParam("flip", m_flip);
	properties->setParam("createNew", m_createNew);
}

bool SweepCroppingAlgorithm::setCropToFan(std::string* why)
{
	SharedImageSet* first = m_inputs.empty() ? nullptr : m_inputs.front();
	const auto* component = first ? first->components().get<FrameGeometryMetadata>() : nullptr;
	const FrameGeometry* geometry = component ? component->frameGeometry() : nullptr;
	// A null first leaves geometry null as well, so the size is asked only of a set that exists.
	if (!geometry || first->size() == 0)
	{
		if (why)
			*why = "the first image set has no fan or no frames";
		return false;
	}
	const std::optional<FanCrop> margins = fanCrop(*geometry, first->get(-1)->dimensions().head<2>(), why);
	if (!margins)
		return false;
	// Both margins are assigned only after fanCrop has succeeded, so a refusal leaves the earlier
	// crops complete.
	m_cropLower = margins->lower;
	m_cropUpper = margins->upper;
	return true;
}

// Takes the bounds in image coordinates and maps two opposite corners to pixels. Adding them as
// points lets the box sort each axis itself, whichever corner ends up lower.
Geometry::AlignedBox SweepCroppingAlgorithm::cropBounds(const FrameGeometry& geometry)
{
	const std::unique_ptr<FrameGeometry> mm = geometry.convertTo(CoordinateSystem::Image);
	const Geometry::AlignedBox fan = mm->bounds();
	Geometry::AlignedBox box;
	box.addPoint(mm->imgDesc().imageToPixel(fan.lowerCorner()));
	box.addPoint(mm->imgDesc().imageToPixel(fan.upperCorner()));
	return box;
}

bool SweepCroppingAlgorithm::isFanWithinReach(const FrameGeometry& geometry, std::string* why)
{
	return reachableBox(geometry, why).has_value();
}

bool SweepCroppingAlgorithm::fanCoversAPixel(const FrameGeometry& geometry)
{
	if (!geometry.imgDesc().isValid())
		return true;
	std::unique_ptr<FanMask> mask;
	try
	{
		mask = std::make_unique<FanMask>(geometry);
	}
	catch (const std::exception&)
	{
		return true;
	}
	const Eigen::Vector3i dims = geometry.imgDesc().dimensions();
	// Stops at the first pixel the mask keeps; only a fan that misses the frame costs a full scan.
	for (int y = 0; y < dims.y(); ++y)
		for (int x = 0; x < dims.x(); ++x)
			if (mask->maskValue(Eigen::Vector3i(x, y, 0), Eigen::Vector4f::Zero()) != 0)
				return true;
	return false;
}

std::optional<SweepCroppingAlgorithm::FanCrop> SweepCroppingAlgorithm::fanCrop(const FrameGeometry& geometry, const Eigen::Vector2i& dims,
                                                                               std::string* why)
{
	const std::optional<Geometry::AlignedBox> box = reachableBox(geometry, why);
	if (!box)
		return std::nullopt;
	FanCrop crop;
	for (int axis = 0; axis < 2; ++axis)
	{
		// Clamped while still doubles: only numbers within the frame become ints.
		const double size = dims[axis];
		// first is the first pixel kept and end is one past the last. On 640 columns, a fan from
		// 10.2 to 99.7 gives first 11 and end 100, so 11 columns go at the left and 540 at the
		// right. A fan from -0.5 to 639.5 gives 0 and 640, hence no margins.
		const double first = std::clamp(std::ceil(box->lowerCorner()[axis] - fanCropTolerance), 0.0, size);
		const double end = std::clamp(std::floor(box->upperCorner()[axis] + fanCropTolerance) + 1.0, 0.0, size);
		// Catches a fan beside the frame, where clamping puts both numbers on the same edge, and
		// also one so narrow that it lies between two pixel centres: 10.2 to 10.8 gives 11 and 11.
		if (end <= first)
		{
			if (why)
				*why = fmt::format("the fan lies outside the frames of {} x {} pixels", dims.x(), dims.y());
			return std::nullopt;
		}
		crop.lower[axis] = static_cast<int>(first);
		crop.upper[axis] = static_cast<int>(size - end);
	}
	return crop;
}

void SweepCroppingAlgorithm::compute()
{
	setStatus(Unknown);
	// Each refusal names the setting at fault and why, for the panel's line
	// as much as for the log.
	const auto refuse = [this](const std::string& why) {
		Log::log(Log::Error, "", "Sweep cropping: " + why + ".");
		setStatus(InvalidInput, why);
	};
	const auto pair = [](const Eigen::Vector2i& v) { return fmt::format("{} {}", v.x(), v.y()); };
	if (m_cropLower.isZero() && m_cropUpper.isZero() && m_binning == Eigen::Vector2i::Ones() && !m_flip)
	{
		refuse("nothing to do: cropLower and cropUpper are 0 0, binning is 1 1 and flip is off; set a crop, a binning above 1 or flip");
		return;
	}
	// Settings that cannot apply are refused before any set changes.
	const Eigen::Vector2i bin = m_binning.cwiseMax(1);
	// Checked again although configure refuses such values, because the setters store whatever
	// they are given.
	if ((m_binning.array() < 1).any())
	{
		refuse(fmt::format("binning {} is below 1; it must be at least 1 across and down", pair(m_binning)));
		return;
	}
	// A negative crop would add to the pixels counted as left below, so that check could not catch
	// it.
	for (const auto& [key, crop] : {std::pair{"cropLower", m_cropLower}, std::pair{"cropUpper", m_cropUpper}})
		if ((crop.array() < 0).any())
		{
			refuse(fmt::format("{} {} is negative; it counts the pixels removed, 0 or more", key, pair(crop)));
			return;
		}
	// All frames of all sets are checked before the first one is processed, so a crop too large
	// for the last set leaves the others untouched as well.
	for (SharedImageSet* set : m_inputs)
		for (int i = 0; i < set->size(); ++i)
		{
			const Eigen::Vector3i dims = set->img(i)->descriptor().dimensions();
			// Uses the rounding of process: binning comes first and each crop is divided on its
			// own. With 101 columns, binning 2, cropLower 5 and cropUpper 4, 50 - 2 - 2 = 46
			// columns remain.
			const Eigen::Vector2i binned(dims.x() / bin.x(), dims.y() / bin.y());
			const Eigen::Vector2i left = binned - m_cropLower.cwiseQuotient(bin) - m_cropUpper.cwiseQuotient(bin);
			if ((left.array() < 1).any())
			{
				const int axis = left.x() < 1 ? 0 : 1;
				const std::string of = set->name().empty() ? std::string() : fmt::format(" of \"{}\"", set->name());
				refuse(fmt::format("cropLower {} and cropUpper {} leave no pixel {} of the {} x {} frames{}; together they must remove "
				                   "fewer than {} pixels {}",
					pair(m_cropLower), pair(m_cropUpper), axis == 0 ? "across" : "down", dims.x(), dims.y(), of, dims[axis],
					axis == 0 ? "across" : "down"));
				return;
			}
		}
	int frames = 0;
	std::vector<std::string> sizes;
	for (SharedImageSet* input : m_inputs)
	{
		SharedImageSet* set = input;
		if (m_createNew)
		{
			std::unique_ptr<SharedImageSet> copy = input->clone();
			if (!copy)
			{
				setStatus(Error, "the input could not be copied for the new cropped set (createNew)");
				return;
			}
			// The raw pointer stays valid after the move, since m_outputs takes over the same
			// object.
			set = copy.get();
			m_outputs.push_back(std::move(copy));
		}
		process(*set);
		frames += set->size();
		if (!set->empty())
		{
			const Eigen::Vector3i dims = set->img(-1)->descriptor().dimensions();
			// Each distinct size is listed once, so several sets that end up alike give one entry
			// in the message.
			const std::string size = fmt::format("{} × {}", dims.x(), dims.y());
			if (std::find(sizes.begin(), sizes.end(), size) == sizes.end())
				sizes.push_back(size);
		}
	}
	setStatus(Success, sizes.empty() ? std::string("Cropped no frames.")
	                                 : fmt::format("Cropped {} frame{} to {} pixels.", frames, frames == 1 ? "" : "s", fmt::join(sizes, " and ")));
}

namespace {

/// A linear fan is a band of the frame: what the crop cut away is no longer
/// part of it (a fan over the whole frame would otherwise still describe the
/// uncropped frame, and compounding would fill its box). Pixel coordinates;
/// a steered band, or one the crop missed entirely, stays as moved.
void clipToFrame(FrameGeometryLinear& g, const Eigen::Vector3i& dims)
{
	// The limits below are upright edges of the frame, which do not describe a slanted band.
	if (g.steeringAngle() != 0.0)
		return;
	// Pixel centres lie on whole numbers, so the frame runs from -0.5 to its size minus 0.5. Take
	// a band over 200 columns after cropping 20 at the left and 30 at the right: its centre is
	// 79.5, it spans -20.5 to 179.5, and it is clipped to -0.5 to 149.5, which makes width 150 and
	// centre 74.5.
	const double left = std::max(g.offset().x() - g.width() / 2.0, -0.5);
	const double right = std::min(g.offset().x() + g.width() / 2.0, dims.x() - 0.5);
	const double near = g.offset().y();
	// The offset marks the end where depth starts: the upper edge for a top-down band, the lower
	// edge otherwise. The clipped offset is set back to that same end.
	const double far = near + (g.isTopDown() ? g.depth() : -g.depth());
	const double top = std::max(std::min(near, far), -0.5);
	const double bottom = std::min(std::max(near, far), dims.y() - 0.5);
	if (!(right > left) || !(bottom > top))
		return;
	g.setWidth(right - left);
	g.setDepth(bottom - top);
	g.setOffset(Eigen::Vector2d((left + right) / 2.0, g.isTopDown() ? top : bottom));
}

}    // namespace

void SweepCroppingAlgorithm::process(SharedImageSet& set)
{
	const bool topDown = set.properties().param<bool>("topDown", false);
	const int bx = m_binning.x() > 1 ? m_binning.x() : 1;
	const int by = m_binning.y() > 1 ? m_binning.y() : 1;
	// Whole binned pixels only: a crop of 5 at binning 2 removes 2 binned pixels, which are 4
	// original ones.
	const int lowX = m_cropLower.x() / bx, lowY = m_cropLower.y() / by;
	const int highX = m_cropUpper.x() / bx, highY = m_cropUpper.y() / by;
	const bool cropping = !m_cropLower.isZero() || !m_cropUpper.isZero();
	const bool binning = bx > 1 || by > 1;
	if (set.empty())
		return;

	// A component without a geometry gets one over the whole frame first, so
	// that it follows the pixels like any other.
	auto* geometryComponent = set.components().get<FrameGeometryMetadata>();
	if (geometryComponent && !geometryComponent->frameGeometry())
		geometryComponent->setFrameGeometry(FrameGeometryUtils::entireImage(set.img(-1)->descriptor()));

	// Copied before the loop, because the frames are replaced there and the calibration shift
	// needs the old size and spacing.
	const ImageDescriptor in = set.img(-1)->descriptor();
	const int W = in.dimensions().x(), H = in.dimensions().y();
	const double sx = in.spacing().x(), sy = in.spacing().y();
	int Wb = W, Hb = H;
	for (int i = 0; i < set.size(); ++i)
	{
		std::shared_ptr<MemImage> image = set.get(i)->sharedMem();
		if (binning)
		{
			// Partial blocks at the end are dropped; the calibration accounts for them.
			image = ImageProcessing::createDownsampled(*image, bx, by, 1, false, ImageProcessing::Average);
			if (i == 0)
			{
				Wb = image->dimensions().x();
				Hb = image->dimensions().y();
			}
		}
		if (cropping)
		{
			// The image is already binned at this point, so size and origin are counted in binned
			// pixels.
			const Eigen::Vector3i size(image->dimensions().x() - lowX - highX, image->dimensions().y() - lowY - highY, 1);
			image = ImageProcessing::createCropped(*image, ImageProcessing::CropSize{size}, Eigen::Vector3i(lowX, lowY, 0));
		}
		else if (!binning)
			image = std::shared_ptr<MemImage>(image->clone());
		// Flipping works in place. A frame that was neither binned nor cropped was cloned above,
		// so the flip does not write into the image the set still shares.
		if (m_flip)
			ImageProcessing::computeFlipped(*image, 1);
		set.replace(i, image);
		set.get(i)->setDirtyMem();
	}
	const ImageDescriptor out = set.img(-1)->descriptor();
	const int Hf = out.dimensions().y();
	Eigen::Matrix4d M = Eigen::Matrix4d::Identity();
	// Image coordinates start at the image centre, so the shift is how far that centre moved.
	// Binning 101 columns by 2 keeps 100 and moves it half an old pixel to the left; cropping 10
	// at the left and 4 at the right moves it 3 new pixels to the right.
	M(0, 3) = (Wb * bx - W) * sx * 0.5 + (lowX - highX) * out.spacing().x() * 0.5;
	M(1, 3) = (Hb * by - H) * sy * 0.5 + (lowY - highY) * out.spacing().y() * 0.5;
	if (m_flip)
	{
		// Negating y alone would be a mirroring; negating z too makes it a half turn about x, so
		// the calibration stays a rigid transform. Points in the image plane have z 0 and are not
		// affected.
		M(1, 1) = M(2, 2) = -1.0;
		set.properties().setParam("topDown", !topDown);
	}
	// M stands on the right because it acts first: it takes coordinates of the new image to those
	// of the old one, which the existing calibration then maps as before.
	if (auto* tracked = dynamic_cast<TrackedSharedImageSet*>(&set))
		for (int t = 0; t < tracked->numTracking(); ++t)
			tracked->tracking(t)->setCalibration(tracked->tracking(t)->calibration() * M);

	if (geometryComponent)
	{
		// In pixel coordinates the steps are plain arithmetic, but they must follow the order used
		// for the image: binning, then crop, then flip.
		std::unique_ptr<FrameGeometry> g = geometryComponent->frameGeometry()->convertTo(CoordinateSystem::Pixel);
		FrameGeometryUtils::scaleLengthParameters(*g, Eigen::Vector2d(bx, by));
		g->setOffset(g->offset() - Eigen::Vector2d(lowX, lowY));
		if (m_flip)
		{
			// Row 0 becomes row Hf - 1, so with 100 rows left an offset of 0 turns into 99. Hf is
			// the height after binning and cropping.
			g->setOffset(Eigen::Vector2d(g->offset().x(), Hf - g->offset().y() - 1.0));
			g->setTopDown(!g->isTopDown());
		}
		// Clipping comes after the flip, since it relies on the final offset and direction and on
		// the size of the finished frame.
		if (FrameGeometryLinear* linear = g->asLinear())
			clipToFrame(*linear, out.dimensions());
		g->setImgDesc(out);
		geometryComponent->setFrameGeometry(std::move(g));
	}
}

OwningDataList SweepCroppingAlgorithm::takeOutput()
{
	OwningDataList list;
	for (auto& output : m_outputs)
		list.add(std::move(output));
	// The moved-from entries are null, so they are dropped; a second call returns an empty list
	// until compute has made new copies.
	m_outputs.clear();
	return list;
}

// Intersects the box with the frame and reports the result as a position and a size. A box of -10
// 20 100 50 on 640 x 480 frames is reported as cropped to 0 20 90 50.
std::string SweepCroppingAlgorithm::clippedBoxNote(const std::array<int, 4>& box, int width, int height, const std::string& location)
{
	// In 64 bits: a box from a settings file may hold any numbers.
	const std::int64_t x = box[0], y = box[1], w = box[2], h = box[3];
	const std::int64_t x0 = std::max<std::int64_t>(x, 0), y0 = std::max<std::int64_t>(y, 0);
	const std::int64_t x1 = std::min<std::int64_t>(x + w, width), y1 = std::min<std::int64_t>(y + h, height);
	// No note for a box without overlap, which includes one with zero or negative size, nor for
	// one that the intersection left unchanged.
	if (x1 <= x0 || y1 <= y0 || (x0 == x && y0 == y && x1 == x + w && y1 == y + h))
		return {};
	return fmt::format("The crop box {} {} {} {} (x, y, width, height) reaches beyond the {} x {} frames of {}: the frames were cropped to "
	                   "{} {} {} {}, the part of the box within them.",
	                   x, y, w, h, width, height, location, x0, y0, x1 - x0, y1 - y0);
}

}    // namespace Talvoren::US
