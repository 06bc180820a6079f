/*
 * Builds small synthetic label frames, tracked sweeps and reference volumes, runs
 * LabelCompoundingAlgorithm on them and checks the voxels that come back. Labels carry poses of
 * their own or borrow them from a sweep with as many frames, and a reference volume, if given,
 * dictates the output grid. The tests that compound share one path: compute(), status(),
 * takeOutput(), then a download of the volume's pixels. As labels are identities and not
 * intensities, the main checks are that no blended value appears and that labels land at the right
 * world position.
 */
#include "us/compounding/LabelCompoundingAlgorithm.h"

#include "sdk/core/Log.h"
#include "sdk/gl/GlImage.h"
#include "sdk/lib/DataList.h"
#include "sdk/lib/SharedImage.h"
#include "sdk/lib/SharedImageSet.h"
#include "sdk/lib/TrackingSequence.h"
#include "sdk/lib/TypedImage.h"
#include "tests/sdk/gl/GlTest.h"
#include "tests/us/sweep/PluginShaderSources.h"
#include "us/sweep/UltrasoundSweep.h"

#include <Eigen/Dense>
#include <Eigen/Geometry>

#include <cstring>
#include <map>
#include <set>

namespace Talvoren::US {
namespace {

constexpr int kLabelCompoundingAlgorithmSize = 32;
constexpr double kLabelCompoundingAlgorithmPixel = 0.5;

// Frames standing across the reference volume's slices: the frame's width
// runs along world z, the sweep moves along world x.
Eigen::Matrix4d labelCompoundingAlgorithmFramePose(int i)
{
	// The quarter turn about y sends the frame's x axis to world -z and its normal to world +x.
	// Frame 0 sits at x = -6.0, z = 6.0 and frame 19 at x = 5.4, z = 7.9, so each step is 0.6 mm
	// along the normal plus a 0.1 mm shift within the plane.
	Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
	m.block<3, 3>(0, 0) = Eigen::AngleAxisd(0.5 * M_PI, Eigen::Vector3d::UnitY()).toRotationMatrix();
	m.block<3, 1>(0, 3) = Eigen::Vector3d(0.6 * i - 6.0, 0.0, 6.0 + 0.1 * i);
	return m;
}

// Label frames: background 0, a disk of label 1 on every frame, and a square
// whose label alternates between 2 and 5 from frame to frame, so that any
// mixing of two frames shows as a value that is no label.
std::shared_ptr<SharedImage> labelFrame(int i, unsigned pixelType = 5121)
{
	// Only 5126 takes the float branch below; other pixel types are stored as bytes, so the
	// descriptor's type must be an 8-bit one there.
	ImageDescriptor desc(static_cast<int>(pixelType), kLabelCompoundingAlgorithmSize, kLabelCompoundingAlgorithmSize, 1, 1);
	desc.setSpacing(Eigen::Vector3d(kLabelCompoundingAlgorithmPixel, kLabelCompoundingAlgorithmPixel, 1.0), true);
	std::vector<float> values(kLabelCompoundingAlgorithmSize * kLabelCompoundingAlgorithmSize, 0.0f);
	for (int y = 0; y < kLabelCompoundingAlgorithmSize; ++y)
		for (int x = 0; x < kLabelCompoundingAlgorithmSize; ++x)
		{
			const int dx = x - 10, dy = y - 20;
			// The disk has a radius just under 6 pixels (3 mm) about pixel (10, 20); the square
			// covers 10 x 10 pixels (5 x 5 mm). They don't overlap, so the order of the two
			// branches doesn't matter. Halfway between a 2 and a 5 a blend would give 3.5, or 3
			// once truncated to a byte, and neither is a label.
			if (dx * dx + dy * dy < 36)
				values[static_cast<size_t>(y * kLabelCompoundingAlgorithmSize + x)] = 1.0f;
			else if (x >= 18 && x < 28 && y >= 4 && y < 14)
				values[static_cast<size_t>(y * kLabelCompoundingAlgorithmSize + x)] = i % 2 ? 5.0f : 2.0f;
		}
	if (pixelType == 5126)
	{
		auto image = std::make_shared<TypedImage<float>>(desc);
		std::memcpy(image->pointer(), values.data(), values.size() * sizeof(float));
		return std::make_shared<SharedImage>(std::static_pointer_cast<MemImage>(image));
	}
	auto image = std::make_shared<TypedImage<uint8_t>>(desc);
	for (size_t v = 0; v < values.size(); ++v)
		image->pointer()[v] = static_cast<uint8_t>(values[v]);
	return std::make_shared<SharedImage>(std::static_pointer_cast<MemImage>(image));
}

// With `posed` false all frames get the identity matrix, so the set has no usable geometry of its
// own and needs a sweep to place it.
std::unique_ptr<SharedImageSet> makeLabels(int frames, bool posed, unsigned pixelType = 5121)
{
	auto labels = std::make_unique<SharedImageSet>();
	for (int i = 0; i < frames; ++i)
	{
		labels->add(labelFrame(i, pixelType));
		labels->setMatrix(posed ? labelCompoundingAlgorithmFramePose(i) : Eigen::Matrix4d::Identity(), i);
	}
	labels->setModality(Data::Label);
	return labels;
}

// The frames are made from a descriptor alone and get no pixel content, since the sweep serves
// only for its poses. Size, spacing and poses equal those of the posed labels, so frame i of the
// sweep fits label frame i.
std::unique_ptr<UltrasoundSweep> labelCompoundingAlgorithmMakeSweep(int frames)
{
	auto sweep = std::make_unique<UltrasoundSweep>();
	auto tracking = std::make_unique<TrackingSequence>();
	ImageDescriptor desc(5121, kLabelCompoundingAlgorithmSize, kLabelCompoundingAlgorithmSize, 1, 1);
	desc.setSpacing(Eigen::Vector3d(kLabelCompoundingAlgorithmPixel, kLabelCompoundingAlgorithmPixel, 1.0), true);
	for (int i = 0; i < frames; ++i)
	{
		sweep->add(std::make_shared<SharedImage>(desc));
		tracking->add(labelCompoundingAlgorithmFramePose(i));
	}
	sweep->addTracking(std::move(tracking));
	return sweep;
}

std::unique_ptr<SharedImageSet> makeVolume(Data::Modality modality, unsigned pixelType = 5121, double sliceSpacing = 0.5)
{
	// The slice count follows from a fixed depth of 15 mm: 30 slices at 0.5 mm, 15 at 1 mm. The
	// cast truncates, so a spacing that doesn't divide 15 shortens the box; 0.4 mm would give 37
	// slices, or 14.8 mm.
	ImageDescriptor desc(static_cast<int>(pixelType), 40, 36, static_cast<int>(15 / sliceSpacing), 1);
	desc.setSpacing(Eigen::Vector3d(0.5, 0.5, sliceSpacing), true);
	auto set = std::make_unique<SharedImageSet>();
	set->add(std::make_shared<SharedImage>(desc));
	Eigen::Matrix4d pose = Eigen::Matrix4d::Identity();
	// The pose places the middle of the box, which therefore spans x -8 to 12, y -9 to 9 and z
	// -1.5 to 13.5 mm, around the disk and square of the posed frames.
	pose.block<3, 1>(0, 3) = Eigen::Vector3d(2.0, 0.0, 6.0);
	set->setMatrix(pose, 0);
	set->setModality(modality);
	return set;
}

// Every value of the volume, with how often it occurs.
std::map<float, int> histogram(SharedImageSet& volume)
{
	std::map<float, int> counts;
	SharedImage* image = volume.get(0);
	const std::vector<uint8_t> bytes = image->gl()->download();
	// The download is raw bytes, so the volume's own pixel type decides how they are read. A float
	// result thus shows its fractions here instead of being taken apart into bytes.
	if (image->descriptor().pixelType() == 5126)
	{
		const auto* values = reinterpret_cast<const float*>(bytes.data());
		for (size_t v = 0; v < bytes.size() / sizeof(float); ++v)
			++counts[values[v]];
	}
	else
		for (uint8_t v : bytes)
			++counts[static_cast<float>(v)];
	return counts;
}

TEST(LabelCompounding, CompatibilityNeedsPosesAndOneRolePerItem)
{
	auto labels = makeLabels(20, true);
	auto unposed = makeLabels(20, false);
	unposed->setModality(Data::Label);
	auto sweep = labelCompoundingAlgorithmMakeSweep(20);
	auto longer = labelCompoundingAlgorithmMakeSweep(21);
	auto usVolume = makeVolume(Data::Ultrasound);
	auto ctVolume = makeVolume(Data::CT);
	struct Case
	{
		const char* what;
		DataList data;
		bool compatible;
	};
	const Case cases[] = {
	    {"labels with their own poses", {labels.get()}, true},
	    {"labels all at one pose", {unposed.get()}, false},
	    {"labels and a sweep of as many frames", {labels.get(), sweep.get()}, true},
	    {"labels and a sweep of one frame more", {labels.get(), longer.get()}, false},
	    {"labels, sweep and ultrasound reference", {labels.get(), sweep.get(), usVolume.get()}, true},
	    {"labels, sweep and a CT volume", {labels.get(), sweep.get(), ctVolume.get()}, false},
	    {"a sweep alone", {sweep.get()}, false},
	};
	// Passing null for the second argument asks for the verdict alone;
	// VolumeHoldsOnlyTheInputLabels passes a pointer to receive the algorithm as well.
	for (const Case& c : cases)
		EXPECT_EQ(LabelCompoundingAlgorithm::createCompatible(c.data, nullptr), c.compatible) << c.what;

	// One frame that differs from the rest is enough: frame 7 moves to x = -1.8, z = 6.7 while the
	// other 19 stay at the identity.
	unposed->setMatrix(labelCompoundingAlgorithmFramePose(7), 7);
	EXPECT_TRUE(LabelCompoundingAlgorithm::createCompatible(DataList{unposed.get()}, nullptr));
}

// GoogleTest builds a new fixture for each test. As a member, m_sources is constructed after the
// GlTest base and destroyed before it.
class LabelCompoundingTest : public Talvoren::Test::GlTest
{
protected:
	Talvoren::Test::PluginShaderSources m_sources;
};

TEST_F(LabelCompoundingTest, VolumeHoldsOnlyTheInputLabels)
{
	// The labels are left without poses on purpose, so labels can be placed in the volume only
	// through the sweep's tracking.
	auto labels = makeLabels(20, false);
	auto sweep = labelCompoundingAlgorithmMakeSweep(20);
	std::vector<Eigen::Matrix4d> before;
	for (int i = 0; i < labels->size(); ++i)
		before.push_back(labels->matrix(i));

	Algorithm* created = nullptr;
	ASSERT_TRUE(LabelCompoundingAlgorithm::createCompatible(DataList{labels.get(), sweep.get()}, &created));
	// The caller owns the algorithm returned through the pointer, so it is wrapped at once, before
	// an ASSERT can leave the test early.
	std::unique_ptr<Algorithm> algorithm(created);
	algorithm->compute();
	ASSERT_EQ(algorithm->status(), Algorithm::Success);
	auto volume = algorithm->takeOutput().extractFirstImage();
	ASSERT_TRUE(volume);
	EXPECT_EQ(volume->modality(), Data::Label);
	EXPECT_EQ(volume->img(0)->descriptor().pixelType(), 5121);
	// Automatic spacing from the label pixels: 1.5 x 0.5 mm.
	EXPECT_DOUBLE_EQ(volume->img(0)->descriptor().spacing().x(), 0.75);

	const std::map<float, int> counts = histogram(*volume);
	for (const auto& [value, count] : counts)
		EXPECT_TRUE(value == 0 || value == 1 || value == 2 || value == 5) << count << " voxels hold " << value;
	// Looking up a missing label with at() would throw, so count() turns its absence into 0 and an
	// ordinary failed expectation.
	for (float label : {1.0f, 2.0f, 5.0f})
		EXPECT_GT(counts.count(label) ? counts.at(label) : 0, 50) << label;
	// The labels keep their own poses; the sweep's only placed them.
	for (int i = 0; i < labels->size(); ++i)
		EXPECT_EQ(labels->matrix(i), before[static_cast<size_t>(i)]);
	// The first takeOutput() handed the result over, so a second call must find nothing left.
	EXPECT_EQ(algorithm->takeOutput().size(), 0);
}

TEST_F(LabelCompoundingTest, ReferenceGridKeepsTheLabelValues)
{
	// A float reference must not turn 8-bit labels into fractions.
	for (unsigned referenceType : {5121u, 5126u})
	{
		SCOPED_TRACE(referenceType);
		auto labels = makeLabels(20, true);
		auto reference = makeVolume(Data::Ultrasound, referenceType);
		// With no sweep, the labels' own poses place the frames.
		LabelCompoundingAlgorithm algorithm(*labels, nullptr, reference.get());
		algorithm.compute();
		ASSERT_EQ(algorithm.status(), Algorithm::Success);
		auto volume = algorithm.takeOutput().extractFirstImage();
		ASSERT_TRUE(volume);
		EXPECT_EQ(volume->modality(), Data::Label);
		const ImageDescriptor& desc = volume->img(0)->descriptor();
		EXPECT_EQ(desc.dimensions(), reference->img(0)->descriptor().dimensions());
		EXPECT_TRUE(desc.spacing().isApprox(reference->img(0)->descriptor().spacing()));
		EXPECT_TRUE(volume->matrix(0).isApprox(reference->matrix(0)));
		// Matching the reference's grid must not extend to its pixel values: histogram() reads the
		// output by its actual type, so fractions would be caught if the volume had become float.
		const std::map<float, int> counts = histogram(*volume);
		for (const auto& [value, count] : counts)
			EXPECT_TRUE(value == 0 || value == 1 || value == 2 || value == 5) << count << " voxels hold " << value;
		EXPECT_GT(counts.count(1.0f) ? counts.at(1.0f) : 0, 50);
	}
}

TEST_F(LabelCompoundingTest, FramesParallelToTheReferenceSlicesAreFound)
{
	// Frames lying in the reference's x-y planes, stacked along its slices.
	auto labels = makeLabels(20, true);
	for (int i = 0; i < labels->size(); ++i)
	{
		Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
		// These poses replace the ones from makeLabels(). Frames lie 0.6 mm apart but slices are
		// 0.5 mm thick, so some slices hold no frame: those at 1.8, 2.4 and 3.0 mm leave the slice
		// from 2.5 to 3.0 mm with one only on its edge. Such slices must be filled from frames
		// nearby.
		m.block<3, 1>(0, 3) = Eigen::Vector3d(0.1 * i, 0.0, 0.6 * i);
		labels->setMatrix(m, i);
	}
	auto reference = makeVolume(Data::Ultrasound);
	LabelCompoundingAlgorithm algorithm(*labels, nullptr, reference.get());
	algorithm.compute();
	ASSERT_EQ(algorithm.status(), Algorithm::Success);
	auto volume = algorithm.takeOutput().extractFirstImage();
	ASSERT_TRUE(volume);
	const std::map<float, int> counts = histogram(*volume);
	for (const auto& [value, count] : counts)
		EXPECT_TRUE(value == 0 || value == 1 || value == 2 || value == 5) << count << " voxels hold " << value;
	for (float label : {1.0f, 2.0f, 5.0f})
		EXPECT_GT(counts.count(label) ? counts.at(label) : 0, 200) << label;
}

TEST_F(LabelCompoundingTest, ReferenceWithThickSlicesGetsTheSameLabels)
{
	// The same 20 x 18 x 15 mm box, once in 0.5 mm voxels and once in slices of 1 mm.
	auto labels = makeLabels(20, true);
	std::unique_ptr<SharedImageSet> volumes[2];
	for (int v = 0; v < 2; ++v)
	{
		auto reference = makeVolume(Data::Ultrasound, 5121, v == 0 ? 0.5 : 1.0);
		LabelCompoundingAlgorithm algorithm(*labels, nullptr, reference.get());
		algorithm.compute();
		ASSERT_EQ(algorithm.status(), Algorithm::Success);
		// Each volume is moved out of the loop, as the algorithm and its reference end with the
		// pass.
		volumes[v] = algorithm.takeOutput().extractFirstImage();
		ASSERT_TRUE(volumes[v]);
		EXPECT_EQ(volumes[v]->img(0)->descriptor().dimensions(), reference->img(0)->descriptor().dimensions());
		EXPECT_TRUE(volumes[v]->img(0)->descriptor().spacing().isApprox(reference->img(0)->descriptor().spacing()));
		EXPECT_TRUE(volumes[v]->matrix(0).isApprox(reference->matrix(0)));
	}
	const std::vector<uint8_t> fine = volumes[0]->get(0)->gl()->download();
	const std::vector<uint8_t> thick = volumes[1]->get(0)->gl()->download();
	// Thick slice k lies between fine slices 2k and 2k + 1.
	int labelled = 0, agree = 0;
	for (int k = 0; k < 15; ++k)
		for (int j = 0; j < 36; ++j)
			for (int i = 0; i < 40; ++i)
			{
				// Voxels are stored with x running fastest, then rows, then slices. Thick slice 0
				// is compared with fine slices 0 and 1, whose centres lie 0.25 mm to either side
				// of its own.
				const uint8_t t = thick[static_cast<size_t>((k * 36 + j) * 40 + i)];
				const uint8_t a = fine[static_cast<size_t>((2 * k * 36 + j) * 40 + i)];
				const uint8_t b = fine[static_cast<size_t>(((2 * k + 1) * 36 + j) * 40 + i)];
				// Voxels empty in all three places are left out; otherwise the large background
				// would lift the agreement and hide misplaced labels.
				if (t == 0 && a == 0 && b == 0)
					continue;
				++labelled;
				// Where the two fine voxels differ, at a label's edge, the thick one may match
				// either. The remaining 3 % allows for thick voxels that match neither.
				agree += t == a || t == b;
			}
	EXPECT_GT(labelled, 1000);
	EXPECT_GT(agree, 0.97 * labelled) << agree << " of " << labelled;
}

TEST_F(LabelCompoundingTest, AThinBandStaysInPlaceOnReferenceGridsOfAnyOffset)
{
	// Every frame holds a band of four rows (world y from -0.5 to 1.5 mm).
	// On a 1 mm reference grid placed at any fraction of a voxel, the voxels
	// whose centres lie clearly inside the band are labelled and those
	// clearly outside are not. Sampled from a box of the grid's own spacing,
	// the band slid by the grids' offset, up to half a voxel.
	auto labels = makeLabels(20, true);
	for (int f = 0; f < labels->size(); ++f)
	{
		auto* image = dynamic_cast<TypedImage<uint8_t>*>(labels->mem(f));
		ASSERT_NE(image, nullptr);
		// The byte count equals the pixel count only because the cast above has confirmed 8-bit
		// pixels.
		std::memset(image->pointer(), 0, static_cast<size_t>(kLabelCompoundingAlgorithmSize * kLabelCompoundingAlgorithmSize));
		for (int y = 15; y <= 18; ++y)
			for (int x = 0; x < kLabelCompoundingAlgorithmSize; ++x)
				image->at(x, y) = 1;
		// The pixels were changed directly in main memory, so the image must be told, or a copy
		// held elsewhere could stay in use with the old disk and square.
		labels->get(f)->setDirtyMem();
	}
	const double bandLow = -0.5, bandHigh = 1.5, margin = 0.25;
	for (double offset : {0.0, 0.125, 0.25, 0.375, 0.5, 0.625, 0.75, 0.875})
	{
		SCOPED_TRACE(offset);
		ImageDescriptor desc(5121, 16, 9, 14, 1);
		desc.setSpacing(Eigen::Vector3d::Ones(), true);
		auto reference = std::make_unique<SharedImageSet>();
		reference->add(std::make_shared<SharedImage>(desc));
		Eigen::Matrix4d pose = Eigen::Matrix4d::Identity();
		// The grid is centred near the middle of the sweep, and only y varies. Row centres lie at
		// offset - 4 to offset + 4 mm: offset 0 puts rows at 0 and 1 mm clearly inside the band,
		// while offset 0.5 puts only 0.5 mm inside and leaves -0.5 and 1.5 mm on its edges.
		pose.block<3, 1>(0, 3) = Eigen::Vector3d(-0.3, offset, 6.9);
		reference->setMatrix(pose, 0);
		reference->setModality(Data::Ultrasound);
		LabelCompoundingAlgorithm algorithm(*labels, nullptr, reference.get());
		algorithm.compute();
		ASSERT_EQ(algorithm.status(), Algorithm::Success);
		auto volume = algorithm.takeOutput().extractFirstImage();
		ASSERT_TRUE(volume);
		const std::vector<uint8_t> values = volume->get(0)->gl()->download();
		// World positions come from the output's own matrix, so the check covers the pose the
		// volume reports as well as its voxels.
		const Eigen::Matrix4d toWorld = volume->get(0)->pixelToWorldMatrix();
		int inside = 0, insideLabelled = 0, outside = 0, outsideLabelled = 0;
		for (int k = 0; k < 14; ++k)
			for (int j = 0; j < 9; ++j)
				for (int i = 0; i < 16; ++i)
				{
					const Eigen::Vector3d w = (toWorld * Eigen::Vector4d(i, j, k, 1.0)).head<3>();
					if (std::abs(w.x() + 0.3) > 5.0 || std::abs(w.z() - 6.9) > 5.5)
						continue;    // beyond the frames
					const bool labelled = values[static_cast<size_t>((k * 9 + j) * 16 + i)] == 1;
					// Centres within 0.25 mm of a band edge count neither as inside nor as
					// outside, because either label is acceptable there.
					if (w.y() > bandLow + margin && w.y() < bandHigh - margin)
					{
						++inside;
						insideLabelled += labelled ? 1 : 0;
					}
					else if (w.y() < bandLow - margin || w.y() > bandHigh + margin)
					{
						++outside;
						outsideLabelled += labelled ? 1 : 0;
					}
				}
		// Guards against a check that passes because nothing was compared. The limits on x and z
		// keep 10 columns and at least 10 slices, so a single row inside the band already gives
		// 100 voxels.
		ASSERT_GT(inside, 50);
		EXPECT_EQ(insideLabelled, inside);
		EXPECT_EQ(outsideLabelled, 0);
	}
}

TEST_F(LabelCompoundingTest, FailedCompoundingOutputsNothingEvenWithAReference)
{
	auto labels = makeLabels(20, true);
	auto reference = makeVolume(Data::Ultrasound);
	// The casts give both list entries one type, which the braced list needs; a bare nullptr
	// beside a pointer would not compile.
	for (const SharedImageSet* ref : {static_cast<const SharedImageSet*>(nullptr), static_cast<const SharedImageSet*>(reference.get())})
	{
		// The sink is created anew in each pass and before compute(), so the message found must
		// come from that pass.
		Log::CaptureSink log;
		labels->setSelection(Selection({3}));    // one frame: refused
		LabelCompoundingAlgorithm algorithm(*labels, nullptr, ref);
		algorithm.compute();
		EXPECT_EQ(algorithm.status(), Algorithm::InvalidInput);
		EXPECT_TRUE(log.contains(Log::Error, "Can not compute sweep compounding because less than two frames are selected!"));
		EXPECT_EQ(algorithm.takeOutput().size(), 0);
	}
	// An empty selection stands for all frames.
	labels->setSelection(Selection());
	LabelCompoundingAlgorithm algorithm(*labels, nullptr, nullptr);
	algorithm.compute();
	EXPECT_EQ(algorithm.status(), Algorithm::Success);
	EXPECT_EQ(algorithm.takeOutput().size(), 1);
}

}    // namespace
}    // namespace Talvoren::US
