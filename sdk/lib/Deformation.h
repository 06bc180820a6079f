#pragma once

#include "sdk/core/Configurable.h"
#include "sdk/core/Signal.h"

#include <Eigen/Core>

#include <memory>
#include <string>
#include <vector>

namespace Talvoren {

class Deformation;
class GlDeformation;    // the GPU form of a deformation, from the GL library
class SharedImage;

/// What a deformation tells its listeners: which deformation changed and how.
/// Kind 0: the set of parameters changed (mode, layout); kind 1: values changed.
struct DeformationEvent
{
	enum Kind : int
	{
		ParametersChanged = 0,
		ValuesChanged = 1
	};

	const Deformation* deformation = nullptr;
	int kind = ValuesChanged;
};

/// A spatial deformation attached to the frames of an image set: for a world
/// point (mm) the offset at which the image is to be sampled.
///
/// The CPU form lives here; deformations that programs can evaluate on the
/// GPU also derive from `GlDeformation` (GL library) and return themselves
/// from `glDeformation`, so one object serves both sides.
class Deformation : public Configurable
{
public:
	Deformation() = default;
	~Deformation() override;

	/// A new deformation with the same model, owned by the caller.
	virtual std::unique_ptr<Deformation> clone() const = 0;

	/// Displacement of a point in a plane: the 3D displacement at (x, y, 0), first two components.
	virtual Eigen::Vector2d displacement(const Eigen::Vector2d& point) const;
	/// Displacement (mm) at a world point (mm).
	virtual Eigen::Vector3d displacement(const Eigen::Vector3d& point) const = 0;
	/// The point moved by its displacement.
	Eigen::Vector3d displacePoint(const Eigen::Vector3d& point) const { return point + displacement(point); }

	/// True when every displacement is zero.
	virtual bool isIdentity() const = 0;
	/// Makes the deformation the identity (as far as its model allows).
	virtual void setIdentity() = 0;
	/// 2 or 3: the dimension of the points it displaces.
	virtual int dimension() const = 0;
	/// The id under which the deformation factory creates it.
	virtual std::string id() const = 0;
	/// Images the deformation samples besides the deformed one (none by default).
	virtual std::vector<const SharedImage*> supportingImages() const { return {}; }

	/// The GPU form, or null when the deformation has none.
	virtual GlDeformation* glDeformation() { return nullptr; }
	const GlDeformation* glDeformation() const { return const_cast<Deformation*>(this)->glDeformation(); }

	/// Fired synchronously after every change that matters to users of the deformation.
	SignalImpl<DeformationEvent> notifyListeners;

protected:
	/// Copies settings, never listeners: they listen to the original.
	Deformation(const Deformation& other)
	    : Configurable(other)
	{
	}
	Deformation& operator=(const Deformation&) = delete;
};

}    // namespace Talvoren
