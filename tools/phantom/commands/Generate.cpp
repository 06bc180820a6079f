// talvoren-phantom generate: the freehand recording of the phantom, the
// phantom itself and the files that go with them.
#include "tools/phantom/commands/Command.h"

#include "sdk/core/ConsoleProgress.h"
#include "sdk/core/Pose.h"
#include "sdk/core/PropertiesIO.h"
#include "sdk/lib/MetaImage.h"
#include "sdk/lib/SharedImageSet.h"
#include "sdk/lib/Table.h"
#include "sdk/lib/TalvorenFile.h"
#include "tools/phantom/ConvexProbe.h"
#include "tools/phantom/FreehandRecording.h"
#include "tools/phantom/PhantomLandmarks.h"
#include "us/deformation/GlProbeDeformation.h"
#include "us/sweep/SweepTalvorenFilePlugin.h"
#include "us/sweep/UltrasoundSweep.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <filesystem>
#include <iterator>
#include <locale>
#include <sstream>
#include <string>
#include <vector>

namespace Talvoren::Tools::Commands {

namespace {

/// The pressed phantom's two files: what the frames see, and the phantom with the deformation that makes it.
bool writePressed(const FreehandRecording& recording, const std::filesystem::path& folder)
{
	// Requires recording.pressure() to be non-null, as it is dereferenced without a test here;
	// generate checks it before the call. A failure at the second file leaves pressed.mha in
	// place.
	std::string error;
	const auto pressed = recording.rasterisePressed(0.5);
	if (!MetaImage::save(folder / "pressed.mha", *pressed, 1, &error))
	{
		std::fprintf(stderr, "talvoren-phantom: %s\n", error.c_str());
		return false;
	}
	// This raster is the phantom at rest, unlike the one above. The deformation is attached to it
	// as a clone, so the image set does not share the recording's own object.
	auto phantom = recording.phantom().rasterise(0.5, FreehandRecording::phantomToReference());
	phantom->setDeformation(recording.pressure()->clone());
	if (!saveNative(*phantom, folder / "phantom.tvf"))
		return false;
	const auto& p = *recording.pressure();
	// The largest displacement is the amplitude times the outer radius: an amplitude of 0.1 with a
	// radius of 100 mm prints 10.0 mm. The frame is the integer half of the count, so 101 frames
	// name frame 50.
	std::printf("pressed:   %s (the phantom pressed by the probe at frame %d: up to %.1f mm between %.0f and %.0f mm from (%.1f, %.1f, %.1f))\n",
	            (folder / "pressed.mha").c_str(), recording.frames() / 2, p.deformationAmplitude * p.probeRadiusMax, p.probeRadiusMin,
	            p.probeRadiusMax, p.probePosition.x(), p.probePosition.y(), p.probePosition.z());
	std::printf("phantom with its deformation: %s\n", (folder / "phantom.tvf").c_str());
	return true;
}

/// `--path`, `--tilt` and `--pivot-direction`; false, with a message, for values outside their ranges.
bool generateMotion(const Arguments& args, FreehandRecording::Settings& settings)
{
	using Path = HandheldTrajectory::Path;
	// A reference into the caller's settings, so accepted values take effect directly and options
	// that are not given keep the defaults. After a false return the settings may be partly
	// changed, and generate then stops.
	HandheldTrajectory::Motion& motion = settings.motion;
	if (const std::string* path = args.option("path"))
	{
		static const std::pair<const char*, Path> paths[] = {{"along", Path::Along}, {"side", Path::Side}, {"pivot", Path::Pivot},
		                                                            {"across", Path::Across}};
		// The comparison is exact and case-sensitive, so "Side" or an empty value reaches the end
		// of the table and is refused.
		const auto* found = std::find_if(std::begin(paths), std::end(paths), [&](const auto& p) { return *path == p.first; });
		if (found == std::end(paths))
		{
			std::fprintf(stderr, "talvoren-phantom: --path takes along, side, pivot or across, not \"%s\".\n", path->c_str());
			return false;
		}
		motion.path = found->second;
	}
	if (!number(args, "tilt", motion.tilt) || !number(args, "pivot-direction", motion.pivotDirection))
		return false;
	// Written as a negated range so that NaN, for which every comparison is false, is refused as
	// well; tilt < 0 || tilt > 30 would let it through. The check of the pivot direction below is
	// built the same way.
	if (!(motion.tilt >= 0.0 && motion.tilt <= 30.0))
	{
		std::fprintf(stderr, "talvoren-phantom: --tilt takes degrees from 0 to 30.\n");
		return false;
	}
	if (!(std::abs(motion.pivotDirection) <= 360.0))
	{
		std::fprintf(stderr, "talvoren-phantom: --pivot-direction takes degrees within 360.\n");
		return false;
	}
	// Runs after --path has been stored, so the order of the two options on the command line does
	// not matter. It asks whether the option was given, not for its value, so even
	// --pivot-direction 0 is refused on another path.
	if (args.option("pivot-direction") && motion.path != Path::Pivot)
	{
		std::fprintf(stderr, "talvoren-phantom: --pivot-direction is for --path pivot.\n");
		return false;
	}
	return true;
}

/// `--ct-offset "TX TY TZ RX RY RZ"` (mm, degrees) as a pose; false, with a
/// message, for anything but six finite values within 1000 mm and 360 degrees.
bool ctOffsetOption(const Arguments& args, Eigen::Matrix4d& offset)
{
	// Eigen leaves a new Matrix4d uninitialised, and the caller passes one in that state. Setting
	// the identity first makes a missing option mean no movement.
	offset.setIdentity();
	const std::string* text = args.option("ct-offset");
	if (!text)
		return true;
	std::istringstream in(*text);
	// The classic locale keeps the point as the decimal separator whatever the user's locale is.
	in.imbue(std::locale::classic());
	std::vector<double> values(6);
	std::string rest;
	bool ok = true;
	// The first bad value turns ok false, and the short circuit then stops reading; the values not
	// reached stay 0 from the vector's construction.
	for (double& v : values)
		ok = ok && static_cast<bool>(in >> v) && std::isfinite(v);
	// Reading one more word catches surplus input: "0 0 10 0 0 5 1" fills the six values and
	// leaves "1" in rest, which refuses it. The read is only tried when all six values were good.
	if (!ok || (in >> rest) || std::abs(values[0]) > 1000.0 || std::abs(values[1]) > 1000.0 || std::abs(values[2]) > 1000.0 ||
	    std::abs(values[3]) > 360.0 || std::abs(values[4]) > 360.0 || std::abs(values[5]) > 360.0)
	{
		std::fprintf(stderr, "talvoren-phantom: --ct-offset takes \"TX TY TZ RX RY RZ\" (mm within 1000, degrees within 360), not \"%s\".\n",
		             text->c_str());
		return false;
	}
	// The order of the values is that of the option: three translations in mm, then three angles
	// in degrees.
	offset = Pose::eulerToMat(values);
	return true;
}

/// The phantom as a CT (ct.mha), its body (skin.tvf) and its bone
/// (anatomy.tvf) on the same grid, at
/// the recording's true pose moved by `offset` in world coordinates.
bool writeCt(const FreehandRecording& recording, const Eigen::Matrix4d& offset, const std::filesystem::path& folder)
{
	// The offset stands on the left, so it acts after the phantom has been placed in the world and
	// its rotation turns about the world's origin. With the factors swapped it would turn about
	// the phantom's own origin.
	const Eigen::Matrix4d pose = offset * FreehandRecording::phantomToReference();
	// The CT, the body and the bone must get the same spacing, pose and shift. A different value
	// in one of the three calls would break the voxel-to-voxel match between the CT and its label
	// maps.
	const Eigen::Vector3d gridShift = Phantom::ctGridShift();
	const auto ct = recording.phantom().rasteriseHounsfield(1.0, pose, gridShift);
	std::string error;
	if (!MetaImage::save(folder / "ct.mha", *ct, 1, &error))
	{
		std::fprintf(stderr, "talvoren-phantom: %s\n", error.c_str());
		return false;
	}
	// Written only once the CT is saved; a failure here or at the anatomy leaves the earlier files
	// in the folder.
	const auto body = recording.phantom().rasteriseBody(1.0, pose, gridShift);
	if (!saveNative(*body, folder / "skin.tvf"))
		return false;
	const auto anatomy = recording.phantom().rasteriseAnatomy(1.0, pose, gridShift);
	return saveNative(*anatomy, folder / "anatomy.tvf");
}

/// Each frame's true probe point against the skin (truth.csv): the distance
/// of the middle of the probe face from the skin (mm, positive outside the
/// body) and the frame's axes against the skin's outward normal (degrees),
/// as the probe-deformation measurement reports them.
bool writeTruth(const FreehandRecording& recording, const std::filesystem::path& folder)
{
	std::vector<double> index, skin, xAngle, yAngle, zAngle;
	// Frame poses lead from the image to the world. This inverse takes them on into phantom
	// coordinates, where the skin is a fixed plane and distances and angles can be read from
	// single matrix entries.
	const Eigen::Matrix4d referenceToPhantom = FreehandRecording::phantomToReference().inverse();
	// The image point that lands on the origin of the face coordinates: with x_face = x_image + t,
	// the origin is reached at x_image = -t. This holds as long as imageToFace only translates; a
	// rotation in it would call for the full inverse.
	const Eigen::Vector3d face = -recording.probe().imageToFace().block<3, 1>(0, 3);
	// Rounding can push a cosine slightly past 1, for example to 1.0000000002, and acos would then
	// return NaN; the clamp turns that into 0 degrees.
	auto degrees = [](double cosine) { return std::acos(std::clamp(cosine, -1.0, 1.0)) * 180.0 / 3.141592653589793; };
	for (int i = 0; i < recording.frames(); ++i)
	{
		// Phantom coordinates: the skin is the plane y = 0, the body below it
		// (y > 0), so the outward normal is -y.
		const Eigen::Matrix4d m = referenceToPhantom * recording.imageToWorld(i);
		index.push_back(i);
		// The phantom's y grows into the body, so the sign is flipped: a face at y = -5 lies 5 mm
		// outside and gives 5, one pressed to y = 2 gives -2.
		skin.push_back(-(m * face.homogeneous()).y());
		// Entry (1, 0) is the y component of the image's x axis, and its negative is the cosine to
		// the outward normal (0, -1, 0). Taking off 90 makes an axis parallel to the skin read 0:
		// an entry of -0.5 gives acos(0.5) = 60, so -30 degrees.
		xAngle.push_back(degrees(-m(1, 0)) - 90.0);
		// The sign is not flipped here, so an image y axis pointing straight into the body (entry
		// 1) gives 0 degrees. The result has no sign: tilts of 30 degrees to either side both give
		// 30.
		yAngle.push_back(degrees(m(1, 1)));
		// Same convention as the x angle, for the image's z axis, which is the frame's normal.
		zAngle.push_back(degrees(-m(1, 2)) - 90.0);
	}
	Table table(false, true);
	table.addColumn("frame", index);
	table.addColumn("Skin D.", skin);
	table.addColumn("X angle", xAngle);
	table.addColumn("Y angle", yAngle);
	table.addColumn("Z angle", zAngle);
	std::string error;
	if (!table.write(folder / "truth.csv", false, ';', &error))
	{
		std::fprintf(stderr, "talvoren-phantom: %s\n", error.c_str());
		return false;
	}
	return true;
}

// Checks the options, creates the folder, builds one recording and derives every file from it.
// Returns 2 for a refused command line, 1 when a folder or file cannot be written and 0 on
// success. Writing stops at the first failure, and files finished by then stay in the folder.
int generate(const Arguments& args)
{
	FreehandRecording::Settings settings;
	if (!calibrationOption(args, settings.calibration) || !generateMotion(args, settings))
		return 2;
	settings.needle = args.option("needle") != nullptr;
	settings.needleBesideReference = args.option("needle-beside-reference") != nullptr;
	// The needle flags are only tested for presence. This combination is refused instead of being
	// ignored, since the second flag has no meaning without the first.
	if (settings.needleBesideReference && !settings.needle)
	{
		std::fprintf(stderr, "talvoren-phantom: --needle-beside-reference goes with --needle.\n");
		return 2;
	}
	if (!number(args, "press", settings.press))
		return 2;
	// The range is checked only when the option is given, because the default need not lie inside
	// it. The negated form also refuses NaN.
	if (args.option("press") && !(settings.press > 0.0 && settings.press <= 0.2))
	{
		std::fprintf(stderr, "talvoren-phantom: --press takes an amplitude above 0 and at most 0.2.\n");
		return 2;
	}
	if (!number(args, "frame-width", settings.frameWidth))
		return 2;
	if (args.option("frame-width") && !(settings.frameWidth >= 16 && settings.frameWidth <= 4096))
	{
		std::fprintf(stderr, "talvoren-phantom: --frame-width takes 16 to 4096 pixels.\n");
		return 2;
	}
	// A reference into the settings; the three depths depend on each other, so all are read before
	// the first is checked. The checks then run from the bone upwards, each limit built from
	// values already accepted.
	Phantom::Shape& shape = settings.phantom;
	if (!number(args, "bone-depth", shape.boneDepth) || !number(args, "fat-depth", shape.fatDepth) || !number(args, "bone-relief", shape.boneRelief))
		return 2;
	if (!(shape.boneDepth >= 20.0 && shape.boneDepth <= 55.0))
	{
		std::fprintf(stderr, "talvoren-phantom: --bone-depth takes 20 to 55 mm.\n");
		return 2;
	}
	// The relief's crests stay below the fat's deepest border.
	if (!(shape.boneRelief >= 0.0 && shape.boneRelief <= std::min(10.0, shape.boneDepth - 16.0)))
	{
		// The printed limit is computed from the chosen bone depth: with --bone-depth 20 it is
		// min(10, 20 - 16) = 4 mm, from 26 mm on it is 10. It must stay the same expression as in
		// the condition.
		std::fprintf(stderr, "talvoren-phantom: --bone-relief takes 0 to %.0f mm (at most 10, the crests at least 16 mm deep).\n",
		             std::min(10.0, shape.boneDepth - 16.0));
		return 2;
	}
	// The fat's wavy border keeps clear of the skin and of the bone's highest crest.
	const double boneCrest = shape.boneDepth - shape.boneRelief;
	// With the bone at 30 mm and a relief of 10 mm the crest lies at 20 mm, so the fat may reach
	// min(16, 12) = 12 mm. The relief check keeps the crest at 16 mm or deeper, so the upper limit
	// is at least 8 and the range is never empty.
	if (!(shape.fatDepth >= 4.0 && shape.fatDepth <= std::min(16.0, boneCrest - 8.0)))
	{
		std::fprintf(stderr, "talvoren-phantom: --fat-depth takes 4 to %.0f mm (at most 16, and 8 above the bone).\n", std::min(16.0, boneCrest - 8.0));
		return 2;
	}
	if (const std::string* probe = args.option("probe"))
	{
		if (*probe != "convex" && *probe != "linear")
		{
			std::fprintf(stderr, "talvoren-phantom: --probe takes convex or linear, not \"%s\".\n", probe->c_str());
			return 2;
		}
		settings.linear = *probe == "linear";
	}
	// Must follow the reading of --probe, which sets linear. It looks at the options as given and
	// not at the settings, so naming --frame-width with its default value is refused too.
	if (settings.linear && (args.option("scanlines") || args.option("press") || args.option("frame-width")))
	{
		// Names the first clash in the order scanlines, press, frame-width when several were
		// given.
		std::fprintf(stderr, "talvoren-phantom: --%s is for the convex probe.\n", args.option("scanlines") ? "scanlines" : args.option("press") ? "press" : "frame-width");
		return 2;
	}
	// Uninitialised until ctOffsetOption fills it, which it does even when the option is missing.
	Eigen::Matrix4d ctOffset;
	if (!ctOffsetOption(args, ctOffset))
		return 2;
	// Comes after the other checks because it creates the output folder: a refused option must
	// leave nothing on disk. It checks seed, drift and frames itself, with at most 5000 frames,
	// and its status is passed on as the exit code.
	if (const int status = prepareRecording(args, settings, 5000))
		return status;
	const std::filesystem::path folder = args.positional[1];

	// The settings must be complete here. The single object feeds every file below, so images,
	// poses, truth and landmarks describe the same recording.
	const FreehandRecording recording(settings);
	std::string error;
	{
		// The block ends the life of the progress object before anything further is computed or
		// printed.
		ConsoleProgress progress;
		if (!recording.write(folder / "recording.mha", &progress, &error))
		{
			std::fprintf(stderr, "talvoren-phantom: %s\n", error.c_str());
			return 1;
		}
	}
	// The phantom without any pressing, even with --press; what the pressed frames see goes to
	// pressed.mha.
	const auto phantom = recording.phantom().rasterise(0.5, FreehandRecording::phantomToReference());
	if (!MetaImage::save(folder / "phantom.mha", *phantom, 1, &error))
	{
		std::fprintf(stderr, "talvoren-phantom: %s\n", error.c_str());
		return 1;
	}
	// Same 0.5 mm spacing and same pose as the phantom image above, so that the label map lies
	// over it; keep the two calls alike.
	const auto tissues = recording.phantom().rasteriseMedia(0.5, FreehandRecording::phantomToReference());
	if (!saveNative(*tissues, folder / "tissues.tvf"))
		return 1;
	// The offset moves only the CT and its two label maps. The truth table is computed from the
	// recording's unmoved pose.
	if (!writeCt(recording, ctOffset, folder) || !writeTruth(recording, folder))
		return 1;
	// The pointer test is also what makes the dereference inside writePressed valid.
	if (recording.pressure() && !writePressed(recording, folder))
		return 1;
	if (!PropertiesIO::writeFile(recording.importSettings(), folder / "import.xml", &error))
	{
		std::fprintf(stderr, "talvoren-phantom: %s\n", error.c_str());
		return 1;
	}
	if (!PropertiesIO::writeFile(phantomLandmarkSettings(phantomLandmarks(recording)), folder / "landmarks.xml", &error))
	{
		std::fprintf(stderr, "talvoren-phantom: %s\n", error.c_str());
		return 1;
	}
	// Tests the setting first, so needlePoints() is not called for a recording without a needle.
	if (settings.needle && !PropertiesIO::writeFile(recording.needlePoints(), folder / "needle-points.xml", &error))
	{
		std::fprintf(stderr, "talvoren-phantom: %s\n", error.c_str());
		return 1;
	}

	if (args.option("labels"))
	{
		// Declared outside the block so that the labels outlive the progress object and can be
		// saved after it is gone.
		std::unique_ptr<SharedImageSet> labels;
		{
			ConsoleProgress progress;
			labels = recording.labelSet(&progress);
		}
		if (!saveNative(*labels, folder / "labels.tvf"))
			return 1;
	}

	if (args.option("scanlines"))
	{
		std::unique_ptr<US::UltrasoundSweep> scanlines;
		{
			ConsoleProgress progress;
			// The message after saving repeats 256 and 512 as plain text, and so does the help
			// text; all three must change together.
			scanlines = recording.scanlineSweep(256, 512, &progress);
		}
		// Registered before the file is created and saved, because the object written is an
		// UltrasoundSweep with its own file plugin. The other native files go through saveNative,
		// which registers nothing.
		TalvorenFile::addPlugin(std::make_unique<US::SweepTalvorenFilePlugin>());
		TalvorenFile file(folder / "scanlines.tvf");
		if (!file.save(*scanlines))
		{
			std::fprintf(stderr, "talvoren-phantom: %s\n", file.error().c_str());
			return 1;
		}
		std::printf("scan lines: %s (256 lines of 512 samples per frame, not scan-converted)\n", (folder / "scanlines.tvf").c_str());
	}

	// The summary is printed only after every file has been written, so a run that fails earlier
	// does not list files it never made.
	const ConvexProbe& probe = recording.probe();
	if (probe.isLinear())
		std::printf("recording: %s (%d frames of %d x %d pixels at %.2f mm, linear probe %.0f mm wide, %.0f mm deep)\n",
		            (folder / "recording.mha").c_str(), recording.frames(), probe.width(), probe.height(), probe.pixelSpacing(),
		            probe.faceWidth(), probe.longRadius());
	else
		std::printf("recording: %s (%d frames of %d x %d pixels at %.2f mm, convex fan %.0f-%.0f mm, %.0f degrees each side)\n",
		            (folder / "recording.mha").c_str(), recording.frames(), probe.width(), probe.height(), probe.pixelSpacing(),
		            probe.shortRadius(), probe.longRadius(), probe.openingAngle());
	// The path built inside the call is a temporary that lives until the end of the full
	// expression, so c_str() stays valid for printf. Storing that pointer in a variable first
	// would leave it dangling.
	std::printf("phantom:   %s\n", (folder / "phantom.mha").c_str());
	std::printf("tissues:   %s (label map of simulation media)\n", (folder / "tissues.tvf").c_str());
	std::printf("ct:        %s (Hounsfield units, 1 mm%s)\n", (folder / "ct.mha").c_str(), args.option("ct-offset") ? ", moved by --ct-offset" : "");
	std::printf("skin:      %s (label map on the CT's grid: 1 the body)\n", (folder / "skin.tvf").c_str());
	std::printf("anatomy:   %s (label map on the CT's grid: 1 the bone)\n", (folder / "anatomy.tvf").c_str());
	std::printf("truth:     %s (each frame's probe-to-skin distance and angles)\n", (folder / "truth.csv").c_str());
	std::printf("import settings (calibration and fan): %s\n", (folder / "import.xml").c_str());
	std::printf("landmarks: %s (inclusion, lesion and two vessel points on their nearest frames and in the CT, for US.SweepPointCorr)\n",
	            (folder / "landmarks.xml").c_str());
	if (settings.needle)
		std::printf("needle tips (points for US.NeedleSweepCalibration): %s\n", (folder / "needle-points.xml").c_str());
	if (args.option("labels"))
		std::printf("labels:    %s (per frame: 1 the bone surface, 2 skin, fascia and inclusion, 0 else)\n", (folder / "labels.tvf").c_str());
	return 0;
}

}    // namespace

// The first list holds flags without a value, the second options that take one. An option missing
// from the second list would be stored by parse as "1", and its value would end up among the
// positional arguments. The usage text repeats ranges and defaults that the checks enforce, so
// change both together.
const Command generateCommand{"generate", "an output folder", R"(  talvoren-phantom generate FOLDER [--seed N] [--frames N] [--scanlines] [--drift "TX TY TZ"] [--press A]
      [--calibration TX,TY,TZ,RX,RY,RZ] [--path along|side|pivot|across] [--tilt DEG]
      [--pivot-direction DEG] [--needle [--needle-beside-reference]] [--frame-width N] [--labels] [--probe convex|linear]
      [--bone-depth MM] [--fat-depth MM] [--bone-relief MM] [--ct-offset "TX TY TZ RX RY RZ"]
      writes FOLDER/recording.mha (the freehand recording of the phantom),
      FOLDER/phantom.mha (the phantom, at 0.5 mm), FOLDER/tissues.tvf (the
      phantom as a label map of simulation media numbers) and FOLDER/import.xml
      (the probe's calibration and fan, settings for US.FreehandUSFileIo);
      with --scanlines also FOLDER/scanlines.tvf, the same recording as the
      probe's 256 scan lines of 512 samples (a pre-scan sweep);
      --drift records each frame's pose moved in its image coordinates by a
      translation growing from 0 at the first frame to TX TY TZ mm at the last;
      --press records the phantom pressed by the probe held at the middle
      frame (a spherical probe deformation of amplitude A, 0 < A <= 0.2: the
      skin moves in by A times the fan's far radius) and writes also
      FOLDER/pressed.mha (the phantom as the frames see it) and
      FOLDER/phantom.tvf (the phantom carrying the deformation);
      --calibration sets the probe's true calibration (mm, then degrees;
      image to sensor), also written into import.xml;
      --path: along (default) passes along the phantom, side moves the probe
      sideways in its image plane, pivot rocks it about the centre of its
      face, swinging 20 degrees either way in the direction --pivot-direction
      (degrees from the image's x axis towards its z axis, default 0);
      across passes along the phantom's x axis with the probe turned 90
      degrees about its beam, crossing an along pass at a right angle;
      --tilt is the hand's slow tilting and rocking in degrees (0 to 30,
      default 2.5); its slow drift across and in depth scales with it, so 0
      moves the probe straight without turning it;
      --needle records a tracked needle in place of the reference marker
      (the tracker's coordinates are then the world's), its tip on a random
      point of each frame's fan, and writes FOLDER/needle-points.xml, those
      tips as marked points for US.NeedleSweepCalibration (--config);
      --needle-beside-reference records the reference marker as well (three
      tools: probe, reference and needle, the world the reference's);
      --frame-width makes the frames N pixels wide (16 to 4096; default 264
      at 0.3 mm), the fan the same and the height following it, the speckle
      as coarse as the pixels: 128 gives frames of 128 x 91 at 0.63 mm;
      --labels writes FOLDER/labels.tvf, what each frame shows as an 8-bit
      label map per frame (1 the bone surface, 2 the other bright structures:
      skin, fascia and the inclusion; 0 else), at the frames' poses: the
      reference labels of US.BoneSegmentationBase;
      --probe linear records with a linear probe (38 mm wide, 60 mm deep,
      the same 0.3 mm pixels) in place of the convex one (the default);
      --bone-depth puts the bone surface this deep under the phantom's
      centre (20 to 55 mm, default 47), --fat-depth the fat layer's lower
      border (4 to 16 mm and 8 above the bone, default 8); --bone-relief
      raises ridges and processes up to MM high out of the bone surface
      (0 to 10 mm, the crests at least 16 mm deep; default 0, a plane):
      ridges along the sweep every 22 mm across, ridges across it every
      19 mm along, highest where they cross, in the frames, the CT and
      every map alike;
      --scanlines, --press and --frame-width are for the convex probe only;
      every run also writes FOLDER/ct.mha, the phantom as a CT (signed 16-bit
      Hounsfield units at 1 mm, modality CT, air -1000 above the skin where
      the frames show gel, bone 1200 without the shadow; each voxel the
      mean over its volume, so a voxel an interface crosses holds both sides'
      shares),
      and FOLDER/skin.tvf, the body (every tissue but the gel) as an 8-bit
      label map on the CT's grid (the skin between two rows of voxel
      centres), FOLDER/anatomy.tvf, the bone (1; 0 else) as an 8-bit label
      map on the same grid, prediction maps for US.SweepGlobalInit, and
      FOLDER/truth.csv, each frame's true distance of the
      probe face's middle from the skin (mm, positive outside) and its X, Y
      and Z angles against the skin's outward normal (degrees); --ct-offset
      moves the CT, skin and anatomy by that pose (mm, then degrees, in world
      coordinates: the rotation turns about the world's origin, the
      reference marker, over 80 mm from the phantom, so 10 degrees also move
      the CT's centre by some 20 mm), a start pose for a registration;
      FOLDER/landmarks.xml holds four landmark pairs (the inclusion's and
      the lesion's centres, two points on the vessel's axis), each on the
      frame nearest to it and in the CT, as settings of US.SweepPointCorr
)", {"scanlines", "needle", "needle-beside-reference", "labels"}, {"seed", "frames", "drift", "press", "calibration", "path", "tilt", "pivot-direction", "frame-width", "probe", "bone-depth", "fat-depth", "bone-relief", "ct-offset"}, &generate};

}    // namespace Talvoren::Tools::Commands
