/*
 * Runs the phantom generator to make a GE-style DICOM file and then checks it twice, through the
 * loader and through the host program. The library half compares the raw data sets and the fan
 * geometry with the numbers of the ConvexProbe model. The host half looks for the same raw data in
 * the info output and checks the colour type of an exported picture. The extension registry is
 * shared state, so it is filled just for the load.
 */
#include "sdk/dicom/IOD_Registry.h"
#include "sdk/dicom/Loader.h"
#include "sdk/lib/OwningDataList.h"
#include "sdk/lib/SharedImageSet.h"
#include "tests/host/HostProcess.h"
#include "tests/support/TestSupport.h"
#include "tools/phantom/ConvexProbe.h"
#include "us/dicom/UltrasoundGEExtension.h"
#include "us/dicom/UltrasoundROIExtension.h"
#include "us/sweep/FrameGeometryConvex.h"
#include "us/sweep/FrameGeometryMetadata.h"
#include "us/sweep/RawDataComponent.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>

using namespace Talvoren;

// The demo's GE-style file, written by the command a user runs, read back by
// the library and by the host.
TEST(GePhantomFile, RawSetsAndTheFittedFanMatchTheProbe)
{
	Talvoren::Test::TemporaryDirectory dir;
	const auto made = Talvoren::Test::runProcess(TALVOREN_PHANTOM_EXECUTABLE, {"dicom-ge", dir.path().string(), "--frames", "3"});
	// Fatal, because everything below needs the generated file.
	ASSERT_EQ(made.exitCode, 0) << made.err;
	const auto file = dir.path() / "ge.dcm";
	ASSERT_TRUE(std::filesystem::exists(file));

	Dicom::IOD_Registry::clear();
	Dicom::IOD_Registry::registerDefaultExtension(std::make_unique<Dicom::UltrasoundROIExtension>());
	Dicom::IOD_Registry::registerDefaultExtension(std::make_unique<Dicom::UltrasoundGEExtension>());
	auto data = Dicom::Loader::load(file);
	// Emptied before the first assertion on the result, so that a failure cannot leave the
	// extensions registered for other tests.
	Dicom::IOD_Registry::clear();
	ASSERT_TRUE(data);
	// Entry 0 is the B-mode set; the raw sets hang on it as a component.
	auto* bmode = dynamic_cast<SharedImageSet*>((*data)[0]);
	ASSERT_TRUE(bmode);
	EXPECT_EQ(bmode->size(), 3);
	const auto* raw = bmode->components().get<US::RawDataComponent>();
	ASSERT_TRUE(raw);
	EXPECT_EQ(raw->getNames(), (std::vector<std::string>{"Tissue 0 deg", "IQ"}));
	EXPECT_EQ((*raw)[1].mem(0)->descriptor().pixelType(), Float);
	EXPECT_EQ((*raw)[0].mem(0)->dimensions(), Eigen::Vector3i(64, 128, 1));

	const Tools::ConvexProbe probe;
	const double s = probe.pixelSpacing();
	const Eigen::Vector3d apex = probe.apex();
	// The apex is measured from the image centre in the units of the pixel spacing. Dividing by s
	// gives pixels, and half of (size - 1) moves the origin to pixel (0, 0): in a 101-wide image
	// the centre is column 50.
	const Eigen::Vector2d apexPixel(apex.x() / s + 0.5 * (probe.width() - 1), apex.y() / s + 0.5 * (probe.height() - 1));
	const auto* meta = bmode->components().get<US::FrameGeometryMetadata>();
	ASSERT_TRUE(meta && meta->frameGeometry());
	const auto* fan = dynamic_cast<const US::FrameGeometryConvex*>(meta->frameGeometry());
	ASSERT_TRUE(fan);
	// The geometry's offset is the top of the near arc on the centre line.
	EXPECT_NEAR(fan->offset().x(), apexPixel.x(), 1.0);
	EXPECT_NEAR(fan->offset().y(), apexPixel.y() + probe.shortRadius() / s, 1.0);
	// Radii are compared in pixels, hence the division by s; one pixel of deviation is allowed.
	EXPECT_NEAR(fan->shortRadius(), probe.shortRadius() / s, 1.0);
	EXPECT_NEAR(fan->longRadius(), probe.longRadius() / s, 1.0);
	EXPECT_NEAR(fan->openingAngle(), probe.openingAngle(), 0.1);

	const auto info = Talvoren::Test::runHost({"info", file.string()});
	ASSERT_EQ(info.exitCode, 0) << info.err;
	for (const char* expected : {"\"rawData\"", "\"name\": \"Tissue 0 deg\"", "\"name\": \"IQ\"", "\"type\": 3", "\"pixelType\": \"float\"", "\"tilt\": 0"})
		EXPECT_NE(info.out.find(expected), std::string::npos) << expected << " in\n" << info.out;
	EXPECT_EQ(info.out.find("imageSerialization"), std::string::npos);

	const auto png = dir.path() / "bmode.png";
	const auto view = Talvoren::Test::runHost({"view", file.string(), "-o", png.string()});
	ASSERT_EQ(view.exitCode, 0) << view.err;
	// The outline turns the grey frame into a colour picture (PNG colour type 2).
	std::ifstream in(png, std::ios::binary);
	// A PNG starts with 8 signature bytes, 4 of chunk length, 4 of chunk type, 4 of width and 4 of
	// height. Bit depth follows at byte 24 and colour type at byte 25, so 26 bytes suffice.
	std::vector<char> header(26);
	ASSERT_TRUE(in.read(header.data(), 26));
	EXPECT_EQ(header[25], 2);
}
