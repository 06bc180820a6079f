// The raw-data algorithm on the demo's GE file: the phantom's B-mode frames
// with tissue and IQ scan lines sampled along the probe's scan lines.
#include "sdk/core/Progress.h"
#include "sdk/dicom/IOD_Registry.h"
#include "sdk/dicom/Loader.h"
#include "sdk/lib/CsvTable.h"
#include "sdk/lib/OwningDataList.h"
#include "sdk/lib/SharedImageSet.h"
#include "tests/us/rawdata/GeFileSupport.h"
#include "tests/sdk/gl/GlTest.h"
#include "tests/support/TestSupport.h"
#include "tests/us/rawdata/RawDataTestSupport.h"
#include "tests/us/sweep/PluginShaderSources.h"
#include "tools/phantom/ConvexProbe.h"
#include "us/dicom/UltrasoundGEExtension.h"
#include "us/dicom/UltrasoundROIExtension.h"
#include "us/rawdata/RawDataAlgorithm.h"
#include "us/sweep/FrameGeometry.h"
#include "us/sweep/FrameGeometryMetadata.h"
#include "us/sweep/RawDataComponent.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace Talvoren;
using namespace Talvoren::US;

namespace {

// Runs the raw-data algorithm on one GE file that is written once for the suite and loaded anew by
// each test, because the tests shift pixels and move fans in place. The usual path is to load,
// take a snapshot with `offsets`, displace the B-mode content with `shift`, run the algorithm,
// then compare the result table, the log and the fans with that snapshot. The raw sets keep their
// content during a shift, so the displacement between B-mode and raw data is known in advance.
class RawDataGeFileTest : public Talvoren::Test::GlTest
{
protected:
	static void SetUpTestSuite()
	{
		// The directory has to exist before the file is written into it; `load` later reads the
		// file from the same place.
		s_folder = std::make_unique<Talvoren::Test::TemporaryDirectory>();
		US::Test::writeGeFile(s_folder->path());
	}
	static void TearDownTestSuite() { s_folder.reset(); }

	/// The file's B-mode set, loaded afresh. The loader places the fan on whole
	/// pixels (the region's centre column, the row below the depth mark), up to
	/// a pixel off the probe's own; `exactFan` puts every fan where the probe's is.
	std::unique_ptr<SharedImageSet> load(bool exactFan = true)
	{
		auto bmode = US::Test::loadGeBmode(s_folder->path() / "ge.dcm");
		// A failed load is handed back as null for the caller's ASSERT_TRUE to report.
		if (bmode && exactFan)
		{
			const Tools::ConvexProbe probe;
			const double s = probe.pixelSpacing();
			const Eigen::Vector3d apex = probe.apex();
			// Turns millimetres about the image centre into pixel indices: with a width of 101, an
			// x of 0 lands on column 50. Adding the short radius to the row gives the point where
			// the near arc crosses the centre line, which is what the fan's offset denotes, and
			// not the apex.
			const Eigen::Vector2d tip(apex.x() / s + 0.5 * (probe.width() - 1), apex.y() / s + 0.5 * (probe.height() - 1) + probe.shortRadius() / s);
			std::vector<SharedImageSet*> sets{bmode.get()};
			// The raw sets have to get the same offset as the B-mode set: the fit tests expect all
			// these fans to move together.
			for (auto& set : *bmode->components().get<RawDataComponent>())
				sets.push_back(set.get());
			for (SharedImageSet* set : sets)
			{
				auto* meta = set->components().get<FrameGeometryMetadata>();
				// The geometry is changed on a copy and handed back through the setter, which
				// takes ownership of it.
				auto g = meta->frameGeometry()->clone();
				g->setOffset(tip);
				meta->setFrameGeometry(std::move(g));
			}
		}
		return bmode;
	}

	// The B-mode offset comes first, then the raw sets in the order of the component, so equal
	// indices in two snapshots mean the same set. Sets added between two snapshots make the later
	// one longer.
	static std::vector<Eigen::Vector2d> offsets(SharedImageSet& bmode)
	{
		std::vector<Eigen::Vector2d> result{bmode.components().get<FrameGeometryMetadata>()->frameGeometry()->offset()};
		for (auto& set : *bmode.components().get<RawDataComponent>())
			result.push_back(set->components().get<FrameGeometryMetadata>()->frameGeometry()->offset());
		return result;
	}

