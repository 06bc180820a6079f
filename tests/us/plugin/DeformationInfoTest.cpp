/*
 * Saves an image set whose frame carries a probe deformation, then has the host print the file's
 * information with the ultrasound plug-in loaded. The listing must name the deformation and its
 * settings, so they have passed through the file and a second process.
 */
#include "tests/host/HostProcess.h"
#include "tests/support/TestSupport.h"

#include "sdk/lib/SharedImage.h"
#include "sdk/lib/SharedImageSet.h"
#include "sdk/lib/TalvorenFile.h"
#include "sdk/lib/TypedImage.h"
#include "us/deformation/GlProbeDeformation.h"

#include <gtest/gtest.h>

using namespace Talvoren;

TEST(DeformationInfo, TheHostListsAFramesDeformationFromTheFile)
{
	Talvoren::Test::TemporaryDirectory folder;
	const auto path = folder.path() / "pressed.tvf";
	SharedImageSet set;
	ImageDescriptor desc(5126, 8, 8, 8, 1);
	set.add(std::make_shared<SharedImage>(std::make_shared<TypedImage<float>>(desc)));
	auto deformation = std::make_shared<US::GlProbeDeformation>();
	deformation->setProbeParameters(Eigen::Vector3d(0, -40, 0), 10, 70);
	deformation->deformationAmplitude = 0.05;
	set.setDeformation(deformation, 0);
	TalvorenFile file(path);
	ASSERT_TRUE(file.save(set)) << file.error();

	const auto r = Talvoren::Test::runHost({"--no-default-plugins", "--plugin", TALVOREN_US_PLUGIN, "info", path.string()});
	ASSERT_EQ(r.exitCode, 0) << r.err;
	const auto at = r.out.find("\"deformations\": [");
	ASSERT_NE(at, std::string::npos) << r.out;
	// Searches from the deformations list onwards, so a match earlier in the output does not
	// count.
	const std::string listed = r.out.substr(at);
	EXPECT_NE(listed.find("\"id\": \"GlProbeDeformation\""), std::string::npos) << r.out;
	EXPECT_NE(listed.find("\"deformationAmplitude\""), std::string::npos) << r.out;
	EXPECT_NE(listed.find("\"probeRadiusMax\": 70"), std::string::npos) << r.out;
	// Checks that the host reported no unknown type, as it would if the plug-in had not registered
	// the deformation.
	EXPECT_EQ(r.err.find("no loaded library knows"), std::string::npos) << r.err;
}
