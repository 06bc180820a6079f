#pragma once

#include "sdk/core/AlignedBox.h"
#include "sdk/core/Properties.h"
#include "sdk/core/Signal.h"
#include "sdk/lib/Data.h"
#include "sdk/lib/ElementwiseDataComponentData.h"
#include "sdk/lib/Flags.h"
#include "sdk/lib/Selectable.h"
#include "sdk/lib/SharedImage.h"

#include <Eigen/Core>

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

namespace Talvoren {

/// An ordered set of images (the frames of a recording, the volumes of a
/// sequence, or a single image or volume) with per-frame timestamps, poses,
/// masks, deformations and component lists, a frame selection with a focus
/// frame, and set-level components and properties.
///
/// Frame index -1 stands for the focus frame everywhere: the selection's
/// focus, clamped into the frames.
class SharedImageSet : public Data, public SignalReceiver, public ElementwiseDataComponentData, public Selectable
{
public:
	/// What `clone` leaves out or shares; no option gives a deep copy of all.
	enum CloneOptions : unsigned
	{
		CloneDeep = 0,
		ShareImages = 1,           ///< the copy holds the same shared images
		NoDataComponents = 2,      ///< neither set-level nor per-frame components
		NoMasksOrDeformations = 4
	};
	using CloneFlags = Flags<CloneOptions>;
	friend constexpr CloneFlags operator|(CloneOptions a, CloneOptions b) { return CloneFlags(a) | CloneFlags(b); }

	SharedImageSet();
	~SharedImageSet() override;
	SharedImageSet(const SharedImageSet&) = delete;
	SharedImageSet& operator=(const SharedImageSet&) = delete;

	/// Single image or volume for one frame, image or volume set otherwise
	/// (an empty set is an image set).
	Kind kind() const override;

	/// Number of frames.
	int size() const { return static_cast<int>(m_frames.size()); }
	bool empty() const { return m_frames.empty(); }

	/// The index `i` stands for: -1 is the focus frame; -1 when out of range
	/// or when the set is empty.
	int resolveIndex(int i) const;
	/// The focus frame's index, -1 for an empty set.
	int focus() const { return resolveIndex(-1); }

	/// Appends a frame (null throws std::invalid_argument); returns its index.
	int add(std::shared_ptr<SharedImage> image);
	int add(std::shared_ptr<SharedImage> image, double timestamp);
	/// Appends a memory image (a unique pointer converts) as a new frame.
	int add(std::shared_ptr<MemImage> image);
	/// Inserts a frame before `index` (0 ... size); the selection follows.
	void insert(int index, std::shared_ptr<SharedImage> image);
	/// Replaces the image of a frame; its timestamp, pose and components stay
	/// (a memory image takes over the pose of the shared image it replaces; a
	/// shared image brings its own).
	/// Returns false for an index out of range or a null image.
	bool replace(int index, std::shared_ptr<SharedImage> image);
	bool replace(int index, std::shared_ptr<MemImage> image);
	/// Removes a frame with its timestamp and components; the selection
	/// follows. Returns false for an index out of range.
	virtual bool remove(int index);
	/// Removes `count` frames from `index` on (0 ... size - 1, no focus
	/// shorthand), clamped to the set's end. Unlike `remove(index)`, a set
	/// whose poses come from elsewhere by index takes that out too (see
	/// `TrackedSharedImageSet`). Returns false when nothing was removed.
	virtual bool remove(int index, int count);
	/// Removes every frame.
	virtual void clear();

	/// A frame, or null when the index is out of range.
	SharedImage* get(int i = -1);
	const SharedImage* get(int i = -1) const;
	std::shared_ptr<SharedImage> getShared(int i = -1) const;
	/// A frame as an image (for its layout), or null.
	const Image* img(int i = -1) const { return get(i); }
	/// The frame's memory image (brought up to date), or null.
	MemImage* mem(int i = -1);
	const MemImage* mem(int i = -1) const;
	/// The frame's GPU image (brought up to date), or null.
	GlImage* gl(int i = -1);

	/// Timestamps: one per frame; `hasTimestamps` once any was given.
	bool hasTimestamps() const { return m_hasTimestamps; }
	/// The frame's timestamp; 0 out of range.
	double timestamp(int i = -1) const;
	/// Sets a frame's timestamp (ignored out of range).
	virtual void setTimestamp(double value, int i = -1);
	std::vector<double> timestamps() const;
	/// Forgets all timestamps.
	void clearTimestamps();