	/// Moves the content of every B-mode frame by (dx, dy) pixels, bilinearly.
	static void shift(SharedImageSet& bmode, double dx, double dy)
	{
		for (int i = 0; i < bmode.size(); ++i)
		{
			MemImage* mem = bmode.mem(i);
			// The source is a copy, since writing in place would make later pixels read values
			// that have already been moved.
			std::unique_ptr<MemImage> before = mem->clone();
			for (int y = 0; y < mem->height(); ++y)
				for (int x = 0; x < mem->width(); ++x)
				{
					// Each target pixel looks up where its content came from: with dx = 3, column
					// 10 reads column 7 and the picture moves right. Columns 0 to 2 then have no
					// source and become 0.
					const double sx = x - dx, sy = y - dy;
					const bool inside = sx >= 0 && sy >= 0 && sx <= mem->width() - 1 && sy <= mem->height() - 1;
					mem->setValueFromDouble(inside ? before->interpolatedValue({sx, sy, 0}) : 0.0, x, y);
				}
			// The pixels were written straight into the memory image, so the shared image has to
			// be told that they changed.
			bmode.get(i)->setDirtyMem();
		}
	}

	Talvoren::Test::PluginShaderSources m_sources;
	// Static because the suite's set-up runs without a fixture object; it is null before set-up
	// and after tear-down.
	static std::unique_ptr<Talvoren::Test::TemporaryDirectory> s_folder;
};

std::unique_ptr<Talvoren::Test::TemporaryDirectory> RawDataGeFileTest::s_folder;

}    // namespace

// Recomputes both derived images from the IQ samples and compares them pixel by pixel, frame by
// frame.
TEST_F(RawDataGeFileTest, ComputeDerivesLogMagnitudeAndPhaseFromTheIqSet)
{
	auto bmode = load();
	ASSERT_TRUE(bmode);
	RawDataAlgorithm algorithm(*bmode);
	ASSERT_TRUE(algorithm.iqImage());
	algorithm.compute();
	EXPECT_EQ(algorithm.status(), 0);
	const RawDataComponent& raw = algorithm.rawDataComponent();
	// The derived sets are appended behind the loaded ones. The indices 1, 2 and 3 used below rely
	// on this order.
	EXPECT_EQ(raw.getNames(), (std::vector<std::string>{"Tissue 0 deg", "IQ", "IQ Log Magnitude", "IQ Phase"}));
	ASSERT_EQ(raw.size(), 4u);
	EXPECT_EQ(raw.type(2), RawDataComponent::IQLogMagnitude);
	EXPECT_EQ(raw.type(3), RawDataComponent::IQPhase);
	const SharedImageSet& iq = raw[1];
	for (int i = 0; i < iq.size(); ++i)
	{
		const MemImage& source = *iq.mem(i);
		const MemImage& magnitude = *raw[2].mem(i);
		const MemImage& phase = *raw[3].mem(i);
		ASSERT_EQ(magnitude.dimensions(), source.dimensions());
		double worst = 0.0;
		for (int y = 0; y < source.height(); ++y)
			for (int x = 0; x < source.width(); ++x)
			{
				const double I = source.valueAsDouble(x, y, 0, 0), Q = source.valueAsDouble(x, y, 0, 1);
				// A sample with no signal is expected to have phase 0. This is spelled out because
				// atan2 depends on the sign of a zero: atan2(0.0, -0.0) is pi.
				const double angle = I == 0.0 && Q == 0.0 ? 0.0 : std::atan2(Q, I);
				// The magnitude is a natural logarithm with a floor: I = 3, Q = 4 gives log(5),
				// about 1.609, and a zero sample gives log(1e-5), about -11.51, instead of minus
				// infinity.
				worst = std::max(worst, std::abs(magnitude.valueAsDouble(x, y) - std::log(std::max(1e-5, std::hypot(I, Q)))));
				worst = std::max(worst, std::abs(phase.valueAsDouble(x, y) - angle));
			}
		EXPECT_LT(worst, 1e-5) << "frame " << i;
	}
	// Both are windowed for display.
	EXPECT_TRUE(raw[2].properties().hasParam("window"));
}

