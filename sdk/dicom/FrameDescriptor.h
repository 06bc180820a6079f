#pragma once

#include "sdk/lib/ImageDescriptor.h"

#include <Eigen/Core>

namespace Talvoren::Dicom {

class IOD;

/// One frame an IOD found in its data set, before its pixels are read.
///
/// `loadFrames` leaves both indices at -1; the loader fills them before
/// extensions and `loadFrameData` see the descriptor: `groupIndex` is the
/// index of the frame's group (its image set) among the groups of the
/// series, `indexInGroup` the frame's place in that group.
struct FrameDescriptor
{
	/// The IOD that found the frame: its module list and data set.
	IOD* iod = nullptr;
	/// The frame's number in its data set, from 0.
	int frameNumber = 0;
	ImageDescriptor imageDescriptor;
	Eigen::Matrix4d matrix = Eigen::Matrix4d::Identity();
	bool matrixSet = false;
	int groupIndex = -1;
	int indexInGroup = -1;
};

}    // namespace Talvoren::Dicom
