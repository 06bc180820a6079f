// Needle calibration on a real recording: the wires of an N-wire phantom,
// found in the frames, stand for the needle tip. Each N's middle wire runs
// diagonally between two parallel ones, so where its dot sits between theirs
// tells where along it the image plane cut it; the phantom's registration to
// its reference marker then gives that point as the tracked "needle".
#include "tests/support/TestSupport.h"
#include "us/calibration/NeedleSweepCalibrationAlgorithm.h"

#include "sdk/core/Properties.h"
#include "sdk/lib/ConnectivityAnalysis.h"
#include "sdk/lib/MemImage.h"
#include "sdk/lib/OwningDataList.h"
#include "sdk/lib/TrackingSequence.h"
#include "us/io/FreehandUSFileIoAlgorithm.h"
#include "us/sweep/UltrasoundSweep.h"

#include <gtest/gtest.h>

#include <Eigen/Dense>

#include <algorithm>
#include <cstdio>
#include <initializer_list>
#include <vector>

using namespace Talvoren;
using namespace Talvoren::US;

namespace {

constexpr int nwireWidth = 820, nwireHeight = 616;

Eigen::Matrix4d nwireRows(std::initializer_list<double> values)
{
	Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
	auto v = values.begin();
	for (int r = 0; r < 3; ++r)
		for (int c = 0; c < 4; ++c)
			m(r, c) = *v++;
	return m;
}

// What the recording's configuration file states.
const Eigen::Matrix4d nwirePixelToProbe = nwireRows({-0.0094, -0.0739, -0.0028, -103.5322,    //
                                                     0.0774, -0.0076, -0.0049, -43.1227,       //
                                                     0.0046, -0.0032, 0.0760, -93.3});
const Eigen::Matrix4d nwirePhantomToReference = nwireRows({0.9969, 0.0038, -0.0782, -35.8004,    //
                                                           0.0781, 0.0057, 0.9969, -124.7711,     //
                                                           0.0042, -1.0000, 0.0054, -17.2});
const Eigen::Vector2i nwireClipOrigin(167, 62), nwireClipSize(495, 488);

/// One N of the phantom: its two parallel wires at x = 20 and x = 50 mm
/// (along y) and the diagonal between them, all at depth z.
struct NWire
{
	Eigen::Vector3d diagonalFront, diagonalBack;
	double z;
};
// The N at z = 5 mm (wires E3_e3, F3_j3, K3_k3) and the one at z = 0 (E4_e4, J4_f4, K4_k4).
const NWire nwireNear{{25.0, 0.0, 5.0}, {45.0, 40.0, 5.0}, 5.0};
const NWire nwireFar{{45.0, 0.0, 0.0}, {25.0, 40.0, 0.0}, 0.0};

/// The point on the diagonal wire where the image plane cuts it: its dot
/// lies between the dots of the wire at x = 20 (`a`) and at x = 50 (`c`) in
/// the ratio in which the cut lies between x = 20 and x = 50.
Eigen::Vector3d nwireFiducial(const NWire& n, const Eigen::Vector2d& a, const Eigen::Vector2d& b, const Eigen::Vector2d& c)
{
	const double ratio = (b - a).norm() / (c - a).norm();
	const double x = 20.0 + 30.0 * ratio;
	const double u = (x - n.diagonalFront.x()) / (n.diagonalBack.x() - n.diagonalFront.x());
	return n.diagonalFront + u * (n.diagonalBack - n.diagonalFront);
}

/// The centres (pixels) of the bright blobs inside the clip rectangle.
std::vector<Eigen::Vector2d> nwireBlobs(const MemImage& frame)
{
	const auto* pixels = static_cast<const std::uint8_t*>(frame.data());
	const int w = nwireClipSize.x(), h = nwireClipSize.y();
	std::vector<std::uint8_t> clip(static_cast<std::size_t>(w * h));
	for (int j = 0; j < h; ++j)
		for (int i = 0; i < w; ++i)
			clip[static_cast<std::size_t>(j * w + i)] =
				pixels[static_cast<std::size_t>((j + nwireClipOrigin.y()) * nwireWidth + i + nwireClipOrigin.x())];
	std::vector<int> labels(clip.size());
	const int count = ConnectivityAnalysis::computeConnectedComponents(clip.data(), labels.data(), Eigen::Vector3i(w, h, 1), 8, 151.0, -1.0, 8);
	std::vector<Eigen::Vector2d> sums(static_cast<std::size_t>(count), Eigen::Vector2d::Zero());
	std::vector<int> sizes(static_cast<std::size_t>(count), 0);
	for (int j = 0; j < h; ++j)
		for (int i = 0; i < w; ++i)
			if (const int l = labels[static_cast<std::size_t>(j * w + i)]; l > 0)
			{
				sums[static_cast<std::size_t>(l - 1)] += Eigen::Vector2d(i + nwireClipOrigin.x(), j + nwireClipOrigin.y());
				++sizes[static_cast<std::size_t>(l - 1)];
			}
	std::vector<Eigen::Vector2d> centres;
	for (int k = 0; k < count; ++k)
		centres.push_back(sums[static_cast<std::size_t>(k)] / sizes[static_cast<std::size_t>(k)]);
	return centres;
}

}    // namespace