TEST_F(RawDataGeFileTest, TissueScanLinesAndBmodeFramesConvertIntoEachOther)
{
	// The fans stay where the loader puts them, so the bounds below have to allow for that
	// placement.
	auto bmode = load(false);
	ASSERT_TRUE(bmode);
	RawDataAlgorithm algorithm(*bmode);
	const SharedImageSet& tissue = *algorithm.preConvImages().at(0);
	// With `false`, scan lines are rendered into the B-mode picture; the call with `true` further
	// down samples a B-mode set along the scan lines.
	auto rendered = algorithm.convert(&tissue, false);
	ASSERT_TRUE(rendered);
	ASSERT_EQ(rendered->size(), bmode->size());
	const FrameGeometry& fan = *bmode->components().get<FrameGeometryMetadata>()->frameGeometry();
	// The mask below passes pixel indices to `contains`, which is right only for a geometry in
	// pixel coordinates.
	ASSERT_EQ(fan.coordinateSystem(), CoordinateSystem::Pixel);
	for (int i = 0; i < bmode->size(); ++i)
	{
		const double r = US::Test::correlation(*rendered->mem(i), *bmode->mem(i), [&](int x, int y) { return fan.contains(Eigen::Vector2d(x, y)); });
		// 64 scan lines across a fan 260 pixels wide keep about 0.8 of the
		// speckle and the thin interface lines; a conversion that misplaced
		// the lines would fall near 0.
		EXPECT_GT(r, 0.75) << "frame " << i;
	}

	auto back = algorithm.convert(bmode.get(), true);
	ASSERT_TRUE(back);
	ASSERT_EQ(back->get(0)->dimensions(), tissue.get(0)->dimensions());
	// The file's scan lines hold the nearest B-mode pixel of each sample, the
	// conversion back a bilinear blend: they agree less than the other way.
	for (int i = 0; i < bmode->size(); ++i)
	{
		// A scan-line image has no area outside the fan, so all samples count here.
		const double r = US::Test::correlation(*back->mem(i), *tissue.mem(i), [](int, int) { return true; });
		EXPECT_GT(r, 0.8) << "frame " << i;
	}
}

TEST_F(RawDataGeFileTest, TheFitFindsTheShiftOfTheBmodeFramesAndMovesTheFans)
{
	auto bmode = load();
	ASSERT_TRUE(bmode);
	// Taken before the run, as the fit changes the geometries of this very set.
	const std::vector<Eigen::Vector2d> before = offsets(*bmode);
	shift(*bmode, 3.0, 0.0);
	Talvoren::Test::TemporaryDirectory dir;
	const auto table = dir / "fit.csv";
	RawDataAlgorithm algorithm(*bmode);
	algorithm.fitGeometry = true;
	// The IQ conversion would append derived sets, and the snapshot after the run would no longer
	// match the first one in length.
	algorithm.convertIQ = false;
	algorithm.resultFilename = table.string();
	US::Test::LogCapture log;
	algorithm.compute();
	EXPECT_EQ(algorithm.status(), 0);

	const CsvTable read = CsvTable::read(table);
	ASSERT_EQ(read.rowCount(), 1u);
	EXPECT_EQ(read.columnNames(), (std::vector<std::string>{"File", "MTX", "MTY", "SM-Init", "SM-Opt"}));
	EXPECT_NEAR(read.number(0, 1), 3.0, 0.25);
	EXPECT_LT(std::abs(read.number(0, 2)), 1.0);
	EXPECT_GT(read.number(0, 4), read.number(0, 3)) << "the optimised correlation beats the initial one";

	// Every pixel geometry at the B-mode offset follows the shift.
	const std::vector<Eigen::Vector2d> after = offsets(*bmode);
	ASSERT_EQ(after.size(), before.size());
	// The expected vertical move is exactly 0 even when the table holds a small MTY, because a
	// shift below one pixel is reported but not applied.
	for (size_t i = 0; i < after.size(); ++i)
		EXPECT_TRUE(after[i].isApprox(before[i] + Eigen::Vector2d(read.number(0, 1), 0.0))) << i << ": " << after[i].transpose();
	// The three images are the B-mode, tissue and IQ sets.
	EXPECT_TRUE(log.contains(Log::Info, "Updated frame geometry on 3 images with pixel shift"));
	// The rendered raw data is handed over with the table.
	EXPECT_EQ(algorithm.takeOutput().size(), 1u);

	// Rendered with the moved fans, the raw data now sits on the B-mode data.
	RawDataAlgorithm again(*bmode);
	again.fitGeometry = true;
	again.convertIQ = false;
	again.resultFilename = table.string();
	again.compute();
	const CsvTable second = CsvTable::read(table);
	// The second run appends to the existing table, so its result is in row 1.
	ASSERT_EQ(second.rowCount(), 2u);
	EXPECT_LT(std::abs(second.number(1, 1)), 0.5);

	// A cancelled fit appends no row and moves no fan.
	shift(*bmode, 2.0, 0.0);
	// A new snapshot is needed, since the first fit has moved the fans away from `before`.
	const std::vector<Eigen::Vector2d> shifted = offsets(*bmode);
	RawDataAlgorithm cancelled(*bmode);
	cancelled.fitGeometry = true;
	cancelled.convertIQ = false;
	cancelled.resultFilename = table.string();
	Progress progress;
	progress.cancel();
	cancelled.setProgress(&progress);
	cancelled.compute();
	// `progress` is declared after the algorithm and so is destroyed first; this keeps the
	// algorithm from holding a pointer to it.
	cancelled.setProgress(nullptr);
	EXPECT_NE(cancelled.status(), 0);
	EXPECT_EQ(CsvTable::read(table).rowCount(), 2u);
	EXPECT_EQ(offsets(*bmode), shifted);
}

