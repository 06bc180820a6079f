#pragma once

#include <Eigen/Core>

namespace Talvoren {

class SharedImage;

/// Starting poses for registrations. So far only the centre of mass, which
/// places one data object at the middle of another's content.
class RegistrationInitAlgorithm
{
public:
	/// The intensity-weighted centre of an image in its image coordinates
	/// (millimetres, origin at the image centre), channel 0. Each pixel weighs
	/// its value minus the image's smallest value, so that the background of
	/// a CT (-1000) weighs nothing and negative values cannot pull the centre
	/// outside. Values that are no number weigh nothing. An image of one
	/// value, or none, gives its geometric centre (0, 0, 0).
	static Eigen::Vector3d centerOfMass(const SharedImage& image);
};

}    // namespace Talvoren
