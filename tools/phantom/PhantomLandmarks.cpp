/*
 * Turns four fixed places of the phantom into pairs of points, one on a frame of the recording and
 * one in the CT, and packs them as settings. For each place the frame with the closest plane is
 * searched, the place is dropped onto that plane, and the CT partner is derived from the dropped
 * point, not from the original place.
 */
#include "tools/phantom/PhantomLandmarks.h"

#include "sdk/lib/PointsOnImage.h"
#include "tools/phantom/FreehandRecording.h"
#include "tools/phantom/Phantom.h"

#include <Eigen/Geometry>
#include <Eigen/LU>

#include <cmath>
#include <limits>

namespace Talvoren::Tools {

std::vector<PhantomLandmark> phantomLandmarks(const FreehandRecording& recording)
{
	// The places are where Phantom puts its structures.
	const Eigen::Vector3d vesselPoint(-13.0, 23.0, 0.0);
	// At unit length, the factors of 12 below are millimetres along the axis; the two ends lie at
	// z of about -11.46 and 11.46.
	const Eigen::Vector3d vesselAxis = Eigen::Vector3d(0.3, 0.08, 1.0).normalized();
	std::vector<PhantomLandmark> landmarks = {
	    {"Inclusion centre", Eigen::Vector3d(13.0, 31.0, 6.0), 0, {}, {}},
	    {"Lesion centre", Eigen::Vector3d(-3.0, 38.0, -12.0), 0, {}, {}},
	    {"Vessel axis, near end", vesselPoint - 12.0 * vesselAxis, 0, {}, {}},
	    {"Vessel axis, far end", vesselPoint + 12.0 * vesselAxis, 0, {}, {}},
	};
	const Eigen::Matrix4d phantomToWorld = FreehandRecording::phantomToReference();
	const Eigen::Vector3d ctCentre = Phantom::domain().center() + Phantom::ctGridShift();
	for (PhantomLandmark& landmark : landmarks)
	{
		const Eigen::Vector3d world = (phantomToWorld * landmark.phantom.homogeneous()).head<3>();
		double nearest = std::numeric_limits<double>::infinity();
		for (int f = 0; f < recording.frames(); ++f)
		{
			const Eigen::Vector3d image = (recording.recordedImageToWorld(f).inverse() * world.homogeneous()).head<3>();
			// In image coordinates |z| is the distance to the frame's plane. The strict comparison
			// keeps the earlier frame on a tie, and setting z to 0 projects the place onto the
			// plane.
			if (std::abs(image.z()) < nearest)
			{
				nearest = std::abs(image.z());
				landmark.frame = f;
				landmark.image = Eigen::Vector3d(image.x(), image.y(), 0.0);
			}
		}
		// A user marks the place on the frame; its partner in the CT is the
		// point the frame shows there, a fraction of a frame step away.
		const Eigen::Vector3d shown = (recording.imageToWorld(landmark.frame) * landmark.image.homogeneous()).head<3>();
		// The CT's image coordinates start at the centre of its shifted grid, so that centre is
		// subtracted after going back to phantom coordinates.
		landmark.ct = (phantomToWorld.inverse() * shown.homogeneous()).head<3>() - ctCentre;
	}
	return landmarks;
}

Properties phantomLandmarkSettings(const std::vector<PhantomLandmark>& landmarks)
{
	PointsOnImage sweepPoints(nullptr), ctPoints(nullptr);
	for (const PhantomLandmark& landmark : landmarks)
	{
		// Both lists start empty and grow by one point per landmark, so the index from one also
		// fits the other, and equal positions form a pair.
		const int i = sweepPoints.addImagePoint(landmark.image, landmark.frame);
		ctPoints.addImagePoint(landmark.ct, 0);
		sweepPoints.setSelected(i, true);
		ctPoints.setSelected(i, true);
	}
	Properties settings("US.SweepPointCorr");
	Properties* block = settings.addSubProperties("pointCorrespondences");
	sweepPoints.configuration(block->addSubProperties("usPoints"));
	ctPoints.configuration(block->addSubProperties("volumePoints"));
	return settings;
}

}    // namespace Talvoren::Tools