TEST_F(RawDataGeFileTest, AShiftBelowAPixelIsWrittenButMovesNothing)
{
	auto bmode = load();
	ASSERT_TRUE(bmode);
	const std::vector<Eigen::Vector2d> before = offsets(*bmode);
	// Both components are below one pixel but large enough to be told from zero with the tolerance
	// of 0.25.
	shift(*bmode, 0.7, -0.4);
	Talvoren::Test::TemporaryDirectory dir;
	RawDataAlgorithm algorithm(*bmode);
	algorithm.fitGeometry = true;
	algorithm.convertIQ = false;
	algorithm.resultFilename = (dir / "fit.csv").string();
	US::Test::LogCapture log;
	algorithm.compute();
	EXPECT_EQ(algorithm.status(), 0);
	const CsvTable read = CsvTable::read(dir / "fit.csv");
	EXPECT_NEAR(read.number(0, 1), 0.7, 0.25);
	EXPECT_NEAR(read.number(0, 2), -0.4, 0.25);
	// The comparison is exact on purpose: the offsets must not have been touched at all.
	EXPECT_EQ(offsets(*bmode), before);
	EXPECT_FALSE(log.contains(Log::Info, "Updated frame geometry"));
}

TEST_F(RawDataGeFileTest, AResultFileThatCannotBeWrittenFailsTheRunAndMovesNothing)
{
	auto bmode = load();
	ASSERT_TRUE(bmode);
	const std::vector<Eigen::Vector2d> before = offsets(*bmode);
	shift(*bmode, 3.0, 0.0);
	Talvoren::Test::TemporaryDirectory dir;
	// The folder "missing" is never created, so the table cannot be opened for writing.
	const std::string path = (dir / "missing" / "fit.csv").string();
	RawDataAlgorithm algorithm(*bmode);
	algorithm.fitGeometry = true;
	algorithm.resultFilename = path;
	US::Test::LogCapture log;
	algorithm.compute();
	EXPECT_EQ(algorithm.status(), 1);
	EXPECT_TRUE(log.contains(Log::Error, path));
	EXPECT_EQ(offsets(*bmode), before);
	EXPECT_EQ(algorithm.takeOutput().size(), 0u);
	// Only the loaded tissue and IQ sets are there. `convertIQ` was left at its default, so a run
	// that got further would have added the two derived sets.
	EXPECT_EQ(algorithm.rawDataComponent().size(), 2u) << "the run stopped before the IQ conversion";
}