TEST(NeedleSweepCalibrationSampleData, NWireFiducialsCalibrateTheRecordingAsWellAsItsOwnCalibration)
{
	TALVOREN_NEEDS_SAMPLES("tracked-us/NwirePhantomFreehand.igs.mha");
	const Eigen::Vector2d spacing(nwirePixelToProbe.block<3, 1>(0, 0).norm(), nwirePixelToProbe.block<3, 1>(0, 1).norm());
	// The configuration's own calibration for image millimetres about the frame centre.
	Eigen::Matrix4d own = Eigen::Matrix4d::Identity();
	own.block<3, 1>(0, 0) = nwirePixelToProbe.block<3, 1>(0, 0) / spacing.x();
	own.block<3, 1>(0, 1) = nwirePixelToProbe.block<3, 1>(0, 1) / spacing.y();
	own.block<3, 1>(0, 2) = nwirePixelToProbe.block<3, 1>(0, 2).normalized();
	own.col(3) = nwirePixelToProbe * Eigen::Vector4d(0.5 * (nwireWidth - 1), 0.5 * (nwireHeight - 1), 0.0, 1.0);
	const auto toImage = [&](const Eigen::Vector2d& pixel) {
		return Eigen::Vector3d((pixel.x() - 0.5 * (nwireWidth - 1)) * spacing.x(), (pixel.y() - 0.5 * (nwireHeight - 1)) * spacing.y(), 0.0);
	};

	Properties settings;
	settings.setParam("location", Talvoren::Test::sampleFile("tracked-us/NwirePhantomFreehand.igs.mha").string());
	FreehandUSFileIoAlgorithm import;
	import.configure(&settings);
	import.compute();
	ASSERT_EQ(import.status(), Algorithm::Success);
	const auto recording = import.takeOutput().extractFirst<UltrasoundSweep>();
	ASSERT_TRUE(recording);

	// The sweep to calibrate: each usable frame twice, once per N.
	UltrasoundSweep sweep;
	auto probe = std::make_unique<TrackingSequence>("probe");
	auto needle = std::make_unique<TrackingSequence>("needle");
	std::vector<Eigen::Vector3d> marked;
	int frames = 0;
	for (int f = 0; f < recording->size(); ++f)
	{
		std::vector<Eigen::Vector2d> blobs = nwireBlobs(*recording->mem(f));
		if (blobs.size() != 6)
			continue;
		// Two rows of three: the three nearest the probe (top) are the N at z = 5 mm.
		std::sort(blobs.begin(), blobs.end(), [](const auto& a, const auto& b) { return a.y() < b.y(); });
		std::vector<Eigen::Vector2d> nearRow(blobs.begin(), blobs.begin() + 3), farRow(blobs.begin() + 3, blobs.end());
		const auto byX = [](const auto& a, const auto& b) { return a.x() > b.x(); };
		std::sort(nearRow.begin(), nearRow.end(), byX);
		std::sort(farRow.begin(), farRow.end(), byX);
		const auto rowHeight = [](const std::vector<Eigen::Vector2d>& row) {
			return std::max({row[0].y(), row[1].y(), row[2].y()}) - std::min({row[0].y(), row[1].y(), row[2].y()});
		};
		if (farRow[0].y() - nearRow[0].y() < 2.0 * std::max(rowHeight(nearRow), rowHeight(farRow)))
			continue;
		// An N cut by the image plane: its outer dots some 30 mm apart (more when
		// cut obliquely), the middle dot on the line between them, and the
		// other N's dots 5 mm deeper. Speckle that happens to make six blobs is none.
		const auto plausible = [&](const std::vector<Eigen::Vector2d>& row) {
			const Eigen::Vector3d a = toImage(row[0]), b = toImage(row[1]), c = toImage(row[2]);
			const double width = (c - a).norm();
			return width > 28.0 && width < 40.0 && (b - a).cross((c - a).normalized()).norm() < 1.0;
		};
		const double depthA = (toImage(farRow[0]) - toImage(nearRow[0])).norm(), depthC = (toImage(farRow[2]) - toImage(nearRow[2])).norm();
		if (!plausible(nearRow) || !plausible(farRow) || depthA < 4.0 || depthA > 7.0 || depthC < 4.0 || depthC > 7.0)
			continue;
		const Eigen::Matrix4d pose = recording->tracking(-1)->rawMatrix(f);
		for (const auto& [row, n] : {std::pair{nearRow, nwireNear}, std::pair{farRow, nwireFar}})
		{
			const Eigen::Vector3d fiducial = (nwirePhantomToReference * nwireFiducial(n, toImage(row[0]).head<2>(), toImage(row[1]).head<2>(), toImage(row[2]).head<2>()).homogeneous()).head<3>();
			Eigen::Matrix4d at = Eigen::Matrix4d::Identity();
			at.block<3, 1>(0, 3) = fiducial;
			sweep.add(recording->getShared(f));
			probe->add(pose);
			needle->add(at);
			marked.push_back(toImage(row[1]));
		}
		++frames;
	}
	ASSERT_GE(frames, 25);
	probe->setCalibration(own);
	sweep.addTracking(std::move(probe));
	sweep.addTracking(std::move(needle));
	sweep.setUseTracking(0);

	NeedleSweepCalibrationAlgorithm algorithm(sweep);
	for (int i = 0; i < static_cast<int>(marked.size()); ++i)
		algorithm.points().addImagePoint(marked[static_cast<std::size_t>(i)], i);
	const double ownError = algorithm.residualError();
	algorithm.compute();
	ASSERT_EQ(algorithm.status(), 0);
	const double error = algorithm.residualError();
	const double centreShift = (sweep.tracking(-1)->calibration().col(3) - own.col(3)).norm();
	std::printf("N-wire calibration over %d frames: residual %.3f mm (the file's own calibration: %.3f mm), image centre %.3f mm from the file's\n",
	            frames, error, ownError, centreShift);
	EXPECT_LE(error, 1.0);
	EXPECT_LT(error, ownError);
	EXPECT_LT(centreShift, 1.0);
}
