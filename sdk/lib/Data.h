#pragma once

#include "sdk/core/Signal.h"
#include "sdk/lib/DataComponentList.h"

#include <Eigen/Core>

#include <string>

namespace Talvoren {

/// Base of every data object the host's data model holds: image sets,
/// tracking sequences, point sets.
///
/// A data object has a name, a modality, a pose in the world and a list of
/// data components. Data lists select objects by kind and modality, where
/// 0 of either means "any".
class Data
{
public:
	/// What a data object is. The numbers are stable: files and the
	/// selection rules of algorithms use them.
	enum Kind : int
	{
		AnyKind = 0,          ///< in lookups: any kind
		SingleImage = 1,      ///< an image set holding one 2D image
		SingleVolume = 2,     ///< an image set holding one 3D image
		ImageSet = 3,         ///< a set of 2D images (several, or a tracked series)
		VolumeSet = 4,        ///< a set of several 3D images
		TrackingStream = 5,   ///< a tracking sequence
		PolygonMesh = 6,      ///< a triangle mesh (`Mesh`)
		PointSet = 7          ///< a point cloud (`PointCloud`, `FrameBasedPointCloud`)
	};

	/// How the data was acquired or what its values mean.
	enum Modality : int
	{
		AnyModality = 0,    ///< in lookups: any modality; on data: not known
		XRay = 1,
		CT = 2,
		MR = 3,
		Ultrasound = 4,
		Label = 8    ///< a label map: values are classes
	};

	Data() = default;
	/// A copy has the name, modality, pose and clones of the persistent
	/// components, and no signal connections.
	Data(const Data& other);
	Data& operator=(const Data&) = delete;
	/// Emits `deleted` unless a derived destructor already did.
	virtual ~Data();

	/// Emitted once when the object is destroyed, with the object going
	/// away. Derived classes emit it at the start of their destructors, so
	/// receivers still see the object as what it was up to that class.
	SignalImpl<Data*> deleted;
	/// Emitted with the object after its pose in the world changed (for
	/// image sets: a frame's pose, the spacing through `setSize`, the
	/// tracking in use or whether timestamps are used; not for timestamps set
	/// frame by frame).
	SignalImpl<Data*> matrixChanged;

	virtual Kind kind() const = 0;
	virtual Modality modality() const { return m_modality; }
	virtual void setModality(Modality modality) { m_modality = modality; }

	const std::string& name() const { return m_name; }
	void setName(const std::string& name) { m_name = name; }

	/// The pose of the data in the world: maps its own coordinates (image
	/// coordinates for images) into world coordinates.
	virtual Eigen::Matrix4d matrixToWorld() const { return m_matrixToWorld; }
	virtual void setMatrixToWorld(const Eigen::Matrix4d& matrix)
	{
		m_matrixToWorld = matrix;
		emitMatrixChanged();
	}
	/// The inverse of `matrixToWorld`.
	Eigen::Matrix4d matrixFromWorld() const;

	/// The components attached to the data object as a whole.
	DataComponentList& components() { return m_components; }
	const DataComponentList& components() const { return m_components; }

protected:
	void emitMatrixChanged() { matrixChanged.emitSignal(this); }

	/// Emits `deleted` once; derived destructors call it first.
	void emitDeleted()
	{
		if (m_deletedEmitted)
			return;
		m_deletedEmitted = true;
		deleted.emitSignal(this);
	}

private:
	bool m_deletedEmitted = false;
	std::string m_name;
	Modality m_modality = AnyModality;
	Eigen::Matrix4d m_matrixToWorld = Eigen::Matrix4d::Identity();
	DataComponentList m_components{this};
};

}    // namespace Talvoren
