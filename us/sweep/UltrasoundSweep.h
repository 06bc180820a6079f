#pragma once

#include "sdk/core/AlignedBox.h"
#include "sdk/core/Signal.h"
#include "sdk/lib/TrackedSharedImageSet.h"
#include "us/sweep/CoordinateSystem.h"

#include <Eigen/Core>

#include <memory>

namespace Talvoren {
template <typename T>
class TypedImage;
}

namespace Talvoren::US {

class FrameGeometry;
class FrameGeometryMetadata;

/// A freehand ultrasound recording: tracked 2D frames with the frame geometry
/// that tells where the fan lies in each frame.
///
/// The geometry lives in the set's `FrameGeometryMetadata` component; every
/// replacement of it comes out as this sweep's `geometryChanged`. A sweep with
/// frames and no geometry answers with a linear geometry over the whole focus
/// frame, created silently on first use.
///
/// A sweep has no lock of its own: use it from one thread at a time.
class UltrasoundSweep : public TrackedSharedImageSet
{
public:
	UltrasoundSweep();
	~UltrasoundSweep() override;

	Modality modality() const override;

	/// The sweep's geometry, created over the focus frame when there is none,
	/// and given the focus frame's descriptor when it has none for the frames.
	/// Throws std::runtime_error on a sweep without frames.
	const FrameGeometry& frameGeometry() const;
	/// A copy of the geometry expressed in `cs`.
	std::unique_ptr<FrameGeometry> frameGeometry(CoordinateSystem cs) const;

	/// Installs a geometry, giving it the focus frame's descriptor (the
	/// scan-converted or the pre-scan one, as the metadata says); null does nothing.
	void setFrameGeometry(std::unique_ptr<FrameGeometry> geometry);
	void setFrameGeometry(const FrameGeometry& geometry);

	/// Whether the frames are scan-converted, as the set's ultrasound metadata
	/// (else the first frame's) says; true without any.
	bool framesAreScanConverted() const;

	/// Resizes the frames and keeps the geometry's position in pixels.
	void setSize(double width, double height, bool flag) override;

	/// World box of all frames' fans, cached until the geometry or the frames change.
	Geometry::AlignedBox bounds() const override;

	/// Box of the frames' rectangles (or of their fans' boxes) after `transform`;
	/// a fan that cannot be put into millimetres counts as the whole frame.
	Geometry::AlignedBox boundingBox(bool onlySelected, bool useFan, const Eigen::Matrix4d& transform) const;
	void globalBoundingBox(bool onlySelected, bool useFan, Eigen::Vector3d& centre, Eigen::Vector3d& extent) const;
	/// Oriented box along the sweep's main axis.
	void localBoundingBox(bool onlySelected, bool useFan, Eigen::Matrix4d& pose, Eigen::Vector3d& extent) const;

	/// Rigid frame of the selected frames' mean orientation, centred between the
	/// first and the last selected frame; the identity without selected frames.
	/// `none` says what an empty selection stands for (by default no frame).
	Eigen::Matrix4d transformationForAxisAlignment(Selection::NonePolicy none = Selection::EmptyIsNone);

	std::unique_ptr<UltrasoundSweep> clone(CloneFlags options = CloneDeep) const;

	/// The frame's 8-bit memory image; -1 is the focus frame; null when out of
	/// range or of another pixel type.
	const TypedImage<unsigned char>* typed(int index) const;

	/// Appends the non-empty slices of a volume as frames, cut along axis 1
	/// (x-z planes, descending y) or axis 2 (x-y planes, ascending z).
	template <typename T>
	void fromVolume(const TypedImage<T>& volume, int axis);

	SignalImpl<const UltrasoundSweep*> geometryChanged;

protected:
	/// Rigid frame whose z axis blends the frame centres' first principal axis
	/// with the frames' mean normal; the identity without (selected) frames.
	Eigen::Matrix4d mainAxisTransformation(bool onlySelected, bool useFan) const;

	UltrasoundSweep* createCloneContainer() const override;

private:
	void onGeometryChanged();
	void attachGeometryComponent();
	/// Gives a geometry that lacks the descriptor of the frames (set before
	/// the first frame, or read without one) the focus frame's, silently.
	void giveGeometryTheFrameDescriptor();
	FrameGeometryMetadata* m_geometryComponent = nullptr;
	std::shared_ptr<SignalConnection> m_geometryConnection;
	std::shared_ptr<SignalConnection> m_assignmentConnection;
};

extern template void UltrasoundSweep::fromVolume<unsigned char>(const TypedImage<unsigned char>&, int);
extern template void UltrasoundSweep::fromVolume<float>(const TypedImage<float>&, int);

}    // namespace Talvoren::US
