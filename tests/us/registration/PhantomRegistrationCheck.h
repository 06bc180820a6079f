#pragma once

// The phantom recording registered to the phantom's CT moved by a known
// offset: the truth is exact, so what is left is the registration's error.
// Shared by the registration tests and the registration benchmark (no test
// framework here).

#include "sdk/core/EigenDecompositions.h"
#include "sdk/core/Pose.h"
#include "sdk/lib/SharedImageSet.h"
#include "sdk/lib/TypedImage.h"
#include "tools/phantom/FreehandRecording.h"
#include "us/sweep/UltrasoundSweep.h"

#include <Eigen/Dense>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <vector>

namespace Talvoren::US::RegistrationTest {

/// The phantom's CT as `Phantom::rasteriseHounsfield` gives it. Its voxels
/// follow from the phantom's shape, the spacing and the grid's shift alone,
/// not from where it is placed: each such CT is rasterised once per process
/// and handed out as a copy of its own, its matrix `phantomToWorld` times the
/// grid's pose as the rasterisation computes it (the same values, bit for bit).
inline std::unique_ptr<SharedImageSet> phantomCt(const Tools::Phantom& phantom, double spacing, const Eigen::Matrix4d& phantomToWorld,
                                                 const Eigen::Vector3d& gridShift)
{
	using Shape = Tools::Phantom::Shape;
	// A field added to the shape must be compared below.
	static_assert(sizeof(Shape) == 5 * sizeof(double), "compare every field of Phantom::Shape");
	struct Kept
	{
		Shape shape;
		double spacing;
		Eigen::Vector3d gridShift;
		// Placed at the identity: its matrix is the grid's pose itself.
		std::unique_ptr<SharedImageSet> ct;
	};
	static std::vector<Kept> kept;
	const Shape& shape = phantom.shape();
	auto same = [&](const Kept& k) {
		return k.shape.boneDepth == shape.boneDepth && k.shape.boneSlopeAcross == shape.boneSlopeAcross &&
		       k.shape.boneSlopeAlong == shape.boneSlopeAlong && k.shape.boneRelief == shape.boneRelief && k.shape.fatDepth == shape.fatDepth &&
		       k.spacing == spacing && k.gridShift == gridShift;
	};
	auto found = std::find_if(kept.begin(), kept.end(), same);
	if (found == kept.end())
	{
		kept.push_back({shape, spacing, gridShift, phantom.rasteriseHounsfield(spacing, Eigen::Matrix4d::Identity(), gridShift)});
		found = kept.end() - 1;
	}
	std::unique_ptr<SharedImageSet> copy = found->ct->clone();
	copy->setMatrix(phantomToWorld * found->ct->matrix(0), 0);
	return copy;
}

/// The recording's rendered frames on the sweep of its true poses and fan.
inline std::unique_ptr<UltrasoundSweep> phantomRegistrationSweep(const Tools::FreehandRecording& recording)
{
	return recording.renderedSweep();
}

/// The corners of the first, middle and last frames, in world millimetres.
inline std::vector<Eigen::Vector3d> phantomRegistrationCorners(const UltrasoundSweep& sweep)
{
	std::vector<Eigen::Vector3d> corners;
	for (int f : {0, sweep.size() / 2, sweep.size() - 1})
	{
		const ImageDescriptor& d = sweep.img(f)->descriptor();
		const Eigen::Matrix4d toWorld = sweep.matrix(f) * d.pixelToImageMatrix();
		for (int cy : {0, d.height() - 1})
			for (int cx : {0, d.width() - 1})
				corners.push_back((toWorld * Eigen::Vector4d(cx, cy, 0, 1)).head<3>());
	}
	return corners;
}

/// How far the CT lies from its truth at the sweep's fan corners, and turned, after a registration.
struct PhantomRegistrationError
{
	double mean = 0.0, degrees = 0.0;
	Eigen::Vector3d shift = Eigen::Vector3d::Zero();    ///< of the corners' centre, along the phantom's axes (mm)
	std::vector<double> pose;                           ///< of the error about the phantom's axes (mm, degrees)
	Eigen::Matrix4d error = Eigen::Matrix4d::Identity();    ///< the CT's pose against the ultrasound, against the truth (world)
};

inline PhantomRegistrationError phantomRegistrationError(const UltrasoundSweep& sweep, const Eigen::Matrix4d& sweepStart, const SharedImageSet& ct,
                                                         const Eigen::Matrix4d& ctTruth, const std::vector<Eigen::Vector3d>& corners)
{
	// Where each corner of the CT lies against the ultrasound, against
	// where it should: the ultrasound's change undone.
	const Eigen::Matrix4d usChange = sweep.matrix(0) * sweepStart.inverse();
	const Eigen::Matrix4d error = usChange.inverse() * ct.matrix(0) * ctTruth.inverse();
	PhantomRegistrationError result;
	result.error = error;
	for (const Eigen::Vector3d& corner : corners)
		result.mean += ((error * corner.homogeneous()).head<3>() - corner).norm();
	result.mean /= double(corners.size());
	Eigen::Vector3d centre = Eigen::Vector3d::Zero();
	for (const Eigen::Vector3d& corner : corners)
		centre += corner / double(corners.size());
	const Eigen::Matrix4d toPhantom = Tools::FreehandRecording::phantomToReference().inverse();
	result.shift = toPhantom.block<3, 3>(0, 0) * ((error * centre.homogeneous()).head<3>() - centre);
	result.pose = Pose::matToEuler(Eigen::Matrix4d(toPhantom * error * toPhantom.inverse()));
	double t = 0.0;
	Pose::distance(Eigen::Matrix4d::Identity(), error, t, result.degrees);
	return result;
}

/// The six start offsets of the phantom's registration check (mm, degrees:
/// 10 mm along one axis with 10° about another) and which side moves.
struct PhantomRegistrationOffset
{
	std::vector<double> offset;
	bool usMoving = false;
};

inline const std::vector<PhantomRegistrationOffset>& phantomRegistrationOffsets()
{
	static const std::vector<PhantomRegistrationOffset> offsets = {
	    {{10, 0, 0, 0, 10, 0}, false}, {{0, 10, 0, 0, 0, 10}, true},  {{0, 0, 10, 10, 0, 0}, false},
	    {{-10, 0, 0, 0, 0, -10}, true}, {{0, -10, 0, -10, 0, 0}, false}, {{0, 0, -10, 0, -10, 0}, true},
	};
	return offsets;
}

/// The phantom's CT at 1 mm moved by `offset` (mm, degrees) turned about its
/// own centre (about the world's origin, 10° would also carry it some 20 mm
/// away), and where it belongs.
struct PhantomMovedCt
{
	std::unique_ptr<SharedImageSet> ct;
	Eigen::Matrix4d truth = Eigen::Matrix4d::Identity();
};

/// The phantom's CT at `spacing` moved by `move` in world coordinates, and
/// where it belongs. `toolsGrid`: on the grid the phantom tool writes, the
/// skin between two rows of voxel centres; otherwise on the domain's grid,
/// where a row of centres lies on the skin and the body reads half a voxel
/// thicker, its edge against the air that far above the skin's echo.
inline PhantomMovedCt phantomCtMovedInWorld(const Tools::FreehandRecording& recording, const Eigen::Matrix4d& move, double spacing = 1.0,
                                            bool toolsGrid = false)
{
	PhantomMovedCt result;
	result.ct = phantomCt(recording.phantom(), spacing, move * Tools::FreehandRecording::phantomToReference(),
	                      toolsGrid ? Eigen::Vector3d(Tools::Phantom::ctGridShift() * spacing) : Eigen::Vector3d::Zero());
	result.truth = move.inverse() * result.ct->matrix(0);
	return result;
}

/// The oracle's CT: on the tool's grid, turned about its own centre.
inline PhantomMovedCt phantomMovedCt(const Tools::FreehandRecording& recording, const std::vector<double>& offset, double spacing = 1.0)
{
	const Eigen::Matrix4d truePose = Tools::FreehandRecording::phantomToReference();
	const Eigen::Matrix4d atTruth = phantomCt(recording.phantom(), spacing, truePose, Tools::Phantom::ctGridShift() * spacing)->matrix(0);
	Eigen::Matrix4d centre = Eigen::Matrix4d::Identity();
	centre.block<3, 1>(0, 3) = atTruth.block<3, 1>(0, 3);
	return phantomCtMovedInWorld(recording, centre * Pose::eulerToMat(offset) * centre.inverse(), spacing, true);
}

/// The worst distance of a frame's centre from where it belongs against the
/// CT, over every frame (mm), for an error as `phantomRegistrationError` gives.
inline double phantomRegistrationWorstFrame(const UltrasoundSweep& sweep, const Eigen::Matrix4d& sweepStart, const Eigen::Matrix4d& error)
{
	// The frames at their start: the error is measured against the CT's
	// truth with the ultrasound's own change undone.
	const Eigen::Matrix4d undo = sweepStart * sweep.matrix(0).inverse();
	double worst = 0.0;
	for (int f = 0; f < sweep.size(); ++f)
	{
		const ImageDescriptor& d = sweep.img(f)->descriptor();
		const Eigen::Vector4d centre((d.width() - 1) * 0.5, (d.height() - 1) * 0.5, 0, 1);
		const Eigen::Vector3d world = (undo * sweep.matrix(f) * d.pixelToImageMatrix() * centre).head<3>();
		worst = std::max(worst, ((error * world.homogeneous()).head<3>() - world).norm());
	}
	return worst;
}

/// The scale an affine change holds along each of its axes (1: none).
inline Eigen::Vector3d phantomRegistrationScale(const Eigen::Matrix4d& change)
{
	const Eigen::Matrix3d a = change.block<3, 3>(0, 0);
	// The singular values are the scales whatever the turn and shear.
	const Eigen::SelfAdjointEigenSolver<Eigen::Matrix3d> solver(Eigen::Matrix3d(a.transpose() * a), Eigen::EigenvaluesOnly);
	return solver.eigenvalues().cwiseMax(0.0).cwiseSqrt();
}

}    // namespace Talvoren::US::RegistrationTest