	/// The pose of frame i: its image coordinates to world coordinates.
	virtual Eigen::Matrix4d matrix(int i = -1) const;
	/// Sets the pose of frame i (ignored out of range).
	virtual void setMatrix(const Eigen::Matrix4d& matrix, int i = -1);

	using Data::matrixToWorld;
	using Data::setMatrixToWorld;
	/// The set's pose is its focus frame's pose (identity when empty).
	Eigen::Matrix4d matrixToWorld() const override { return empty() ? Data::matrixToWorld() : matrixToWorld(-1); }
	/// Moves the whole set rigidly so that the focus frame gets the pose;
	/// the frames keep their poses relative to each other.
	void setMatrixToWorld(const Eigen::Matrix4d& matrix) override;
	Eigen::Matrix4d matrixToWorld(int i) const { return matrix(i); }
	Eigen::Matrix4d matrixFromWorld(int i) const;
	/// Sets the world pose of one frame; `notify` emits `framesChanged`.
	virtual void setMatrixToWorld(const Eigen::Matrix4d& matrix, int i, bool notify = true);

	/// Masks and deformations of frames (-1: the focus frame).
	std::shared_ptr<Mask> mask(int i = -1) const;
	void setMask(std::shared_ptr<Mask> mask, int i = -1);
	std::shared_ptr<Deformation> deformation(int i = -1) const;
	void setDeformation(std::shared_ptr<Deformation> deformation, int i = -1);

	/// Gives every frame the spacing.
	virtual void setSpacing(const Eigen::Vector3d& spacing, bool isMetric);

	/// Makes signed 16-bit frames unsigned, which the GPU paths and viewers
	/// take directly: each value is stored shifted by 32768 (or, with
	/// `fitRange`, by minus the smallest value of all frames, so the data
	/// start at 0) and the value mapping records the shift, so the original
	/// values stay what they were. Other pixel types are left alone. True
	/// when a frame was changed.
	bool prepare(bool fitRange);

	using Data::components;
	/// The component list of frame i (-1: the focus frame); out of range
	/// throws std::out_of_range.
	DataComponentList& components(int i) override;
	const DataComponentList& components(int i) const override;
	int numElements() const override { return size(); }

	/// A copy of the set of the same class (through `createCloneContainer`).
	std::unique_ptr<SharedImageSet> clone(CloneFlags flags = CloneDeep) const;

	/// Emitted after frames were added, removed or replaced, or their poses
	/// changed.
	SignalImpl<> framesChanged;

	/// Named settings of the set as a whole ("topDown", "name", "filename",
	/// the "MetaData" block of volume readers, ...); copied with the set.
	Properties& properties() { return m_properties; }
	const Properties& properties() const { return m_properties; }
	void setProperties(const Properties& properties) { m_properties = properties; }

	/// The world box of all frames (their pixel extent, -0.5 ... dims - 0.5,
	/// through each frame's pose), cached until frames, poses, spacing or
	/// tracking change through the set. An empty set gives an empty box.
	virtual Geometry::AlignedBox bounds() const;
	/// Marks the cached bounds out of date.
	/// May be called from a thread that feeds frames or poses while another
	/// thread reads the bounds.
	void setBoundsOutOfDate() { m_boundsOutOfDate.store(true); }
	bool boundsOutOfDate() const { return m_boundsOutOfDate.load(); }

protected:
	/// A new empty set of the most derived class, owned by the caller.
	virtual SharedImageSet* createCloneContainer() const;
	/// Fills a container made by `createCloneContainer` with copies of this
	/// set's contents. Derived classes extend it and call the base first.
	virtual void cloneInternal(SharedImageSet& copy, CloneFlags flags) const;

	/// Swaps frames, timestamps, per-frame components and selections.
	void swapFrames(SharedImageSet& other);

	/// Called before a frame is handed out, so that derived sets can keep
	/// the frame's own pose in step with theirs (tracked sets do).
	virtual void updateFramePose(int i) const {}

	void emitFramesChanged();

	/// Frame i (a valid index) without `updateFramePose`.
	SharedImage* frameAt(int i) const { return m_frames[static_cast<size_t>(i)].image.get(); }

	mutable std::atomic<bool> m_boundsOutOfDate{true};
	mutable std::mutex m_boundsMutex;    ///< guards m_bounds
	mutable Geometry::AlignedBox m_bounds;

private:
	struct Frame
	{
		std::shared_ptr<SharedImage> image;
		double timestamp = 0.0;
		std::unique_ptr<DataComponentList> components;
	};

	Frame makeFrame(std::shared_ptr<SharedImage> image);

	std::vector<Frame> m_frames;
	bool m_hasTimestamps = false;
	Properties m_properties;
};

}    // namespace Talvoren
