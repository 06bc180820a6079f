/*
 * Keeps an ordered list of frames, each pairing a shared image with a timestamp and its own
 * component list, alongside a selection that has to stay aligned with the frame indices. Most
 * accessors first pass their index through resolveIndex, where -1 becomes the focus frame, and
 * then work on the frame directly. Poses, masks and deformations live in the shared image, so sets
 * that share an image also share those. Changes update the frames first, then the selection, and
 * last mark the cached bounds out of date and, in most cases, emit framesChanged, so listeners
 * meet a consistent set.
 */
#include "sdk/lib/SharedImageSet.h"

#include "sdk/lib/TypedImage.h"

#include <Eigen/Geometry>
#include <Eigen/LU>

#include <algorithm>
#include <stdexcept>
#include <string>

namespace Talvoren {

SharedImageSet::SharedImageSet() = default;

SharedImageSet::~SharedImageSet()
{
	// Emitted while frames and component lists still exist.
	emitDeleted();
	// Per-frame components go before the set-level ones and the frames.
	for (auto& f : m_frames)
		f.components.reset();
}

Data::Kind SharedImageSet::kind() const
{
	if (m_frames.empty())
		return ImageSet;
	// The first frame alone decides: a one-slice frame followed by a 64-slice one still counts as
	// an image set.
	const bool volumes = m_frames.front().image->slices() > 1;
	if (m_frames.size() == 1)
		return volumes ? SingleVolume : SingleImage;
	return volumes ? VolumeSet : ImageSet;
}

int SharedImageSet::resolveIndex(int i) const
{
	const int n = size();
	if (n == 0)
		return -1;
	// A focus outside the frames is clamped: with 3 frames, focus 7 gives 2 and focus -1 gives 0.
	// Callers must test the result for -1 before passing it on, since a second resolve would turn
	// it into the focus frame.
	if (i == -1)
		return std::clamp(selection().focus(), 0, n - 1);
	return i >= 0 && i < n ? i : -1;
}

// Establishes that a frame has a non-null image and component list, which the other methods
// dereference unchecked. The list is given this set as its owner, so a frame that moves to another
// set needs its owner reset, as swapFrames does.
SharedImageSet::Frame SharedImageSet::makeFrame(std::shared_ptr<SharedImage> image)
{
	if (!image)
		throw std::invalid_argument("SharedImageSet: cannot add a null image.");
	Frame f;
	f.image = std::move(image);
	f.components = std::make_unique<DataComponentList>(this);
	return f;
}

int SharedImageSet::add(std::shared_ptr<SharedImage> image)
{
	m_frames.push_back(makeFrame(std::move(image)));
	emitFramesChanged();
	return size() - 1;
}

int SharedImageSet::add(std::shared_ptr<SharedImage> image, double timestamp)
{
	m_frames.push_back(makeFrame(std::move(image)));
	m_frames.back().timestamp = timestamp;
	// Applies to the whole set; frames added without a timestamp keep 0.
	m_hasTimestamps = true;
	emitFramesChanged();
	return size() - 1;
}

int SharedImageSet::add(std::shared_ptr<MemImage> image)
{
	if (!image)
		throw std::invalid_argument("SharedImageSet: cannot add a null image.");
	return add(std::make_shared<SharedImage>(std::move(image)));
}

void SharedImageSet::insert(int index, std::shared_ptr<SharedImage> image)
{
	if (index < 0 || index > size())
		throw std::out_of_range("SharedImageSet::insert: index " + std::to_string(index) + " is outside 0 ... " + std::to_string(size()) + ".");
	// makeFrame runs before the vector changes, so a null image throws with frames and selection
	// untouched.
	m_frames.insert(m_frames.begin() + index, makeFrame(std::move(image)));
	selectionRef().insertElement(index, false);
	emitFramesChanged();
}

bool SharedImageSet::replace(int index, std::shared_ptr<SharedImage> image)
{
	const int i = resolveIndex(index);
	if (i < 0 || !image)
		return false;
	m_frames[static_cast<size_t>(i)].image = std::move(image);
	emitFramesChanged();
	return true;
}

bool SharedImageSet::replace(int index, std::shared_ptr<MemImage> image)
{
	const int i = resolveIndex(index);
	if (i < 0 || !image)
		return false;
	// The frame's pose lives in its shared image, so the new one takes it over.
	auto shared = std::make_shared<SharedImage>(std::move(image));
	// Read through frameAt, so the pose stored in the image is taken without running
	// updateFramePose.
	shared->setMatrix(frameAt(i)->matrix());
	return replace(i, std::move(shared));
}

bool SharedImageSet::remove(int index)
{
	const int i = resolveIndex(index);
	if (i < 0)
		return false;
	m_frames.erase(m_frames.begin() + i);
	selectionRef().removeElement(i);
	// An emptied set starts over untimed, so frames added later without timestamps do not count as
	// timed.
	if (m_frames.empty())
		m_hasTimestamps = false;
	emitFramesChanged();
	return true;
}

bool SharedImageSet::remove(int index, int count)
{
	if (index < 0 || index >= size() || count <= 0)
		return false;
	// With 5 frames, index 3 and count 10, last becomes 5 and frames 3 and 4 go.
	const int last = std::min(size(), index + count);
	m_frames.erase(m_frames.begin() + index, m_frames.begin() + last);
	// Runs from the highest index down, so that removing one element does not shift the indices
	// still to be removed.
	for (int i = last - 1; i >= index; --i)
		selectionRef().removeElement(i);
	if (m_frames.empty())
		m_hasTimestamps = false;
	emitFramesChanged();
	return true;
}

void SharedImageSet::clear()
{
	if (m_frames.empty())
		return;
	m_frames.clear();
	m_hasTimestamps = false;
	selectionRef().clear();
	selectionRef().setFocus(-1);
	emitFramesChanged();
}

SharedImage* SharedImageSet::get(int i)
{
	const int r = resolveIndex(i);
	if (r < 0)
		return nullptr;
	updateFramePose(r);
	return m_frames[static_cast<size_t>(r)].image.get();
}

const SharedImage* SharedImageSet::get(int i) const
{
	const int r = resolveIndex(i);
	if (r < 0)
		return nullptr;
	updateFramePose(r);
	return m_frames[static_cast<size_t>(r)].image.get();
}

// The returned pointer keeps the image alive after its frame is removed or replaced, which the raw
// pointer from get does not.
std::shared_ptr<SharedImage> SharedImageSet::getShared(int i) const
{
	const int r = resolveIndex(i);
	if (r < 0)
		return nullptr;
	updateFramePose(r);
	return m_frames[static_cast<size_t>(r)].image;
}

MemImage* SharedImageSet::mem(int i)
{
	// Going through get runs updateFramePose first; SharedImage::mem then brings the pixels up to
	// date and may throw if they cannot be made.
	SharedImage* s = get(i);
	return s ? s->mem() : nullptr;
}

const MemImage* SharedImageSet::mem(int i) const
{
	const SharedImage* s = get(i);
	return s ? s->mem() : nullptr;
}

GlImage* SharedImageSet::gl(int i)
{
	SharedImage* s = get(i);
	return s ? s->gl() : nullptr;
}

double SharedImageSet::timestamp(int i) const
{
	const int r = resolveIndex(i);
	return r < 0 ? 0.0 : m_frames[static_cast<size_t>(r)].timestamp;
}

void SharedImageSet::setTimestamp(double value, int i)
{
	const int r = resolveIndex(i);
	if (r < 0)
		return;
	m_frames[static_cast<size_t>(r)].timestamp = value;
	m_hasTimestamps = true;
	setBoundsOutOfDate();
}

// Gives one entry per frame, zeros included, even when hasTimestamps is false.
std::vector<double> SharedImageSet::timestamps() const
{
	std::vector<double> result;
	result.reserve(m_frames.size());
	for (const auto& f : m_frames)
		result.push_back(f.timestamp);
	return result;
}

void SharedImageSet::clearTimestamps()
{
	for (auto& f : m_frames)
		f.timestamp = 0.0;
	m_hasTimestamps = false;
	setBoundsOutOfDate();
}

Eigen::Matrix4d SharedImageSet::matrix(int i) const
{
	const int r = resolveIndex(i);
	return r < 0 ? Eigen::Matrix4d::Identity() : m_frames[static_cast<size_t>(r)].image->matrix();
}

void SharedImageSet::setMatrix(const Eigen::Matrix4d& matrix, int i)
{
	const int r = resolveIndex(i);
	if (r < 0)
		return;
	m_frames[static_cast<size_t>(r)].image->setMatrix(matrix);
	emitFramesChanged();
	emitMatrixChanged();
}

void SharedImageSet::setMatrixToWorld(const Eigen::Matrix4d& m)
{
	if (empty())
	{
		// With no frame to carry the pose, the base class stores it, and matrixToWorld reads it
		// there while the set is empty.
		Data::setMatrixToWorld(m);
		return;
	}
	// Computed once before the loop, because the loop overwrites the focus pose it depends on. If
	// the focus frame sits at x = 10 and m at x = 15, without rotation, move adds 5 and a frame at
	// 12 lands at 17.
	const Eigen::Matrix4d move = m * matrixToWorld(-1).inverse();
	for (int i = 0; i < size(); ++i)
		m_frames[static_cast<size_t>(i)].image->setMatrix(move * matrix(i));
	emitFramesChanged();
	emitMatrixChanged();
}

Eigen::Matrix4d SharedImageSet::matrixFromWorld(int i) const { return matrixToWorld(i).inverse(); }

void SharedImageSet::setMatrixToWorld(const Eigen::Matrix4d& matrix, int i, bool notify)
{
	const int r = resolveIndex(i);
	if (r < 0)
		return;
	m_frames[static_cast<size_t>(r)].image->setMatrix(matrix);
	if (!notify)
	{
		// Without notify, listeners hear nothing, but the next bounds call still recomputes the
		// box.
		setBoundsOutOfDate();
		return;
	}
	emitFramesChanged();
	emitMatrixChanged();
}

std::shared_ptr<Mask> SharedImageSet::mask(int i) const
{
	const int r = resolveIndex(i);
	return r < 0 ? nullptr : m_frames[static_cast<size_t>(r)].image->mask();
}

// Emits no signal and leaves the bounds valid, as they depend on pixel extent and pose alone.
void SharedImageSet::setMask(std::shared_ptr<Mask> mask, int i)
{
	const int r = resolveIndex(i);
	if (r >= 0)
		m_frames[static_cast<size_t>(r)].image->setMask(std::move(mask));
}

std::shared_ptr<Deformation> SharedImageSet::deformation(int i) const
{
	const int r = resolveIndex(i);
	return r < 0 ? nullptr : m_frames[static_cast<size_t>(r)].image->deformation();
}

void SharedImageSet::setDeformation(std::shared_ptr<Deformation> deformation, int i)
{
	const int r = resolveIndex(i);
	if (r >= 0)
		m_frames[static_cast<size_t>(r)].image->setDeformation(std::move(deformation));
}

void SharedImageSet::setSpacing(const Eigen::Vector3d& spacing, bool isMetric)
{
	for (auto& f : m_frames)
		f.image->setSpacing(spacing, isMetric);
	setBoundsOutOfDate();
}

DataComponentList& SharedImageSet::components(int i)
{
	const int r = resolveIndex(i);
	if (r < 0)
		throw std::out_of_range("SharedImageSet::components: there is no frame " + std::to_string(i) + " in a set of " + std::to_string(size()) + " frames.");
	return *m_frames[static_cast<size_t>(r)].components;
}

const DataComponentList& SharedImageSet::components(int i) const
{
	return const_cast<SharedImageSet*>(this)->components(i);
}

SharedImageSet* SharedImageSet::createCloneContainer() const { return new SharedImageSet(); }

std::unique_ptr<SharedImageSet> SharedImageSet::clone(CloneFlags flags) const
{
	std::unique_ptr<SharedImageSet> copy(createCloneContainer());
	// The container is already held by the unique pointer, so an exception while copying frees it.
	cloneInternal(*copy, flags);
	return copy;
}

void SharedImageSet::cloneInternal(SharedImageSet& copy, CloneFlags flags) const
{
	copy.setName(name());
	copy.Data::setModality(Data::modality());
	// The qualified calls copy the pose stored in the base class; the unqualified getter would
	// return the focus frame's pose instead.
	copy.Data::setMatrixToWorld(Data::matrixToWorld());
	const bool components = !flags.test(NoDataComponents);
	if (components)
		copy.components().copyFrom(this->components());
	for (const auto& f : m_frames)
	{
		std::shared_ptr<SharedImage> image = flags.test(ShareImages) ? f.image : std::shared_ptr<SharedImage>(f.image->clone());
		// Shared images keep their masks and deformations even with NoMasksOrDeformations, since
		// clearing them would strip this set's frames too.
		if (flags.test(NoMasksOrDeformations) && !flags.test(ShareImages))
		{
			image->setMask(nullptr);
			image->setDeformation(nullptr);
		}
		// Made by the copy, so that the new component list belongs to the copy and not to this
		// set.
		Frame c = copy.makeFrame(std::move(image));
		c.timestamp = f.timestamp;
		if (components)
			c.components->copyFrom(*f.components);
		copy.m_frames.push_back(std::move(c));
	}
	copy.m_hasTimestamps = m_hasTimestamps;
	copy.m_properties = m_properties;
	copy.selectionRef() = selection();
	copy.setBoundsOutOfDate();
}

void SharedImageSet::swapFrames(SharedImageSet& other)
{
	std::swap(m_frames, other.m_frames);
	std::swap(m_hasTimestamps, other.m_hasTimestamps);
	std::swap(selectionRef(), other.selectionRef());
	// The component lists moved with their frames and still name the old set as owner. Both sets
	// are put right before either one emits.
	for (auto& f : m_frames)
		f.components->setOwner(this);
	for (auto& f : other.m_frames)
		f.components->setOwner(&other);
	emitFramesChanged();
	other.emitFramesChanged();
}

Geometry::AlignedBox SharedImageSet::bounds() const
{
	std::lock_guard<std::mutex> lock(m_boundsMutex);
	// Cleared before computing, so that a change arriving meanwhile marks the
	// new box out of date again instead of being lost.
	if (!m_boundsOutOfDate.exchange(false))
		return m_bounds;
	Geometry::AlignedBox box;
	for (int i = 0; i < size(); ++i)
	{
		const SharedImage& f = *m_frames[static_cast<size_t>(i)].image;
		const Eigen::Matrix4d toWorld = matrix(i) * f.descriptor().pixelToImageMatrix();
		// Pixel centres lie at whole numbers, so 512 pixels span -0.5 to 511.5 and a single slice
		// spans -0.5 to 0.5.
		const Eigen::Vector3d hi = f.dimensions().cast<double>() - Eigen::Vector3d::Constant(0.5);
		const Geometry::AlignedBox pixels(Eigen::Vector3d::Constant(-0.5), hi);
		// All eight corners are needed, because under a rotation any of them can become an extreme
		// of the world box.
		for (int c = 0; c < 8; ++c)
			box.addPoint((toWorld * pixels.corner(c).homogeneous()).head<3>());
	}
	m_bounds = box;
	return m_bounds;
}

void SharedImageSet::emitFramesChanged()
{
	// Marked before the signal, so a slot that calls bounds gets the new box.
	setBoundsOutOfDate();
	framesChanged.emitSignal();
}

bool SharedImageSet::prepare(bool fitRange)
{
	int shift = 32768;
	bool any = false;
	if (fitRange)
	{
		// All frames are searched before any is converted, as they share one shift and stay
		// comparable. Without signed 16-bit frames the value goes unused, because the second loop
		// skips every frame.
		int lowest = 32767;
		for (int i = 0; i < size(); ++i)
			if (const auto* image = dynamic_cast<const TypedImage<int16_t>*>(mem(i)))
				for (int16_t v : *image)
					lowest = std::min<int>(lowest, v);
		shift = -lowest;
	}
	for (int i = 0; i < size(); ++i)
	{
		const auto* image = dynamic_cast<const TypedImage<int16_t>*>(mem(i));
		if (!image)
			continue;
		ImageDescriptor desc = image->descriptor();
		desc.setPixelType(UShort);
		// The new stored value is (original + shift): fold the old mapping in.
		const double oldShift = desc.shift(), scale = desc.scale();
		// Dividing by scale fits a mapping of original = stored / scale - shift. With scale 2 and
		// old shift 0, stored -20 means -10; shifted by 32768 it is stored as 32748 with shift
		// 16384, and 16374 - 16384 is again -10.
		desc.setShiftScale(oldShift + double(shift) / scale, scale);
		auto converted = std::make_shared<TypedImage<uint16_t>>(desc);
		const int16_t* src = image->pointer();
		uint16_t* dst = converted->pointer();
		const size_t n = static_cast<size_t>(image->descriptor().numberOfValues());
		// The default shift takes -32768 to 0 and 32767 to 65535. With fitRange and a lowest value
		// of -1000, -1000 becomes 0 and 3000 becomes 4000.
		for (size_t k = 0; k < n; ++k)
			dst[k] = static_cast<uint16_t>(std::clamp<int>(int(src[k]) + shift, 0, 65535));
		// Comes after the copy because image and src point into the frame being replaced. Each
		// converted frame emits framesChanged once.
		replace(i, std::shared_ptr<MemImage>(converted));
		any = true;
	}
	return any;
}

}    // namespace Talvoren
